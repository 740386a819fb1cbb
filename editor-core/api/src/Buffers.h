#pragma once

// Byte buffers of the call surface: allocation, the argument buffers the core takes over, and the
// big-endian reader that lifts arguments out of them. Internal to the call surface.

#include "editor_core/api/editor_core.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace editor_core::api::detail {

// A failure to read one argument; the call reports it with the argument's name.
class LiftError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reason a buffer's fields cannot describe memory the core allocated, or an empty text.
std::string_view buffer_defect(const ByteBuffer& buffer) noexcept;

ByteBuffer empty_buffer() noexcept;
// A new buffer holding a copy of the bytes. Throws std::bad_alloc.
ByteBuffer buffer_of(std::string_view bytes);
void release(ByteBuffer& buffer) noexcept;

// A buffer handed to the core as an argument: freed when the call ends, whatever happened.
class TakenBuffer {
public:
    explicit TakenBuffer(ByteBuffer buffer) noexcept;
    ~TakenBuffer();
    TakenBuffer(const TakenBuffer&) = delete;
    TakenBuffer& operator=(const TakenBuffer&) = delete;

    // The defect of the buffer's fields, empty when it is sound. A defective buffer is never freed.
    std::string_view defect() const noexcept { return defect_; }
    std::string_view bytes() const noexcept;

private:
    ByteBuffer buffer_;
    std::string_view defect_;
};

// Reads the encodings of argument buffers, front to back, with the lifting messages.
class BufferReader {
public:
    explicit BufferReader(std::string_view bytes) noexcept : bytes_(bytes) {}

    std::uint8_t tag();
    std::int32_t int32();
    std::uint64_t uint64();
    std::string_view bytes(std::size_t count);
    // After the last value: nothing may be left over.
    void finish() const;

private:
    void need(std::size_t count) const;

    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// The encoded forms of results and errors.
void append_int32(std::string& out, std::int32_t value);
void append_int64(std::string& out, std::int64_t value);
// A signed 32-bit count, then each number; a count beyond the 32-bit range is an internal failure.
std::string encode_int64_list(const std::vector<std::int64_t>& values);
// Case index 1, then code and detail with their lengths.
std::string encode_editor_error(std::string_view code, std::string_view detail);

} // namespace editor_core::api::detail
