/*
 * Turns the stored head row into a validated Snapshot and keeps what is derived from it: a
 * revision-checked cache, the summary row and a bounded history. Loading runs from raw column text
 * through a size bound and decoding to a check of the project against its sources. The cache
 * belongs to the caller and is judged by comparing revisions alone. The writing functions open no
 * transaction, so their statements are atomic with the head update only inside the one the caller
 * holds.
 */
#include "editor_core/store/Head.h"

#include "editor_core/json/UniqueValue.h"
#include "editor_core/model/Error.h"
#include "editor_core/store/Schema.h"

namespace editor_core::store {

Snapshot load_head(Connection& connection) {
    Snapshot snapshot;
    std::string document;
    std::string sources;
    {
        Query query = connection.query(
            "SELECT revision,sequence,document,sources,EXISTS(SELECT 1 FROM history WHERE stack=0),"
            "EXISTS(SELECT 1 FROM history WHERE stack=1) FROM project_head WHERE singleton=1");
        query.step_row();
        snapshot.revision = query.column_text(0);
        snapshot.sequence = query.column_int64(1);
        query.column_text_size(2); // the type check of the document column comes before the bound
        const std::size_t sourcesSize = query.column_text_size(3);
        snapshot.canUndo = query.column_bool(4);
        snapshot.canRedo = query.column_bool(5);
        // Bounded before anything is decoded or even copied.
        if (sourcesSize > max_stored_sources_bytes) {
            throw Error::resource_limit("source bytes");
        }
        document = query.column_text(2);
        sources = query.column_text(3);
    }
    // Decoded outside the try below, so errors from the document text leave in the form decode
    // gives them; only the sources text has its decoding errors translated here.
    snapshot.project = model::Project::decode(document);
    try {
        // Parsed for its exceptions alone: the result is dropped and the next line reads the same
        // text again to build the map.
        json::UniqueValue::from_json(sources);
        snapshot.sources = model::SourceRun::map_from_json(sources);
    } catch (const json::DecodingError& error) {
        throw Error::invalid_project_json(error.text());
    }
    // Comes last because it needs both halves: each text can decode well and still not fit the
    // other.
    snapshot.project.validate(snapshot.sources);
    return snapshot;
}

// Returns a copy, while the cache stays filled for callers that work on it by reference. If
// load_head throws, the assignment never happens and the old entry stays, but its revision still
// differs from the stored one, so the next call tries again.
Snapshot cached_snapshot(Connection& connection, std::optional<Snapshot>& cache) {
    std::string stored;
    {
        Query query = connection.query("SELECT revision FROM project_head WHERE singleton=1");
        query.step_row();
        stored = query.column_text(0);
    }
    // Never trusted without comparing: another connection may have committed a new head.
    if (!cache || cache->revision != stored) {
        cache = load_head(connection);
    }
    return *cache;
}

// The row's key is fixed at 1, so the first call inserts it and later calls replace its JSON.
void put_summary(Connection& connection, const model::Project& project, std::string_view revision,
                 std::int64_t sequence) {
    const std::string text = serialize(ProjectSummary::of(project, std::string(revision), sequence));
    connection
        .query("INSERT INTO project_summary VALUES(1,?1) ON CONFLICT(singleton) DO UPDATE SET json=excluded.json")
        .bind_text(1, text)
        .run();
}

// Deletes one row per pass and measures again, since dropping a row changes both totals. One patch
// over the count limit, with bytes in range, takes one delete and a second pass that returns. A
// lone patch above the byte limit is deleted as well, which leaves the history empty.
void trim_history(Connection& connection) {
    for (;;) {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        {
            // The cast to BLOB makes length count bytes rather than characters. SUM over an empty
            // table is NULL, which COALESCE turns into 0.
            Query query = connection.query(
                "SELECT COUNT(*),COALESCE(SUM(length(CAST(patch AS BLOB))),0) FROM history");
            query.step_row();
            count = query.column_int64(0);
            bytes = query.column_int64(1);
        }
        if (count <= max_history_patches && bytes <= max_history_bytes) {
            return;
        }
        // The oldest row of either stack goes first.
        connection.execute("DELETE FROM history WHERE id=(SELECT MIN(id) FROM history)");
    }
}

} // namespace editor_core::store
