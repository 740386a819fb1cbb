#pragma once

// Handles of the call surface. A handle is an opaque number standing for counted references to one live
// object; the registry maps it to the object, so a handle that was never issued, is already released or
// names the other kind of object is refused instead of being read as an address. Numbers are never reused.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace editor_core::api::detail {

class HandleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class HandleKind : std::uint8_t { project, permit };

class HandleRegistry {
public:
    static HandleRegistry& instance();

    // A new handle carrying one reference.
    std::uint64_t add(HandleKind kind, std::shared_ptr<void> object);
    // One more reference; the same number. A count that would overflow ends the program.
    void clone(HandleKind kind, std::uint64_t handle);
    // Consumes one reference and returns the object, which the caller keeps alive for the rest of its
    // call; the last reference removes the handle. Throws HandleError.
    std::shared_ptr<void> take(HandleKind kind, std::uint64_t handle);

    std::size_t live(HandleKind kind) const;

private:
    struct Entry {
        HandleKind kind;
        std::shared_ptr<void> object;
        std::uint64_t references;
    };

    Entry& find(HandleKind kind, std::uint64_t handle);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 1;
};

} // namespace editor_core::api::detail
