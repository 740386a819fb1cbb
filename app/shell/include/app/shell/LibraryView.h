#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/shell/Services.h"

#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QScrollArea;
class QVBoxLayout;

namespace kivo::shell {

class KivoActionButton;
class KivoModel;
class LibraryListModel;
class ThumbnailRequests;
class VideoCardDelegate;

// The text a search compares: decomposed, marks dropped, case-folded, so "cafe" finds "Café".
QString searchKey(const QString& text);

// Shows a file in the desktop's file manager (FileManager1 over D-Bus), else opens its folder.
void revealInFileManager(const QString& path);

// The home page (entry cards, running subtitle tasks, the eight newest videos) or the videos page (search
// and every video), over the library's list of the current owner's videos.
class LibraryView : public QWidget {
    Q_OBJECT

public:
    LibraryView(KivoModel& model, LibraryCatalog& catalog, bool home, QWidget* parent = nullptr);
    ~LibraryView() override;

    bool isHome() const { return home_; }
    // The rows the list shows: every record in the catalog's order, those matching the search, at most
    // eight on the home page.
    std::vector<LibraryRow> visibleRecords() const;

    void open(const LibraryRow& row);
    void reveal(const LibraryRow& row);
    void requestDelete(const LibraryRow& row);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeEntryCards();
    void refreshRows();
    void refreshImporting();
    void rebuildTasks(const std::vector<LibraryRow>& rows);
    void retainVisibleThumbnails();
    void showRowMenu(const QPoint& position);

    KivoModel& model_;
    LibraryCatalog& catalog_;
    bool home_;
    QScrollArea* scroll_ = nullptr;
    KivoActionButton* importButton_ = nullptr;
    QLineEdit* search_ = nullptr;
    QWidget* importingCard_ = nullptr;
    QWidget* tasks_ = nullptr;
    QVBoxLayout* tasksLayout_ = nullptr;
    std::vector<base::Uuid> taskIDs_;
    QWidget* empty_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QListView* list_ = nullptr;
    LibraryListModel* listModel_ = nullptr;
    ThumbnailRequests* thumbnails_ = nullptr;
    VideoCardDelegate* delegate_ = nullptr;
};

} // namespace kivo::shell
