#pragma once

// The files the local media player hands to libVLC: a local path, a companion track's URI, a removal.

#include <QFile>
#include <QUrl>

#include <filesystem>
#include <string>
#include <system_error>

namespace kivo::platform {

inline std::filesystem::path localPath(const QUrl& url) {
    return std::filesystem::path(QFile::encodeName(url.toLocalFile()).toStdString());
}

// A companion file as libVLC takes a slave: a file URI with every reserved byte percent-encoded.
inline std::string fileURI(const std::filesystem::path& file) {
    return QUrl::fromLocalFile(QFile::decodeName(file.c_str())).toString(QUrl::FullyEncoded).toStdString();
}

inline void deleteFile(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace kivo::platform
