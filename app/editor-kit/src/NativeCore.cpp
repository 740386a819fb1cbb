/*
 * Gathers the editor core's entry points into one table and hands it out once the linked core has
 * been shown to match these bindings. A caller goes through use(), which asks outcome(); that
 * compares the contract version and then the checksums, once per object, and keeps the verdict. A
 * mismatch ends the process through nativeFatal() rather than returning a table whose calls might
 * not fit.
 */
#include "app/editor-kit/NativeCore.h"

#include <cstdio>
#include <cstdlib>

namespace kivo::editor {

// Flushes before aborting, because std::abort need not write out buffered streams. It does not
// return, so use() needs no value after it.
void nativeFatal(const char* message) {
    std::fprintf(stderr, "Fatal error in the editor core bindings: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

const NativeCore& NativeCore::real() {
    // Built on the first call; C++ makes concurrent first callers wait for it. The initialiser is
    // positional, so its order must follow the struct's fields. The checksum list has an order of
    // its own, that of kExpectedChecksums, with project create and open last.
    static const NativeCore core(NativeCoreFunctions{
        editor_project_create,
        editor_project_open,
        editor_project_clone,
        editor_project_free,
        editor_project_backup,
        editor_project_close_store,
        editor_project_execute_json,
        editor_project_invalidate,
        editor_project_metadata_json,
        editor_project_snapshot_json,
        editor_project_write_metadata_batch_json,
        editor_project_write_metadata_json,
        editor_permit_new,
        editor_permit_clone,
        editor_permit_free,
        editor_permit_invalidate,
        editor_read_project_catalog_entry,
        editor_read_project_metadata,
        editor_buffer_from_bytes,
        editor_buffer_free,
        editor_contract_version,
        {
            editor_checksum_read_project_catalog_entry,
            editor_checksum_read_project_metadata,
            editor_checksum_permit_invalidate,
            editor_checksum_project_backup,
            editor_checksum_project_close_store,
            editor_checksum_project_execute_json,
            editor_checksum_project_invalidate,
            editor_checksum_project_metadata_json,
            editor_checksum_project_snapshot_json,
            editor_checksum_project_write_metadata_batch_json,
            editor_checksum_project_write_metadata_json,
            editor_checksum_permit_new,
            editor_checksum_project_create,
            editor_checksum_project_open,
        },
    });
    return core;
}

NativeCore::Outcome NativeCore::outcome() const {
    // Threads that arrive during the check wait here and then read the finished outcome_.
    std::call_once(once_, [this] {
        // The version goes first: on a mismatch no checksum function is called.
        if (functions_.contract_version() != kExpectedContractVersion) {
            outcome_ = Outcome::contractMismatch;
            return;
        }
        for (std::size_t i = 0; i < functions_.checksums.size(); ++i) {
            if (functions_.checksums[i]() != kExpectedChecksums[i]) {
                outcome_ = Outcome::checksumMismatch;
                return;
            }
        }
        outcome_ = Outcome::success;
    });
    return outcome_;
}

const NativeCoreFunctions& NativeCore::use() const {
    switch (outcome()) {
    case Outcome::success:
        return functions_;
    case Outcome::contractMismatch:
        nativeFatal("the editor core's contract version does not match these bindings (contract version "
                    "mismatch); a clean rebuild is needed");
    case Outcome::checksumMismatch:
        nativeFatal("an editor core function does not match these bindings (API checksum mismatch); a clean "
                    "rebuild is needed");
    }
    // Reached only if outcome_ holds a value without a case above.
    nativeFatal("unknown outcome of the contract check");
}

} // namespace kivo::editor
