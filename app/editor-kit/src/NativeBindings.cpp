/*
 * Wraps the editor core's C function table in C++ objects and exceptions. Arguments are lowered
 * into buffers that pass to the core with the call; invoke runs the call with a fresh status,
 * check turns a bad status into an exception, and a returned buffer is then lifted into C++ values
 * and released. NativeProject and NativePermit each own one handle and give the core clones of it,
 * keeping their own until the destructor. Failures in destructors, handle cloning and argument
 * building end the program.
 */
#include "app/editor-kit/NativeBindings.h"

#include <QString>

#include <climits>
#include <cstring>
#include <utility>

namespace kivo::editor {

namespace {

using Case = NativeInternalError::Case;

CallStatus freshStatus() { return CallStatus{0, ByteBuffer{0, 0, nullptr}}; }

// Invalid sequences become U+FFFD.
std::string utf8Lossy(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0)
        return {};
    return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length)).toStdString();
}

// Releases a buffer the core handed out. A failure here cannot be reported to anyone.
void release(const NativeCoreFunctions& f, ByteBuffer buffer) {
    CallStatus status = freshStatus();
    f.buffer_free(buffer, &status);
    if (status.code != 0)
        nativeFatal("releasing a buffer failed");
}

// Frees its buffer however the reading ends.
class Received {
public:
    Received(const NativeCoreFunctions& f, ByteBuffer buffer) : f_(f), buffer_(buffer) {}
    ~Received() { release(f_, buffer_); }
    // A copy would release the same buffer twice.
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    std::size_t remaining() const { return static_cast<std::size_t>(buffer_.length) - offset_; }

    // Returns a pointer into the buffer, valid while this object lives. The check comes before the
    // offset moves, so a failed read consumes nothing, and comparing with what remains avoids an
    // overflow in offset_ + count.
    const std::uint8_t* take(std::size_t count) {
        if (count > remaining())
            throw NativeInternalError::of(Case::bufferOverflow);
        const std::uint8_t* at = buffer_.data + offset_;
        offset_ += count;
        return at;
    }
    // Shifts in one byte at a time, high byte first: 00 00 01 02 gives 1, then 1 * 256 + 2 = 258.
    std::uint64_t bigEndian(std::size_t width) {
        const std::uint8_t* bytes = take(width);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = (value << 8) | bytes[i];
        return value;
    }
    // Narrowed to 32 bits before the sign is applied, so FF FF FF FF reads as -1 and not as
    // 4294967295.
    std::int32_t int32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bigEndian(4))); }
    std::int64_t int64() { return static_cast<std::int64_t>(bigEndian(8)); }
    std::string lengthPrefixedText() {
        const std::int32_t length = int32();
        // A negative length would turn into a huge size_t in the cast below, so it is refused
        // here.
        if (length < 0)
            throw NativeInternalError::of(Case::bufferOverflow);
        const std::uint8_t* bytes = take(static_cast<std::size_t>(length));
        return utf8Lossy(bytes, static_cast<std::size_t>(length));
    }
    std::string wholeText() { return utf8Lossy(buffer_.data, static_cast<std::size_t>(buffer_.length)); }
    void expectEnd() {
        if (remaining() != 0)
            throw NativeInternalError::of(Case::incompleteData);
    }

private:
    const NativeCoreFunctions& f_;
    ByteBuffer buffer_;
    std::size_t offset_ = 0;
};

