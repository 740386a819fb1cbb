/*
 * Checks the update path piece by piece: verifying a downloaded archive, unpacking it, reading the
 * feed that announces it and swapping the install folder. The archive tests write real gzipped tar
 * files through libarchive, and the verification test signs its announcement with a key made on
 * the spot. Failures arrive as UpdaterError, which codeOf() turns into a plain string, so a table
 * of cases can name the code it expects, or "ok". The tests share no state; those that touch files
 * work under a TempDir of their own.
 */
#include "app/platform/UpdatePackage.h"
#include "kivo/test/TempDir.h"

#include "UpdateTestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;
using testing::sha256Hex;


// One tar entry to write. content is ignored for directories and devices.
struct Entry {
    std::string name;
    unsigned type = AE_IFREG;
    std::string content; // file content or link target
};

// ASSERT_EQ needs a function that returns void, and when it fails it leaves only this helper, not
// the calling test.
void writeTar(const fs::path& path, const std::vector<Entry>& entries) {
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_gzip(writer.get());
    ASSERT_EQ(archive_write_open_filename(writer.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0755);
        if (e.type == AE_IFLNK)
            archive_entry_set_symlink(entry, e.content.c_str());
        // The device exists only as a tar header, so building the archive needs no right to create
        // device nodes.
        if (e.type == AE_IFCHR)
            archive_entry_set_rdev(entry, makedev(1, 3));
        // The size has to be set before the header is written, because tar stores it ahead of the
        // data. Other entry types have no data after their header.
        if (e.type == AE_IFREG)
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        archive_write_header(writer.get(), entry);
        if (e.type == AE_IFREG)
            archive_write_data(writer.get(), e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the gzip stream; callers open the file by
    // its path as soon as this returns.
    archive_write_close(writer.get());
}

// A file that cannot be opened gives an empty array, so a comparison with the expected content
// fails instead of throwing.
QByteArray readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Describes the archive as it is now. The signature comes last because it is made over
// updateManifest() of the announcement, so the build, version, length and digest must be filled in
// first.
UpdateAnnouncement announce(const SigningKey& key, const QByteArray& archive, std::int64_t build = 42) {
    UpdateAnnouncement a;
    a.build = build;
    a.displayVersion = QStringLiteral("2.1");
    a.length = static_cast<std::uint64_t>(archive.size());
    a.sha256 = sha256Hex(archive);
    a.signature = key.sign(updateManifest(a));
    return a;
}

// Only UpdaterError is turned into a code; another exception passes through and fails the test. An
// error must also carry a message that is not empty.
std::string codeOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const UpdaterError& error) {
        EXPECT_FALSE(std::string(error.what()).empty());
        return error.code();
    }
    return "ok";
}

// The truncated file has both a wrong length and a wrong digest, and "update_incomplete" is
// expected, so the length has to be judged first. The changed byte keeps the length and gets as
// far as the digest.
TEST(UpdatePackage, VerifiesLengthThenDigestThenSignature) {
    kivo::test::TempDir dir("update");
    SigningKey key;
    const fs::path archive = dir.path() / "update.tar.gz";
    writeTar(archive, {{"kivo", AE_IFDIR, ""}, {"kivo/bin", AE_IFDIR, ""}, {"kivo/bin/kivo", AE_IFREG, "#!new build\n"}});
    const QByteArray bytes = readAll(archive);
    const UpdateAnnouncement good = announce(key, bytes);

    // Each change gets the announcement, the file bytes and the public key by reference and spoils
    // at most one of them. "reannounced build" sets 43 after the signature was made over 42.
    struct Case {
        const char* name;
        std::function<void(UpdateAnnouncement&, QByteArray& file, QByteArray& publicKey)> change;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"good", [](auto&, auto&, auto&) {}, "ok"},
        {"truncated", [](auto&, QByteArray& f, auto&) { f.chop(10); }, "update_incomplete"},
        {"over-long", [](auto&, QByteArray& f, auto&) { f.append("trailing"); }, "update_incomplete"},
        {"changed byte", [](auto&, QByteArray& f, auto&) { f[20] = static_cast<char>(f[20] ^ 1); }, "update_unverified"},
        {"bad signature", [](UpdateAnnouncement& a, auto&, auto&) { a.signature[3] = static_cast<char>(a.signature[3] ^ 1); },
         "update_unverified"},
        // The same signed archive announced as a newer build does not verify.
        {"reannounced build", [](UpdateAnnouncement& a, auto&, auto&) { a.build = 43; }, "update_unverified"},
        {"other key", [](auto&, auto&, QByteArray& k) { k = SigningKey().publicKey(); }, "update_unverified"},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case, so one case's damage does not reach the next.
        UpdateAnnouncement a = good;
        QByteArray file = bytes;
        QByteArray publicKey = key.publicKey();
        c.change(a, file, publicKey);
        const fs::path path = dir.path() / "download";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before verification opens the path. Truncating matters since the path is reused: the
        // "trailing" bytes of the over-long case must not stay behind the next file.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(file.constData(), file.size());
        EXPECT_EQ(codeOf([&] { verifyUpdateArchive(path, a, publicKey); }), c.code) << c.name;
    }
}

