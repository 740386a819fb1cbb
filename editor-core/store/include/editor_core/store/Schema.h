#pragma once

// The project store file: its identity, its schema script, the limits the store keeps, and the one-time
// connection steps (open, identity check, write-ahead configuration).

#include "editor_core/store/Sqlite.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace editor_core::store {

// "KQD1" read as a big-endian 32-bit number.
inline constexpr std::int32_t application_id = 1263617073;
inline constexpr std::int32_t user_version = 2;

// Run as one batch by create. The layout (indentation and line feeds, no final line feed) is part of the
// file: SQLite keeps each CREATE text as written.
inline constexpr std::string_view schema_script =
    "CREATE TABLE project_head (\n"
    "              singleton INTEGER PRIMARY KEY CHECK(singleton=1), revision TEXT NOT NULL,\n"
    "              sequence INTEGER NOT NULL CHECK(sequence>=0), document TEXT NOT NULL, sources TEXT NOT NULL);\n"
    "             CREATE TABLE auxiliary (key TEXT PRIMARY KEY, version INTEGER NOT NULL, json TEXT NOT NULL);\n"
    "             CREATE TABLE project_summary (singleton INTEGER PRIMARY KEY CHECK(singleton=1), json TEXT NOT NULL);\n"
    "             CREATE TABLE revisions (\n"
    "              sequence INTEGER PRIMARY KEY, revision TEXT NOT NULL UNIQUE, parent TEXT, command_id TEXT NOT NULL);\n"
    "             CREATE TABLE command_receipts (\n"
    "              command_id TEXT PRIMARY KEY, request_hash TEXT NOT NULL, receipt TEXT NOT NULL);\n"
    "             CREATE TABLE store_usage (\n"
    "              singleton INTEGER PRIMARY KEY CHECK(singleton=1), receipts INTEGER NOT NULL, bytes INTEGER NOT NULL);\n"
    "             INSERT INTO store_usage VALUES(1,0,0);\n"
    "             CREATE TABLE history (\n"
    "              id INTEGER PRIMARY KEY AUTOINCREMENT, stack INTEGER NOT NULL CHECK(stack IN(0,1)), patch TEXT NOT NULL);\n"
    "             CREATE INDEX history_stack ON history(stack,id);";

// History limits, both stacks together.
inline constexpr std::int64_t max_history_patches = 60;
inline constexpr std::int64_t max_history_bytes = 33'554'432;

// The sources text of the head row is bounded before it is read.
inline constexpr std::size_t max_stored_sources_bytes = 33'554'432;

// Opens a store file with the settings of every store connection (see Connection::open).
Connection open_connection(const std::string& path, bool read_only);

// application_id and user_version must be this store's; otherwise unsupported_format "database version or
// identity". Reads only.
void check_identity(Connection& connection);

// The read-write connection of a store: write-ahead logging, synchronous FULL, checkpoints every 256 pages.
void configure_connection(Connection& connection);

// A new revision identifier: a random version-4 UUID, 36 lowercase characters with hyphens.
std::string new_revision();

} // namespace editor_core::store
