/*
 * Creates a store file through the library's own call, reopens it over a plain SQLite connection,
 * and writes there the rows that a text edit needs. Each edit takes two steps: the public prepare
 * runs the edit on a copy of the current document and builds the texts, then commit binds them to
 * statements compiled at construction and moves the copy into place. The two steps share next_,
 * headRevision_ and sequence_, so a prepared command has to be committed before the next one is
 * prepared. A write or COMMIT that SQLite refuses surfaces as std::runtime_error.
 */
#pragma once

// The floor of an editor command on its store: the writes the store's file format needs for one command,
// in one durable transaction with the store's own settings, every text prepared beforehand at its real
// size (the head document of its new length and its sources, the undo patch and the oldest one's removal
// once the history is full, the revision row, the summary, the receipt, the usage row, and an optional
// record entry). Shared by the editor benchmarks: this folder holds no benchmark of its own.

#include "editor_core/api/editor_core.h"
#include "editor_core/command/Command.h"
#include "editor_core/command/EditEngine.h"
#include "editor_core/model/Decode.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Project.h"
#include "editor_core/patch/Patch.h"
#include "editor_core/store/Execute.h"
#include "editor_core/store/Records.h"
#include "editor_core/store/Schema.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench_floor {

using namespace editor_core;

// A setText command in the store's JSON command format.
inline std::string setTextCommand(const std::string& commandID, const std::string& expectedRevision,
                                  const std::string& clipID, const std::string& text) {
    // The pieces are joined as they are, with no escaping, so each argument must already be valid
    // inside a JSON string. Plain ids and a text such as "Edited in round 3" meet that.
    return R"({"protocolVersion":1,"commandId":")" + commandID + R"(","expectedRevision":")" + expectedRevision +
           R"(","action":{"kind":"edit","edits":[{"kind":"setText","id":")" + clipID + R"(","text":")" + text +
           R"("}]}})";
}

// Owns the connection, its compiled statements and the files at the path: construction replaces
// whatever was there, and destruction deletes it.
class EditorStoreFloor {
public:
    // The texts of one command, made before the clock starts.
    struct Prepared {
        std::string commandID;
        std::string patch;
        std::string document;
        std::string revision;
        std::int64_t sequence = 0;
        std::string summary;
        std::string receipt;
        std::optional<std::pair<std::string, std::string>> record; // (key, json) of the record entry
    };

