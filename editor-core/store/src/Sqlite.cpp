/*
 * Wraps a SQLite connection, its prepared statements and its transactions, turning SQLite result
 * codes into thrown storage errors. A Connection hands out Query objects that borrow a cached or
 * control statement or own a private one; the Query's destructor decides from that whether to
 * finalize the statement or reset it for reuse. Queries point back at their Connection and may
 * point into its cache, so they must end before it is moved or closed. The transaction classes
 * drive BEGIN, COMMIT and ROLLBACK through the control statements and leave no transaction open
 * when their scope ends, unless the rollback itself fails.
 */
#include "editor_core/store/Sqlite.h"

#include "editor_core/model/Error.h"

#include <sqlite3.h>

#include <utility>

namespace editor_core::store {
namespace {

std::string sqlite_text(sqlite3* db, int result_code) {
    // The connection's message belongs to its last call; use it only when it describes this failure.
    if (db != nullptr && sqlite3_extended_errcode(db) == result_code) {
        return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(result_code);
}

// For failures this wrapper detects itself: SQLite reported no error, so the connection's message
// would describe something else.
[[noreturn]] void fail_with(int result_code) {
    throw Error::storage_failed_sqlite(sqlite3_errstr(result_code));
}

} // namespace

// --- Query -----------------------------------------------------------------------------------------

Query::Query(Connection& connection, sqlite3_stmt* statement, bool* in_use, bool owned) noexcept
    : connection_(&connection), statement_(statement), in_use_(in_use), owned_(owned) {}

// Emptying the source's statement makes its destructor a no-op, so the statement is finalized or
// released once.
Query::Query(Query&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      owned_(other.owned_) {}

Query::~Query() {
    if (statement_ == nullptr) {
        return;
    }
    if (owned_) {
        sqlite3_finalize(statement_);
        return;
    }
    // A borrowed statement goes back ready for its next use; the reset must come first, since
    // SQLite refuses new bindings on a statement that is still stepping.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    // Null for control statements, which have no cache entry to release.
    if (in_use_ != nullptr) {
        *in_use_ = false;
    }
}

// An empty view may carry a null pointer, which SQLite would bind as NULL, so "" stands in to keep
// it an empty text. The caller's bytes must stay alive and unchanged until the query has finished
// stepping.
Query& Query::bind_text(int index, std::string_view text) {
    // SQLITE_STATIC: the bytes stay owned by the caller; the bindings are cleared before the query ends.
    const int rc = sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(),
                                       static_cast<sqlite3_uint64>(text.size()), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        connection_->fail(rc);
    }
    return *this;
}

Query& Query::bind_int64(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement_, index, value);
    if (rc != SQLITE_OK) {
        connection_->fail(rc);
    }
    return *this;
}

bool Query::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    connection_->fail(rc);
}

// For statements that must yield a row: running out of rows becomes an error instead of a false
// return.
void Query::step_row() {
    if (!step()) {
        fail_with(SQLITE_DONE);
    }
}

void Query::run() {
    while (step()) {
    }
}

// The type is checked before the read because SQLite would otherwise convert numbers to text
// silently. The length is taken after the text, so it counts the UTF-8 bytes just returned, and
// zero bytes inside the text are kept.
std::string Query::column_text(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) {
        fail_with(SQLITE_MISMATCH);
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    if (bytes == nullptr) {
        // A text value only comes back without bytes when SQLite ran out of memory.
        connection_->fail(sqlite3_errcode(connection_->handle()));
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

// Counts bytes, not characters, without copying the text: "é" gives 2 in a UTF-8 database.
std::size_t Query::column_text_size(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) {
        fail_with(SQLITE_MISMATCH);
    }
    return static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
}

// Without the type check SQLite would read NULL, or text that isn't a number, as 0.
std::int64_t Query::column_int64(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
        fail_with(SQLITE_MISMATCH);
    }
    return sqlite3_column_int64(statement_, column);
}

bool Query::column_bool(int column) const { return column_int64(column) != 0; }

// --- Connection --------------------------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)),
      control_(std::exchange(other.control_, {})) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // This connection's own statements and handle must go before the members holding them are
        // overwritten.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        control_ = std::exchange(other.control_, {});
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::finalize_all() noexcept {
    for (CachedStatement& entry : cache_) {
        sqlite3_finalize(entry.statement);
    }
    cache_.clear();
    for (sqlite3_stmt*& statement : control_) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

void Connection::close() noexcept {
    if (db_ == nullptr) {
        return;
    }
    // Statements go first: sqlite3_close_v2 puts off the real close while any statement is still
    // unfinalized.
    finalize_all();
    // Closing rolls back any transaction left open.
    sqlite3_close_v2(db_);
    // Makes a second close, such as the destructor's after a failed open, do nothing.
    db_ = nullptr;
}

Connection Connection::open(const std::string& path, bool read_only) {
    // The name is passed on as a C string, so SQLite would open whatever precedes the zero byte.
    if (path.find('\0') != std::string::npos) {
        fail_with(SQLITE_CANTOPEN);
    }
    // The system library is built with URI names on; a relative name that starts with "file:" is made
    // plainly relative so it can only ever name a file.
    const std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
    // Without SQLITE_OPEN_CREATE a missing file is an error rather than a new database. NOMUTEX
    // leaves out SQLite's own locking, so two threads must not use one connection at the same
    // time.
    const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;

    Connection connection;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    // SQLite usually returns a handle even when opening fails, and it must still be closed, so the
    // connection takes it before the result is checked.
    connection.db_ = db;
    if (rc != SQLITE_OK) {
        // Copied before the close, because the message belongs to the handle.
        const std::string text = sqlite_text(db, rc);
        connection.close();
        throw Error::storage_failed_sqlite(text);
    }
    rc = sqlite3_extended_result_codes(db, 1);
    if (rc == SQLITE_OK) {
        rc = sqlite3_busy_timeout(db, busy_timeout_ms);
    }
    if (rc != SQLITE_OK) {
        connection.fail(rc);
    }
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, length_limit);
    // Kept out of the cache: it runs once per connection.
    connection.execute_script("PRAGMA trusted_schema=0");
    return connection;
}

