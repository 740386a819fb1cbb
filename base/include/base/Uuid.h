#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A 128-bit UUID. New ones are version 4 from the system's cryptographic random source.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default; // the nil UUID
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    static Uuid random();

    // Accepts the canonical 8-4-4-4-12 form in either case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);

    // Canonical form in upper case.
    std::string toString() const;

    const Bytes& bytes() const noexcept { return bytes_; }
    bool isNil() const noexcept { return bytes_ == Bytes{}; }
    int version() const noexcept { return bytes_[6] >> 4; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

// Fills `size` bytes from OpenSSL's RAND_bytes; throws base::Error("random_failed") when it fails.
void secureRandomBytes(void* out, std::size_t size);

} // namespace base

// UUIDs as keys of unordered maps.
template <>
struct std::hash<base::Uuid> {
    std::size_t operator()(const base::Uuid& uuid) const noexcept {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::memcpy(&head, uuid.bytes().data(), sizeof head);
        std::memcpy(&tail, uuid.bytes().data() + sizeof head, sizeof tail);
        return std::hash<std::uint64_t>{}(head ^ (tail * 0x9E3779B97F4A7C15ull));
    }
};
