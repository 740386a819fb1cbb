/*
 * Tests what an import and the library's records rest on: copying a file while fingerprinting it,
 * the rule for owner names, the sort orders, and the mutations applied to a project record. The
 * copy tests write files of known content, compare the results with the sha256sum program and the
 * source bytes, and steer progress and cancellation through a clock and a callback passed in. The
 * remaining tests touch no files and call the functions on values built in memory.
 */
#include "app/library/ImportCopy.h"
#include "app/library/LibraryOrderings.h"
#include "app/library/OwnerIdentifier.h"

#include "app/async/FakeClock.h"
#include "base/SafeFile.h"

#include <kivo/test/Process.h>
#include <kivo/test/TempDir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kivo::library::copyIntoFile;
using kivo::library::copyWithFingerprint;
using kivo::library::fileSHA256;
using kivo::library::LocalProject;

// The content depends on the size, so files of different length mostly start differently: for size
// 100 the first bytes are 100, 231 and 106 (362 cut to eight bits). The stream is closed on
// return, so the caller finds the whole file on disk.
std::filesystem::path writeFile(const kivo::test::TempDir& dir, const std::string& name, std::size_t size) {
    const auto path = dir.path() / name;
    std::ofstream out(path, std::ios::binary);
    std::string block(4096, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 131 + size) & 0xff);
    // The last write is cut to what remains: 5000 bytes are written as 4096 and then 904. A size
    // of 0 skips the loop and leaves an empty file.
    for (std::size_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    return path;
}

// An independent reference for the fingerprint. The tool prints the digest first and the file name
// after it, so only the 64 hex digits are kept.
std::string sha256sum(const std::filesystem::path& path) {
    const auto result = kivo::test::runProgram({"/usr/bin/sha256sum", path.string()});
    EXPECT_EQ(result.exitCode, 0);
    return result.output.substr(0, 64);
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ImportCopy, FingerprintsMatchSha256sumAndTheCopyMatchesTheSource) {
    kivo::test::TempDir dir("copy");
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{512 * 1024}, std::size_t{512 * 1024 + 1},
                                   std::size_t{5 * 1024 * 1024}}) {
        const auto source = writeFile(dir, "source-" + std::to_string(size), size);
        const auto destination = dir.path() / ("copy-" + std::to_string(size));
        std::vector<double> reports;
        const std::string fingerprint = copyIntoFile(source, destination, [&](double p) { reports.push_back(p); });
        EXPECT_EQ(fingerprint, sha256sum(source)) << size;
        EXPECT_EQ(fileSHA256(source), fingerprint) << size;
        EXPECT_EQ(contents(destination), contents(source)) << size;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), 1.0) << size;
        // Equal neighbours count as sorted, which is needed because the last chunk may already
        // report 1.0 before the final 1.0.
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << size;
        if (size == 0) { // no chunk at all: exactly the final report
            EXPECT_EQ(reports, std::vector<double>{1.0});
        }
    }
}

// A clock that moves 50 ms forward every time it is read: the copy reads it once per chunk.
class SteppingClock final : public kivo::async::Clock {
public:
    // The time moves before it is returned, so the first read gives 50 ms and the tenth 500 ms.
    // The counter is mutable because reading a clock is const.
    TimePoint now() const override { return at_ += 50ms; }
    // No timer is ever made; this clock suits only code that reads the time.
    std::unique_ptr<Timer> schedule(Duration, std::function<void()>) override { return nullptr; }

private:
    mutable TimePoint at_{};
};

TEST(ImportCopy, ProgressAtMostEvery120MillisecondsThenExactlyOneFinalReport) {
    kivo::test::TempDir dir("progress");
    // Ten full chunks, so each one adds exactly a tenth to the progress.
    const auto source = writeFile(dir, "source", kivo::library::copyChunkBytes * 10);
    SteppingClock clock;
    std::vector<double> reports;
    copyIntoFile(source, dir.path() / "out", [&](double p) { reports.push_back(p); }, {}, clock);
    // Chunks end at 50, 100, ... 500 ms: reported at 50 (the first), 200, 350 and 500, then the final 1.0.
    EXPECT_EQ(reports, (std::vector<double>{0.1, 0.4, 0.7, 1.0, 1.0}));

    // A fake clock that never moves reports the first chunk only, then the end.
    kivo::async::FakeClock frozen;
    reports.clear();
    copyIntoFile(source, dir.path() / "out2", [&](double p) { reports.push_back(p); }, {}, frozen);
    // With no time passing, the gap never reaches the limit again after the first chunk, but the
    // end is still reported.
    EXPECT_EQ(reports, (std::vector<double>{0.1, 1.0}));
}

