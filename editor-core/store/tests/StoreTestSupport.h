/*
 * Shared helpers for the store tests: raw file access, a sample project, a direct SQLite
 * connection and a catcher for expected errors. RawDb calls SQLite without going through the
 * store, and its failures are std::runtime_error rather than the core Error, so captureError
 * reports them as unexpected instead of taking them for the error under test.
 */
#pragma once

#include "editor_core/model/Error.h"
#include "editor_core/model/Project.h"
#include "kivo/test/TempDir.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace editor_core::store::testing {

using TempDir = kivo::test::TempDir;

// A file that cannot be opened gives an empty string, not an exception.
inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The stream is flushed and closed on return, so the bytes can be read
// back at once.
inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A small valid document: two tracks and three manual clips.
inline model::Project sampleProject(std::string name = "Demo") {
    using namespace model;
    Project project = Project::create("p1", std::move(name), MediaAsset{"m1", "media/a.mp4", "fp", 90'000});
    project.sequenceId = "s1"; // fixed, so two samples compare equal
    project.tracks.emplace("a", Track{"Source", "en", TrackRole::source, false, false, Style{}});
    project.tracks.emplace("b", Track{"Translation", std::nullopt, TrackRole::translation, false, false, Style{}});
    // The names here are the keys of the tracks map, and each clip below names its track by the
    // same key.
    project.trackOrder = {"a", "b"};
    project.clips.emplace("c1", Clip{"a", ManualContent{"Hello", {0, 1500}}, std::nullopt, std::nullopt});
    // Starts at 1500, exactly where c1 ends, so the two clips touch without overlapping. On track
    // b, c3 covers the same range as c1.
    project.clips.emplace("c2", Clip{"a", ManualContent{"World", {1500, 3000}}, std::nullopt, std::nullopt});
    project.clips.emplace("c3", Clip{"b", ManualContent{"Hallo", {0, 1500}}, std::nullopt, std::nullopt});
    return project;
}

// A connection of the test's own, outside the store, for looking at and tampering with the file.
class RawDb {
public:
    // The default flags leave out SQLITE_OPEN_CREATE, so a mistyped path throws instead of
    // producing an empty database.
    explicit RawDb(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path);
        }
        // Waits up to two seconds for a lock held by another connection, such as that of a store
        // still open in the test.
        sqlite3_busy_timeout(db_, 2'000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    // A copy would close the same handle a second time.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // The handle stays owned by this object and must not be closed by the caller.
    sqlite3* handle() const { return db_; }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The message is allocated by SQLite, so it is copied before being freed and thrown.
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text + " in " + sql);
        }
    }

    // Every row of a query, each column as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<std::vector<std::string>> result;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // The text is fetched before its byte count, because the fetch may convert the
                // value and the count must describe the converted form. Using the count keeps NUL
                // bytes inside a value. A null column and the text "NULL" look the same in the
                // result.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                row.emplace_back(text ? std::string(text, sqlite3_column_bytes(statement, i)) : "NULL");
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return result;
    }

    // Returns the first column of the first row and ignores the rest. No row at all is an error,
    // while a null value comes back as "NULL".
    std::string value(const std::string& sql) {
        const auto all = rows(sql);
        if (all.empty() || all.front().empty()) {
            throw std::runtime_error("no value for " + sql);
        }
        return all.front().front();
    }

    // Binds one text to ?1 and runs the statement.
    void execText(const std::string& sql, const std::string& text) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        sqlite3_bind_text64(statement, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        const int rc = sqlite3_step(statement);
        sqlite3_finalize(statement);
        // Only SQLITE_DONE counts as success, so this suits statements that return no rows: a
        // SELECT that finds one would throw.
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(std::string("step failed: ") + sqlite3_errstr(rc));
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// Runs `body` and returns the core error it throws; fails the test when it throws nothing or another type.
inline Error captureError(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        return Error(ErrorKind::cancelled);
    }
    ADD_FAILURE() << "no error was thrown";
    return Error(ErrorKind::cancelled);
}

} // namespace editor_core::store::testing
