/*
 * Moves bytes across the call surface in both directions. On the way in, TakenBuffer judges the
 * fields of an argument once, hands out a view of its bytes and frees it when it goes out of
 * scope; BufferReader then walks such a view with an advancing offset, checking the remaining size
 * before each read. On the way out, the append and encode functions build a big-endian string, and
 * buffer_of copies it into malloc memory that release later frees.
 */
#include "Buffers.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace editor_core::api::detail {
namespace {

void append_be(std::string& out, std::uint64_t value, int bytes) {
    // The highest byte goes first: 300 in 4 bytes uses shifts 24, 16, 8 and 0 and appends 00 00 01
    // 2c.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

std::int32_t checked_length(std::size_t size, const char* what) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error(std::string(what) + " does not fit a signed 32-bit length");
    }
    return static_cast<std::int32_t>(size);
}

} // namespace

std::string_view buffer_defect(const ByteBuffer& buffer) noexcept {
    if (buffer.length > buffer.capacity) {
        return "buffer length exceeds its capacity";
    }
    // A null pointer is accepted only with both numbers zero, the form empty_buffer makes.
    if (buffer.data == nullptr && (buffer.capacity != 0 || buffer.length != 0)) {
        return "buffer without data has a non-zero capacity or length";
    }
    return {};
}

ByteBuffer empty_buffer() noexcept { return ByteBuffer{0, 0, nullptr}; }

ByteBuffer buffer_of(std::string_view bytes) {
    if (bytes.empty()) {
        return empty_buffer();
    }
    // The block must come from the malloc family, because release hands it to std::free.
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(data, bytes.data(), bytes.size());
    return ByteBuffer{bytes.size(), bytes.size(), data};
}

void release(ByteBuffer& buffer) noexcept {
    std::free(buffer.data);
    // Resetting the fields makes a second release of the same variable harmless, since std::free
    // ignores null.
    buffer = empty_buffer();
}

TakenBuffer::TakenBuffer(ByteBuffer buffer) noexcept : buffer_(buffer), defect_(buffer_defect(buffer)) {}

TakenBuffer::~TakenBuffer() {
    // A buffer whose fields are broken did not come from the core; freeing it could only do harm.
    if (defect_.empty()) {
        release(buffer_);
    }
}

std::string_view TakenBuffer::bytes() const noexcept {
    if (!defect_.empty() || buffer_.data == nullptr) {
        return {};
    }
    return std::string_view(reinterpret_cast<const char*>(buffer_.data), buffer_.length);
}

void BufferReader::need(std::size_t count) const {
    // offset_ advances only after a check here, so it stays at or below the size and the
    // subtraction cannot wrap.
    const std::size_t remaining = bytes_.size() - offset_;
    if (remaining < count) {
        throw LiftError("not enough bytes remaining in buffer (" + std::to_string(remaining) + " < " +
                        std::to_string(count) + ")");
    }
}

std::uint8_t BufferReader::tag() {
    need(1);
    return static_cast<std::uint8_t>(bytes_[offset_++]);
}

std::int32_t BufferReader::int32() {
    need(4);
    // Collecting in an unsigned value keeps the shifts clear of the sign bit; ff ff ff fe gives
    // 0xfffffffe, which the cast turns into -2.
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes_[offset_++]);
    }
    return static_cast<std::int32_t>(value);
}

std::uint64_t BufferReader::uint64() {
    need(8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes_[offset_++]);
    }
    return value;
}

std::string_view BufferReader::bytes(std::size_t count) {
    need(count);
    const std::string_view part = bytes_.substr(offset_, count);
    offset_ += count;
    return part;
}

void BufferReader::finish() const {
    const std::size_t left = bytes_.size() - offset_;
    if (left != 0) {
        throw LiftError("junk data left in buffer after lifting (count: " + std::to_string(left) + ")");
    }
}

void append_int32(std::string& out, std::int32_t value) { append_be(out, static_cast<std::uint32_t>(value), 4); }

void append_int64(std::string& out, std::int64_t value) { append_be(out, static_cast<std::uint64_t>(value), 8); }

std::string encode_int64_list(const std::vector<std::int64_t>& values) {
    std::string out;
    out.reserve(4 + values.size() * 8);
    append_int32(out, checked_length(values.size(), "list"));
    for (const std::int64_t value : values) {
        append_int64(out, value);
    }
    return out;
}

std::string encode_editor_error(std::string_view code, std::string_view detail) {
    std::string out;
    // Three 4-byte numbers make the 12: the case index and the two lengths.
    out.reserve(12 + code.size() + detail.size());
    append_int32(out, 1); // the only case, Failure
    append_int32(out, checked_length(code.size(), "error code"));
    out.append(code);
    append_int32(out, checked_length(detail.size(), "error detail"));
    out.append(detail);
    return out;
}

} // namespace editor_core::api::detail