TEST(UpdatePackage, ExtractsPlainTreesAndRefusesUnsafeEntries) {
    kivo::test::TempDir dir("update");
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* code;
    };
    // "lib/link" comes without an entry for "lib", and its target resolves to bin/kivo inside the
    // destination. In "link out", the target climbs from bin past the destination, to etc beside
    // it. "parent" puts a good file before the bad one, so the refusal comes with an acceptable
    // entry ahead of it.
    const std::vector<Case> cases = {
        {"plain", {{"bin", AE_IFDIR, ""}, {"bin/kivo", AE_IFREG, "new"}, {"lib/link", AE_IFLNK, "../bin/kivo"}}, "ok"},
        {"parent", {{"bin/kivo", AE_IFREG, "new"}, {"../escaped", AE_IFREG, "x"}}, "update_unverified"},
        {"inner parent", {{"bin/../../escaped", AE_IFREG, "x"}}, "update_unverified"},
        {"absolute", {{"/tmp/kivo-escaped", AE_IFREG, "x"}}, "update_unverified"},
        {"link out", {{"bin/out", AE_IFLNK, "../../etc"}}, "update_unverified"},
        {"absolute link", {{"bin/out", AE_IFLNK, "/etc/passwd"}}, "update_unverified"},
        {"device", {{"bin/null", AE_IFCHR, ""}}, "update_unverified"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path archive = dir.path() / ("a" + std::to_string(index) + ".tar.gz");
        // The index moves on only here, so the archive and its destination share a number:
        // a0.tar.gz goes to out0.
        const fs::path destination = dir.path() / ("out" + std::to_string(index++));
        writeTar(archive, c.entries);
        EXPECT_EQ(codeOf([&] { extractUpdateArchive(archive, destination); }), c.code) << c.name;
        if (std::string(c.code) == "ok") {
            EXPECT_EQ(readAll(destination / "bin/kivo"), "new");
            EXPECT_TRUE(fs::is_symlink(destination / "lib/link"));
        } else {
            // A refused archive leaves no destination at all, even when an earlier entry in it was
            // acceptable.
            EXPECT_FALSE(fs::exists(destination)) << c.name;
        }
        // Both "../escaped" and "bin/../../escaped", taken from out1 or out2, would land at this
        // path.
        EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/kivo-escaped"));
}

// The items are pasted in as raw JSON text, so an empty string gives an empty list.
QByteArray feedWith(const QString& items) { return QStringLiteral("{\"items\": [%1]}").arg(items).toUtf8(); }

// The defaults make a well-formed item, and a case overrides just the part it wants to spoil. The
// build fills both %1 places, so item(7) has build 7 and version "v7"; the second arg() call then
// fills %2 to %5.
QString item(int build, const QString& info = "https://kivo.example/2", const QString& archive = "https://dl.kivo.example/u.tar.gz",
             const QString& sha = QString(64, 'a'), const QString& signature = QString::fromLatin1(QByteArray(64, 's').toBase64())) {
    return QStringLiteral(R"({"build": %1, "version": "v%1", "informationURL": "%2",
        "archive": {"url": "%3", "length": 1234, "sha256": "%4", "signature": "%5"}})")
        .arg(build).arg(info, archive, sha, signature);
}

