#pragma once

// The save dialog behind a seam: a modeless file dialog in the application, a scripted answer in tests.

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace kivo::workspace {

struct SaveRequest {
    QString suggestedName; // a file name, never a path
    QString nameFilter;    // "SubRip subtitles (*.srt)": only files of the export's kind are listed
};

// Opens a free-standing save dialog for `request` and returns at once; `done` is called once on the main
// thread with the chosen location, or none when the user cancelled.
using SavePanel =
    std::function<void(const SaveRequest& request, std::function<void(std::optional<std::filesystem::path>)> done)>;

// Tells the user where a save went, offering to show the file. Called on the main thread after a save.
using SavedNotice = std::function<void(const std::filesystem::path& saved)>;

// A modeless QFileDialog in save mode (parent may be null), opening in the user's videos folder (or home),
// never beside the project's files; the dialog deletes itself when it closes.
SavePanel fileDialogSavePanel(QWidget* parent = nullptr);

// A message box naming the saved file with a "Show in File Manager" button.
SavedNotice messageBoxSavedNotice(QWidget* parent = nullptr);

} // namespace kivo::workspace
