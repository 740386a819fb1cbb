#include "editor_core/store/Execute.h"

#include "editor_core/command/Changes.h"
#include "editor_core/command/EditEngine.h"
#include "editor_core/command/RequestText.h"
#include "editor_core/command/SourceRuns.h"
#include "editor_core/json/DecodingError.h"
#include "editor_core/json/Writer.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"
#include "editor_core/patch/Patch.h"
#include "editor_core/store/Head.h"
#include "editor_core/store/Metadata.h"
#include "editor_core/store/Schema.h"

#include <limits>
#include <mutex>
#include <utility>
#include <variant>

namespace editor_core::store {
namespace {

using command::Command;
namespace actions = command::actions;

struct Hooks {
    std::mutex mutex;
    std::function<void()> beforeFinalCheck;
    std::function<void()> afterFinalCheck;
};

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

void run_hook(testing::ExecutePoint point) {
    std::function<void()> hook;
    {
        std::lock_guard lock(hooks().mutex);
        hook = point == testing::ExecutePoint::before_final_check ? hooks().beforeFinalCheck
                                                                    : hooks().afterFinalCheck;
    }
    if (hook) {
        hook();
    }
}

bool may_write(const std::atomic<bool>& valid, const std::atomic<bool>* permit) {
    return valid.load() && (permit == nullptr || permit->load());
}

// The head this command starts from, without copying it: the cache when it still matches the stored
// revision, else a fresh load into the cache.
Snapshot& current_head(ProjectStore& store) {
    std::optional<Snapshot>& cache = store.snapshot_cache();
    if (cache) {
        Query query = store.connection().query("SELECT revision FROM project_head WHERE singleton=1");
        query.step_row();
        if (query.column_text(0) == cache->revision) {
            return *cache;
        }
    }
    cached_snapshot(store.connection(), cache);
    return *cache;
}

// The written form of the head: the kept one when it belongs to the same revision, else written afresh.
WrittenHead& written_head(ProjectStore& store, const Snapshot& head) {
    std::optional<WrittenHead>& written = store.written_cache();
    if (!written || written->revision != head.revision) {
        written.reset();
        written = WrittenHead{head.revision, model::WrittenProject(head.project), model::serialize(head.sources)};
    }
    return *written;
}

// Every clip id of either document.
model::TextSet all_clip_ids(const model::Project& a, const model::Project& b) {
    model::TextSet ids;
    for (const auto& [id, clip] : a.clips)
        ids.emplace_hint(ids.end(), id);
    for (const auto& [id, clip] : b.clips)
        ids.insert(id);
    return ids;
}

// Puts back a head that edits changed in place, unless disarmed after COMMIT. Should that fail, the
// caches are dropped and read again by the next call.
struct RollBack {
    explicit RollBack(ProjectStore& owner) : store(owner) {}
    RollBack(const RollBack&) = delete;
    RollBack& operator=(const RollBack&) = delete;
    ~RollBack() {
        if (edits == nullptr) {
            return;
        }
        try {
            edits->roll_back();
        } catch (...) {
            store.snapshot_cache().reset();
            store.written_cache().reset();
        }
    }

