#include "StoreTestSupport.h"

#include "editor_core/store/Head.h"
#include "editor_core/store/ProjectStore.h"
#include "editor_core/store/Schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace editor_core::store {
namespace {

using testing::RawDb;
using testing::TempDir;
using testing::captureError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(StoreSchema, ScriptHasItsFixedLayout) {
    EXPECT_EQ(schema_script.size(), 1161u);
    EXPECT_NE(schema_script.back(), '\n');
    std::vector<std::string> lines;
    std::string_view rest = schema_script;
    // Each pass cuts one line off the front of rest. What follows the last newline never enters
    // the loop, so it is added afterwards: "a\nb" gives "a" here and "b" below.
    for (std::size_t at; (at = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
        lines.emplace_back(rest.substr(0, at));
    }
    lines.emplace_back(rest);
    ASSERT_EQ(lines.size(), 15u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A blank line would give npos here, which matches none of the expected widths.
        const std::size_t indent = lines[i].find_first_not_of(' ');
        const std::size_t line = i + 1;
        // The lines indented by 14 continue a CREATE TABLE begun on the line before or just above.
        // SQLite keeps that inner whitespace in sqlite_master, so changing it changes the stored
        // schema.
        const std::size_t expected = line == 1 ? 0 : (line == 2 || line == 3 || line == 7 || line == 9 || line == 11 || line == 14) ? 14 : 13;
        EXPECT_EQ(indent, expected) << "line " << line;
    }
}

TEST(StoreSchema, FreshStoreHoldsExactlyTheScript) {
    TempDir dir;
    const std::string path = dir.file("project.sqlite");
    // The returned store is a temporary, destroyed at the end of this statement, before RawDb
    // opens the file.
    ProjectStore::create_with_metadata(path, testing::sampleProject(), std::nullopt);
    RawDb db(path, SQLITE_OPEN_READONLY);
    // Rowid order is the order of creation here, so the comparison also fixes the sequence of the
    // statements. SQLite adds the sqlite_autoindex rows itself for TEXT primary keys and UNIQUE
    // columns. Their sql is null, which rows() turns into "NULL". An INTEGER PRIMARY KEY is the
    // rowid itself and gets no such index. The sqlite_sequence table appears because history uses
    // AUTOINCREMENT.
    const auto rows = db.rows("SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY rowid");
    const std::string i14(14, ' ');
    const std::vector<std::vector<std::string>> expected{
        {"table", "project_head", "project_head",
         "CREATE TABLE project_head (\n" + i14 +
             "singleton INTEGER PRIMARY KEY CHECK(singleton=1), revision TEXT NOT NULL,\n" + i14 +
             "sequence INTEGER NOT NULL CHECK(sequence>=0), document TEXT NOT NULL, sources TEXT NOT NULL)"},
        {"table", "auxiliary", "auxiliary",
         "CREATE TABLE auxiliary (key TEXT PRIMARY KEY, version INTEGER NOT NULL, json TEXT NOT NULL)"},
        {"index", "sqlite_autoindex_auxiliary_1", "auxiliary", "NULL"},
        {"table", "project_summary", "project_summary",
         "CREATE TABLE project_summary (singleton INTEGER PRIMARY KEY CHECK(singleton=1), json TEXT NOT NULL)"},
        {"table", "revisions", "revisions",
         "CREATE TABLE revisions (\n" + i14 +
             "sequence INTEGER PRIMARY KEY, revision TEXT NOT NULL UNIQUE, parent TEXT, command_id TEXT NOT NULL)"},
        {"index", "sqlite_autoindex_revisions_1", "revisions", "NULL"},
        {"table", "command_receipts", "command_receipts",
         "CREATE TABLE command_receipts (\n" + i14 +
             "command_id TEXT PRIMARY KEY, request_hash TEXT NOT NULL, receipt TEXT NOT NULL)"},
        {"index", "sqlite_autoindex_command_receipts_1", "command_receipts", "NULL"},
        {"table", "store_usage", "store_usage",
         "CREATE TABLE store_usage (\n" + i14 +
             "singleton INTEGER PRIMARY KEY CHECK(singleton=1), receipts INTEGER NOT NULL, bytes INTEGER NOT NULL)"},
        {"table", "history", "history",
         "CREATE TABLE history (\n" + i14 +
             "id INTEGER PRIMARY KEY AUTOINCREMENT, stack INTEGER NOT NULL CHECK(stack IN(0,1)), patch TEXT NOT NULL)"},
        {"table", "sqlite_sequence", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
        {"index", "history_stack", "history", "CREATE INDEX history_stack ON history(stack,id)"},
    };
    EXPECT_EQ(rows, expected);
}

TEST(StoreSchema, IdentityAndWriteAheadSettingsReadBack) {
    TempDir dir;
    const std::string path = dir.file("project.sqlite");
    ProjectStore store = ProjectStore::create_with_metadata(path, testing::sampleProject(), std::nullopt);
    {
        // These three values are stored in the database file, so a foreign connection can see
        // them. The settings checked further down belong to one connection and would show RawDb's
        // own values if read here.
        RawDb db(path, SQLITE_OPEN_READONLY);
        EXPECT_EQ(db.value("PRAGMA application_id"), "1263617073");
        EXPECT_EQ(db.value("PRAGMA user_version"), "2");
        EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
    }
    // The store's own connection carries every setting.
    Connection& connection = store.connection();
    const auto pragma = [&](const char* sql) {
        Query query = connection.query(sql);
        query.step_row();
        return query.column_int64(0);
    };
    // SQLite reports synchronous as a number, and 2 means FULL.
    EXPECT_EQ(pragma("PRAGMA synchronous"), 2);
    EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint"), 256);
    EXPECT_EQ(pragma("PRAGMA trusted_schema"), 0);
    EXPECT_EQ(pragma("PRAGMA busy_timeout"), 2000);
    // A new limit of -1 leaves the limit as it is and returns the current one. The expected value
    // is 128 * 1024 * 1024 bytes.
    EXPECT_EQ(sqlite3_limit(connection.handle(), SQLITE_LIMIT_LENGTH, -1), 134'217'728);
}

// A plain database file with the given identity, in rollback-journal mode.
void makeDatabase(const std::string& path, int applicationId, int userVersion) {
    // The connection closes on return, so callers can read the finished file straight away.
    RawDb db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("CREATE TABLE t(x)");
    db.exec("PRAGMA application_id=" + std::to_string(applicationId));
    db.exec("PRAGMA user_version=" + std::to_string(userVersion));
}

TEST(StoreSchema, IdentityCheckAcceptsOnlyThisStoreAndChangesNothing) {
    struct Case {
        int applicationId;
        int userVersion;
        bool accepted;
    };
    // The refused cases are the right application id with the version one too low and one too
    // high, the right version with a foreign id, and 0/0, which is what SQLite gives a database
    // that never set either.
    const Case cases[] = {
        {1263617073, 2, true}, {1263617073, 1, false}, {1263617073, 3, false}, {0, 2, false}, {0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.applicationId) + "/" + std::to_string(c.userVersion));
        TempDir dir;
        const std::string path = dir.file("db.sqlite");
        makeDatabase(path, c.applicationId, c.userVersion);
        const std::string before = testing::readBytes(path);
        // Both modes run against the same file, and each connection is gone before the next pass.
        // A write by either one would show in the byte comparison after the loop.
        for (const bool readOnly : {true, false}) {
            Connection connection = open_connection(path, readOnly);
            if (c.accepted) {
                EXPECT_NO_THROW(check_identity(connection));
            } else {
                const Error error = captureError([&] { check_identity(connection); });
                EXPECT_EQ(error.kind(), ErrorKind::unsupported_format);
                EXPECT_EQ(error.payload(), "database version or identity");
            }
        }
        EXPECT_EQ(testing::readBytes(path), before);
        // Neither connection switched the journal mode: only configure_connection does.
        RawDb db(path, SQLITE_OPEN_READONLY);
        EXPECT_EQ(db.value("PRAGMA journal_mode"), "delete");
    }
}

TEST(StoreSchema, OpeningNeedsAnExistingFileAndAPlainPath) {
    TempDir dir;
    // This asks for a writable connection, the mode in which SQLite could create a missing file.
    // The check below makes sure that none was left behind.
    EXPECT_EQ(captureError([&] { open_connection(dir.file("absent.sqlite"), false); }).kind(),
              ErrorKind::storage_failed_sqlite);
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.sqlite")));

    // std::string keeps the NUL in the middle, whereas a C string would end there and name a
    // different file.
    const std::string withNul = dir.file("a") + std::string(1, '\0') + "b";
    EXPECT_EQ(captureError([&] { open_connection(withNul, true); }).kind(), ErrorKind::storage_failed_sqlite);

    // A relative name that starts with "file:" names a file, never a URI (here one that would ask for a
    // private in-memory database).
    const auto cwd = std::filesystem::current_path();
    // The name has to begin with "file:" to be mistaken for a URI, so it must be relative, and
    // that needs the working directory moved.
    std::filesystem::current_path(dir.path());
    // The leading "./" keeps SQLite from taking this name for a URI, so a real file with these odd
    // characters is created.
    makeDatabase("./file:x.sqlite?mode=memory", 1263617073, 2);
    bool opened = false;
    // The outcome is only noted here, so that an exception cannot skip the restoring of the
    // working directory, which the whole process shares. Passing check_identity shows that the
    // real file was opened, because a new in-memory database has an application id of 0.
    try {
        Connection connection = open_connection("file:x.sqlite?mode=memory", true);
        check_identity(connection);
        opened = true;
    } catch (...) {
    }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(opened);
}

TEST(StoreSchema, TextsLongerThanTheLengthLimitAreRefused) {
    TempDir dir;
    const std::string path = dir.file("project.sqlite");
    ProjectStore store = ProjectStore::create_with_metadata(path, testing::sampleProject(), std::nullopt);
    std::string text;
    // Room for the limit plus one byte, so the later push_back does not reallocate and copy 128
    // MiB.
    text.reserve(134'217'729);
    text.assign(134'217'728, 'x');
    {
        // The query yields just 0 or 1, so the large text goes in but is never read back.
        Query query = store.connection().query("SELECT ?1 IS NOT NULL");
        query.bind_text(1, text);
        query.step_row();
        EXPECT_EQ(query.column_int64(0), 1);
    }
    text.push_back('x');
    // Nothing is stepped here: one byte over the limit already fails while binding.
    const Error error = captureError([&] { store.connection().query("SELECT ?1 IS NOT NULL").bind_text(1, text); });
    EXPECT_EQ(error.kind(), ErrorKind::storage_failed_sqlite);
    EXPECT_THAT(error.message(), HasSubstr("SQLite: "));
}

TEST(StoreSchema, ColumnsAreReadOnlyFromTheirStorageClass) {
    struct Case {
        const char* tamper;
    };
    // SQLite column types are affinities, so these values stay what they are: a blob in a TEXT
    // column is not converted, 'x' is no number, and 1.5 would lose its fraction as an integer.
    // 'x' also passes the CHECK on sequence, since text sorts above numbers. The last case leaves
    // no row to load.
    const Case cases[] = {
        {"UPDATE project_head SET revision=x'3432'"},
        {"UPDATE project_head SET sequence='x'"},
        {"UPDATE project_head SET sequence=1.5"},
        {"UPDATE project_head SET document=x'7b7d'"},
        {"UPDATE project_head SET sources=x'7b7d'"},
        {"DELETE FROM project_head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tamper);
        TempDir dir;
        const std::string path = dir.file("project.sqlite");
        ProjectStore::create_with_metadata(path, testing::sampleProject(), std::nullopt);
        // The temporary RawDb closes at the end of the statement, so the damage is on file before
        // the store's code opens it.
        RawDb(path).exec(c.tamper);
        Connection connection = open_connection(path, true);
        const Error error = captureError([&] { load_head(connection); });
        EXPECT_EQ(error.kind(), ErrorKind::storage_failed_sqlite);
    }
}

TEST(StoreSchema, StatementCacheKeepsSixteenAndStaysUsableAfterEviction) {
    TempDir dir;
    const std::string path = dir.file("project.sqlite");
    ProjectStore store = ProjectStore::create_with_metadata(path, testing::sampleProject(), std::nullopt);
    Connection& connection = store.connection();
    // Twenty different texts cannot all fit into sixteen places, so the second round has to
    // prepare some of them again and must still get the right results.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i) {
            Query query = connection.query("SELECT " + std::to_string(i));
            query.step_row();
            EXPECT_EQ(query.column_int64(0), i);
        }
        EXPECT_EQ(connection.cached_statements(), 16u);
    }
    // The same text used while it is still stepping gets a statement of its own.
    Query outer = connection.query("SELECT ?1");
    outer.bind_int64(1, 7);
    Query inner = connection.query("SELECT ?1");
    inner.bind_int64(1, 8);
    // Both queries are bound before either one steps. A shared statement has a single value for ?1
    // and could not return both 7 and 8.
    outer.step_row();
    inner.step_row();
    EXPECT_EQ(outer.column_int64(0), 7);
    EXPECT_EQ(inner.column_int64(0), 8);
}

TEST(StoreSchema, RevisionsAreRandomVersionFourInLowerCase) {
    const std::string a = new_revision();
    const std::string b = new_revision();
    EXPECT_NE(a, b);
    for (const std::string& revision : {a, b}) {
        // 32 hex digits and 4 hyphens. This is an ASSERT because the fixed indexes below need the
        // full length.
        ASSERT_EQ(revision.size(), 36u);
        for (std::size_t i = 0; i < revision.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(revision[i], '-');
            } else {
                // The casts are needed because the character functions are undefined for negative
                // char values.
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(revision[i])) &&
                            !std::isupper(static_cast<unsigned char>(revision[i])))
                    << revision;
            }
        }
        // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth,
        // where the variant fixes the top two bits to 10, leaving 8, 9, a or b.
        EXPECT_EQ(revision[14], '4');
        EXPECT_NE(std::string("89ab").find(revision[19]), std::string::npos);
    }
}

} // namespace
} // namespace editor_core::store
