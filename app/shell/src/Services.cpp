/*
 * Tells whether an update is under way: the five phases listed count, any other does not.
 */
#include "app/shell/Services.h"

namespace kivo::shell {

bool AppUpdates::isActive() const {
    switch (phase()) {
    case Phase::checking:
    case Phase::downloading:
    case Phase::extracting:
    case Phase::waiting:
    case Phase::installing:
        return true;
    default:
        return false;
    }
}

} // namespace kivo::shell
