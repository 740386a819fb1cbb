/*
 * Checks how client details become request headers: which version strings are sent, how a kernel
 * release is reduced to three numbers, and how the headers are put on a request. Most tests build
 * a context from fixed values, while one asks for the context of the running machine. The headers
 * are examined first as a set of their own, then after `apply` has merged them into an HttpRequest
 * or a QNetworkRequest that may already carry some of them. A client ID already on the request is
 * overwritten, but a request ID is kept, and one is generated only when it is missing.
 */
#include "app/session/HttpRequest.h"
#include "app/session/LumoraNetworkContext.h"

#include <gtest/gtest.h>

#include <QNetworkRequest>
#include <QRegularExpression>

using namespace kivo::session;

namespace {

// All values but the version are fixed and valid, so a change in the header set can only come from
// the version.
LumoraNetworkContext contextWithVersion(std::optional<QString> version) {
    return LumoraNetworkContext("kivo-linux", "Linux", std::move(version), QString("42"), QString("6.1.0"));
}

// An empty `sent` means the header must be missing altogether, not present with an empty value.
// `name` becomes part of the test's name, so it must be unique and made of characters GoogleTest
// accepts there.
struct VersionCase {
    const char* name;
    std::optional<QString> version;
    std::optional<QByteArray> sent;
};

} // namespace

class HeaderValueRules : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HeaderValueRules, VersionHeaderIsSentTrimmedOrDroppedWhileTheOthersStay) {
    const auto& c = GetParam();
    const LumoraHeaders headers = contextWithVersion(c.version).headers();
    if (c.sent) {
        ASSERT_TRUE(headers.contains("X-Client-Version"));
        EXPECT_EQ(headers.value("X-Client-Version"), *c.sent);
    } else {
        EXPECT_FALSE(headers.contains("X-Client-Version"));
    }
    EXPECT_EQ(headers.value("X-Client-ID"), "kivo-linux");
    EXPECT_EQ(headers.value("X-Client-Platform"), "Linux");
    EXPECT_EQ(headers.value("X-Client-Build"), "42");
    EXPECT_EQ(headers.value("X-OS-Version"), "6.1.0");
    // The total catches stray headers: four fixed ones, plus the version when it is sent.
    EXPECT_EQ(headers.size(), c.sent ? 5 : 4);
}

// The limit of 128 bytes applies after trimming: a space, 128 letters and a line break make 130
// characters and still pass, while 129 letters drop the header instead of being cut. A tab, line
// break, delete or non-ASCII letter inside the value also drops all of it, but an inner space
// stays. The tilde (0x7E) is the last character accepted before delete (0x7F).
INSTANTIATE_TEST_SUITE_P(
    Values, HeaderValueRules,
    ::testing::Values(
        VersionCase{"plain", QString("1.2.3"), QByteArray("1.2.3")},
        VersionCase{"exactly128Bytes", QString(128, 'v'), QByteArray(128, 'v')},
        VersionCase{"129Bytes", QString(129, 'v'), std::nullopt},
        VersionCase{"128AfterTrimming", QString(" ") + QString(128, 'v') + "\n", QByteArray(128, 'v')},
        VersionCase{"onlySpaces", QString("    "), std::nullopt},
        VersionCase{"empty", QString(""), std::nullopt},
        VersionCase{"absent", std::nullopt, std::nullopt},
        VersionCase{"leadingSpaceTrailingLineBreak", QString(" 1.2\n"), QByteArray("1.2")},
        VersionCase{"innerTab", QString("1.\t2"), std::nullopt},
        VersionCase{"innerLineBreak", QString("1.\n2"), std::nullopt},
        VersionCase{"accentedLetter", QString::fromUtf8("1.2-b\xC3\xA9ta"), std::nullopt},
        VersionCase{"nonLatin", QString::fromUtf8("\xE7\x89\x88 1"), std::nullopt},
        VersionCase{"delete", QString("1.2\x7F"), std::nullopt},
        VersionCase{"innerSpaceKept", QString("1.2 beta"), QByteArray("1.2 beta")},
        VersionCase{"tilde", QString("~1"), QByteArray("~1")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkContext, CurrentDescribesThisMachineAndKeepsTheClientTag) {
    const auto context = LumoraNetworkContext::current("kivo-linux", std::nullopt, QString("7"));
    EXPECT_EQ(context.clientID, "kivo-linux");
    EXPECT_EQ(context.platform, "Linux");
    EXPECT_FALSE(context.version.has_value());
    EXPECT_FALSE(context.headers().contains("X-Client-Version"));
    EXPECT_EQ(context.build, QString("7"));
    ASSERT_TRUE(context.osVersion.has_value());
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(*context.osVersion).hasMatch()) << context.osVersion->toStdString();

    // Leaving the version argument out gives a default version, whereas passing std::nullopt above
    // means none.
    const auto configured = LumoraNetworkContext::current("kivo-linux");
    EXPECT_TRUE(configured.version.has_value());
}

// Missing parts are filled with zeros, so "5.15" gives "5.15.0", and anything after the numbers is
// cut off. Text without a leading number gives "0.0.0" rather than an error.
TEST(NetworkContext, KernelVersionsBecomeThreeNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"}, {"5.15", "5.15.0"}, {"6", "6.0.0"}, {"4.19.282", "4.19.282"},
        {"", "0.0.0"}, {"unknown", "0.0.0"},
    };
    for (const auto& [kernel, expected] : cases)
        EXPECT_EQ(LumoraNetworkContext::osVersionOf(kernel), expected) << kernel;
}

TEST(NetworkContext, ApplyKeepsARequestIDAndReplacesTheClientID) {
    const auto context = contextWithVersion(QString("1.0"));
    HttpRequest request(QUrl("https://api.example.test/x"));
    request.setHeader("x-client-id", "someone-else");
    request.setHeader("x-request-id", "given-id");
    context.apply(request);
    EXPECT_EQ(request.header("X-Client-ID"), QByteArray("kivo-linux"));
    EXPECT_EQ(request.header("X-Request-ID"), QByteArray("given-id"));
    // A lookup by name yields a single value and could hide a second entry, so the list is counted
    // directly, ignoring case because the first one was set in lower case.
    int clientIDs = 0;
    for (const auto& entry : request.headers)
        clientIDs += entry.first.compare("X-Client-ID", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(clientIDs, 1);
}

TEST(NetworkContext, ApplyAddsALowerCaseRequestIDWhenThereIsNone) {
    const auto context = contextWithVersion(std::nullopt);
    // This is the form of a random (version 4) UUID without braces: the third group starts with 4
    // and the fourth with 8, 9, a or b. With 32 hex digits and 4 hyphens it is 36 characters long.
    const QRegularExpression shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

    HttpRequest request(QUrl("https://api.example.test/x"));
    context.apply(request);
    const auto id = request.header("X-Request-ID");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 36);
    EXPECT_TRUE(shape.match(QString::fromLatin1(*id)).hasMatch()) << id->toStdString();
    EXPECT_FALSE(request.hasHeader("X-Client-Version"));

    QNetworkRequest native(QUrl("https://api.example.test/y"));
    native.setRawHeader("X-Client-ID", "old");
    context.apply(native);
    EXPECT_EQ(native.rawHeader("X-Client-ID"), "kivo-linux");
    EXPECT_TRUE(shape.match(QString::fromLatin1(native.rawHeader("X-Request-ID"))).hasMatch());
    // The same context was applied twice, so differing IDs show that one is made per request and
    // not stored in the context.
    EXPECT_NE(native.rawHeader("X-Request-ID"), *id);
}