    // A store file at `path` holding `documentText`, made the way the store makes one.
    EditorStoreFloor(const std::filesystem::path& path, const std::string& documentText)
        : path_(path.string()), current_(model::project_from_json(documentText)) {
        // The -wal and -shm companions go with the main file, because a log left by an earlier run
        // does not belong to the database about to be made. Removing a file that does not exist is
        // no error.
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path_ + suffix);
        CallStatus status{0, {0, 0, nullptr}};
        const std::uint64_t made = editor_project_create(buffer(path_), buffer(documentText), buffer(std::string(1, '\0')), &status);
        if (status.code != 0)
            throw std::runtime_error("floor store create failed");
        // The library's handle is released before the connection below opens the file, so the
        // edits run on one connection of the floor's own.
        editor_project_free(made, &status);
        if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("floor open failed");
        // Apart from the journal mode, which the file remembers, these settings belong to a
        // connection and have to be set again here. With synchronous=FULL each WAL commit waits
        // for the log to be synced. A commit that brings the log to 256 pages or more also runs a
        // checkpoint, and that time falls inside the measured COMMIT.
        sqlite3_exec(db_, "PRAGMA trusted_schema=0; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                          "PRAGMA wal_autocheckpoint=256;",
                     nullptr, nullptr, nullptr);
        // Compiled once and kept until destruction, so commit pays for binding and stepping but
        // not for parsing SQL.
        clearRedo_ = prepare("DELETE FROM history WHERE stack=1");
        addPatch_ = prepare("INSERT INTO history(stack,patch) VALUES(0,?1)");
        // MIN(id) looks at both stacks, so it finds the oldest undo patch only because commit
        // clears the redo rows first.
        dropOldestPatch_ = prepare("DELETE FROM history WHERE id=(SELECT MIN(id) FROM history)");
        // The row changes only while it still holds the revision the command was based on, bound
        // as ?5.
        head_ = prepare("UPDATE project_head SET revision=?1,sequence=?2,document=?3,sources=?4 "
                        "WHERE singleton=1 AND revision=?5");
        addRevision_ = prepare("INSERT INTO revisions VALUES(?1,?2,?3,?4)");
        dropRevisions_ = prepare("DELETE FROM revisions WHERE sequence <= ?1");
        // An upsert, so the same statement serves whether or not the single summary row exists
        // yet.
        summary_ = prepare("INSERT INTO project_summary VALUES(1,?1) ON CONFLICT(singleton) DO UPDATE SET json=excluded.json");
        receipt_ = prepare("INSERT INTO command_receipts VALUES(?1,?2,?3)");
        usage_ = prepare("UPDATE store_usage SET receipts=receipts+1,bytes=bytes+?1 WHERE singleton=1");
        record_ = prepare("INSERT INTO auxiliary(key,version,json) VALUES(?1,?2,?3) ON CONFLICT(key) DO UPDATE SET "
                          "version=excluded.version,json=excluded.json");
        sqlite3_stmt* read = prepare("SELECT revision,sequence,sources FROM project_head WHERE singleton=1");
        if (sqlite3_step(read) != SQLITE_ROW)
            throw std::runtime_error("floor head missing");
        // SQLite owns the column texts and frees them with the statement, so they are copied into
        // strings before the finalize below.
        headRevision_ = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
        sequence_ = sqlite3_column_int64(read, 1);
        sourcesText_ = reinterpret_cast<const char*>(sqlite3_column_text(read, 2));
        sources_ = model::sources_map_from_json(sourcesText_);
        sqlite3_finalize(read);
    }
    // A copy would finalize the same statements twice and delete files still in use by the other
    // object.
    EditorStoreFloor(const EditorStoreFloor&) = delete;
    EditorStoreFloor& operator=(const EditorStoreFloor&) = delete;
    ~EditorStoreFloor() {
        // Statements go before the connection, since sqlite3_close refuses to close while any of
        // them is still open.
        for (sqlite3_stmt* s : {clearRedo_, addPatch_, dropOldestPatch_, head_, addRevision_, dropRevisions_, summary_, receipt_, usage_, record_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path_ + suffix);
    }

    const std::string& headRevision() const { return headRevision_; }
    const model::Project& document() const { return current_; }

    // Untimed: applies the command to the floor's document and makes every text its transaction writes.
    Prepared prepare(const std::string& commandID, const std::string& clipID, const std::string& text,
                     std::optional<std::pair<std::string, std::string>> record = std::nullopt) {
        // Built against the current head revision and passed through the real decoder, so the edit
        // takes the form a stored command has.
        const command::Command cmd = command::Command::decode(setTextCommand(commandID, headRevision_, clipID, text));
        // The edit works on a copy, which leaves current_ untouched as the other side of the diff
        // below.
        next_ = current_;
        model::SourcesMap nextSources = sources_;
        command::apply_edits(next_, nextSources, std::get<command::actions::Edit>(cmd.action).edits);
        Prepared p;
        p.commandID = cmd.commandId;
        p.patch = patch::serialize(patch::diff(current_, next_));
        p.document = model::serialize(next_);
        // Revision and sequence are settled first because the summary and the receipt both carry
        // them.
        p.revision = store::new_revision();
        p.sequence = sequence_ + 1;
        p.summary = store::serialize(store::ProjectSummary::of(next_, p.revision, p.sequence));
        p.receipt = store::serialize(store::Receipt{p.revision, p.sequence, true, true, false});
        p.record = std::move(record);
        return p;
    }

    // Timed: the command's writes in one durable transaction. Returns milliseconds.
    double commit(const Prepared& p) {
        const auto start = std::chrono::steady_clock::now();
        // IMMEDIATE takes the write lock at once instead of at the first write.
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        run(clearRedo_);
        bind(addPatch_, 1, p.patch);
        run(addPatch_);
        // The store keeps at most so many undo patches and bytes: the oldest go (sizes are kept here, so the
        // floor needs no query to know it).
        patchSizes_.push_back(p.patch.size());
        historyBytes_ += p.patch.size();
        // Both limits are checked after the new patch is added, and the front of the deque always
        // matches the row being deleted. With sizes 300, 200 and 500 and a byte limit of 900, the
        // total of 1000 drops the 300 and stops at 700.
        while (patchSizes_.size() > static_cast<std::size_t>(store::max_history_patches) ||
               historyBytes_ > static_cast<std::size_t>(store::max_history_bytes)) {
            run(dropOldestPatch_);
            historyBytes_ -= patchSizes_.front();
            patchSizes_.pop_front();
        }
        bind(head_, 1, p.revision);
        sqlite3_bind_int64(head_, 2, p.sequence);
        bind(head_, 3, p.document);
        // The sources text is the one read at construction, so the update carries that column at
        // its full size.
        bind(head_, 4, sourcesText_);
        bind(head_, 5, headRevision_);
        run(head_);
        sqlite3_bind_int64(addRevision_, 1, p.sequence);
        bind(addRevision_, 2, p.revision);
        bind(addRevision_, 3, headRevision_);
        bind(addRevision_, 4, p.commandID);
        run(addRevision_);
        // Leaves the newest kept_revisions rows. If that were 10, sequence 12 would delete rows up
        // to 2 and keep 3 to 12.
        sqlite3_bind_int64(dropRevisions_, 1, p.sequence - store::kept_revisions);
        run(dropRevisions_);
        bind(summary_, 1, p.summary);
        run(summary_);
        bind(receipt_, 1, p.commandID);
        bind(receipt_, 2, requestHash_);
        bind(receipt_, 3, p.receipt);
        run(receipt_);
        // The byte count grows by the receipt text alone, not by the whole row.
        sqlite3_bind_int64(usage_, 1, static_cast<sqlite3_int64>(p.receipt.size()));
        run(usage_);
        if (p.record) {
            bind(record_, 1, p.record->first);
            sqlite3_bind_int64(record_, 2, p.sequence);
            bind(record_, 3, p.record->second);
            run(record_);
        }
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("floor commit failed");
        // The clock stops once COMMIT has returned; moving the document in memory is not counted.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // State advances only after a successful COMMIT. The old headRevision_ is also bound by
        // address in the statements above, so it must not change before they have run.
        current_ = std::move(next_);
        headRevision_ = p.revision;
        sequence_ = p.sequence;
        return ms;
    }

    // The head document text as stored.
    std::string storedDocument() {
        // Reads on the floor's own connection, outside the timed part. A missing head row gives an
        // empty text.
        sqlite3_stmt* read = prepare("SELECT document FROM project_head WHERE singleton=1");
        std::string text;
        if (sqlite3_step(read) == SQLITE_ROW)
            text.assign(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
        sqlite3_finalize(read);
        return text;
    }

    // The length travels as a 32-bit signed number, so the text must stay below 2 GiB.
    static ByteBuffer buffer(const std::string& bytes) {
        CallStatus status{0, {0, 0, nullptr}};
        const ByteBuffer made = editor_buffer_from_bytes(
            ByteView{static_cast<std::int32_t>(bytes.size()), reinterpret_cast<const std::uint8_t*>(bytes.data())},
            &status);
        if (status.code != 0)
            throw std::runtime_error("buffer");
        return made;
    }

private:
    // The private overload takes SQL. The persistent flag tells SQLite that the statement will be
    // kept and reused many times.
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("floor prepare failed: ") + sqlite3_errmsg(db_));
        return statement;
    }
    static void bind(sqlite3_stmt* statement, int index, const std::string& text) {
        // SQLITE_STATIC means SQLite keeps only the pointer, so the string must live unchanged
        // until run has stepped the statement. Nothing is copied at bind time, which matters for a
        // document of several megabytes.
        sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    void run(sqlite3_stmt* statement) {
        // Only statements that return no rows may come here, as a row would count as a failure.
        // The reset readies the statement for the next command, and clearing the bindings drops
        // pointers to texts that may soon be gone.
        if (sqlite3_step(statement) != SQLITE_DONE)
            throw std::runtime_error(std::string("floor write failed: ") + sqlite3_errmsg(db_));
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

    std::string path_;
    model::Project current_;
    // Filled by prepare and moved from by commit, so it holds a usable document only between the
    // two.
    model::Project next_;
    model::SourcesMap sources_;
    std::string sourcesText_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* clearRedo_ = nullptr;
    sqlite3_stmt* addPatch_ = nullptr;
    sqlite3_stmt* dropOldestPatch_ = nullptr;
    std::deque<std::size_t> patchSizes_; // of the undo patches the store holds, oldest first
    std::size_t historyBytes_ = 0;
    sqlite3_stmt* head_ = nullptr;
    sqlite3_stmt* addRevision_ = nullptr;
    sqlite3_stmt* dropRevisions_ = nullptr;
    sqlite3_stmt* summary_ = nullptr;
    sqlite3_stmt* receipt_ = nullptr;
    sqlite3_stmt* usage_ = nullptr;
    sqlite3_stmt* record_ = nullptr;
    std::string headRevision_;
    std::int64_t sequence_ = 0;
    // The same 64 characters go into every receipt row, so this column's size does not vary
    // between commands.
    const std::string requestHash_ = std::string(64, 'a');
};

} // namespace bench_floor