// Status checks in their fixed order: success, core error, core panic, cancellation, anything else.
void check(const NativeCoreFunctions& f, CallStatus& status, bool declaresEditorError) {
    switch (status.code) {
    case EDITOR_CALL_SUCCESS:
        return;
    case EDITOR_CALL_ERROR: {
        // No Received exists on this path, so the buffer is released by hand before the throw.
        if (!declaresEditorError) {
            release(f, status.error);
            throw NativeInternalError::of(Case::unexpectedCallError);
        }
        // The layout is a four-byte case number, which must be 1, then two length-prefixed texts
        // and nothing more. The texts are copies, so they outlive the buffer.
        Received error(f, status.error);
        if (error.int32() != 1)
            throw NativeInternalError::of(Case::unexpectedEnumCase);
        std::string code = error.lengthPrefixedText();
        std::string detail = error.lengthPrefixedText();
        error.expectEnd();
        throw EditorError(std::move(code), std::move(detail));
    }
    case EDITOR_CALL_UNEXPECTED: {
        // The message fills the buffer, with no length prefix.
        const bool hasMessage = status.error.length > 0;
        std::string message;
        {
            // Built even when there is no message, so that an empty error buffer goes back to the
            // core as well.
            Received error(f, status.error);
            if (hasMessage)
                message = error.wholeText();
        }
        throw NativeInternalError(Case::corePanic,
                                  hasMessage ? message : std::string("The editor core panicked without a message"));
    }
    case EDITOR_CALL_CANCELLED:
        nativeFatal("cancellation is not supported by the editor core bindings");
    default:
        throw NativeInternalError::of(Case::unexpectedCallStatusCode);
    }
}

// Operations that never throw end the program instead.
template <typename Body>
auto orFatal(const char* what, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        nativeFatal(what);
    }
}

ByteBuffer fromBytes(const NativeCoreFunctions& f, const std::uint8_t* data, std::size_t length) {
    // ByteView carries its length as a signed 32-bit number, so anything longer has to be stopped
    // before the cast.
    if (length > static_cast<std::size_t>(INT32_MAX))
        nativeFatal("an argument is longer than a buffer can hold");
    return orFatal("building an argument buffer failed", [&] {
        CallStatus status = freshStatus();
        const ByteBuffer buffer = f.buffer_from_bytes(ByteView{static_cast<std::int32_t>(length), data}, &status);
        check(f, status, false);
        return buffer;
    });
}

