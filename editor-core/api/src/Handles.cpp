/*
 * Keeps the table from handle numbers to shared objects behind one mutex. add issues a number with
 * one reference, clone raises the count and take lowers it while handing out the object, so an
 * object outlives its entry for as long as a call holds it.
 */
#include "Handles.h"

#include <cstdlib>
#include <limits>

namespace editor_core::api::detail {

HandleRegistry& HandleRegistry::instance() {
    // Never destroyed: handles may still be released by threads running while the program exits.
    static auto* registry = new HandleRegistry();
    return *registry;
}

std::uint64_t HandleRegistry::add(HandleKind kind, std::shared_ptr<void> object) {
    std::lock_guard guard(mutex_);
    // Counting starts at 1 and only goes up, so 0 is never issued first.
    const std::uint64_t handle = next_++;
    entries_.emplace(handle, Entry{kind, std::move(object), 1});
    return handle;
}

// The caller must hold mutex_ and keep it while using the returned reference.
HandleRegistry::Entry& HandleRegistry::find(HandleKind kind, std::uint64_t handle) {
    const auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.kind != kind) {
        throw HandleError(kind == HandleKind::project ? "no live project has this handle"
                                                      : "no live permit has this handle");
    }
    return it->second;
}

void HandleRegistry::clone(HandleKind kind, std::uint64_t handle) {
    std::lock_guard guard(mutex_);
    Entry& entry = find(kind, handle);
    if (entry.references == std::numeric_limits<std::uint64_t>::max()) {
        std::abort();
    }
    ++entry.references;
}

std::shared_ptr<void> HandleRegistry::take(HandleKind kind, std::uint64_t handle) {
    // Declared outside the locked block so that erasing the last entry does not destroy the object
    // under the mutex; its destructor runs later, in the caller.
    std::shared_ptr<void> object;
    {
        std::lock_guard guard(mutex_);
        Entry& entry = find(kind, handle);
        object = entry.object;
        if (--entry.references == 0) {
            entries_.erase(handle);
        }
    }
    return object;
}

std::size_t HandleRegistry::live(HandleKind kind) const {
    std::lock_guard guard(mutex_);
    std::size_t count = 0;
    for (const auto& [handle, entry] : entries_) {
        count += entry.kind == kind ? 1 : 0;
    }
    return count;
}

} // namespace editor_core::api::detail