    ProjectStore& store;
    command::InPlaceEdits* edits = nullptr;
};

std::optional<std::pair<std::int64_t, std::string>> newest_patch(Connection& connection, std::int64_t stack) {
    Query query = connection.query("SELECT id,patch FROM history WHERE stack=?1 ORDER BY id DESC LIMIT 1");
    query.bind_int64(1, stack);
    if (!query.step()) {
        return std::nullopt;
    }
    return std::pair{query.column_int64(0), query.column_text(1)};
}

// Whether each stack holds a patch, in one statement: a command's statements all fit the connection's
// statement cache only when this is one of them.
std::pair<bool, bool> stacks_holding_patches(Connection& connection) {
    Query query = connection.query(
        "SELECT EXISTS(SELECT 1 FROM history WHERE stack=0),EXISTS(SELECT 1 FROM history WHERE stack=1)");
    query.step_row();
    return {query.column_bool(0), query.column_bool(1)};
}

template <class Read>
auto read_stored(Read&& read) {
    try {
        return read();
    } catch (const json::DecodingError& error) {
        throw Error::invalid_project_json(error.text());
    }
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return a + b;
}

} // namespace

Applied execute(ProjectStore& store, const Command& command, const std::optional<MetadataWrite>& metadata,
                const std::atomic<bool>& valid, const std::atomic<bool>* permit) {
    if (!may_write(valid, permit)) {
        throw Error::cancelled();
    }
    if (metadata) {
        validate_metadata(*metadata);
    }
    command.validate();
    const std::string requestHash = command::request_hash(command, metadata);

    Connection& connection = store.connection();
    WriteTransaction transaction(connection);

    // A command id that already ran is answered from its receipt, whatever the head is now.
    {
        Query query = connection.query("SELECT request_hash,receipt FROM command_receipts WHERE command_id=?1");
        query.bind_text(1, command.commandId);
        if (query.step()) {
            if (query.column_text(0) != requestHash) {
                throw Error::command_id_conflict();
            }
            const std::string stored = query.column_text(1);
            Receipt receipt = read_stored([&] { return Receipt::from_json(stored); });
            return Applied{std::move(receipt), std::nullopt};
        }
    }

    // Before the revision check, so that a revision conflict undoes it with the rest.
    if (metadata) {
        put_metadata(connection, *metadata);
    }

    Snapshot& head = current_head(store);
    if (command.expectedRevision != head.revision) {
        throw Error::revision_conflict(head.revision);
    }

    std::int64_t receiptBytes = 0;
    {
        Query query = connection.query("SELECT receipts,bytes FROM store_usage WHERE singleton=1");
        query.step_row();
        if (query.column_int64(0) >= max_command_receipts) {
            throw Error::resource_limit("command receipts");
        }
        receiptBytes = query.column_int64(1);
    }

    // Edits change the cached head in place and put it back unless COMMIT succeeds; they never change the
    // sources, so they work on the head's. Every other action works on copies. The written form of the
    // head stays as it is until COMMIT has succeeded.
    WrittenHead& written = written_head(store, head);
    model::WrittenProject::Draft draft(written.document);
    std::optional<command::InPlaceEdits> inPlace;
    RollBack rollBack(store);
    command::TouchedClips everyClip;
    const command::TouchedClips* touchedPtr = &everyClip;
    const model::Project* beforePtr = &head.project;
    model::Project copy;
    model::Project* documentPtr = &copy;
    std::optional<model::SourcesMap> newSources;
    std::optional<std::string> newSourcesText;
    std::optional<std::pair<std::int64_t, std::string>> movedPatch; // undo and redo
    const bool isHistory = std::holds_alternative<actions::Undo>(command.action) ||
                           std::holds_alternative<actions::Redo>(command.action);
    // Everything but edits re-writes every clip and the sources, then validates against those sizes.
    model::Project& document = copy;
    const auto rewriteAll = [&] {
        everyClip = all_clip_ids(head.project, document);
        draft.update(document, everyClip);
        newSourcesText = model::serialize(*newSources);
        document.validate(*newSources, draft.size(), newSourcesText->size());
    };
    if (const auto* edit = std::get_if<actions::Edit>(&command.action)) {
        inPlace.emplace(head.project);
        rollBack.edits = &*inPlace;
        // The engine validates the document after every edit, the last one included.
        inPlace->apply(head.sources, written.sources.size(), edit->edits, command::random_identifier, draft);
        touchedPtr = &inPlace->touched();
        beforePtr = &inPlace->before();
        documentPtr = &head.project;
    } else if (const auto* import = std::get_if<actions::ImportSource>(&command.action)) {
        document = head.project;
        newSources = head.sources;
        command::import_source(document, *newSources, import->runId, import->generation, import->checkpoint,
                               import->cues);
        rewriteAll();
    } else if (const auto* replace = std::get_if<actions::ReplaceSource>(&command.action)) {
        document = head.project;
        newSources = head.sources;
        command::replace_source(document, *newSources, replace->runId, replace->generation, replace->checkpoint,
                                replace->cues);
        rewriteAll();
    } else {
        const bool forward = std::holds_alternative<actions::Redo>(command.action);
        movedPatch = newest_patch(connection, forward ? 1 : 0);
        if (!movedPatch) {
            throw Error::empty_history();
        }
        const patch::Patch patch = read_stored([&] { return patch::Change::from_json_list(movedPatch->second); });
        document = patch::apply(head.project, patch, forward);
        newSources = head.sources;
        command::materialize_sources(document, *newSources);
        try {
            rewriteAll();
        } catch (const Error&) {
            // The history no longer fits the document it would produce.
            throw Error::history_conflict();
        }
    }
    const model::SourcesMap& sources = newSources ? *newSources : head.sources;
    const command::TouchedClips& touched = *touchedPtr;
    const model::Project& before = *beforePtr;
    model::Project& after = *documentPtr;

    const bool changed =
        !command::same_document(before, after, touched) || (newSources && !(*newSources == head.sources));
    std::string revision = head.revision;
    std::int64_t sequence = head.sequence;
    if (changed) {
        if (sequence == std::numeric_limits<std::int64_t>::max()) {
            throw Error::resource_limit("revision sequence");
        }
        revision = new_revision();
        sequence += 1;

        if (std::holds_alternative<actions::Edit>(command.action)) {
            const std::string patchText = patch::serialize(patch::diff(before, after, touched));
            // A new edit makes the redo stack meaningless.
            connection.execute("DELETE FROM history WHERE stack=1");
            // The statement undo and redo use, which thus stays prepared whichever of them runs.
            connection.query("INSERT INTO history(stack,patch) VALUES(?1,?2)")
                .bind_int64(1, 0)
                .bind_text(2, patchText)
                .run();
        } else if (isHistory) {
            // A patch holds both directions, so it moves to the other stack unchanged (under a new id).
            const std::int64_t target = std::holds_alternative<actions::Undo>(command.action) ? 1 : 0;
            connection.query("DELETE FROM history WHERE id=?1").bind_int64(1, movedPatch->first).run();
            connection.query("INSERT INTO history(stack,patch) VALUES(?1,?2)")
                .bind_int64(1, target)
                .bind_text(2, movedPatch->second)
                .run();
        }
        trim_history(connection);

        // Joined into the buffer of the previous command: a text this large would otherwise be regrown
        // (and its fresh pages faulted in) on every command.
        std::string& documentText = store.document_buffer();
        draft.write(documentText);
        const std::string& sourcesText = newSourcesText ? *newSourcesText : written.sources;
        connection
            .query("UPDATE project_head SET revision=?1,sequence=?2,document=?3,sources=?4 WHERE singleton=1 AND "
                   "revision=?5")
            .bind_text(1, revision)
            .bind_int64(2, sequence)
            .bind_text(3, documentText)
            .bind_text(4, sourcesText)
            .bind_text(5, head.revision)
            .run();
        if (connection.changes() != 1) {
            // The head moved under this session since it was read.
            throw Error::revision_conflict(head.revision);
        }
        connection.query("INSERT INTO revisions VALUES(?1,?2,?3,?4)")
            .bind_int64(1, sequence)
            .bind_text(2, revision)
            .bind_text(3, head.revision)
            .bind_text(4, command.commandId)
            .run();
        connection.query("DELETE FROM revisions WHERE sequence <= ?1").bind_int64(1, sequence - kept_revisions).run();
        put_summary(connection, after, revision, sequence);
    }

    const std::pair<bool, bool> stacks = stacks_holding_patches(connection);
    const bool canUndo = stacks.first;
    const bool canRedo = stacks.second;
    Applied applied{Receipt{revision, sequence, changed, canUndo, canRedo}, std::nullopt};
    applied.changes = newSources ? command::Changes::between(before, head.sources, after, sources, head.revision,
                                                             revision)
                                 : command::Changes::between_touched(before, after, head.sources, touched,
                                                                     head.revision, revision);

    const std::string receiptText = serialize(applied.receipt);
    const auto receiptSize = static_cast<std::int64_t>(receiptText.size());
    if (saturating_add(receiptBytes, receiptSize) > max_receipt_bytes) {
        throw Error::resource_limit("receipt bytes");
    }
    connection.query("INSERT INTO command_receipts VALUES(?1,?2,?3)")
        .bind_text(1, command.commandId)
        .bind_text(2, requestHash)
        .bind_text(3, receiptText)
        .run();
    connection.query("UPDATE store_usage SET receipts=receipts+1,bytes=bytes+?1 WHERE singleton=1")
        .bind_int64(1, receiptSize)
        .run();

    run_hook(testing::ExecutePoint::before_final_check);
    if (!may_write(valid, permit)) {
        throw Error::cancelled();
    }
    run_hook(testing::ExecutePoint::after_final_check);
    transaction.commit();
    rollBack.edits = nullptr;

    // The caches now hold exactly what was committed, so the next command needs no reload. The written
    // form takes its revision last: should it fail half-way, it no longer matches and is written afresh.
    if (changed) {
        written.document.commit(std::move(draft), store.document_buffer());
        if (newSourcesText) {
            written.sources = std::move(*newSourcesText);
        }
        written.revision = revision;
    }
    Snapshot& cached = head;
    cached.revision = std::move(revision);
    cached.sequence = sequence;
    if (!inPlace) {
        cached.project = std::move(copy);
    }
    if (newSources) {
        cached.sources = std::move(*newSources);
    }
    cached.canUndo = canUndo;
    cached.canRedo = canRedo;
    return applied;
}

namespace testing {

void set_execute_hook(ExecutePoint point, std::function<void()> hook) {
    std::lock_guard lock(hooks().mutex);
    (point == ExecutePoint::before_final_check ? hooks().beforeFinalCheck : hooks().afterFinalCheck) = std::move(hook);
}

} // namespace testing

} // namespace editor_core::store
