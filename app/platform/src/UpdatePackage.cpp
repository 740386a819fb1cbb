/*
 * Takes an update from its feed to the installed folder. parseUpdateFeed() picks the newest entry,
 * verifyUpdateArchive() checks the downloaded file against its announcement,
 * extractUpdateArchive() unpacks it into a new folder, and swapInstallFolder() exchanges that
 * folder with the installed one. These steps share no state and do not call each other, so the
 * caller must keep the order: extraction checks neither hash nor signature. Failed checks are
 * thrown as UpdaterError.
 */
#include "app/platform/UpdatePackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kivo::platform {

namespace fs = std::filesystem;

// Builds the exact bytes that the signature covers. Field order, labels and the final newline all
// belong to the signed text, so changing any of them makes existing signatures fail. The hash is
// lower-cased so that its spelling in the announcement does not matter.
QByteArray updateManifest(const UpdateAnnouncement& a) {
    return QByteArray("kivo-update\nbuild=") + QByteArray::number(static_cast<qlonglong>(a.build)) +
           "\nversion=" + a.displayVersion.toUtf8() + "\nlength=" + QByteArray::number(static_cast<qulonglong>(a.length)) +
           "\nsha256=" + a.sha256.toLower() + "\n";
}

UpdaterError updateIncompleteError() {
    return UpdaterError("update_incomplete", "The update download was incomplete.");
}

UpdaterError updateUnverifiedError() { return UpdaterError("update_unverified", "The update could not be verified."); }

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

void verifyUpdateArchive(const fs::path& archive, const UpdateAnnouncement& announcement, const QByteArray& publicKey) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. Size and
    // hash are then both read through this one descriptor.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw updateIncompleteError();
    FdCloser closer{fd};
    struct stat info {};
    // Comparing the length first finds a cut-off download without hashing it, and reports it as
    // incomplete, not as unverified.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != announcement.length)
        throw updateIncompleteError();

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw updateUnverifiedError();
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0)
            throw updateIncompleteError();
        if (n == 0)
            break;
        EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<size_t>(n));
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumLength = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &sumLength);
    const QByteArray hex = QByteArray(reinterpret_cast<const char*>(sum), static_cast<int>(sumLength)).toHex();
    if (hex != announcement.sha256.toLower())
        throw updateUnverifiedError();

    // Raw Ed25519 keys have 32 bytes and signatures 64. The calls below pass these lengths as
    // constants, so a shorter array would be read past its end without this check.
    if (publicKey.size() != 32 || announcement.signature.size() != 64)
        throw updateUnverifiedError();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; for the same reason the manifest is
    // verified in a single call, not fed in pieces.
    if (!key || !verify || EVP_DigestVerifyInit(verify.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw updateUnverifiedError();
    // The signature is over the manifest, not the archive. The archive is tied to it by the length
    // and hash compared above.
    const QByteArray manifest = updateManifest(announcement);
    if (EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(announcement.signature.constData()), 64,
                         reinterpret_cast<const unsigned char*>(manifest.constData()),
                         static_cast<size_t>(manifest.size())) != 1)
        throw updateUnverifiedError();
}

namespace {

// A relative path of plain components only.
bool safeRelative(const fs::path& path) {
    if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory())
        return false;
    for (const auto& part : path)
        if (part == ".." )
            return false;
    return true;
}

// Whether a link at `entry` (relative to the tree) pointing at `target` stays inside the tree.
bool linkStaysInside(const fs::path& entry, const fs::path& target) {
    if (target.is_absolute())
        return false;
    // Counts how many folders below the tree's root the path stands, judging by names alone. For a
    // link at lib/a/link the count starts at 2: the target ../../bin/x goes 1, 0, 1, 2 and is
    // accepted, while ../../../x reaches -1 and is refused.
    int depth = 0;
    for (const auto& part : entry.parent_path()) {
        if (part != "." && !part.empty())
            ++depth;
    }
    for (const auto& part : target) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

void extractInto(const fs::path& archivePath, const fs::path& destination) {
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        throw updateUnverifiedError();
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), archive_write_free);
    // libarchive's own guards beside ours: no "..", no writing through links. (Entries are rewritten to
    // absolute paths under the destination, so its absolute-path guard cannot be used.)
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            throw updateUnverifiedError();
        const char* name = archive_entry_pathname(entry);
        if (!name)
            throw updateUnverifiedError();
        const fs::path relative(name);
        if (!safeRelative(relative))
            throw updateUnverifiedError();
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            throw updateUnverifiedError(); // devices, fifos, sockets
        // A hard link is marked by a field of its own, not by the file type, so the test above
        // does not cover it.
        if (archive_entry_hardlink(entry))
            throw updateUnverifiedError();
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(relative, fs::path(target)))
                throw updateUnverifiedError();
        }
        const std::string full = (destination / relative).string();
        archive_entry_set_pathname(entry, full.c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            throw updateUnverifiedError();
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF)
                    break;
                if (r != ARCHIVE_OK || archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    throw updateUnverifiedError();
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            throw updateUnverifiedError();
    }
    // libarchive puts off some folder times and permissions until the close, so an error here also
    // means an incomplete tree.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        throw updateUnverifiedError();
}

} // namespace

