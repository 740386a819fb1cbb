/*
 * Checks the versioned key and value entries stored beside a project: their rules, single and
 * batch writes, cancellation and reads. Writes go through the store with an expected version and a
 * session flag; reads go through the store or straight from the file. Raw connections set up
 * states that normal writes would not reach, or hold the write lock to show which checks run
 * before a transaction starts. An entry starts at version 1 and a failed write must leave the
 * stored value and version as they were.
 */
#include "StoreTestSupport.h"

#include "editor_core/store/Metadata.h"
#include "editor_core/store/ProjectStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace editor_core::store {
namespace {

using testing::RawDb;
using testing::TempDir;
using testing::captureError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class MetadataStore : public ::testing::Test {
protected:
    MetadataStore()
        : path_(dir_.file("project.sqlite")),
          store_(ProjectStore::create_with_metadata(path_, testing::sampleProject(), std::nullopt)) {}

    // Returns the new version. The shared flag valid_ goes along, so a test can cancel a write by
    // clearing it.
    std::int64_t write(std::string key, std::int64_t expected, std::string json) {
        return store_.write_metadata(MetadataWrite{std::move(key), expected, std::move(json)}, valid_);
    }

    TempDir dir_;
    std::string path_;
    ProjectStore store_;
    // Must be true for a write to commit. One test hands its address to an SQLite hook, so that
    // hook has to be removed before this member is destroyed.
    std::atomic<bool> valid_{true};
};

TEST_F(MetadataStore, VersionsGrowByOneAndAStaleVersionIsRefused) {
    // The expected version is the one currently stored, with 0 for an absent entry: 0 gives 1,
    // then 1 gives 2. Repeating 1 is then stale.
    EXPECT_EQ(write("a.b", 0, "1"), 1);
    EXPECT_EQ(write("a.b", 1, "2"), 2);
    EXPECT_EQ(captureError([&] { write("a.b", 1, "3"); }).kind(), ErrorKind::metadata_conflict);
    // A new entry needs 0; an existing one never takes 0.
    EXPECT_EQ(captureError([&] { write("c.d", 1, "3"); }).kind(), ErrorKind::metadata_conflict);
    EXPECT_EQ(captureError([&] { write("a.b", 0, "3"); }).kind(), ErrorKind::metadata_conflict);
    EXPECT_EQ(store_.metadata("a.b"), (MetadataValue{2, "2"}));
    EXPECT_EQ(store_.metadata("c.d"), std::nullopt);
}

TEST_F(MetadataStore, TheLargestVersionCannotGrow) {
    // Raw SQL puts the entry at the top of the signed 64-bit range. The write below names that
    // version correctly, so it is refused only because adding one would overflow.
    RawDb(path_).exec("INSERT INTO auxiliary VALUES('a.b',9223372036854775807,'1')");
    const Error error = captureError([&] { write("a.b", 9223372036854775807, "2"); });
    EXPECT_EQ(error.kind(), ErrorKind::resource_limit);
    EXPECT_EQ(error.payload(), "metadata version");
}

TEST(MetadataRules, KeysVersionsAndValuesAtTheirBoundaries) {
    struct Case {
        std::string name;
        MetadataWrite write;
        std::optional<ErrorKind> kind; // none: accepted
        std::string payload;           // the detail, or the start of a JSON message
    };
    // 2 + 126 = 128 bytes, the longest key accepted.
    const std::string key128 = "a." + std::string(126, 'k');
    // 33,554,430 letters and two quotes make a valid JSON string of exactly 33,554,432 bytes.
    const std::string value32m = "\"" + std::string(33'554'430, 'v') + "\"";
    // Some inputs break two rules at once to fix the order of the checks. The key "ab" plus a NUL
    // also lacks a full stop, yet the identifier error wins; the long run of braces is also bad
    // JSON, yet the size error wins. Keys with a NUL need an explicit length, or the string would
    // end there.
    const std::vector<Case> cases{
        {"single full stop", {".", 0, "1"}, std::nullopt, ""},
        {"no full stop", {"ab", 0, "1"}, ErrorKind::invalid_project, "metadata namespace/version"},
        {"128-byte key", {key128, 0, "1"}, std::nullopt, ""},
        {"129-byte key", {key128 + "k", 0, "1"}, ErrorKind::invalid_project, "identifier"},
        {"empty key", {"", 0, "1"}, ErrorKind::invalid_project, "identifier"},
        {"key with NUL", {std::string("a.\0b", 4), 0, "1"}, ErrorKind::invalid_project, "identifier"},
        {"NUL before the dot test", {std::string("ab\0", 3), 0, "1"}, ErrorKind::invalid_project, "identifier"},
        {"negative version", {"a.b", -1, "1"}, ErrorKind::invalid_project, "metadata namespace/version"},
        {"32 MiB value", {"a.b", 0, value32m}, std::nullopt, ""},
        {"one byte more", {"a.b", 0, value32m + " "}, ErrorKind::resource_limit, "metadata bytes"},
        {"size before syntax", {"a.b", 0, std::string(33'554'433, '{')}, ErrorKind::resource_limit, "metadata bytes"},
        {"repeated member", {"a.b", 0, R"({"x":1,"x":1})"}, ErrorKind::invalid_project_json, "duplicate JSON key"},
        {"two values", {"a.b", 0, "1 2"}, ErrorKind::invalid_project_json, "trailing characters"},
        {"no value", {"a.b", 0, " "}, ErrorKind::invalid_project_json, "EOF while parsing a value"},
        {"blanks around", {"a.b", 0, " \t{}\r\n "}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.kind) {
            EXPECT_NO_THROW(validate_metadata(c.write));
            continue;
        }
        const Error error = captureError([&] { validate_metadata(c.write); });
        EXPECT_EQ(error.kind(), *c.kind);
        // A prefix is enough because JSON messages go on with details such as a position.
        EXPECT_THAT(error.payload(), StartsWith(c.payload));
    }
}

TEST_F(MetadataStore, ValuesAreKeptExactlyAsWritten) {
    const std::string value32m = "\"" + std::string(33'554'430, 'v') + "\"";
    EXPECT_EQ(write("big.value", 0, value32m), 1);
    EXPECT_EQ(store_.metadata("big.value")->json.size(), 33'554'432u);
    EXPECT_EQ(write("a.b", 0, " {} \n"), 1);
    // Blanks and the line break around the value survive, so the text is checked as JSON but not
    // normalised.
    EXPECT_EQ(store_.metadata("a.b")->json, " {} \n");
    EXPECT_EQ(read_metadata_file(path_, "a.b"), (MetadataValue{1, " {} \n"}));
}

TEST_F(MetadataStore, BatchRulesComeBeforeAnyTransaction) {
    // Another connection holds the write lock: a rule failure must not wait for it.
    RawDb other(path_);
    // BEGIN IMMEDIATE takes the write lock at once. A batch that tried to start its own write now
    // would end in a storage error, not in the rule errors expected below.
    other.exec("BEGIN IMMEDIATE");
    const auto batchError = [&](std::vector<MetadataWrite> writes) {
        return captureError([&] { store_.write_metadata_batch(writes, valid_); });
    };
    std::vector<MetadataWrite> seventeen;
    // One more than the 16 entries a batch may hold.
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back({"k." + std::to_string(i), 0, "1"});
    }
    Error error = batchError(seventeen);
    EXPECT_EQ(error.kind(), ErrorKind::invalid_project);
    EXPECT_EQ(error.payload(), "metadata batch size");
    error = batchError({});
    EXPECT_EQ(error.payload(), "metadata batch size");

