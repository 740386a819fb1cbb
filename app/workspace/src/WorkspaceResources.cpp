#include "WorkspaceResources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initWorkspaceResources() { Q_INIT_RESOURCE(workspace); }

namespace kivo::workspace {

void registerWorkspaceResources() {
    static const bool registered = [] {
        initWorkspaceResources();
        return true;
    }();
    (void)registered;
}

} // namespace kivo::workspace
