#include "editor_core/store/Schema.h"

#include "editor_core/model/Error.h"

#include <base/Uuid.h>

#include <algorithm>
#include <cctype>

namespace editor_core::store {
namespace {

std::int64_t read_pragma(Connection& connection, std::string_view sql) {
    Query query = connection.query(sql);
    query.step_row();
    return query.column_int64(0);
}

} // namespace

Connection open_connection(const std::string& path, bool read_only) { return Connection::open(path, read_only); }

void check_identity(Connection& connection) {
    // Read as 32-bit values: the header fields are 32 bits wide.
    const auto application = static_cast<std::int32_t>(read_pragma(connection, "PRAGMA application_id"));
    const auto version = static_cast<std::int32_t>(read_pragma(connection, "PRAGMA user_version"));
    // A foreign file, an empty database and another schema version look the same here.
    if (application != application_id || version != user_version) {
        throw Error::unsupported_format("database version or identity");
    }
}

void configure_connection(Connection& connection) {
    // The row journal_mode answers with is not inspected.
    connection.execute("PRAGMA journal_mode=WAL");
    connection.execute("PRAGMA synchronous=FULL");
    connection.execute("PRAGMA wal_autocheckpoint=256");
}

std::string new_revision() {
    std::string text = base::Uuid::random().toString();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace editor_core::store