    const std::string half(33'554'432, ' ');
    // Together 67,108,865 bytes, one over 64 MiB. The second value also exceeds the limit for a
    // single entry, yet the batch error is reported, so the total is checked first.
    error = batchError({{"a.b", 0, half}, {"c.d", 0, half + " "}});
    EXPECT_EQ(error.kind(), ErrorKind::resource_limit);
    EXPECT_EQ(error.payload(), "metadata batch bytes");

    // The repeated keys are not neighbours, so comparing adjacent entries would not be enough to
    // find them.
    error = batchError({{"a.b", 0, "1"}, {"c.d", 0, "2"}, {"a.b", 0, "3"}});
    EXPECT_EQ(error.kind(), ErrorKind::invalid_project);
    EXPECT_EQ(error.payload(), "duplicate metadata key");
    // The lock has to be released here, because the next batch passes the batch rules and does
    // open a transaction.
    other.exec("ROLLBACK");

    // 64 MiB exactly passes the batch rule; the entry rules are judged inside the transaction, where the
    // first value (blanks only) breaks its own.
    error = batchError({{"a.b", 0, half}, {"c.d", 0, half}});
    EXPECT_EQ(error.kind(), ErrorKind::invalid_project_json);
    EXPECT_EQ(store_.metadata("a.b"), std::nullopt);
}

