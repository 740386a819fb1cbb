// The exported functions: each takes over its argument buffers and handle references, lifts its arguments
// left to right, runs one session operation, and reports through its CallStatus. Nothing unwinds out.

#include "editor_core/api/editor_core.h"

#include "Buffers.h"
#include "Handles.h"
#include "editor_core/api/NativeProject.h"
#include "editor_core/api/Testing.h"

#include <base/Unicode.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

using editor_core::api::EditorError;
using editor_core::api::NativePermit;
using editor_core::api::NativeProject;
namespace detail = editor_core::api::detail;
using detail::HandleKind;
using detail::HandleRegistry;
using detail::TakenBuffer;

namespace {

// --- Reporting ---------------------------------------------------------------------------------------

void report(CallStatus* status, std::int8_t code, std::string_view payload) noexcept {
    // The payload is copied into a buffer of its own, so it may point into an exception that is
    // about to be destroyed. The receiver of the status owns that copy.
    try {
        status->error = detail::buffer_of(payload);
    } catch (...) {
        // Without memory for the message there is no way left to report anything.
        std::abort();
    }
    status->code = code;
}

// Encoding the error allocates and checks lengths, so it can fail itself. Such a failure is
// reported as an unexpected one in place of the editor error, which keeps exceptions from leaving
// this noexcept function.
void report_editor_error(CallStatus* status, const EditorError& error) noexcept {
    std::string encoded;
    try {
        encoded = detail::encode_editor_error(error.code(), error.detail());
    } catch (const std::exception& failure) {
        report(status, EDITOR_CALL_UNEXPECTED, failure.what());
        return;
    } catch (...) {
        report(status, EDITOR_CALL_UNEXPECTED, "Unknown panic!");
        return;
    }
    report(status, EDITOR_CALL_ERROR, encoded);
}

// Runs one call's body; every failure becomes the status, and the result is then empty.
template <class Result, class Body>
Result guarded(CallStatus* status, Body&& body) noexcept {
    // Stands in when the caller passes no status, so the code below can write through the pointer
    // without testing it again.
    CallStatus ignored{0, detail::empty_buffer()};
    if (status == nullptr) {
        status = &ignored;
    }
    // Both fields are written before the body runs and without being read, so a status may arrive
    // uninitialised. An error buffer still held in it is overwritten, not freed; the caller frees
    // it before reusing the status.
    status->code = EDITOR_CALL_SUCCESS;
    status->error = detail::empty_buffer();
    try {
        if constexpr (std::is_void_v<Result>) {
            body();
            return;
        } else {
            return body();
        }
    } catch (const EditorError& error) {
        // Editor errors travel as an encoded code and detail under EDITOR_CALL_ERROR, while the
        // handlers below send plain message text. A receiver has to look at the status code before
        // it reads the error buffer.
        report_editor_error(status, error);
    } catch (const std::exception& failure) {
        report(status, EDITOR_CALL_UNEXPECTED, failure.what());
    } catch (...) {
        report(status, EDITOR_CALL_UNEXPECTED, "Unknown panic!");
    }
    if (status == &ignored) {
        detail::release(ignored.error);
    }
    // The empty result is 0 for handles and numbers and a null buffer for ByteBuffer. The registry
    // counts from 1, so 0 never names a live handle.
    if constexpr (!std::is_void_v<Result>) {
        return Result{};
    }
}

// --- Lifting -------------------------------------------------------------------------------------------

[[noreturn]] void fail_argument(std::string_view name, std::string_view description) {
    // A broken key buffer, for instance, gives "Failed to convert arg 'key':", a line break and
    // then the description. The exception is a plain runtime_error, which guarded reports as
    // EDITOR_CALL_UNEXPECTED.
    throw std::runtime_error("Failed to convert arg '" + std::string(name) + "':\n" + std::string(description));
}

// Adds the argument's name to failures of the reader and the registry, which do not know it. Other
// exceptions, such as std::bad_alloc, pass through unchanged. Both handlers end in a noreturn
// call, so the only value returned is the body's.
template <class Lift>
auto lift(std::string_view name, Lift&& body) {
    try {
        return body();
    } catch (const detail::LiftError& error) {
        fail_argument(name, error.what());
    } catch (const detail::HandleError& error) {
        fail_argument(name, error.what());
    }
}

// A plain text argument is the whole buffer, without tag or length prefix. The returned view
// borrows the buffer's memory and is valid only while the TakenBuffer lives.
std::string_view lift_text(std::string_view name, const TakenBuffer& buffer) {
    if (!buffer.defect().empty()) {
        fail_argument(name, buffer.defect());
    }
    return buffer.bytes();
}

// Reads a tag byte, then for tag 1 a signed 32-bit length and that many bytes of UTF-8. So 01 00
// 00 00 02 68 69 gives "hi" and a single 00 gives no value. An entirely empty buffer is not an
// absent text: reading its tag fails with "0 < 1". The result is a copy, independent of the
// buffer.
std::optional<std::string> lift_optional_text(std::string_view name, const TakenBuffer& buffer) {
    const std::string_view bytes = lift_text(name, buffer);
    return lift(name, [&]() -> std::optional<std::string> {
        detail::BufferReader reader(bytes);
        std::optional<std::string> value;
        const std::uint8_t tag = reader.tag();
        if (tag == 1) {
            const std::int32_t length = reader.int32();
            // Tested before the cast, because -1 as a size_t is a huge count and would be reported
            // as missing bytes instead of as a negative length.
            if (length < 0) {
                throw detail::LiftError("negative length " + std::to_string(length));
            }
            const std::string_view text = reader.bytes(static_cast<std::size_t>(length));
            if (!base::unicode::isValidUtf8(text)) {
                throw detail::LiftError("invalid UTF-8 sequence");
            }
            value.emplace(text);
        } else if (tag != 0) {
            throw detail::LiftError("unexpected tag byte for Option");
        }
        // Trailing bytes are refused for an absent value too, so 00 00 fails with a count of 1.
        reader.finish();
        return value;
    });
}

// A present handle takes exactly 9 bytes, the tag 1 and eight big-endian bytes; an absent one
// takes the single byte 0. Decoding the number touches no reference count: take_permit does that
// later.
std::optional<std::uint64_t> lift_optional_handle(std::string_view name, const TakenBuffer& buffer) {
    const std::string_view bytes = lift_text(name, buffer);
    return lift(name, [&]() -> std::optional<std::uint64_t> {
        detail::BufferReader reader(bytes);
        std::optional<std::uint64_t> value;
        const std::uint8_t tag = reader.tag();
        if (tag == 1) {
            value = reader.uint64();
        } else if (tag != 0) {
            throw detail::LiftError("unexpected tag byte for Option");
        }
        reader.finish();
        return value;
    });
}

// Consumes one reference of the handle, so a caller that wants to go on using the project has to
// clone the handle before the call. The cast from void relies on the registry having compared the
// kind first; a permit's number is refused before the cast is reached.
std::shared_ptr<NativeProject> take_project(std::uint64_t handle) {
    return lift("project", [&] {
        return std::static_pointer_cast<NativeProject>(HandleRegistry::instance().take(HandleKind::project, handle));
    });
}

std::shared_ptr<NativePermit> take_permit(std::string_view name, std::uint64_t handle) {
    return lift(name, [&] {
        return std::static_pointer_cast<NativePermit>(HandleRegistry::instance().take(HandleKind::permit, handle));
    });
}

void clone_handle(HandleKind kind, std::uint64_t handle) {
    lift(kind == HandleKind::project ? "project" : "permit",
         [&] { HandleRegistry::instance().clone(kind, handle); });
}

// --- Contract --------------------------------------------------------------------------------------------

// CRC-16/CCITT-FALSE of an operation's signature: the checksum changes whenever the signature does.
constexpr std::uint16_t signature_checksum(std::string_view signature) {
    // The register starts with all bits set and takes in one character at a time, high bit first.
    // For a first character 'A' (0x41) it goes from 0xffff to 0xbeff; the top bit is set, so the
    // first step gives 0x7dfe ^ 0x1021 = 0x6ddf.
    std::uint16_t crc = 0xffff;
    for (const char c : signature) {
        // Going through uint8_t matters where char is signed: a character above 0x7f would
        // otherwise be sign-extended and disturb the upper bits.
        crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The shift is done in int after promotion, so the cast is what drops the bit pushed
            // out of the 16-bit register.
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Ties each checksum constant to its signature text at compile time, then exports the constant
// through a getter. Editing a text without updating its constant stops the build, so the two
// cannot drift apart.
#define EDITOR_SIGNATURE(name, macro, text)                                                                    \
    static_assert(signature_checksum(text) == (macro), "checksum of " #name " does not match its signature"); \
    extern "C" uint16_t editor_checksum_##name(void) { return static_cast<uint16_t>(macro); }

} // namespace

// The texts are hashed character by character, spaces and parameter names included, so even a
// change of wording changes the checksum. Adjacent literals are joined before hashing; where a
// text is split over lines does not matter.
EDITOR_SIGNATURE(project_create, EDITOR_CHECKSUM_PROJECT_CREATE,
                 "project_create(path: text, document_json: text, metadata_json: optional text) -> project")
EDITOR_SIGNATURE(project_open, EDITOR_CHECKSUM_PROJECT_OPEN, "project_open(path: text) -> project")
EDITOR_SIGNATURE(project_backup, EDITOR_CHECKSUM_PROJECT_BACKUP,
                 "project_backup(project, destination: text) -> none")
EDITOR_SIGNATURE(project_close_store, EDITOR_CHECKSUM_PROJECT_CLOSE_STORE, "project_close_store(project) -> none")
EDITOR_SIGNATURE(project_execute_json, EDITOR_CHECKSUM_PROJECT_EXECUTE_JSON,
                 "project_execute_json(project, command_json: text, metadata_json: optional text, permit: "
                 "optional permit) -> text")
EDITOR_SIGNATURE(project_invalidate, EDITOR_CHECKSUM_PROJECT_INVALIDATE, "project_invalidate(project) -> none")
EDITOR_SIGNATURE(project_metadata_json, EDITOR_CHECKSUM_PROJECT_METADATA_JSON,
                 "project_metadata_json(project, key: text) -> text")
EDITOR_SIGNATURE(project_snapshot_json, EDITOR_CHECKSUM_PROJECT_SNAPSHOT_JSON,
                 "project_snapshot_json(project) -> text")
EDITOR_SIGNATURE(project_write_metadata_batch_json, EDITOR_CHECKSUM_PROJECT_WRITE_METADATA_BATCH_JSON,
                 "project_write_metadata_batch_json(project, json: text) -> list of i64")
EDITOR_SIGNATURE(project_write_metadata_json, EDITOR_CHECKSUM_PROJECT_WRITE_METADATA_JSON,
                 "project_write_metadata_json(project, metadata_json: text) -> i64")
EDITOR_SIGNATURE(permit_new, EDITOR_CHECKSUM_PERMIT_NEW, "permit_new() -> permit")
EDITOR_SIGNATURE(permit_invalidate, EDITOR_CHECKSUM_PERMIT_INVALIDATE, "permit_invalidate(permit) -> none")
EDITOR_SIGNATURE(read_project_catalog_entry, EDITOR_CHECKSUM_READ_PROJECT_CATALOG_ENTRY,
                 "read_project_catalog_entry(path: text, key: text) -> text")
EDITOR_SIGNATURE(read_project_metadata, EDITOR_CHECKSUM_READ_PROJECT_METADATA,
                 "read_project_metadata(path: text, key: text) -> text")

extern "C" {

uint32_t editor_contract_version(void) { return EDITOR_CORE_CONTRACT_VERSION; }

// --- Projects --------------------------------------------------------------------------------------------

uint64_t editor_project_create(ByteBuffer path, ByteBuffer document_json, ByteBuffer metadata_json,
                               CallStatus* status) {
    // The buffers are taken over before guarded starts and freed after it returns. They are
    // therefore released when lifting fails as well, and views into them stay valid throughout the
    // body.
    const TakenBuffer pathArg(path), documentArg(document_json), metadataArg(metadata_json);
    return guarded<uint64_t>(status, [&] {
        const std::string pathText(lift_text("path", pathArg));
        const std::string_view document = lift_text("document_json", documentArg);
        const std::optional<std::string> metadata = lift_optional_text("metadata_json", metadataArg);
        // The project is made before the registry is asked for a number, so a failing create
        // leaves no handle behind.
        return HandleRegistry::instance().add(HandleKind::project, NativeProject::create(pathText, document, metadata));
    });
}

uint64_t editor_project_open(ByteBuffer path, CallStatus* status) {
    const TakenBuffer pathArg(path);
    return guarded<uint64_t>(status, [&] {
        const std::string pathText(lift_text("path", pathArg));
        return HandleRegistry::instance().add(HandleKind::project, NativeProject::open(pathText));
    });
}

// The clone has the same number as the original and differs only in the count. Each successful
// clone has to be matched by one more free or by another call that consumes the handle.
uint64_t editor_project_clone(uint64_t project, CallStatus* status) {
    return guarded<uint64_t>(status, [&] {
        clone_handle(HandleKind::project, project);
        return project;
    });
}

void editor_project_free(uint64_t project, CallStatus* status) {
    // Dropping the returned pointer is the whole release. If another call is still working on the
    // project, its own shared_ptr keeps the object alive and destruction waits for that call to
    // end.
    guarded<void>(status, [&] { take_project(project); });
}

void editor_project_backup(uint64_t project, ByteBuffer destination, CallStatus* status) {
    const TakenBuffer destinationArg(destination);
    guarded<void>(status, [&] {
        // Taken before the destination is lifted, so the reference is consumed even when the text
        // is refused. The local pointer also keeps the project alive if another thread releases
        // the last handle reference during the backup.
        const auto session = take_project(project);
        const std::string path(lift_text("destination", destinationArg));
        session->backup(path);
    });
}

void editor_project_close_store(uint64_t project, CallStatus* status) {
    // The temporary pointer lasts to the end of the full expression, long enough for the method to
    // finish on a live object.
    guarded<void>(status, [&] { take_project(project)->close_store(); });
}

ByteBuffer editor_project_execute_json(uint64_t project, ByteBuffer command_json, ByteBuffer metadata_json,
                                       ByteBuffer permit, CallStatus* status) {
    const TakenBuffer commandArg(command_json), metadataArg(metadata_json), permitArg(permit);
    return guarded<ByteBuffer>(status, [&] {
        // Every argument is lifted even after one fails, so that both handle references the call consumes
        // are released; the first failure from the left is the one reported.
        std::exception_ptr failure;
        // Stores only the first exception and lets the following steps run. With a bad project
        // handle and a valid permit, the permit's reference is still consumed and the project's
        // failure is the one reported.
        const auto attempt = [&](auto&& lift_one) {
            try {
                lift_one();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        };
        // Declared outside the steps so that their results outlast the lambdas that fill them.
        std::shared_ptr<NativeProject> session;
        std::string_view command;
        std::optional<std::string> metadata;
        std::shared_ptr<NativePermit> permitObject;
        attempt([&] { session = take_project(project); });
        attempt([&] { command = lift_text("command_json", commandArg); });
        attempt([&] { metadata = lift_optional_text("metadata_json", metadataArg); });
        attempt([&] {
            // An absent permit leaves permitObject null, and execute_json then receives a null
            // pointer.
            if (const auto handle = lift_optional_handle("permit", permitArg)) {
                permitObject = take_permit("permit", *handle);
            }
        });
        // Has to come before the command runs: after a failed step session may be null or an
        // argument may be missing.
        if (failure) {
            std::rethrow_exception(failure);
        }
        // session and permitObject hold their objects until the result has been copied, so the raw
        // permit pointer stays valid for the whole command.
        return detail::buffer_of(session->execute_json(command, metadata, permitObject.get()));
    });
}

void editor_project_invalidate(uint64_t project, CallStatus* status) {
    // Invalidating uses up the caller's reference like any other project call, but other
    // references to the same handle stay in the registry.
    guarded<void>(status, [&] { take_project(project)->invalidate(); });
}

ByteBuffer editor_project_metadata_json(uint64_t project, ByteBuffer key, CallStatus* status) {
    const TakenBuffer keyArg(key);
    return guarded<ByteBuffer>(status, [&] {
        const auto session = take_project(project);
        // The key is a view into keyArg, which outlives the body. A refused key is found only
        // after the project reference has been consumed.
        return detail::buffer_of(session->metadata_json(lift_text("key", keyArg)));
    });
}

ByteBuffer editor_project_snapshot_json(uint64_t project, CallStatus* status) {
    // The project's temporary pointer lives until buffer_of has made its copy, so the snapshot is
    // copied while the project is still held.
    return guarded<ByteBuffer>(status, [&] { return detail::buffer_of(take_project(project)->snapshot_json()); });
}

ByteBuffer editor_project_write_metadata_batch_json(uint64_t project, ByteBuffer json, CallStatus* status) {
    const TakenBuffer jsonArg(json);
    return guarded<ByteBuffer>(status, [&] {
        const auto session = take_project(project);
        const auto versions = session->write_metadata_batch_json(lift_text("json", jsonArg));
        // Two versions make a buffer of 4 + 2 * 8 = 20 bytes. An empty list still yields the four
        // bytes of its zero count, not an empty buffer.
        return detail::buffer_of(detail::encode_int64_list(versions));
    });
}

// The number is returned directly, without encoding. A failed call returns 0 as well, so the
// status code decides whether the value counts.
int64_t editor_project_write_metadata_json(uint64_t project, ByteBuffer metadata_json, CallStatus* status) {
    const TakenBuffer metadataArg(metadata_json);
    return guarded<int64_t>(status, [&] {
        const auto session = take_project(project);
        return session->write_metadata_json(lift_text("metadata_json", metadataArg));
    });
}

// --- Permits ------------------------------------------------------------------------------------------

uint64_t editor_permit_new(CallStatus* status) {
    // The new permit starts with one reference, owned by the caller, which a free, an invalidate
    // or an execute call uses up.
    return guarded<uint64_t>(status, [] { return HandleRegistry::instance().add(HandleKind::permit, NativePermit::make()); });
}

uint64_t editor_permit_clone(uint64_t permit, CallStatus* status) {
    return guarded<uint64_t>(status, [&] {
        clone_handle(HandleKind::permit, permit);
        return permit;
    });
}

void editor_permit_free(uint64_t permit, CallStatus* status) {
    // A permit that a running command has already taken survives this, because that command holds
    // a pointer of its own.
    guarded<void>(status, [&] { take_permit("permit", permit); });
}

void editor_permit_invalidate(uint64_t permit, CallStatus* status) {
    // This acts on the same object a running command may hold, not on a copy. A caller that passes
    // a permit to a command and wants to invalidate it meanwhile needs a second reference, cloned
    // before the command consumes the first.
    guarded<void>(status, [&] { take_permit("permit", permit)->invalidate(); });
}

// --- Reads without a session -----------------------------------------------------------------------------

ByteBuffer editor_read_project_catalog_entry(ByteBuffer path, ByteBuffer key, CallStatus* status) {
    const TakenBuffer pathArg(path), keyArg(key);
    return guarded<ByteBuffer>(status, [&] {
        // Both texts are lifted in declaration order, so with two broken buffers the path is the
        // one reported. No handle is involved, and the registry stays untouched.
        const std::string pathText(lift_text("path", pathArg));
        const std::string_view keyText = lift_text("key", keyArg);
        return detail::buffer_of(editor_core::api::read_project_catalog_entry(pathText, keyText));
    });
}

ByteBuffer editor_read_project_metadata(ByteBuffer path, ByteBuffer key, CallStatus* status) {
    const TakenBuffer pathArg(path), keyArg(key);
    return guarded<ByteBuffer>(status, [&] {
        const std::string pathText(lift_text("path", pathArg));
        const std::string_view keyText = lift_text("key", keyArg);
        // The returned buffer is a copy that belongs to the caller and goes back through
        // editor_buffer_free.
        return detail::buffer_of(editor_core::api::read_project_metadata(pathText, keyText));
    });
}

// --- Buffers ----------------------------------------------------------------------------------------------

ByteBuffer editor_buffer_alloc(uint64_t size, CallStatus* status) {
    return guarded<ByteBuffer>(status, [&] {
        // A size of zero gives the null buffer rather than whatever calloc returns for zero bytes.
        if (size == 0) {
            return detail::empty_buffer();
        }
        // Sizes beyond the largest pointer difference are refused before the cast to size_t, which
        // could shorten them on a platform with a narrower size_t.
        if (size > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
            throw std::bad_alloc();
        }
        auto* data = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1));
        if (data == nullptr) {
            throw std::bad_alloc();
        }
        // The length equals the full capacity, so all bytes count as content; calloc has set them
        // to zero.
        return ByteBuffer{size, size, data};
    });
}

ByteBuffer editor_buffer_from_bytes(ByteView bytes, CallStatus* status) {
    return guarded<ByteBuffer>(status, [&] {
        // The view's length is signed, so it must be checked before the cast turns a negative
        // number into a huge size. The viewed memory is only copied and remains the caller's; null
        // with length 0 gives an empty buffer.
        if (bytes.length < 0) {
            throw std::invalid_argument("byte view has a negative length");
        }
        if (bytes.data == nullptr && bytes.length != 0) {
            throw std::invalid_argument("byte view without data has a non-zero length");
        }
        return detail::buffer_of(
            std::string_view(reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(bytes.length)));
    });
}

void editor_buffer_free(ByteBuffer buffer, CallStatus* status) {
    guarded<void>(status, [&] {
        // Unlike TakenBuffer, which skips a defective buffer silently, this reports the defect to
        // the caller and frees nothing.
        const std::string_view defect = detail::buffer_defect(buffer);
        if (!defect.empty()) {
            throw std::invalid_argument(std::string(defect));
        }
        // Only the local copy of the fields is reset. The caller's own copy still has the old
        // pointer and must not be used again.
        detail::release(buffer);
    });
}

// Takes over the buffer and returns the one to use from then on, possibly at another address. With
// length 10 and capacity 16, 4 more bytes fit and the buffer comes back unchanged; 10 more need
// 20, and doubling gives 32. Once the fields pass the check, every failure below frees the buffer,
// so the caller must not free it again.
ByteBuffer editor_buffer_reserve(ByteBuffer buffer, uint64_t additional, CallStatus* status) {
    return guarded<ByteBuffer>(status, [&] {
        const std::string_view defect = detail::buffer_defect(buffer);
        if (!defect.empty()) {
            throw std::invalid_argument(std::string(defect));
        }
        // Compared by subtraction, since the sum itself could wrap around and look small enough.
        if (additional > std::numeric_limits<std::uint64_t>::max() - buffer.length) {
            detail::release(buffer);
            throw std::length_error("buffer capacity overflow");
        }
        const std::uint64_t wanted = buffer.length + additional;
        if (wanted <= buffer.capacity) {
            return buffer;
        }
        // Grow at least geometrically, so repeated small reservations stay linear.
        std::uint64_t capacity = std::max(wanted, buffer.capacity * 2);
        // Doubling is only a preference: when it passes the limit, the exact need is tried, and
        // the next test refuses that if it is too large as well.
        if (capacity > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
            capacity = wanted;
        }
        if (capacity > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
            detail::release(buffer);
            throw std::bad_alloc();
        }
        // For an empty buffer the null pointer makes realloc act as malloc. The capacity is at
        // least 1 here, because wanted exceeded the old one.
        auto* data = static_cast<std::uint8_t*>(std::realloc(buffer.data, static_cast<std::size_t>(capacity)));
        if (data == nullptr) {
            // A failed realloc leaves the old block allocated, so it has to be freed separately.
            detail::release(buffer);
            throw std::bad_alloc();
        }
        // Clears everything after the content, including spare bytes the old block already had.
        // The length stays as it was; filling the new room and raising the length is left to the
        // caller.
        std::memset(data + buffer.length, 0, static_cast<std::size_t>(capacity - buffer.length));
        return ByteBuffer{capacity, buffer.length, data};
    });
}

} // extern "C"

namespace editor_core::api::testing {

// Counts handles, not references: a project cloned twice still counts as one. An object that only
// a running call still holds is no longer counted.
std::size_t live_projects() { return HandleRegistry::instance().live(HandleKind::project); }
std::size_t live_permits() { return HandleRegistry::instance().live(HandleKind::permit); }

} // namespace editor_core::api::testing