void extractUpdateArchive(const fs::path& archive, const fs::path& destination) {
    // mkdir fails if the path already exists, so the new tree is not mixed with older content, and
    // the clean-up below removes only a folder that this call made.
    if (::mkdir(destination.c_str(), 0700) != 0)
        throw updateUnverifiedError();
    try {
        extractInto(archive, destination);
    } catch (...) {
        std::error_code ignored;
        // The error_code overload does not throw for a failed removal, so the caller gets the
        // original exception.
        fs::remove_all(destination, ignored);
        throw;
    }
}

UpdaterError feedUnreadableError() {
    return UpdaterError("feed_unreadable", "The update information could not be read.");
}

UpdaterError updateNotInstalledError() {
    return UpdaterError("update_not_installed", "The update could not be installed.");
}

namespace {

QUrl httpsURL(const QJsonValue& value) {
    const QUrl url(value.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw feedUnreadableError();
    return url;
}

} // namespace

// Returns the entry with the highest build, or nothing when the list is empty. A single malformed
// item rejects the whole feed, even if a newer item is well formed.
std::optional<FeedEntry> parseUpdateFeed(const QByteArray& feed, qsizetype maxBytes) {
    if (feed.size() > maxBytes)
        throw feedUnreadableError();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(feed, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject() || !document.object().value("items").isArray())
        throw feedUnreadableError();
    std::optional<FeedEntry> newest;
    for (const QJsonValue& value : document.object().value("items").toArray()) {
        if (!value.isObject())
            throw feedUnreadableError();
        const QJsonObject item = value.toObject();
        const double build = item.value("build").toDouble(-1);
        const QString version = item.value("version").toString();
        // JSON numbers arrive as doubles. 9.0e15 lies below 2^53, which is 9007199254740992, so
        // whole numbers up to it are exact and the cast loses nothing. A missing or non-numeric
        // build reads as -1 and is refused, and so is 12.5.
        if (build < 1 || build != std::floor(build) || build > 9.0e15 || version.isEmpty())
            throw feedUnreadableError();
        FeedEntry entry;
        entry.announcement.build = static_cast<std::int64_t>(build);
        entry.announcement.displayVersion = version;
        entry.informationURL = httpsURL(item.value("informationURL"));
        // An item may come without an archive and then carries only its information link. An
        // archive that is not an object reads as an empty one and fails at its url.
        if (item.contains("archive")) {
            const QJsonObject archive = item.value("archive").toObject();
            entry.archiveURL = httpsURL(archive.value("url"));
            const double length = archive.value("length").toDouble(-1);
            const QByteArray sha = archive.value("sha256").toString().toLatin1().toLower();
            const QByteArray signature = QByteArray::fromBase64(archive.value("signature").toString().toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            // fromHex() skips characters that are not hex digits, so the hash is turned back into
            // text and compared: one containing a "g" cannot match. Broken base64 decodes to an
            // empty array and fails the size test.
            if (length < 1 || length != std::floor(length) || length > 9.0e15 || sha.size() != 64 ||
                QByteArray::fromHex(sha).toHex() != sha || signature.size() != 64)
                throw feedUnreadableError();
            entry.announcement.length = static_cast<std::uint64_t>(length);
            entry.announcement.sha256 = sha;
            entry.announcement.signature = signature;
        }
        // The strict comparison keeps the first of equal builds: from 7, 9, 9 the first 9 is
        // returned.
        if (!newest || entry.announcement.build > newest->announcement.build)
            newest = std::move(entry);
    }
    return newest;
}

bool installFolderReplaceable(const fs::path& installFolder) {
    struct stat info {};
    // lstat() looks at the path itself, so an install folder that is a symbolic link is refused.
    if (::lstat(installFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    struct stat parent {};
    if (::stat(installFolder.parent_path().c_str(), &parent) != 0)
        return false;
    // Swapping renames entries in the parent folder, so the parent has to be owned and writable as
    // well.
    return info.st_uid == ::geteuid() && parent.st_uid == ::geteuid() && ::access(installFolder.parent_path().c_str(), W_OK) == 0;
}

void swapInstallFolder(const fs::path& installFolder, const fs::path& extracted) {
    struct stat binary {};
    if (!installFolderReplaceable(installFolder) || ::lstat((extracted / "bin" / "kivo").c_str(), &binary) != 0 ||
        !S_ISREG(binary.st_mode))
        throw updateNotInstalledError();
    // The exchange is one atomic step, so the install path goes straight from the old folder to
    // the new one with no moment when it is absent. Both folders must be on the same filesystem,
    // or the call fails and nothing has changed.
    if (::renameat2(AT_FDCWD, extracted.c_str(), AT_FDCWD, installFolder.c_str(), RENAME_EXCHANGE) != 0)
        throw updateNotInstalledError();
    std::error_code ignored;
    // The new version is already in place, so a failed removal is not reported as a failed
    // install.
    fs::remove_all(extracted, ignored); // the previous version
}

} // namespace kivo::platform