TEST(ImportCopy, CancellationStopsBeforeTheNextChunk) {
    kivo::test::TempDir dir("cancel");
    const std::size_t chunk = kivo::library::copyChunkBytes;
    const auto source = writeFile(dir, "source", chunk * 4);
    base::CancellationSource cancel;
    const auto destination = dir.path() / "out";
    // The callback cancels on the first report, which comes after the first chunk was written, so
    // the copy stops before the second.
    EXPECT_THROW(copyIntoFile(source, destination, [&](double) { cancel.cancel(); }, cancel.token()),
                 base::Cancelled);
    EXPECT_EQ(std::filesystem::file_size(destination), chunk); // the chunk written before the check stays

    // Cancelled at the end of the file: no fingerprint is handed out.
    base::CancellationSource late;
    const auto small = writeFile(dir, "small", 10);
    // Ten bytes fit in the first chunk, so the cancellation arrives when there is nothing left to
    // copy, and the call must still throw.
    EXPECT_THROW(copyIntoFile(small, dir.path() / "out-small", [&](double) { late.cancel(); }, late.token()),
                 base::Cancelled);
}

TEST(ImportCopy, BadSourcesAndDestinationsFailWithFileErrors) {
    kivo::test::TempDir dir("bad");
    const auto source = writeFile(dir, "source", 100);
    // Passes only for a FileError with the given code. Another kind of exception leaves the helper
    // and fails the test by itself.
    const auto expectFileError = [](const auto& call, const std::string& code) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const base::FileError& error) {
            EXPECT_EQ(error.code(), code);
        }
    };
    expectFileError([&] { copyIntoFile(source, dir.path() / "missing" / "out", {}); }, "open_failed");
    expectFileError([&] { copyIntoFile(dir.path() / "absent", dir.path() / "out", {}); }, "open_failed");
    // A directory can be opened for reading on Linux, so it has to be refused by its type.
    expectFileError([&] { copyIntoFile(dir.path(), dir.path() / "out", {}); }, "open_failed");
    const auto fifo = dir.path() / "fifo";
    // Nobody writes to this pipe, so an ordinary blocking open for reading would wait forever and
    // hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expectFileError([&] { copyIntoFile(fifo, dir.path() / "out", {}); }, "open_failed"); // never blocks
    expectFileError([&] { fileSHA256(fifo); }, "open_failed");

    // A destination that exists is emptied first; a symbolic link in its place is refused.
    const auto existing = writeFile(dir, "existing", 5000);
    // Falling from 5000 bytes to 100 shows that the old content was dropped, not just overwritten
    // at the start.
    copyIntoFile(source, existing, {});
    EXPECT_EQ(std::filesystem::file_size(existing), 100u);
    std::filesystem::create_symlink(existing, dir.path() / "link");
    expectFileError([&] { copyIntoFile(source, dir.path() / "link", {}); }, "open_failed");
    EXPECT_EQ(std::filesystem::file_size(existing), 100u);
}

TEST(OwnerRule, CharactersLengthAndEmptiness) {
    struct Case {
        // Each name is checked by two functions: one looks only at its characters, the other
        // applies the whole rule including length. That is why the empty name and the 129-letter
        // one pass the first and fail the second.
        std::string owner;
        bool invalidCharacters;
        bool validOwner;
    };
    const Case cases[] = {
        {"user_1-ABC", false, true},
        {"with space", true, false},
        {"a/b", true, false},
        {"a.b", true, false},
        {"..", true, false},
        {"用户名", false, true},
        {"Ünïcödé", false, true},
        {"e\u0301", false, true},        // a letter with a combining mark
        {"\u0661\u0662", false, true},   // Arabic-Indic digits are numbers
        {"", false, false},              // passes the character test, fails the rule
        {std::string(128, 'a'), false, true},
        {std::string(129, 'a'), false, false},
        {"tab\t", true, false},
        {"emoji\xF0\x9F\x98\x80", true, false},
        {"bad\xff", true, false},        // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::library::hasInvalidIdentifierCharacters(c.owner), c.invalidCharacters) << c.owner;
        EXPECT_EQ(kivo::library::isValidOwnerIdentifier(c.owner), c.validOwner) << c.owner;
    }
    // 128 user-perceived characters of two scalars each are still 128 characters.
    std::string clusters;
    // Gives 256 scalars in 384 bytes, so a limit counted in either of those would refuse this
    // name. The single "e" added below makes it 129 characters.
    for (int i = 0; i < 128; ++i)
        clusters += "e\u0301";
    EXPECT_TRUE(kivo::library::isValidOwnerIdentifier(clusters));
    EXPECT_FALSE(kivo::library::isValidOwnerIdentifier(clusters + "e"));
}

// Without an opening time the record has only its creation date to be sorted by.
LocalProject named(const std::string& name, double created, std::optional<double> opened = std::nullopt) {
    LocalProject project = LocalProject::initial("en", kivo::library::Date{created});
    project.name = name;
    if (opened)
        project.lastOpenedAt = kivo::library::Date{*opened};
    return project;
}

