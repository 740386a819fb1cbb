/*
 * Puts one mutex, a validity flag and a poison mark around a project store, and offers its
 * operations with JSON text in and out. A call that takes JSON decodes it first, then takes the
 * session lock, then lets the store work and serializes the result under that lock. Core errors
 * leave as EditorError and keep the session usable, while any other failure under the lock ends
 * it. Invalidation only clears the flag, so some calls still answer afterwards, whereas closing
 * also drops the store. Two free functions at the end read from a file by path and need no
 * session.
 */
#include "editor_core/api/NativeProject.h"

#include "editor_core/api/Testing.h"
#include "editor_core/command/Command.h"
#include "editor_core/json/DecodingError.h"
#include "editor_core/model/Project.h"
#include "editor_core/store/Backup.h"
#include "editor_core/store/Execute.h"
#include "editor_core/store/Metadata.h"
#include "editor_core/store/Records.h"

#include <utility>

namespace editor_core::api {
namespace {

struct LockedHook {
    std::mutex mutex;
    std::function<void()> hook;
};

// Built on first use, which the language makes thread-safe, so the hook can be set before any
// session exists.
LockedHook& locked_hook() {
    static LockedHook instance;
    return instance;
}

// Copies the hook under its mutex and calls it after releasing that mutex. A hook may therefore
// replace itself through set_locked_hook without a deadlock.
void run_locked_hook() {
    std::function<void()> hook;
    {
        std::lock_guard guard(locked_hook().mutex);
        hook = locked_hook().hook;
    }
    if (hook) {
        hook();
    }
}

// Runs `work` and hands its core errors on as EditorError; other failures pass untouched.
template <class Work>
auto translated(Work&& work) {
    try {
        return work();
    } catch (const Error& error) {
        throw EditorError::from(error);
    }
}

// Turns a decoding failure into an Error, the type translated() catches.
store::MetadataWrite read_metadata_write(std::string_view text) {
    try {
        return store::metadata_write_from_json(text);
    } catch (const json::DecodingError& error) {
        throw Error::invalid_project_json(error.text());
    }
}

// No text means no write, while an empty text still goes to the parser.
std::optional<store::MetadataWrite> read_optional_metadata_write(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return read_metadata_write(*text);
}

} // namespace

// --- EditorError -------------------------------------------------------------------------------------

EditorError::EditorError(std::string code, std::string detail)
    : code_(std::move(code)), detail_(std::move(detail)), text_(code_ + ": " + detail_) {}

EditorError EditorError::from(const Error& error) {
    return EditorError(std::string(error_code(error.kind())), error.message());
}

EditorError EditorError::closed() { return EditorError(std::string(closed_code), std::string(closed_detail)); }

// --- NativePermit ------------------------------------------------------------------------------------

std::shared_ptr<NativePermit> NativePermit::make() { return std::make_shared<NativePermit>(); }

// --- NativeProject -----------------------------------------------------------------------------------

NativeProject::NativeProject(store::ProjectStore store) : store_(std::move(store)) {}

// The store (if still open) closes with its connection; a failure to close is ignored there.
NativeProject::~NativeProject() = default;

// Takes the lock, refuses a poisoned or closed session, then runs the work on the store. The
// refusal is thrown before the try block, so it does not poison a session that is merely closed.
template <class Work>
auto NativeProject::locked(Work&& work) {
    std::lock_guard guard(lock_);
    if (poisoned_ || !store_) {
        throw EditorError::closed();
    }
    try {
        // Inside the try but outside translated(), so a std::runtime_error thrown by the hook
        // poisons the session.
        run_locked_hook();
        return translated([&] { return work(*store_); });
    } catch (const EditorError&) {
        // An expected refusal, such as a revision conflict, leaves the session usable for the next
        // call.
        throw;
    } catch (...) {
        // An abnormal end while holding the lock: nothing done under it can be trusted any more.
        poisoned_ = true;
        throw;
    }
}

std::shared_ptr<NativeProject> NativeProject::create(const std::string& path, std::string_view documentJson,
                                                     const std::optional<std::string>& metadataJson) {
    return translated([&] {
        // Both texts are decoded before the store is created, so a malformed argument never gets
        // as far as the file.
        const model::Project project = model::Project::decode(documentJson);
        const auto metadata = read_optional_metadata_write(metadataJson);
        return std::shared_ptr<NativeProject>(
            new NativeProject(store::ProjectStore::create_with_metadata(path, project, metadata)));
    });
}

std::shared_ptr<NativeProject> NativeProject::open(const std::string& path) {
    return translated(
        [&] { return std::shared_ptr<NativeProject>(new NativeProject(store::ProjectStore::open(path))); });
}

void NativeProject::backup(const std::string& destination) {
    // Checked without the lock, so an invalidated session is refused at once even while another
    // call holds it.
    if (!valid_.load()) {
        throw EditorError::closed();
    }
    locked([&](store::ProjectStore& store) { store::backup(store, destination); });
}

void NativeProject::close_store() {
    // Cleared before waiting, so a command in progress meets it at its final check and rolls back.
    valid_.store(false);
    std::lock_guard guard(lock_);
    if (poisoned_) {
        throw EditorError::closed();
    }
    // Resetting an empty store_ does nothing, so closing a second time succeeds.
    store_.reset();
}

std::string NativeProject::execute_json(std::string_view commandJson, const std::optional<std::string>& metadataJson,
                                        const NativePermit* permit) {
    // Arguments are read before the lock, so their failures are reported even for a closed session.
    const command::Command command = translated([&] { return command::Command::decode(commandJson); });
    const std::optional<store::MetadataWrite> metadata =
        translated([&] { return read_optional_metadata_write(metadataJson); });
    return locked([&](store::ProjectStore& store) {
        // The flags go down by reference, so execute sees a change made while it runs. An
        // invalidated session is not refused here, which is why it answers cancelled and not
        // closed.
        const store::Applied applied =
            store::execute(store, command, metadata, valid_, permit ? &permit->valid_flag() : nullptr);
        return store::serialize(applied);
    });
}

// Does not look at the validity flag, so metadata can still be read after an invalidation, until
// the store is closed or poisoned.
std::string NativeProject::metadata_json(std::string_view key) {
    return locked([&](store::ProjectStore& store) { return store::serialize(store.metadata(key)); });
}

std::string NativeProject::snapshot_json() {
    if (!valid_.load()) {
        throw EditorError::closed();
    }
    return locked([&](store::ProjectStore& store) { return store::serialize(store.snapshot()); });
}

std::vector<std::int64_t> NativeProject::write_metadata_batch_json(std::string_view json) {
    const auto writes = translated([&] {
        // Measured before parsing, so an oversized text costs no parse. A text of exactly the
        // limit is still read.
        if (json.size() > max_metadata_batch_text_bytes) {
            throw Error::resource_limit("metadata batch bytes");
        }
        try {
            return store::metadata_write_list_from_json(json);
        } catch (const json::DecodingError& error) {
            throw Error::invalid_project_json(error.text());
        }
    });
    return locked([&](store::ProjectStore& store) { return store.write_metadata_batch(writes, valid_); });
}

std::int64_t NativeProject::write_metadata_json(std::string_view metadataJson) {
    const store::MetadataWrite write = translated([&] { return read_metadata_write(metadataJson); });
    return locked([&](store::ProjectStore& store) { return store.write_metadata(write, valid_); });
}

// --- Reads without a session ---------------------------------------------------------------------------

std::string read_project_metadata(const std::string& path, std::string_view key) {
    return translated([&] { return store::serialize(store::read_metadata_file(path, key)); });
}

std::string read_project_catalog_entry(const std::string& path, std::string_view key) {
    return translated([&] { return store::serialize(store::read_catalog_entry(path, key)); });
}

namespace testing {

// An empty function removes the hook. A call that has already copied the old one still runs it.
void set_locked_hook(std::function<void()> hook) {
    std::lock_guard guard(locked_hook().mutex);
    locked_hook().hook = std::move(hook);
}

} // namespace testing

} // namespace editor_core::api