TEST_F(MetadataStore, BatchTakesEffectTogetherOrNotAtAll) {
    EXPECT_EQ(store_.write_metadata_batch({{"a.b", 0, "1"}, {"c.d", 0, "2"}}, valid_),
              (std::vector<std::int64_t>{1, 1}));
    // The first entry is valid on its own, but c.d is already at version 1 and 0 is expected. The
    // whole batch fails and a.b keeps its old value.
    const Error stale = captureError([&] { store_.write_metadata_batch({{"a.b", 1, "10"}, {"c.d", 0, "20"}}, valid_); });
    EXPECT_EQ(stale.kind(), ErrorKind::metadata_conflict);
    EXPECT_EQ(store_.metadata("a.b"), (MetadataValue{1, "1"}));
    // Both versions are right this time; the malformed JSON of the second entry alone undoes the
    // batch.
    const Error rule = captureError([&] { store_.write_metadata_batch({{"a.b", 1, "10"}, {"c.d", 1, "{"}}, valid_); });
    EXPECT_EQ(rule.kind(), ErrorKind::invalid_project_json);
    EXPECT_EQ(store_.metadata("a.b"), (MetadataValue{1, "1"}));
    // The returned versions follow the order of the batch, not of the keys: a.b goes to 2, e.f is
    // new at 1, c.d goes to 2.
    EXPECT_EQ(store_.write_metadata_batch({{"a.b", 1, "10"}, {"e.f", 0, "30"}, {"c.d", 1, "20"}}, valid_),
              (std::vector<std::int64_t>{2, 1, 2}));
}

// Clears the session flag when the transaction writes a row: after the write began, before its commit.
void invalidateOnWrite(ProjectStore& store, std::atomic<bool>& valid) {
    // SQLite takes a plain function pointer, so the lambda captures nothing and gets the flag
    // through the user pointer. The flag must outlive the registration. SQLite does not call this
    // hook for tables without a rowid, so the written table must have one.
    sqlite3_update_hook(
        store.connection().handle(),
        [](void* flag, int, const char*, const char*, sqlite3_int64) {
            static_cast<std::atomic<bool>*>(flag)->store(false);
        },
        &valid);
}

TEST_F(MetadataStore, InvalidatedSessionsNeverCommit) {
    EXPECT_EQ(write("a.b", 0, "1"), 1);

    // Here the flag is already false before the call, while the hook below clears it midway.
    std::atomic<bool> cleared{false};
    EXPECT_EQ(captureError([&] { store_.write_metadata({"a.b", 1, "2"}, cleared); }).kind(), ErrorKind::cancelled);
    EXPECT_EQ(captureError([&] { store_.write_metadata_batch({{"a.b", 1, "2"}}, cleared); }).kind(),
              ErrorKind::cancelled);

    invalidateOnWrite(store_, valid_);
    EXPECT_EQ(captureError([&] { write("a.b", 1, "2"); }).kind(), ErrorKind::cancelled);
    // Proves that the hook ran, and so that a row really was written before the cancellation.
    EXPECT_FALSE(valid_.load());
    // The previous write left the flag cleared. Without setting it again, the batch would be
    // cancelled from the start and the late check would go untested.
    valid_ = true;
    EXPECT_EQ(captureError([&] { store_.write_metadata_batch({{"a.b", 1, "2"}, {"c.d", 0, "3"}}, valid_); }).kind(),
              ErrorKind::cancelled);
    // Removes the hook, which otherwise keeps a raw pointer to valid_.
    sqlite3_update_hook(store_.connection().handle(), nullptr, nullptr);

    EXPECT_EQ(store_.metadata("a.b"), (MetadataValue{1, "1"}));
    EXPECT_EQ(store_.metadata("c.d"), std::nullopt);
    // A cancelled write must also end its transaction, or the connection would go on holding the
    // lock.
    EXPECT_FALSE(store_.connection().in_transaction());
}

