/*
 * Decides whether a request path is one of a fixed set of sign-in, registration and password reset
 * routes. The check strips one leading version prefix and then looks for an exact match in the
 * list, so the list holds unversioned paths only.
 */
#include "app/session/LumoraAuthenticationRoutes.h"

#include <algorithm>

namespace kivo::session {

const std::array<QString, 24>& LumoraAuthenticationRoutes::paths() {
    // Built on the first call and kept until exit, so the returned reference stays valid. The size
    // must equal the number of entries: a spare slot would hold an empty string, which an empty
    // path would match.
    static const std::array<QString, 24> list = {
        QStringLiteral("/identity/email/check"),
        QStringLiteral("/identity/email/send-code"),
        QStringLiteral("/identity/login/email"),
        QStringLiteral("/identity/email/register"),
        QStringLiteral("/identity/email/verify-and-register"),
        QStringLiteral("/identity/email/login"),
        QStringLiteral("/identity/password/reset/request"),
        QStringLiteral("/identity/password/reset/confirm"),
        QStringLiteral("/identity/login/apple"),
        QStringLiteral("/identity/login/google"),
        QStringLiteral("/identity/apple/login"),
        QStringLiteral("/identity/apple/native/authorize"),
        QStringLiteral("/identity/apple/native/callback"),
        QStringLiteral("/identity/apple/native/exchange"),
        QStringLiteral("/users/login/guest"),
        QStringLiteral("/users/login/apple"),
        QStringLiteral("/auth/login/email"),
        QStringLiteral("/auth/login/apple"),
        QStringLiteral("/auth/login/google"),
        QStringLiteral("/auth/login/guest"),
        QStringLiteral("/auth/email/send-code"),
        QStringLiteral("/auth/email/verify-and-register"),
        QStringLiteral("/auth/password/reset-request"),
        QStringLiteral("/auth/password/reset-confirm"),
    };
    return list;
}

bool LumoraAuthenticationRoutes::isPublicAuthenticationPath(const QString& path) {
    // Dropping three characters keeps the slash: "/v1/auth/login/email" becomes
    // "/auth/login/email". Other versions, such as "/v2/", are left as they are and do not match.
    const QString unversioned = path.startsWith(QStringLiteral("/v1/")) ? path.mid(3) : path;
    const auto& list = paths();
    // The comparison is case-sensitive and covers the whole string, so a trailing slash or a query
    // string prevents a match.
    return std::find(list.begin(), list.end(), unversioned) != list.end();
}

} // namespace kivo::session