TEST(UpdateFeed, GivesTheHighestBuildAndRefusesMalformedEntries) {
    // The highest build stands in the middle, so taking the first or the last item would fail.
    const auto newest = parseUpdateFeed(feedWith(item(7) + "," + item(9) + "," + item(8)));
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->announcement.build, 9);
    EXPECT_EQ(newest->announcement.displayVersion, "v9");
    EXPECT_EQ(newest->announcement.length, 1234u);
    EXPECT_EQ(newest->announcement.signature, QByteArray(64, 's'));
    EXPECT_FALSE(newest->informationOnly());
    // An empty list is not an error: the result is empty and nothing is thrown.
    EXPECT_FALSE(parseUpdateFeed(feedWith("")));

    // An item without an "archive" object is still valid and only points to a page.
    const auto pageOnly = parseUpdateFeed(feedWith(R"({"build": 3, "version": "3", "informationURL": "https://kivo.example/3"})"));
    ASSERT_TRUE(pageOnly);
    EXPECT_TRUE(pageOnly->informationOnly());

    struct Case {
        const char* name;
        QByteArray feed;
    };
    // From "http page" on, each case spoils one part of a good item. "abcd" is hex but too short,
    // the z digest has the right length but no hex digits, and four base64 characters hold at most
    // 3 bytes where 64 are wanted. The fractional build is edited into the text because item()
    // takes an int.
    const std::vector<Case> bad = {
        {"not json", "{items"},
        {"no items", "{}"},
        {"http page", feedWith(item(2, "http://kivo.example/2"))},
        {"http archive", feedWith(item(2, "https://kivo.example/2", "http://dl.kivo.example/u"))},
        {"file archive", feedWith(item(2, "https://kivo.example/2", "file:///etc/passwd"))},
        {"short digest", feedWith(item(2, "https://kivo.example/2", "https://dl.kivo.example/u", "abcd"))},
        {"non-hex digest", feedWith(item(2, "https://kivo.example/2", "https://dl.kivo.example/u", QString(64, 'z')))},
        {"short signature", feedWith(item(2, "https://kivo.example/2", "https://dl.kivo.example/u", QString(64, 'a'), "c2ln"))},
        {"fractional build", feedWith(item(2).replace("\"build\": 2", "\"build\": 2.5"))},
    };
    for (const auto& c : bad)
        EXPECT_EQ(codeOf([&] { parseUpdateFeed(c.feed); }), "feed_unreadable") << c.name;
    // The second argument caps the feed size. The digest and signature alone take 64 + 88
    // characters, well over 100.
    EXPECT_EQ(codeOf([&] { parseUpdateFeed(feedWith(item(2)), 100); }), "feed_unreadable") << "too large";
}

TEST(UpdateInstall, SwapsTheFolderInOneStepAndKeepsTheOldOneOnFailure) {
    kivo::test::TempDir dir("install");
    const fs::path install = dir.path() / "kivo";
    fs::create_directories(install / "bin");
    std::ofstream(install / "bin" / "kivo") << "old";
    EXPECT_TRUE(installFolderReplaceable(install));

    // A new tree without the program is not installed.
    const fs::path empty = dir.path() / "kivo.new-empty";
    fs::create_directories(empty);
    // The refusal must leave the installed program as it was, which the next line checks.
    EXPECT_EQ(codeOf([&] { swapInstallFolder(install, empty); }), "update_not_installed");
    EXPECT_EQ(readAll(install / "bin" / "kivo"), "old");

    const fs::path extracted = dir.path() / "kivo.new";
    fs::create_directories(extracted / "bin");
    std::ofstream(extracted / "bin" / "kivo") << "new";
    // Called without codeOf(), so an error here fails the test by itself.
    swapInstallFolder(install, extracted);
    EXPECT_EQ(readAll(install / "bin" / "kivo"), "new");
    // The new tree has taken the install folder's place, so nothing remains under its old name.
    EXPECT_FALSE(fs::exists(extracted));

    // A folder owned by someone else (a system package) is never replaced.
    if (::geteuid() == 0) {
        // Giving a folder to another user needs root, so an ordinary run leaves this part out.
        const fs::path system = dir.path() / "system";
        fs::create_directories(system / "bin");
        std::ofstream(system / "bin" / "kivo") << "packaged";
        // Only the top folder changes owner; bin and the program inside do not. The refusal
        // therefore has to come from the owner of the folder itself.
        ASSERT_EQ(::chown(system.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(installFolderReplaceable(system));
        const fs::path next = dir.path() / "system.new";
        // This tree does contain the program, so the refusal below cannot come from a missing one.
        fs::create_directories(next / "bin");
        std::ofstream(next / "bin" / "kivo") << "new";
        EXPECT_EQ(codeOf([&] { swapInstallFolder(system, next); }), "update_not_installed");
        EXPECT_EQ(readAll(system / "bin" / "kivo"), "packaged");
    }
    EXPECT_FALSE(installFolderReplaceable(dir.path() / "missing"));
}

} // namespace
} // namespace kivo::platform