std::vector<std::string> names(const std::vector<LocalProject>& projects) {
    std::vector<std::string> out;
    for (const auto& p : projects)
        out.push_back(p.name);
    return out;
}

TEST(LibraryOrderings, RecordsNewestFirstByOpeningElseCreationStable) {
    std::vector<LocalProject> projects = {
        named("opened yesterday", 0, 1000),  named("created today", 2000), named("tie a", 500),
        named("never", 10),                  named("tie b", 500),          named("opened last", 0, 3000),
    };
    // The keys are 3000, 2000, 1000, 500, 500 and 10. The first and third are opening times that
    // outrank a creation date of 0, and the two ties keep the order they were given in.
    kivo::library::sortLibraryOrder(projects);
    EXPECT_EQ(names(projects), (std::vector<std::string>{"opened last", "created today", "opened yesterday", "tie a",
                                                         "tie b", "never"}));
}

TEST(LibraryOrderings, CuesByStartEndThenCanonicalIdStable) {
    // The text holds the cue's position in the input, so the expected order can tell cues with the
    // same id apart.
    const auto cue = [](std::string id, std::int64_t start, std::int64_t end, std::string text) {
        return media::SubtitleCue{std::move(id), start, end, std::move(text), ""};
    };
    std::vector<media::SubtitleCue> cues = {
        cue("b", 0, 10, "1"),     cue("a", 0, 10, "2"),  cue("z", 0, 5, "3"),   cue("a", 0, 10, "4"),
        cue("\u00e9", 0, 10, "5"), cue("f", 0, 10, "6"), cue("c", -5, 100, "7"), cue("e\u0301", 0, 10, "8"),
    };
    // Cue 7 leads because it starts at -5, despite its late end, and cue 3 follows because it ends
    // at 5. The rest share 0 to 10 and go by id, where the two called "a" stay as 2, then 4.
    kivo::library::sortCues(cues);
    std::vector<std::string> order;
    for (const auto& c : cues)
        order.push_back(c.original);
    // "é" composed and "e" + combining accent are one id in canonical order (after "f"), kept in their order.
    EXPECT_EQ(order, (std::vector<std::string>{"7", "3", "2", "4", "1", "6", "5", "8"}));

    std::vector<kivo::api::MediaRange> ranges = {{5, 9}, {0, 3}, {5, 6}, {0, 1}};
    kivo::library::sortCoverage(ranges);
    // Only the start counts here: {0, 3} stays ahead of {0, 1} and {5, 9} ahead of {5, 6}, as they
    // were given.
    EXPECT_EQ(ranges, (std::vector<kivo::api::MediaRange>{{0, 3}, {0, 1}, {5, 9}, {5, 6}}));
}

TEST(LibraryMutations, ViewportAndArchives) {
    LocalProject project = named("p", 0);
    // A mutation is an object holding the new values, which is then called on the record to change
    // it in place.
    kivo::library::ViewportMutation{kivo::library::EditorViewportState{1, 10, 40, "t", std::nullopt}}(project);
    ASSERT_TRUE(project.editorViewport);
    EXPECT_EQ(project.editorViewport->selectedTrackID, std::optional<std::string>("t"));

    const base::Uuid first = base::Uuid::random();
    const std::string firstName = kivo::library::subtitleArchiveFilename(first);
    EXPECT_EQ(firstName, "subtitle-project-" + first.toString() + ".json");

    // Archiving without a job records only the file name.
    kivo::library::ArchiveMutation{firstName, project}(project);
    EXPECT_EQ(project.subtitleArchives, std::optional(std::vector<std::string>{firstName}));
    EXPECT_FALSE(project.archivedJobIDs);

    // Two archivings whose captured records held different jobs keep both job ids, whatever the current
    // record holds.
    LocalProject capturedOne = project;
    capturedOne.job = kivo::api::SubtitleJob{};
    capturedOne.job->id = "job-1";
    LocalProject capturedTwo = project;
    capturedTwo.job = kivo::api::SubtitleJob{};
    capturedTwo.job->id = "job-2";
    // The current record holds job-2 during both calls, so job-1 can only come from the first
    // captured record.
    project.job = capturedTwo.job;
    kivo::library::ArchiveMutation{"a1", capturedOne}(project);
    kivo::library::ArchiveMutation{"a2", capturedTwo}(project);
    // New names are added behind those already there, in the order of the calls.
    EXPECT_EQ(project.subtitleArchives, std::optional(std::vector<std::string>{firstName, "a1", "a2"}));
    EXPECT_EQ(project.archivedJobIDs, std::optional(std::vector<std::string>{"job-1", "job-2"}));
}

} // namespace