TEST_F(MetadataStore, ReadsFromTheFileWithoutAStore) {
    EXPECT_EQ(read_metadata_file(path_, "app.record"), std::nullopt);
    CatalogEntry entry = read_catalog_entry(path_, "app.record");
    EXPECT_EQ(entry.summary.name, "Demo");
    EXPECT_EQ(entry.summary.clipCount, 3u);
    EXPECT_EQ(entry.summary.sequence, 0);
    EXPECT_EQ(entry.summary.revision, store_.snapshot().revision);
    // A missing entry does not make the catalog read fail; the summary still comes back with empty
    // metadata.
    EXPECT_EQ(entry.metadata, std::nullopt);

    write("app.record", 0, R"({"a":1})");
    entry = read_catalog_entry(path_, "app.record");
    EXPECT_EQ(entry.metadata, (MetadataValue{1, R"({"a":1})"}));
    // Keys that break the write rules simply find nothing.
    EXPECT_EQ(read_metadata_file(path_, ""), std::nullopt);
}

TEST_F(MetadataStore, CatalogFailures) {
    write("app.record", 0, "1");
    RawDb db(path_);
    // Inserts an unknown member at the front of the stored summary, which stays well-formed JSON,
    // so the strict field check is what refuses it.
    db.exec("UPDATE project_summary SET json=replace(json,'{\"projectId\"','{\"extra\":1,\"projectId\"')");
    Error error = captureError([&] { read_catalog_entry(path_, "app.record"); });
    EXPECT_EQ(error.kind(), ErrorKind::invalid_project_json);
    EXPECT_THAT(error.payload(), StartsWith("unknown field `extra`"));

    // A project without its summary row is reported as a storage failure, not as an empty summary.
    db.exec("DELETE FROM project_summary");
    error = captureError([&] { read_catalog_entry(path_, "app.record"); });
    EXPECT_EQ(error.kind(), ErrorKind::storage_failed_sqlite);

    const std::string foreign = dir_.file("foreign.sqlite");
    // A sound SQLite database that is no project file: both file readers must tell it apart by
    // format.
    RawDb(foreign, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).exec("CREATE TABLE t(x)");
    EXPECT_EQ(captureError([&] { read_catalog_entry(foreign, "a.b"); }).kind(), ErrorKind::unsupported_format);
    EXPECT_EQ(captureError([&] { read_metadata_file(foreign, "a.b"); }).kind(), ErrorKind::unsupported_format);
}

TEST_F(MetadataStore, ReadersSeeTheLastCommitWhileAnotherConnectionWrites) {
    write("app.record", 0, "\"old\"");
    {
        WriteTransaction transaction(store_.connection());
        EXPECT_EQ(put_metadata(store_.connection(), {"app.record", 1, "\"new\""}), 2);
        // The write lock is held and the change is not committed: readers neither wait nor see it.
        EXPECT_EQ(read_metadata_file(path_, "app.record"), (MetadataValue{1, "\"old\""}));
        EXPECT_EQ(read_catalog_entry(path_, "app.record").metadata, (MetadataValue{1, "\"old\""}));
        // A second writer waits for the busy timeout and then fails.
        ProjectStore second = ProjectStore::open(path_);
        // Version 1 is still the committed one, so this write fails because of the lock and not as
        // a version conflict.
        const Error busy = captureError([&] { second.write_metadata({"app.record", 1, "2"}, valid_); });
        EXPECT_EQ(busy.kind(), ErrorKind::storage_failed_sqlite);
        EXPECT_THAT(busy.message(), HasSubstr("locked"));
        transaction.commit();
    }
    EXPECT_EQ(read_metadata_file(path_, "app.record"), (MetadataValue{2, "\"new\""}));
}

} // namespace
} // namespace editor_core::store
