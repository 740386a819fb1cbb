#pragma once

// The save dialog behind a seam: a modeless file dialog in the application, a scripted answer in tests.

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace kivo::workspace {

// Opens a free-standing save dialog suggesting `suggestedName` and returns at once; `done` is called once
// on the main thread with the chosen location, or none when the user cancelled.
using SavePanel =
    std::function<void(const QString& suggestedName, std::function<void(std::optional<std::filesystem::path>)> done)>;

// A modeless QFileDialog in save mode (parent may be null); the dialog deletes itself when it closes.
SavePanel fileDialogSavePanel(QWidget* parent = nullptr);

} // namespace kivo::workspace
