/*
 * Replaces the native library with scripted answers so that the bindings can be tested on their
 * own. fakeFunctions fills the function table with captureless lambdas, which can hold no state,
 * so they work on the one global fake. An operation first records itself, which takes over and
 * releases its argument buffers, and then draws its status and result from the script. A test sets
 * the script fields before a call, reads calls and liveBuffers after it, and needs a fresh
 * FakeState to start clean.
 */
#pragma once

// A scripted core behind the function table: records every call with its argument bytes, answers with the
// status, error bytes and result set by the test, and counts buffers so leaks and double frees show.

#include "app/editor-kit/NativeCore.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kivo::editor::testing {

// The handle stays 0 for calls that take none, such as open and permit_new. Arguments are copies,
// so they can be compared after the buffers themselves are gone.
struct FakeCall {
    std::string name;
    std::uint64_t handle = 0;
    std::vector<std::string> arguments;
};

struct FakeState {
    // The contract and checksums start out matching, so a test that is not about the contract
    // check passes it without any setup.
    std::uint32_t contract = kExpectedContractVersion;
    std::array<std::uint16_t, 14> checksums = kExpectedChecksums;
    int contractChecks = 0;

    std::int8_t code = 0;        // status of the next operation calls
    std::string errorBytes;      // error buffer written with a non-zero status
    std::string resultBytes;     // result buffer contents
    bool nullResult = false;     // result buffer with a null data pointer
    std::int64_t resultNumber = 0;

    std::vector<FakeCall> calls; // operations, clones and frees in call order
    // Goes up in fakeAlloc and down in fakeTake, for arguments, results and errors alike, so zero
    // means that the books balance.
    int liveBuffers = 0;
    // Clones add 1000 or 2000 to their source handle, so a recorded number tells which one was
    // passed: project 100 clones to 1100, permit 101 to 2101.
    std::uint64_t nextHandle = 100;
    int fromBytesCalls = 0;
};

inline FakeState fake;

inline ByteBuffer fakeAlloc(const std::string& bytes) {
    ++fake.liveBuffers;
    // The extra byte gives even an empty string a real allocation with capacity 1 and length 0.
    // fakeTake goes by the pointer, so empty buffers are counted too.
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size() + 1));
    std::memcpy(data, bytes.data(), bytes.size());
    return ByteBuffer{bytes.size() + 1, bytes.size(), data};
}

// Takes ownership: the bytes are copied out before the memory is released. A null buffer was never
// counted by fakeAlloc and so must not lower the count.
inline std::string fakeTake(ByteBuffer buffer) {
    std::string bytes(reinterpret_cast<const char*>(buffer.data), buffer.length);
    if (buffer.data) {
        --fake.liveBuffers;
        std::free(buffer.data);
    }
    return bytes;
}

// Allocates an error buffer only for a non-zero status with scripted bytes. Whoever reads the
// status then owns that buffer.
inline void fakeAnswer(CallStatus* status) {
    status->code = fake.code;
    if (fake.code != 0 && !fake.errorBytes.empty())
        status->error = fakeAlloc(fake.errorBytes);
}

inline ByteBuffer fakeResult(CallStatus* status) {
    fakeAnswer(status);
    // A failed call hands out no result buffer, so the caller has only the error to release.
    if (status->code != 0)
        return ByteBuffer{0, 0, nullptr};
    if (fake.nullResult)
        return ByteBuffer{0, 0, nullptr};
    return fakeAlloc(fake.resultBytes);
}

// Releases the arguments whatever status follows, because the callee owns the buffers passed to
// it.
inline void record(const char* name, std::uint64_t handle, std::initializer_list<ByteBuffer> arguments) {
    FakeCall call{name, handle, {}};
    for (const ByteBuffer& argument : arguments)
        call.arguments.push_back(fakeTake(argument));
    fake.calls.push_back(std::move(call));
}