ByteBuffer lowerText(const NativeCoreFunctions& f, const std::string& text) {
    return fromBytes(f, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void appendBigEndian(std::string& out, std::uint64_t value, int width) {
    // 258 with width 4 uses the shifts 24, 16, 8 and 0 and appends 00 00 01 02, the form that
    // Received::bigEndian reads back.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

ByteBuffer lowerOptionalText(const NativeCoreFunctions& f, const std::optional<std::string>& text) {
    std::string bytes;
    // An absent text is the single byte 0. A present one is the byte 1, a four-byte length and the
    // bytes: "hi" becomes 01 00 00 00 02 68 69. An empty text is 01 00 00 00 00, so it stays
    // distinct from an absent one.
    if (!text) {
        bytes.push_back('\0');
    } else {
        // The flag and the length take 5 bytes, which are left free here so that the whole buffer
        // stays within INT32_MAX.
        if (text->size() > static_cast<std::size_t>(INT32_MAX) - 5)
            nativeFatal("an argument is longer than a buffer can hold");
        bytes.push_back('\1');
        appendBigEndian(bytes, static_cast<std::uint32_t>(text->size()), 4);
        bytes += *text;
    }
    return fromBytes(f, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string liftText(const NativeCoreFunctions& f, ByteBuffer buffer) {
    Received received(f, buffer);
    return received.wholeText();
}

std::vector<std::int64_t> liftInt64List(const NativeCoreFunctions& f, ByteBuffer buffer) {
    Received received(f, buffer);
    // The list is a four-byte count followed by eight bytes for each value, so one value makes 12
    // bytes. A count larger than the data ends in bufferOverflow at the first missing value.
    const std::int32_t count = received.int32();
    if (count < 0)
        throw NativeInternalError::of(Case::bufferOverflow);
    std::vector<std::int64_t> values;
    for (std::int32_t i = 0; i < count; ++i)
        values.push_back(received.int64());
    received.expectEnd();
    return values;
}

// Runs one call with a fresh status and checks it; the result is taken only on success.
template <typename Call>
auto invoke(const NativeCoreFunctions& f, Call&& call) {
    CallStatus status = freshStatus();
    // A void call has no result to store, so it needs its own branch. EditorError can come out of
    // both, since check is told that the call declares it.
    if constexpr (std::is_void_v<decltype(call(&status))>) {
        call(&status);
        check(f, status, true);
    } else {
        auto result = call(&status);
        check(f, status, true);
        return result;
    }
}

} // namespace

std::string EditorError::errorDescription() const {
    return "EditorError.Failure(code: \"" + code() + "\", detail: \"" + detail_ + "\")";
}

NativeInternalError NativeInternalError::of(Case value) {
    switch (value) {
    case Case::bufferOverflow:
        return {value, "Reading the requested value would read past the end of the buffer"};
    case Case::incompleteData:
        return {value, "The buffer still has data after lifting its containing value"};
    case Case::unexpectedEnumCase:
        return {value, "Raw enum value doesn't match any cases"};
    case Case::unexpectedCallError:
        return {value, "CALL_ERROR but no errorClass specified"};
    case Case::unexpectedCallStatusCode:
        return {value, "Unexpected CallStatus code"};
    case Case::corePanic:
        break;
    }
    return {Case::corePanic, "The editor core panicked without a message"};
}

// NativeProject

NativeProject::NativeProject(std::uint64_t handle, const NativeCore& core) : handle_(handle), core_(&core) {}

NativeProject::NativeProject(NoHandle) {}

NativeProject::~NativeProject() {
    // Zero stands for no handle, so there is nothing to release and core_ is not touched.
    if (handle_ == 0)
        return;
    const auto& f = core_->use();
    orFatal("releasing a project failed", [&] { invoke(f, [&](CallStatus* s) { f.project_free(handle_, s); }); });
}

std::shared_ptr<NativeProject> NativeProject::create(const std::string& path, const std::string& documentJson,
                                                     const std::optional<std::string>& metadataJson,
                                                     const NativeCore& core) {
    const auto& f = core.use();
    // The argument buffers pass to the core with the call; nothing here releases them afterwards,
    // whether it succeeds or fails.
    const ByteBuffer a = lowerText(f, path);
    const ByteBuffer b = lowerText(f, documentJson);
    const ByteBuffer c = lowerOptionalText(f, metadataJson);
    const auto handle = invoke(f, [&](CallStatus* s) { return f.project_create(a, b, c, s); });
    // The new object takes over the handle and releases it in its destructor. core is held by
    // address, so it has to outlive the project.
    return std::make_shared<NativeProject>(handle, core);
}

std::shared_ptr<NativeProject> NativeProject::open(const std::string& path, const NativeCore& core) {
    const auto& f = core.use();
    const ByteBuffer a = lowerText(f, path);
    const auto handle = invoke(f, [&](CallStatus* s) { return f.project_open(a, s); });
    return std::make_shared<NativeProject>(handle, core);
}

// Operations hand their handle over with the call and do not release it, so they pass a clone and
// leave handle_ usable for the next one. A failed clone ends the program instead of throwing.
std::uint64_t NativeProject::cloneHandle() const {
    const auto& f = core_->use();
    return orFatal("cloning a project handle failed",
                   [&] { return invoke(f, [&](CallStatus* s) { return f.project_clone(handle_, s); }); });
}

void NativeProject::backup(const std::string& destination) {
    const auto& f = core_->use();
    const auto h = cloneHandle();
    const ByteBuffer a = lowerText(f, destination);
    invoke(f, [&](CallStatus* s) { f.project_backup(h, a, s); });
}

void NativeProject::closeStore() {
    const auto& f = core_->use();
    const auto h = cloneHandle();
    invoke(f, [&](CallStatus* s) { f.project_close_store(h, s); });
}

std::string NativeProject::executeJson(const std::string& commandJson, const std::optional<std::string>& metadataJson,
                                       const std::shared_ptr<NativePermit>& permit) {
    const auto& f = core_->use();
    const auto h = cloneHandle();
    const ByteBuffer a = lowerText(f, commandJson);
    const ByteBuffer b = lowerOptionalText(f, metadataJson);
    std::string permitBytes;
    // The permit travels as an optional inside a byte buffer: 0 for none, or 1 and an eight-byte
    // handle, 9 bytes in all. That handle is a clone, so the caller's permit keeps its own.
    if (!permit) {
        permitBytes.push_back('\0');
    } else {
        permitBytes.push_back('\1');
        appendBigEndian(permitBytes, permit->cloneHandle(), 8);
    }
    const ByteBuffer c = fromBytes(f, reinterpret_cast<const std::uint8_t*>(permitBytes.data()), permitBytes.size());
    const ByteBuffer result = invoke(f, [&](CallStatus* s) { return f.project_execute_json(h, a, b, c, s); });
    return liftText(f, result);
}

void NativeProject::invalidate() noexcept {
    const auto& f = core_->use();
    // An EditorError from the core cannot leave a noexcept method, so it ends the program like the
    // other failures here.
    orFatal("invalidating a project failed", [&] {
        const auto h = cloneHandle();
        invoke(f, [&](CallStatus* s) { f.project_invalidate(h, s); });
    });
}

std::string NativeProject::metadataJson(const std::string& key) {
    const auto& f = core_->use();
    const auto h = cloneHandle();
    const ByteBuffer a = lowerText(f, key);
    return liftText(f, invoke(f, [&](CallStatus* s) { return f.project_metadata_json(h, a, s); }));
}

std::string NativeProject::snapshotJson() {
    const auto& f = core_->use();
    const auto h = cloneHandle();
    return liftText(f, invoke(f, [&](CallStatus* s) { return f.project_snapshot_json(h, s); }));
}

std::vector<std::int64_t> NativeProject::writeMetadataBatchJson(const std::string& json) {
    const auto& f = core_->use();
    const auto h = cloneHandle();
    const ByteBuffer a = lowerText(f, json);
    return liftInt64List(f, invoke(f, [&](CallStatus* s) { return f.project_write_metadata_batch_json(h, a, s); }));
}

std::int64_t NativeProject::writeMetadataJson(const std::string& metadataJson) {
    const auto& f = core_->use();
    const auto h = cloneHandle();
    const ByteBuffer a = lowerText(f, metadataJson);
    // The number is returned by value, so there is no buffer to lift or release.
    return invoke(f, [&](CallStatus* s) { return f.project_write_metadata_json(h, a, s); });
}

// NativePermit

NativePermit::NativePermit(const NativeCore& core) : core_(&core) {
    const auto& f = core.use();
    // Failure ends the program, so this constructor does not report it to the caller as an
    // exception.
    handle_ = orFatal("creating a permit failed",
                      [&] { return invoke(f, [&](CallStatus* s) { return f.permit_new(s); }); });
}

// Adopts the handle without cloning it, so the caller must not release it as well.
NativePermit::NativePermit(std::uint64_t handle, const NativeCore& core) : handle_(handle), core_(&core) {}

NativePermit::NativePermit(NoHandle) {}

NativePermit::~NativePermit() {
    if (handle_ == 0)
        return;
    const auto& f = core_->use();
    orFatal("releasing a permit failed", [&] { invoke(f, [&](CallStatus* s) { f.permit_free(handle_, s); }); });
}

std::uint64_t NativePermit::cloneHandle() const {
    const auto& f = core_->use();
    return orFatal("cloning a permit handle failed",
                   [&] { return invoke(f, [&](CallStatus* s) { return f.permit_clone(handle_, s); }); });
}

void NativePermit::invalidate() noexcept {
    const auto& f = core_->use();
    orFatal("invalidating a permit failed", [&] {
        // The core gets a clone here too; handle_ stays with this object until the destructor,
        // even after invalidation.
        const auto h = cloneHandle();
        invoke(f, [&](CallStatus* s) { f.permit_invalidate(h, s); });
    });
}

// Reads without a session

std::string readProjectMetadata(const std::string& path, const std::string& key, const NativeCore& core) {
    const auto& f = core.use();
    // These reads work from a path and need no project object, so no handle is cloned; liftText
    // releases the returned buffer.
    const ByteBuffer a = lowerText(f, path);
    const ByteBuffer b = lowerText(f, key);
    return liftText(f, invoke(f, [&](CallStatus* s) { return f.read_project_metadata(a, b, s); }));
}

std::string readProjectCatalogEntry(const std::string& path, const std::string& key, const NativeCore& core) {
    const auto& f = core.use();
    const ByteBuffer a = lowerText(f, path);
    const ByteBuffer b = lowerText(f, key);
    return liftText(f, invoke(f, [&](CallStatus* s) { return f.read_project_catalog_entry(a, b, s); }));
}

} // namespace kivo::editor
