#pragma once

#include <QString>

#include <array>

namespace kivo::session {

// The identity service's public paths: signing in, registering and resetting a password.
struct LumoraAuthenticationRoutes {
    static const std::array<QString, 24>& paths();

    // True when `path`, after one leading "/v1" is removed from a path starting with "/v1/", is exactly one
    // of the paths (letter case, a trailing "/", a query or a fragment all count).
    static bool isPublicAuthenticationPath(const QString& path);
};

} // namespace kivo::session
