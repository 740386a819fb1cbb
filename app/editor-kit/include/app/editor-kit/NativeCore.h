#pragma once

// The editor core's call surface seen through a table of function pointers, so that tests can put a fake
// core behind the bindings. The contract version and the operation checksums come from the core's own
// public header, so both sides compile in the same numbers.

#include "editor_core/api/editor_core.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace kivo::editor {

struct NativeCoreFunctions {
    uint64_t (*project_create)(ByteBuffer, ByteBuffer, ByteBuffer, CallStatus*);
    uint64_t (*project_open)(ByteBuffer, CallStatus*);
    uint64_t (*project_clone)(uint64_t, CallStatus*);
    void (*project_free)(uint64_t, CallStatus*);
    void (*project_backup)(uint64_t, ByteBuffer, CallStatus*);
    void (*project_close_store)(uint64_t, CallStatus*);
    ByteBuffer (*project_execute_json)(uint64_t, ByteBuffer, ByteBuffer, ByteBuffer, CallStatus*);
    void (*project_invalidate)(uint64_t, CallStatus*);
    ByteBuffer (*project_metadata_json)(uint64_t, ByteBuffer, CallStatus*);
    ByteBuffer (*project_snapshot_json)(uint64_t, CallStatus*);
    ByteBuffer (*project_write_metadata_batch_json)(uint64_t, ByteBuffer, CallStatus*);
    int64_t (*project_write_metadata_json)(uint64_t, ByteBuffer, CallStatus*);
    uint64_t (*permit_new)(CallStatus*);
    uint64_t (*permit_clone)(uint64_t, CallStatus*);
    void (*permit_free)(uint64_t, CallStatus*);
    void (*permit_invalidate)(uint64_t, CallStatus*);
    ByteBuffer (*read_project_catalog_entry)(ByteBuffer, ByteBuffer, CallStatus*);
    ByteBuffer (*read_project_metadata)(ByteBuffer, ByteBuffer, CallStatus*);
    ByteBuffer (*buffer_from_bytes)(ByteView, CallStatus*);
    void (*buffer_free)(ByteBuffer, CallStatus*);
    uint32_t (*contract_version)();
    // In the order they are checked.
    std::array<uint16_t (*)(), 14> checksums;
};

// The checksums the bindings were built for, in checking order.
inline constexpr std::array<uint16_t, 14> kExpectedChecksums = {
    EDITOR_CHECKSUM_READ_PROJECT_CATALOG_ENTRY,
    EDITOR_CHECKSUM_READ_PROJECT_METADATA,
    EDITOR_CHECKSUM_PERMIT_INVALIDATE,
    EDITOR_CHECKSUM_PROJECT_BACKUP,
    EDITOR_CHECKSUM_PROJECT_CLOSE_STORE,
    EDITOR_CHECKSUM_PROJECT_EXECUTE_JSON,
    EDITOR_CHECKSUM_PROJECT_INVALIDATE,
    EDITOR_CHECKSUM_PROJECT_METADATA_JSON,
    EDITOR_CHECKSUM_PROJECT_SNAPSHOT_JSON,
    EDITOR_CHECKSUM_PROJECT_WRITE_METADATA_BATCH_JSON,
    EDITOR_CHECKSUM_PROJECT_WRITE_METADATA_JSON,
    EDITOR_CHECKSUM_PERMIT_NEW,
    EDITOR_CHECKSUM_PROJECT_CREATE,
    EDITOR_CHECKSUM_PROJECT_OPEN,
};
inline constexpr uint32_t kExpectedContractVersion = EDITOR_CORE_CONTRACT_VERSION;

// One core behind the bindings. Its contract and checksums are checked once, at the first use of any
// function; a mismatch ends the program, since nothing can be called safely after it.
class NativeCore {
public:
    enum class Outcome { success, contractMismatch, checksumMismatch };

    explicit NativeCore(const NativeCoreFunctions& functions) : functions_(functions) {}
    NativeCore(const NativeCore&) = delete;
    NativeCore& operator=(const NativeCore&) = delete;

    // The core linked into this program; checked once per process.
    static const NativeCore& real();

    // The functions, after the one-time check passed.
    const NativeCoreFunctions& use() const;

    // The outcome of the one-time check, running it if needed (without ending the program).
    Outcome outcome() const;

private:
    NativeCoreFunctions functions_;
    mutable std::once_flag once_;
    mutable Outcome outcome_ = Outcome::success;
};

// Prints `message` and ends the program.
[[noreturn]] void nativeFatal(const char* message);

} // namespace kivo::editor
