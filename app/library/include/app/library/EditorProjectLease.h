#pragma once

// A token that keeps a project's editor store open while an edit session holds it. It ends when the last
// reference goes, on whatever thread that happens; its release then runs later on the main thread.

#include <functional>

namespace kivo::library {

class EditorProjectLease {
public:
    // `release` runs once, on the main thread, after the lease is destroyed.
    explicit EditorProjectLease(std::function<void()> release) : release_(std::move(release)) {}
    ~EditorProjectLease();

    EditorProjectLease(const EditorProjectLease&) = delete;
    EditorProjectLease& operator=(const EditorProjectLease&) = delete;

private:
    std::function<void()> release_;
};

} // namespace kivo::library
