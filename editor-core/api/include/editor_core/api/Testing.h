#pragma once

// Test-only hooks of the call surface. Nothing in the application calls them.

#include <cstddef>
#include <functional>

namespace editor_core::api::testing {

// Runs inside the session lock of every locked project operation, before the store is used; a hook that
// throws anything but a core error ends that operation abnormally and so poisons the session. Pass an
// empty function to remove it.
void set_locked_hook(std::function<void()> hook);

// Objects currently reachable through handles, for checking that references are released.
std::size_t live_projects();
std::size_t live_permits();

} // namespace editor_core::api::testing