inline NativeCoreFunctions fakeFunctions() {
    NativeCoreFunctions f{};
    f.project_create = [](ByteBuffer a, ByteBuffer b, ByteBuffer c, CallStatus* s) -> uint64_t {
        record("create", 0, {a, b, c});
        fakeAnswer(s);
        // A failed call returns 0 and uses up no number, so the next success still gets the
        // expected handle.
        return s->code == 0 ? fake.nextHandle++ : 0;
    };
    f.project_open = [](ByteBuffer a, CallStatus* s) -> uint64_t {
        record("open", 0, {a});
        fakeAnswer(s);
        return s->code == 0 ? fake.nextHandle++ : 0;
    };
    f.project_clone = [](uint64_t h, CallStatus*) -> uint64_t {
        record("project_clone", h, {});
        return h + 1000;
    };
    f.project_free = [](uint64_t h, CallStatus*) { record("project_free", h, {}); };
    f.project_backup = [](uint64_t h, ByteBuffer a, CallStatus* s) {
        record("backup", h, {a});
        fakeAnswer(s);
    };
    f.project_close_store = [](uint64_t h, CallStatus* s) {
        record("close_store", h, {});
        fakeAnswer(s);
    };
    f.project_execute_json = [](uint64_t h, ByteBuffer a, ByteBuffer b, ByteBuffer c, CallStatus* s) {
        record("execute", h, {a, b, c});
        return fakeResult(s);
    };
    f.project_invalidate = [](uint64_t h, CallStatus*) { record("invalidate", h, {}); };
    f.project_metadata_json = [](uint64_t h, ByteBuffer a, CallStatus* s) {
        record("metadata", h, {a});
        return fakeResult(s);
    };
    f.project_snapshot_json = [](uint64_t h, CallStatus* s) {
        record("snapshot", h, {});
        return fakeResult(s);
    };
    f.project_write_metadata_batch_json = [](uint64_t h, ByteBuffer a, CallStatus* s) {
        record("write_batch", h, {a});
        return fakeResult(s);
    };
    f.project_write_metadata_json = [](uint64_t h, ByteBuffer a, CallStatus* s) -> int64_t {
        record("write", h, {a});
        fakeAnswer(s);
        // Returned even with a non-zero status, so the caller has to look at the status before
        // using the number.
        return fake.resultNumber;
    };
    f.permit_new = [](CallStatus*) -> uint64_t {
        record("permit_new", 0, {});
        return fake.nextHandle++;
    };
    f.permit_clone = [](uint64_t h, CallStatus*) -> uint64_t {
        record("permit_clone", h, {});
        return h + 2000;
    };
    f.permit_free = [](uint64_t h, CallStatus*) { record("permit_free", h, {}); };
    f.permit_invalidate = [](uint64_t h, CallStatus*) { record("permit_invalidate", h, {}); };
    f.read_project_catalog_entry = [](ByteBuffer a, ByteBuffer b, CallStatus* s) {
        record("read_catalog", 0, {a, b});
        return fakeResult(s);
    };
    f.read_project_metadata = [](ByteBuffer a, ByteBuffer b, CallStatus* s) {
        record("read_metadata", 0, {a, b});
        return fakeResult(s);
    };
    // Argument buffers made by the bindings come from here, which brings them into the same count
    // as results and errors.
    f.buffer_from_bytes = [](ByteView view, CallStatus*) {
        ++fake.fromBytesCalls;
        return fakeAlloc(std::string(reinterpret_cast<const char*>(view.data), static_cast<std::size_t>(view.length)));
    };
    f.buffer_free = [](ByteBuffer buffer, CallStatus*) { fakeTake(buffer); };
    f.contract_version = []() -> uint32_t {
        ++fake.contractChecks;
        return fake.contract;
    };
    // One lambda per index is needed because a plain function pointer cannot capture the index.
    f.checksums = {
        [] { return fake.checksums[0]; },  [] { return fake.checksums[1]; },  [] { return fake.checksums[2]; },
        [] { return fake.checksums[3]; },  [] { return fake.checksums[4]; },  [] { return fake.checksums[5]; },
        [] { return fake.checksums[6]; },  [] { return fake.checksums[7]; },  [] { return fake.checksums[8]; },
        [] { return fake.checksums[9]; },  [] { return fake.checksums[10]; }, [] { return fake.checksums[11]; },
        [] { return fake.checksums[12]; }, [] { return fake.checksums[13]; },
    };
    return f;
}

} // namespace kivo::editor::testing
