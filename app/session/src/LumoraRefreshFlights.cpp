/*
 * Gives the process one shared refresh coordinator, built on first use.
 */
#include "app/session/LumoraRefreshFlights.h"

namespace kivo::session {

LumoraRefreshCoordinator& LumoraRefreshCoordinator::shared() {
    static LumoraRefreshCoordinator coordinator;
    return coordinator;
}

} // namespace kivo::session
