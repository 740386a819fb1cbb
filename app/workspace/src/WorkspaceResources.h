#pragma once

namespace kivo::workspace {

// Registers the workspace's bundled icons (a static library's resources need it); idempotent.
void registerWorkspaceResources();

} // namespace kivo::workspace
