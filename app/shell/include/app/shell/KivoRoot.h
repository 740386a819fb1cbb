#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "base/Uuid.h"

#include <QStackedWidget>
#include <QString>

#include <functional>

class QMessageBox;

namespace kivo::shell {

class KivoModel;
class SidebarButton;
class UpdateStatusView;

// The pages that other modules provide; the composition root hands in all four.
struct PageFactories {
    std::function<QWidget*(KivoModel&, QWidget* parent)> signIn;
    std::function<QWidget*(KivoModel&, QWidget* parent)> account;
    std::function<QWidget*(KivoModel&, QWidget* parent)> live;
    std::function<QWidget*(KivoModel&, base::Uuid project, QWidget* parent)> project;
};

// The main window's content: the sign-in page while nobody is signed in, else the sidebar beside the
// detail column (the open project, or the page the selection names). It is also the one place where the
// error texts of the app model, the account model and the library reach the user, in one alert.
class KivoRoot : public QStackedWidget {
    Q_OBJECT

public:
    KivoRoot(KivoModel& model, PageFactories pages, QWidget* parent = nullptr);

    // A sidebar button's action: stops live video, closes the open project, shows the page.
    void selectPage(const QString& page);

    QWidget* detailPage() const { return detailPage_; }
    QMessageBox* alert() const { return alert_; }

private:
    QWidget* makeSplit();
    QWidget* signInPage();
    QWidget* splitPage();
    void prepareSignedInPages();
    void showSignedInState();
    void refreshSidebar();
    void refreshDetail();
    void refreshAlert();
    void clearErrors();

    KivoModel& model_;
    PageFactories pages_;
    QWidget* starting_ = nullptr;
    QWidget* signIn_ = nullptr;
    QWidget* split_ = nullptr;
    QWidget* detail_ = nullptr;
    QWidget* detailPage_ = nullptr;
    QString detailKey_;
    std::vector<std::pair<QString, SidebarButton*>> sidebarButtons_;
    QMessageBox* alert_ = nullptr;
    bool clearing_ = false;
};

} // namespace kivo::shell
