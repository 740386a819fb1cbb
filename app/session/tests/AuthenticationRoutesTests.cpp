/*
 * Checks the list of public sign-in paths and the function that recognises them. The first test
 * pins some positions in the list and runs each entry through the matcher; the second feeds it
 * near misses.
 */
#include "app/session/LumoraAuthenticationRoutes.h"

#include <gtest/gtest.h>

#include <set>

using kivo::session::LumoraAuthenticationRoutes;

TEST(AuthenticationRoutes, ListsTheTwentyFourPathsInOrderWithoutDuplicates) {
    const auto& paths = LumoraAuthenticationRoutes::paths();
    EXPECT_EQ(paths.front(), "/identity/email/check");
    EXPECT_EQ(paths[2], "/identity/login/email");
    EXPECT_EQ(paths[13], "/identity/apple/native/exchange");
    EXPECT_EQ(paths[14], "/users/login/guest");
    EXPECT_EQ(paths.back(), "/auth/password/reset-confirm");
    // A set drops repeats, so 24 entries mean 24 different paths.
    EXPECT_EQ(std::set<QString>(paths.begin(), paths.end()).size(), 24u);
    for (const auto& path : paths) {
        EXPECT_TRUE(path.startsWith('/')) << path.toStdString();
        EXPECT_TRUE(LumoraAuthenticationRoutes::isPublicAuthenticationPath(path)) << path.toStdString();
        // Each path must be recognised both bare and behind the "/v1" prefix.
        EXPECT_TRUE(LumoraAuthenticationRoutes::isPublicAuthenticationPath("/v1" + path)) << path.toStdString();
    }
}

// Matching covers the whole text: a trailing slash, a query, a fragment or other letter case makes
// a path non-public. Refresh, logout, session and device paths are listed to show that they stay
// non-public as well.
TEST(AuthenticationRoutes, MatchesExactlyAfterRemovingOneVersionPrefix) {
    const struct {
        const char* path;
        bool isPublic;
    } cases[] = {
        {"/identity/login/email", true},
        {"/v1/identity/login/email", true},
        {"identity/login/email", false},          // no leading "/"
        {"v1/identity/login/email", false},
        {"/v1identity/login/email", false},       // no "/" between the prefix and the path
        {"/v2/identity/login/email", false},      // another version is not removed
        {"/v1/v1/identity/login/email", false},   // removed once only
        {"/identity/login/email/", false},
        {"/identity/login/email?next=1", false},
        {"/identity/login/email#top", false},
        {"/Identity/Login/Email", false},
        {"/identity/token/refresh", false},
        {"/identity/logout", false},
        {"/identity/sessions", false},
        {"/identity/devices/current", false},
        {"/identity/google/native/authorize", false},
        {"/identity/google/native/callback", false},
        {"/identity/google/native/exchange", false},
        {"", false},
        {"/v1/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LumoraAuthenticationRoutes::isPublicAuthenticationPath(QString::fromUtf8(c.path)), c.isPublic)
            << c.path;
}
