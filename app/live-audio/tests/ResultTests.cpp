/*
 * Follows live translation results from raw message to subtitle file. Parsed messages go through
 * handleMessage, which either applies a sentence to a LiveCueList, reports an ending event or
 * ignores the message without touching the list. The list keeps one cue per sentence id, drops its
 * oldest rows beyond a capacity and announces changes by signals, which the tests count. Finally
 * exportLiveSubtitles asks a chooser for a path and only then reads the cues and writes them as
 * SRT.
 */
#include "app/live-audio/LiveCueList.h"
#include "app/live-audio/LiveResults.h"

#include "kivo/test/TempDir.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>

namespace kivo::live_audio {
namespace {

using json = nlohmann::json;
using Kind = LiveMessageOutcome::Kind;

// A well-formed result for sentence `id` in English with a German translation.
json result(std::int64_t id, std::int64_t begin, std::int64_t end, const std::string& original,
            const std::string& translation) {
    // The same id goes into the transcription and its translation, because a result whose two ids
    // differ is ignored. The explicit json::array makes the translations a list of one entry.
    return json{{"header", {{"event", "result-generated"}}},
                {"payload",
                 {{"output",
                   {{"transcription", {{"sentence_id", id}, {"begin_time", begin}, {"end_time", end}, {"text", original}}},
                    {"translations",
                     json::array({{{"lang", "de"}, {"sentence_id", id}, {"text", translation}}})}}}}}};
}

// Returns a reference into `message`, so callers edit the message itself; it must not outlive that
// message.
json& transcription(json& message) { return message["payload"]["output"]["transcription"]; }
json& translations(json& message) { return message["payload"]["output"]["translations"]; }

std::vector<std::string> ids(const LiveCueList& cues) {
    std::vector<std::string> out;
    for (int row = 0; row < cues.size(); ++row)
        out.push_back(cues.at(row).id);
    return out;
}

TEST(LiveResults, AppliesResultsAsCues) {
    LiveCueList cues;
    EXPECT_EQ(handleMessage(result(17, 1200, 2500, "Hello", "Hallo"), "de", cues).kind, Kind::applied);
    ASSERT_EQ(cues.size(), 1);
    const media::SubtitleCue& cue = cues.at(0);
    // The numeric sentence id becomes the cue's text id, which later results and rowOf look up.
    EXPECT_EQ(cue.id, "17");
    EXPECT_EQ(cue.startMs, 1200);
    EXPECT_EQ(cue.endMs, 2500);
    EXPECT_EQ(cue.original, "Hello");
    EXPECT_EQ(cue.translation, "Hallo");
}

TEST(LiveResults, AnUpdateReplacesItsSentenceInPlace) {
    LiveCueList cues;
    handleMessage(result(1, 0, 900, "One", "Eins"), "de", cues);
    handleMessage(result(2, 1000, 1900, "Two", "Zwei"), "de", cues);
    // The spies are attached after the first two results, so they count only what the update
    // emits: one row change and no insertion.
    QSignalSpy inserted(&cues, &LiveCueList::rowsInserted);
    QSignalSpy changed(&cues, &LiveCueList::rowChanged);

    handleMessage(result(1, 50, 1500, "One more", "Noch eins"), "de", cues);

    EXPECT_EQ(ids(cues), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(cues.at(0).startMs, 50);
    EXPECT_EQ(cues.at(0).endMs, 1500);
    EXPECT_EQ(cues.at(0).original, "One more");
    EXPECT_EQ(cues.at(0).translation, "Noch eins");
    EXPECT_EQ(inserted.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), 0);
}

TEST(LiveResults, EndIsAtLeastOneMillisecondAfterBegin) {
    // The end is the larger of the given end and begin + 1. With begin 5000, an end of 10 is
    // raised to 5001, while 5002 is already late enough and stays.
    const struct {
        std::int64_t begin, end, expectedEnd;
    } cases[] = {{5000, 5000, 5001}, {5000, 10, 5001}, {5000, 5002, 5002}, {0, -7, 1}};
    for (const auto& c : cases) {
        LiveCueList cues;
        handleMessage(result(1, c.begin, c.end, "a", "b"), "de", cues);
        ASSERT_EQ(cues.size(), 1) << c.begin << " " << c.end;
        EXPECT_EQ(cues.at(0).endMs, c.expectedEnd) << c.begin << " " << c.end;
    }
}

TEST(LiveResults, MalformedOrForeignResultsAreIgnored) {
    // Each entry damages an otherwise valid message for sentence 4. Where the id itself is the
    // wrong type, as with 4.5 or true, both ids are changed together, so the refusal cannot come
    // from a mere mismatch. The appended "fr" is a bare string after a valid German entry: one
    // malformed entry spoils the whole list.
    const std::function<void(json&)> cases[] = {
        [](json& m) { m.erase("header"); },
        [](json& m) { m["header"] = "result-generated"; },
        [](json& m) { m["header"]["event"] = 3; },
        [](json& m) { m["header"]["event"] = "result-updated"; },
        [](json& m) { m.erase("payload"); },
        [](json& m) { m["payload"]["output"] = json::array(); },
        [](json& m) { m["payload"]["output"].erase("transcription"); },
        [](json& m) { translations(m) = json::array(); },
        [](json& m) { translations(m) = json::object(); },
        [](json& m) { translations(m).push_back("fr"); },
        // no entry in the target language, not even the transcription is kept
        [](json& m) { translations(m)[0]["lang"] = "fr"; },
        [](json& m) { translations(m)[0]["lang"] = "DE"; },
        [](json& m) { translations(m)[0].erase("lang"); },
        [](json& m) { translations(m)[0]["sentence_id"] = 5; },
        [](json& m) { translations(m)[0].erase("sentence_id"); },
        [](json& m) { translations(m)[0]["text"] = nullptr; },
        [](json& m) { transcription(m)["sentence_id"] = "4"; },
        [](json& m) { transcription(m)["sentence_id"] = 4.5; translations(m)[0]["sentence_id"] = 4.5; },
        [](json& m) { transcription(m)["sentence_id"] = true; translations(m)[0]["sentence_id"] = true; },
        [](json& m) { transcription(m)["begin_time"] = "100"; },
        [](json& m) { transcription(m)["end_time"] = 100.25; },
        [](json& m) { transcription(m)["end_time"] = 1e300; },
        [](json& m) { transcription(m)["end_time"] = std::numeric_limits<std::uint64_t>::max(); },
        [](json& m) { transcription(m).erase("text"); },
        [](json& m) { transcription(m)["text"] = json::array({"Hi"}); },
        // a start that no subtitle file can hold
        [](json& m) { transcription(m)["begin_time"] = -1; },
        [](json& m) { transcription(m)["begin_time"] = std::numeric_limits<std::int64_t>::max(); },
    };
    int index = 0;
    for (const auto& spoil : cases) {
        // Built afresh for each case, since the lambdas edit the message in place.
        json message = result(4, 100, 900, "Hi", "Hallo");
        spoil(message);
        LiveCueList cues;
        // A default-constructed outcome is what an ignored message returns. The index is printed
        // because a lambda has no readable name; it counts from 0 in table order.
        EXPECT_EQ(handleMessage(message, "de", cues), LiveMessageOutcome{}) << "case " << index;
        EXPECT_TRUE(cues.empty()) << "case " << index;
        ++index;
    }
}

TEST(LiveResults, IntegralNumbersCountAsIntegers) {
    json message = result(4, 100, 900, "Hi", "Hallo");
    // A double with a whole value is taken as an integer, and the id must come out as "4", not
    // "4.0", or later updates of the sentence would not find its cue.
    transcription(message)["sentence_id"] = 4.0;
    transcription(message)["begin_time"] = 100.0;
    LiveCueList cues;
    EXPECT_EQ(handleMessage(message, "de", cues).kind, Kind::applied);
    ASSERT_EQ(cues.size(), 1);
    EXPECT_EQ(cues.at(0).id, "4");
    EXPECT_EQ(cues.at(0).startMs, 100);
}

TEST(LiveResults, ExactIntegerTable) {
    // The edges matter most here. 9223372036854775808.0 is exactly 2^63, one above the largest
    // int64, and is refused, while its negative is exactly the smallest int64 and is accepted.
    // Converting the int64 maximum to double rounds it up to 2^63, so a check of "not greater than
    // the maximum" made in doubles would let the first one through.
    const struct {
        json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {4, 4},
        {-4, -4},
        {4.0, 4},
        {-0.0, 0},
        {4.5, std::nullopt},
        {"4", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
        {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1, std::nullopt},
        {9223372036854775808.0, std::nullopt},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exactInteger(c.value), c.expected) << c.value.dump();
}

TEST(LiveResults, TheFirstEntryInTheTargetLanguageWins) {
    json message = result(3, 0, 10, "Hi", "Hallo");
    // With the later push_back the order becomes fr "Salut", de "Hallo", de "Servus". French
    // therefore takes the first entry, and German takes "Hallo", the earlier of its two.
    translations(message).insert(translations(message).begin(),
                                json::object({{"lang", "fr"}, {"sentence_id", 3}, {"text", "Salut"}}));
    translations(message).push_back(json::object({{"lang", "de"}, {"sentence_id", 3}, {"text", "Servus"}}));
    LiveCueList cues;
    handleMessage(message, "fr", cues);
    handleMessage(result(4, 20, 30, "Yo", "Hallo"), "fr", cues); // German only: nothing for French
    ASSERT_EQ(cues.size(), 1);
    EXPECT_EQ(cues.at(0).translation, "Salut");

    LiveCueList german;
    handleMessage(message, "de", german);
    ASSERT_EQ(german.size(), 1);
    EXPECT_EQ(german.at(0).translation, "Hallo");
}

TEST(LiveResults, EndingEvents) {
    // An error code that is missing or not a string, such as 42, falls back to "request_failed".
    // An event that neither ends the task nor carries a result gives the default outcome.
    const struct {
        json header;
        LiveMessageOutcome expected;
    } cases[] = {
        {{{"event", "task-finished"}}, {Kind::finished, ""}},
        {{{"event", "task-failed"}, {"error_code", "kivo_quota_exhausted"}}, {Kind::failed, "kivo_quota_exhausted"}},
        {{{"event", "task-failed"}, {"error_code", 42}}, {Kind::failed, "request_failed"}},
        {{{"event", "task-failed"}}, {Kind::failed, "request_failed"}},
        {{{"event", "task-started"}}, {}},
    };
    for (const auto& c : cases) {
        LiveCueList cues;
        // One cue is put in first, so an ending event that cleared or added cues would change the
        // size.
        handleMessage(result(1, 0, 10, "a", "b"), "de", cues);
        EXPECT_EQ(handleMessage(json{{"header", c.header}}, "de", cues), c.expected) << c.header.dump();
        EXPECT_EQ(cues.size(), 1) << "ending events leave the cues alone";
    }
}

// An array or a string is valid JSON but still gives no result, and truncated text gives an empty
// result instead of an exception.
TEST(LiveResults, ParsingKeepsOnlyJsonObjects) {
    EXPECT_FALSE(parseResultMessage("not json"));
    EXPECT_FALSE(parseResultMessage("[1,2]"));
    EXPECT_FALSE(parseResultMessage("\"text\""));
    EXPECT_FALSE(parseResultMessage("{\"header\":"));
    const auto parsed = parseResultMessage(R"({"header":{"event":"task-finished"}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["header"]["event"], "task-finished");
}

TEST(LiveCueList, TheOldestCuesLeaveBeyondTheCapacity) {
    LiveCueList cues;
    // Fills the list exactly to its capacity of 2000, with id n in row n - 1. The spies come
    // afterwards, so they see only the one result that overflows it.
    for (int id = 1; id <= 2000; ++id)
        cues.apply({std::to_string(id), id, id + 1, "o", "t"});
    QSignalSpy removed(&cues, &LiveCueList::rowsRemoved);
    QSignalSpy inserted(&cues, &LiveCueList::rowsInserted);
    QSignalSpy published(&cues, &LiveCueList::cuesChanged);

    handleMessage(result(2001, 5, 6, "new", "neu"), "de", cues);

    EXPECT_EQ(cues.size(), 2000);
    EXPECT_EQ(cues.at(0).id, "2");
    EXPECT_EQ(cues.at(1999).id, "2001");
    ASSERT_EQ(inserted.count(), 1);
    // The new row is announced at index 2000, before the oldest one leaves, so listeners briefly
    // follow 2001 rows. Then row 0 is removed, and the new cue ends up in row 1999.
    EXPECT_EQ(inserted.at(0).at(0).toInt(), 2000);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toInt(), 0);
    EXPECT_EQ(removed.at(0).at(1).toInt(), 0);
    // One insertion and one removal go with two cuesChanged signals, not one combined signal.
    EXPECT_EQ(published.count(), 2);
    // Rows shifted: ids still find their rows, and the dropped one is gone.
    EXPECT_EQ(cues.rowOf("1"), -1);
    EXPECT_EQ(cues.rowOf("2"), 0);
    // Id 1500 sat in row 1499 and moved up by one when row 0 left.
    EXPECT_EQ(cues.rowOf("1500"), 1498);
    // A dropped sentence that comes again is a new cue at the end.
    handleMessage(result(1, 0, 9, "back", "zurück"), "de", cues);
    EXPECT_EQ(cues.size(), 2000);
    EXPECT_EQ(cues.at(1999).id, "1");
    // Adding "1" again overflows the list once more, this time pushing out "2".
    EXPECT_EQ(cues.at(0).id, "3");
}

TEST(LiveCueList, ClearingRemovesEveryRow) {
    LiveCueList cues;
    QSignalSpy removed(&cues, &LiveCueList::rowsRemoved);
    // Clearing an empty list must stay silent, as there is no row range to announce.
    cues.clear();
    EXPECT_EQ(removed.count(), 0);
    cues.apply({"a", 0, 1, "x", "y"});
    cues.apply({"b", 0, 1, "x", "y"});
    cues.clear();
    EXPECT_TRUE(cues.empty());
    ASSERT_EQ(removed.count(), 1);
    // Both rows go in a single signal whose second argument is the last removed row, inclusive: 1
    // for two rows.
    EXPECT_EQ(removed.at(0).at(1).toInt(), 1);
    EXPECT_FALSE(cues.last());
    EXPECT_EQ(cues.rowOf("a"), -1);
}

// Gives each export test its own temporary folder and records what the export hands out: the
// suggested file name and any error texts. The chooser stands in for the save dialog.
class LiveExport : public ::testing::Test {
protected:
    QString read(const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromUtf8(file.readAll());
    }

    // A chooser that records the suggested name and answers with `answer`.
    SaveChooser chooser(std::optional<QString> answer) {
        // Calls `done` before returning, so an export given this chooser can be checked right
        // after the call. An empty `answer` plays a cancelled dialog. The lambda writes to the
        // fixture and must not outlive it.
        return [this, answer](const QString& name, std::function<void(std::optional<QString>)> done) {
            suggested = name;
            done(answer);
        };
    }

    kivo::test::TempDir dir;
    QString suggested;
    QStringList errors;
    std::function<void(const QString&)> failed = [this](const QString& text) { errors << text; };
};

TEST_F(LiveExport, WritesBilingualSrtSortedByTime) {
    LiveCueList cues;
    handleMessage(result(2, 3000, 4500, "Second", "Zweiter"), "de", cues);
    handleMessage(result(1, 1000, 2000, "First", "Erster"), "de", cues);
    // Covers two rules at once: the equal end becomes 5001, and an empty translation leaves out
    // its line instead of writing a blank one, which would end the SRT block early.
    handleMessage(result(3, 5000, 5000, "Third", ""), "de", cues);
    const QString path = QString::fromStdString(dir.file("")) + "out.srt";
    QObject context;

    exportLiveSubtitles(chooser(path), &context, [&] { return cues.all(); }, failed);

    EXPECT_EQ(suggested, "Live subtitles.srt");
    EXPECT_TRUE(errors.isEmpty());
    // Blocks are numbered by position after sorting by start time, not by sentence id: sentence 2
    // arrived first, and its number matches only because it is also second in time.
    EXPECT_EQ(read(path), "1\n00:00:01,000 --> 00:00:02,000\nFirst\nErster\n"
                          "\n2\n00:00:03,000 --> 00:00:04,500\nSecond\nZweiter\n"
                          "\n3\n00:00:05,000 --> 00:00:05,001\nThird\n");
}

TEST_F(LiveExport, OneBadResultDoesNotBlockTheExport) {
    LiveCueList cues;
    handleMessage(result(1, 1000, 2000, "First", "Erster"), "de", cues);
    // The negative start makes handleMessage ignore this result, so it never reaches the export.
    json negative = result(2, -500, 100, "Early", "Früh");
    handleMessage(negative, "de", cues);
    handleMessage(result(3, 2000, 2500, " \n", "\t"), "de", cues); // no text at all
    handleMessage(result(4, 3000, 3500, "Last", "Letzter"), "de", cues);
    const QString path = QString::fromStdString(dir.file("")) + "out.srt";
    QObject context;

    exportLiveSubtitles(chooser(path), &context, [&] { return cues.all(); }, failed);

    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
    // Sentence 4 is written as block 2: the refused and the textless sentence leave no gap in the
    // numbering.
    EXPECT_EQ(read(path), "1\n00:00:01,000 --> 00:00:02,000\nFirst\nErster\n"
                          "\n2\n00:00:03,000 --> 00:00:03,500\nLast\nLetzter\n");
}

TEST_F(LiveExport, ReplacesAnExistingFileAndReadsTheCuesAtCompletion) {
    const QString path = QString::fromStdString(dir.file("")) + "out.srt";
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // Longer than the new content, so a write that did not truncate the file would leave a
        // visible tail.
        old.write("old content that is longer than the new one............................................");
    }
    LiveCueList cues;
    QObject context;
    std::function<void(std::optional<QString>)> pending;
    // This chooser only stores the callback, which keeps the export waiting until `pending` is
    // called, as an open dialog would.
    exportLiveSubtitles([&](const QString&, auto done) { pending = done; }, &context, [&] { return cues.all(); },
                        failed);
    handleMessage(result(9, 0, 1, "Late", "Spät"), "de", cues); // arrives while the dialog is open
    ASSERT_TRUE(pending);
    pending(path);
    EXPECT_EQ(read(path), "1\n00:00:00,000 --> 00:00:00,001\nLate\nSpät\n");
}

TEST_F(LiveExport, CancelOrAGoneOwnerWritesNothing) {
    const QString path = QString::fromStdString(dir.file("")) + "out.srt";
    // Within this test the name hides the fixture's read() method. It turns true only if the
    // export asks for the cues.
    bool read = false;
    auto cues = [&] {
        read = true;
        return std::vector<media::SubtitleCue>{{"1", 0, 1, "a", "b"}};
    };
    QObject context;
    exportLiveSubtitles(chooser(std::nullopt), &context, cues, failed);

    std::function<void(std::optional<QString>)> pending;
    auto gone = std::make_unique<QObject>();
    exportLiveSubtitles([&](const QString&, auto done) { pending = done; }, gone.get(), cues, failed);
    // The owner is destroyed while the choice is still pending. The callback is then called with a
    // real path and must notice that the owner is gone before it reads cues or writes.
    gone.reset();
    pending(path);

    EXPECT_FALSE(read);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(LiveExport, AWriteFailureReportsTheSystemText) {
    QObject context;
    // The parent folder does not exist, so the file cannot be created there.
    const QString path = QString::fromStdString(dir.file("")) + "missing-folder/out.srt";
    exportLiveSubtitles(chooser(path), &context,
                        [] { return std::vector<media::SubtitleCue>{{"1", 0, 1, "a", "b"}}; }, failed);
    // Exactly one report is expected, and the assertion stops the test before errors.at(0) could
    // index an empty list. Only the presence of text is checked, since system messages differ by
    // platform and language.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_FALSE(errors.at(0).isEmpty());
    EXPECT_FALSE(QFile::exists(path));
}

} // namespace
} // namespace kivo::live_audio
