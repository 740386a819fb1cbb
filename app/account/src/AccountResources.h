#pragma once

#include <QtGlobal>

// Resources of a static library must be registered by hand, outside any namespace.
inline void registerAccountResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(account);
        return true;
    }();
    (void)registered;
}
