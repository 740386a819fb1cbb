#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QWidget>

class QCheckBox;
class QLabel;
class QProgressBar;

namespace kivo::shell {

class AppUpdates;
class KivoActionButton;

// The state of the application's self-update with its controls. The compact form (sidebar, sign-in page)
// has no check button and no toggle and is hidden while there is nothing to show; the full form (account
// page) always offers the automatic-check toggle and, while no update needs attention, the manual check.
class UpdateStatusView : public QWidget {
    Q_OBJECT

public:
    UpdateStatusView(AppUpdates& updates, bool compact, QWidget* parent = nullptr);

    bool isCompact() const { return compact_; }

private:
    void refresh();

    AppUpdates& updates_;
    bool compact_;
    QLabel* status_;
    QProgressBar* progress_;
    KivoActionButton* action_;
    KivoActionButton* check_ = nullptr;
    KivoActionButton* cancel_;
    QCheckBox* automatic_ = nullptr;
};

} // namespace kivo::shell
