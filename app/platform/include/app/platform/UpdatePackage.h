#pragma once

#include "app/platform/Updater.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>

#include <QUrl>

namespace kivo::platform {

// What the feed announces for one update. The signature covers the manifest of build, version, length and
// digest, so an old signed archive cannot be announced as a newer build.
struct UpdateAnnouncement {
    std::int64_t build = 0;
    QString displayVersion;
    std::uint64_t length = 0;
    QByteArray sha256; // lowercase hex
    QByteArray signature; // raw Ed25519 signature, 64 bytes
};

QByteArray updateManifest(const UpdateAnnouncement& announcement);

// The updater's failures with their fixed texts.
UpdaterError updateIncompleteError();
UpdaterError updateUnverifiedError();

// Checks a downloaded archive against its announcement, in this order: length, SHA-256, signature with
// `publicKey` (raw 32-byte Ed25519). Throws updateIncompleteError() or updateUnverifiedError().
void verifyUpdateArchive(const std::filesystem::path& archive, const UpdateAnnouncement& announcement,
                         const QByteArray& publicKey);

// Extracts a verified archive into `destination`, which must not exist yet. Absolute paths, "..", links
// that leave the tree and device files are refused with updateUnverifiedError(); what was written is then
// removed again.
void extractUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// The newest entry of the update feed. Without an archive the entry only points to its web page.
struct FeedEntry {
    UpdateAnnouncement announcement;
    QUrl informationURL; // https
    QUrl archiveURL;     // https; empty for an information-only entry
    bool informationOnly() const { return archiveURL.isEmpty(); }
};

UpdaterError feedUnreadableError();
UpdaterError updateNotInstalledError();

// Reads the feed (a JSON object with an "items" array) and gives its highest build; none when it lists no
// item. Any malformed or non-https address, a feed over `maxBytes`, a bad digest or signature field gives
// feedUnreadableError().
std::optional<FeedEntry> parseUpdateFeed(const QByteArray& feed, qsizetype maxBytes = 256 * 1024);

// True when this user owns the folder and may replace it (a system package's folder is never replaced).
bool installFolderReplaceable(const std::filesystem::path& installFolder);

// Swaps `extracted` (holding bin/kivo) with `installFolder` in one step, then removes the old tree now at
// `extracted`. Throws updateNotInstalledError() and leaves the installed tree untouched when it cannot.
void swapInstallFolder(const std::filesystem::path& installFolder, const std::filesystem::path& extracted);

} // namespace kivo::platform
