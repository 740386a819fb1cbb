#pragma once

// A thin owner of one SQLite connection and its prepared statements. Every statement the store runs is a
// fixed SQL text prepared once per connection and kept in a small cache; values only ever travel as bound
// parameters. Every failure is thrown as the core's storage error carrying SQLite's own text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace editor_core::store {

class Connection;

// One use of a prepared statement: bind, step, read columns. On destruction the statement is reset and
// its bindings cleared, so a cached statement never keeps a borrowed text alive.
class Query {
public:
    Query(Query&& other) noexcept;
    Query& operator=(Query&&) = delete;
    Query(const Query&) = delete;
    ~Query();

    // Texts are bound without a copy: the bytes must outlive the query's steps.
    Query& bind_text(int index, std::string_view text);
    Query& bind_int64(int index, std::int64_t value);

    // One step: true when a row is ready, false when the statement is done.
    bool step();
    // A step that must give a row; "no more rows available" otherwise.
    void step_row();
    // Steps until the statement is done, ignoring any rows.
    void run();

    // Column readers check the storage class: a text only from TEXT, an integer only from INTEGER.
    std::string column_text(int column) const;
    std::size_t column_text_size(int column) const;
    std::int64_t column_int64(int column) const;
    bool column_bool(int column) const;

private:
    friend class Connection;
    Query(Connection& connection, sqlite3_stmt* statement, bool* in_use, bool owned) noexcept;

    Connection* connection_;
    sqlite3_stmt* statement_;
    bool* in_use_;  // the cache entry's flag, or null
    bool owned_;    // finalized on destruction (prepared outside the cache)
};

class Connection {
public:
    static constexpr int busy_timeout_ms = 2'000;
    static constexpr int length_limit = 134'217'728;
    static constexpr std::size_t statement_cache_capacity = 16;

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens an existing file (never creates one, never as a URI) and applies the settings every
    // connection of a store gets: extended result codes, the busy timeout, the length limit and
    // trusted_schema off. Throws storage_failed.
    static Connection open(const std::string& path, bool read_only);

    bool is_open() const noexcept { return db_ != nullptr; }
    sqlite3* handle() const noexcept { return db_; }
    void close() noexcept;

    // A statement from the per-connection cache (prepared on first use).
    Query query(std::string_view sql);
    // Runs one fixed statement to completion.
    void execute(std::string_view sql) { query(sql).run(); }
    // The statements that begin and end transactions run around every command. They are kept prepared
    // beside the cache, whose places are left to the commands' own statements.
    enum class Control : std::size_t { begin_immediate, begin_deferred, commit, rollback };
    void execute(Control control);
    // Runs a fixed script of several statements, one after the other, without caching them.
    void execute_script(std::string_view script);

    bool in_transaction() const noexcept;
    std::int64_t changes() const noexcept;
    std::size_t cached_statements() const noexcept { return cache_.size(); }

    // Throws the storage error for a failed SQLite call on this connection.
    [[noreturn]] void fail(int result_code) const;

private:
    struct CachedStatement {
        std::string sql;
        sqlite3_stmt* statement = nullptr;
        bool in_use = false;
    };

    sqlite3_stmt* prepare(std::string_view sql, bool persistent);
    void finalize_all() noexcept;

    sqlite3* db_ = nullptr;
    // Most recently used first.
    std::list<CachedStatement> cache_;
    std::array<sqlite3_stmt*, 4> control_{}; // by Control, each prepared on first use
};

// "BEGIN IMMEDIATE" at construction; "ROLLBACK" on destruction unless committed. A failed COMMIT is
// followed by a ROLLBACK when the connection is still inside the transaction.
class WriteTransaction {
public:
    explicit WriteTransaction(Connection& connection);
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction();

    void commit();
    // Ends the transaction now with "ROLLBACK" (its failure ignored).
    void rollback() noexcept;

private:
    Connection& connection_;
    bool done_ = false;
};

// "BEGIN DEFERRED", so that several reads agree; always ends with "ROLLBACK".
class ReadTransaction {
public:
    explicit ReadTransaction(Connection& connection);
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction();

private:
    Connection& connection_;
};

// "ROLLBACK" when the connection is inside a transaction; any failure is ignored.
void rollback_quietly(Connection& connection) noexcept;

} // namespace editor_core::store