sqlite3_stmt* Connection::prepare(std::string_view sql, bool persistent) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      persistent ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
    if (rc != SQLITE_OK) {
        fail(rc);
    }
    return statement;
}

// Looks the statement up by its exact text, so even a difference in spacing gives a separate
// entry. The cache runs from most to least recently used.
Query Connection::query(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->sql != sql) {
            continue;
        }
        if (it->in_use) {
            // The same text already stepping (a nested use): run this one on a private statement.
            return Query(*this, prepare(sql, false), nullptr, true);
        }
        // Splicing moves the node without relocating it, so pointers to in_use flags held by live
        // queries stay valid.
        cache_.splice(cache_.begin(), cache_, it);
        cache_.front().in_use = true;
        return Query(*this, cache_.front().statement, &cache_.front().in_use, false);
    }
    sqlite3_stmt* statement = prepare(sql, true);
    // Added only once prepare has succeeded, so SQL that fails to compile leaves the cache as it
    // was.
    cache_.push_front(CachedStatement{std::string(sql), statement, true});
    // The walk goes from the back and stops short of the front, which is the new entry. With a
    // capacity of 2 and C, B, A from front to back, A is dropped, or B if A is in use; if both are
    // in use, the cache stays over its capacity for now.
    if (cache_.size() > statement_cache_capacity) {
        // Evict the least recently used statement that is not stepping right now.
        for (auto it = std::prev(cache_.end()); it != cache_.begin(); --it) {
            if (!it->in_use) {
                sqlite3_finalize(it->statement);
                cache_.erase(it);
                break;
            }
        }
    }
    return Query(*this, statement, &cache_.front().in_use, false);
}

// Control statements are prepared on first use and kept outside the cache, so they are never
// evicted. The texts must stand in the order of Control's values, since the value is the index.
void Connection::execute(Control control) {
    static constexpr std::array<std::string_view, 4> texts{"BEGIN IMMEDIATE", "BEGIN DEFERRED", "COMMIT",
                                                           "ROLLBACK"};
    const auto index = static_cast<std::size_t>(control);
    sqlite3_stmt*& statement = control_.at(index);
    if (statement == nullptr) {
        statement = prepare(texts.at(index), true);
    }
    Query(*this, statement, nullptr, false).run();
}

// Each prepare compiles one statement and sets tail just past it: for "A; B" the first pass runs A
// and the second starts at " B". Nothing wraps the script in a transaction, so statements that ran
// before a failure keep their effect unless the caller has one open.
void Connection::execute_script(std::string_view script) {
    const char* cursor = script.data();
    const char* const end = script.data() + script.size();
    while (cursor < end) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &statement, &tail);
        if (rc != SQLITE_OK) {
            fail(rc);
        }
        if (statement == nullptr) { // only blanks or comments were left
            break;
        }
        Query(*this, statement, nullptr, true).run();
        cursor = tail;
    }
}

// SQLite leaves autocommit mode when a BEGIN succeeds and returns to it after a commit or
// rollback, including a rollback it makes itself on some errors.
bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

void Connection::fail(int result_code) const { throw Error::storage_failed_sqlite(sqlite_text(db_, result_code)); }

// --- Transactions ----------------------------------------------------------------------------------------

WriteTransaction::WriteTransaction(Connection& connection) : connection_(connection) {
    // Takes the write lock now, so a competing writer shows up here rather than at the first
    // write. If this throws, the destructor doesn't run and there is nothing to roll back.
    connection_.execute(Connection::Control::begin_immediate);
}

WriteTransaction::~WriteTransaction() {
    if (!done_) {
        rollback_quietly(connection_);
    }
}

void WriteTransaction::commit() {
    // Set before the attempt, so the destructor leaves the transaction alone whatever the outcome;
    // the handler below does the rollback.
    done_ = true;
    try {
        connection_.execute(Connection::Control::commit);
    } catch (...) {
        // A COMMIT that fails, for example because the database is busy, can leave the transaction
        // open, which would make the next BEGIN fail.
        rollback_quietly(connection_);
        throw;
    }
}

void WriteTransaction::rollback() noexcept {
    done_ = true;
    rollback_quietly(connection_);
}

ReadTransaction::ReadTransaction(Connection& connection) : connection_(connection) {
    connection_.execute(Connection::Control::begin_deferred);
}

// Ending by rollback releases the read snapshot; anything written inside would be discarded.
ReadTransaction::~ReadTransaction() { rollback_quietly(connection_); }

void rollback_quietly(Connection& connection) noexcept {
    // SQLite may already have rolled back after an error, and a ROLLBACK without a transaction
    // would itself fail.
    if (!connection.in_transaction()) {
        return;
    }
    try {
        connection.execute(Connection::Control::rollback);
    } catch (...) {
        // The outcome of a rollback never replaces the failure that caused it.
    }
}

} // namespace editor_core::store
