/*
 * Checks how a source-bound clip gets a repeatable id and how errors present themselves. The id
 * tests compare first the name built from run, generation, cue and a last part, then the UUID
 * derived from that name, and then show that Clip::source_identity gives the same result. The
 * error test walks a table with one row for each kind and compares number, code and message.
 */
#include "editor_core/model/Error.h"
#include "editor_core/model/Records.h"
#include "editor_core/model/SourceIdentity.h"

#include <gtest/gtest.h>

namespace editor_core::model {
namespace {

struct IdCase {
    const char* runId;
    std::uint32_t generation;
    const char* cueId;
    const char* x;
    const char* name;
    const char* id; // nullptr: only the name is checked
};

TEST(SourceClipId, MatchesKnownVectorsAndNames) {
    // A name is the byte length of the run id, a colon, the run id, the generation, a colon, the
    // byte length of the cue id, a colon, the cue id and the last part. So r1, 3, c7, t1 gives
    // 2:r1, 3, :2:c7 and t1 joined. Lengths count bytes, not characters: é counts as 2, and an
    // empty cue id still writes its 0.
    const IdCase cases[] = {
        {"r1", 3, "c7", "t1", "2:r13:2:c7t1", "ea24bc9d-5d8a-510c-966c-8e0309ea039b"},
        {"r1", 3, "c7", "timing-group", "2:r13:2:c7timing-group", "36a47bdf-334a-5455-94de-43d9e7e9dd31"},
        // Run and generation follow each other unseparated; the length prefix keeps them apart.
        {"a", 12, "c", "t", "1:a12:1:ct", nullptr},
        {"a1", 2, "c", "t", "2:a12:1:ct", nullptr},
        {"é", 0, "", "", "2:é0:0:", nullptr},
        {"r", 4294967295u, "c", "t", "1:r4294967295:1:ct", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(source_clip_name(c.runId, c.generation, c.cueId, c.x), c.name);
        const std::string id = source_clip_id(c.runId, c.generation, c.cueId, c.x);
        // Stops the test before positions 14 and 19 are read from a string that may be too short.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '5');                              // version 5
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos); // RFC variant
        if (c.id) {
            EXPECT_EQ(id, c.id);
        }
    }
    // Without the length prefix both calls would start from the same a12 and could yield one id
    // for two different cues.
    EXPECT_NE(source_clip_id("a", 12, "c", "t"), source_clip_id("a1", 2, "c", "t"));
}

TEST(SourceClipId, SourceIdentityDependsOnSourceAndTrackOnly) {
    // Carries both overrides, a style and a timing group, yet must give the id of the first vector
    // above, so editing those leaves the identity as it was.
    Clip clip{"t1", SourceContent{"r1", 3, "c7", std::string("override"), TimeRange{0, 5}}, Style{}, "g"};
    EXPECT_EQ(clip.source_identity(), "ea24bc9d-5d8a-510c-966c-8e0309ea039b");
    // Manual content has no source to derive an id from, so the result is empty.
    Clip manual{"t1", ManualContent{"Hi", {0, 1}}, std::nullopt, std::nullopt};
    EXPECT_EQ(manual.source_identity(), std::nullopt);
}

TEST(CoreError, KindsCarryCodesAndMessages) {
    struct Case {
        Error error;
        ErrorKind kind;
        const char* code;
        const char* message;
    };
    // Rows must stay in the order of the ErrorKind values, because the loop compares each kind
    // with its row number. Codes are not unique: both storage kinds share storage_failed, and
    // invalid_project_json shares invalid_project, so only the kind or the message prefix tells
    // them apart.
    const Case cases[] = {
        {Error::cancelled(), ErrorKind::cancelled, "cancelled", "project session was invalidated before commit"},
        {Error::metadata_conflict(), ErrorKind::metadata_conflict, "metadata_conflict", "project metadata changed"},
        {Error::unsupported_format("capability subtitles.v2"), ErrorKind::unsupported_format, "unsupported_format",
         "unsupported capability subtitles.v2"},
        {Error::invalid_project("identifier"), ErrorKind::invalid_project, "invalid_project",
         "invalid project or command: identifier"},
        {Error::resource_limit("document bytes"), ErrorKind::resource_limit, "resource_limit",
         "resource limit: document bytes"},
        {Error::revision_conflict("rev-1"), ErrorKind::revision_conflict, "revision_conflict",
         "revision conflict; current revision is rev-1"},
        {Error::command_id_conflict(), ErrorKind::command_id_conflict, "command_id_conflict",
         "command ID was already used for different input"},
        {Error::stale_source(), ErrorKind::stale_source, "stale_source", "source checkpoint is stale"},
        {Error::track_locked("t9"), ErrorKind::track_locked, "track_locked", "track is locked: t9"},
        {Error::empty_history(), ErrorKind::empty_history, "empty_history", "nothing to undo or redo"},
        {Error::history_conflict(), ErrorKind::history_conflict, "history_conflict", "history overlaps a later change"},
        {Error::already_exists(), ErrorKind::already_exists, "already_exists", "project store already exists"},
        {Error::missing_project(), ErrorKind::missing_project, "missing_project", "project store is missing"},
        {Error::storage_failed_sqlite("disk I/O error"), ErrorKind::storage_failed_sqlite, "storage_failed",
         "SQLite: disk I/O error"},
        {Error::storage_failed_io("No such file or directory"), ErrorKind::storage_failed_io, "storage_failed",
         "I/O: No such file or directory"},
        {Error::invalid_project_json("trailing characters at line 1 column 3"), ErrorKind::invalid_project_json,
         "invalid_project", "JSON: trailing characters at line 1 column 3"},
    };
    int position = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // EXPECT_EQ evaluates its arguments once, so position moves on by exactly one per row.
        EXPECT_EQ(static_cast<int>(c.error.kind()), position++);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_STREQ(c.error.what(), c.message);
    }
    // A kind added to the count without a row here makes this fail.
    EXPECT_EQ(position, error_kind_count);
}

} // namespace
} // namespace editor_core::model
