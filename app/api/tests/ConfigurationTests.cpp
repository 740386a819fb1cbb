/*
 * Checks which server addresses the client accepts and where they come from. The base URL is read
 * from a settings file, and the built-in address is used when the file or the key is absent; a
 * value that is present but refused raises a failure instead. The last test checks service URLs
 * against a remote and a loopback base, since the base decides whether plain schemes may pass.
 */
#include "app/api/KivoConfiguration.h"
#include "app/api/KivoFailure.h"
#include "app/api/ServiceURLPolicy.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace kivo::api {
namespace {

TEST(KivoConfiguration, ConstantsAndBuiltInEndpoint) {
    EXPECT_STREQ(KivoConfiguration::clientID, "kivo-macos");
    EXPECT_STREQ(KivoConfiguration::appGroup, "group.com.halvorine.kivomacos");
    EXPECT_STREQ(KivoConfiguration::uploadSessionIdentifier, "com.halvorine.kivomacos.multipart.v1");
    const QUrl builtIn = KivoConfiguration::builtInAPIBaseURL();
    EXPECT_EQ(builtIn.scheme(), "https");
    // The last path section must be the version, as in /v1. A trailing slash would leave that
    // section empty and fail the check.
    EXPECT_TRUE(builtIn.path().section('/', -1).startsWith('v')) << builtIn.toString().toStdString();
}

TEST(KivoConfiguration, BaseURLRules) {
    struct Case {
        const char* text;
        bool accepted;
    };
    for (const Case& c : {
             Case{"https://api.example.com/v1", true},
             Case{"HTTPS://api.example.com/v1", true},
             Case{"http://127.0.0.1:8443/v1", true},
             Case{"http://127.3.4.5/v1", true},
             Case{"http://[::1]:9000/v1", true},
             Case{"http://localhost:9000/v1", true},
             Case{"http://api.example.com/v1", false},
             Case{"http://10.0.0.1/v1", false},
             Case{"file:///etc/passwd", false},
             Case{"ftp://api.example.com/v1", false},
             Case{"https:///v1", false},
             Case{"not a url", false},
             Case{"", false},
             Case{"//api.example.com/v1", false},
         })
        EXPECT_EQ(KivoConfiguration::acceptedBaseURL(c.text).has_value(), c.accepted) << c.text;
}

class InfoFile : public testing::Test {
protected:
    // Truncating lets one path serve for several contents in turn. The QFile closes as the
    // function returns, so the data is written out before the caller reads the file.
    QString write(const QByteArray& content) {
        const QString path = dir.filePath("info.ini");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(InfoFile, ConfiguredBuiltInAndRefusedValues) {
    // A missing file and an empty path both count as not configured, not as an error.
    EXPECT_EQ(KivoConfiguration::apiBaseURL(dir.filePath("missing.ini")), KivoConfiguration::builtInAPIBaseURL());
    EXPECT_EQ(KivoConfiguration::apiBaseURL(QString()), KivoConfiguration::builtInAPIBaseURL());

    const QString file = write("KivoAPIURL=https://staging.example.com/api/v1\n");
    EXPECT_EQ(KivoConfiguration::apiBaseURL(file), QUrl("https://staging.example.com/api/v1"));
    // Read anew on every call.
    write("KivoAPIURL=http://127.0.0.1:4433/v1\n");
    EXPECT_EQ(KivoConfiguration::apiBaseURL(file), QUrl("http://127.0.0.1:4433/v1"));
    // The file exists but lacks the key, which gives the same result as having no file.
    write("Other=1\n");
    EXPECT_EQ(KivoConfiguration::apiBaseURL(file), KivoConfiguration::builtInAPIBaseURL());

    // These values must throw: falling back would silently send a wrongly configured client to the
    // built-in server.
    for (const QByteArray& refused : {QByteArray("KivoAPIURL=http://api.example.com/v1\n"),
                                     QByteArray("KivoAPIURL=file:///tmp/v1\n"), QByteArray("KivoAPIURL=\"%%garbage\"\n")}) {
        write(refused);
        try {
            (void)KivoConfiguration::apiBaseURL(file);
            ADD_FAILURE() << refused.constData();
        } catch (const KivoFailure& failure) {
            EXPECT_EQ(failure.code(), "configuration_missing");
            EXPECT_EQ(failure.status(), 0);
        }
    }
}

TEST(ServiceURLPolicy, SchemesPerUseAndLoopbackOnlyWithALoopbackBase) {
    const QUrl remoteBase("https://api.example.com/v1");
    // This base is https too, so the two bases differ in what matters here, the host, and not in
    // scheme.
    const QUrl loopBase("https://127.0.0.1:4433/v1");
    struct Case {
        const char* url;
        ServiceURLUse use;
        bool remote; // allowed with the remote base
        bool loop;   // allowed with the loopback base
    };
    // The loopback http rows pass only with loopBase, because the URL and the base must both be
    // loopback. Capital HTTPS is refused since the scheme text is compared exactly, and
    // "https:/no-host" has a single slash and therefore no host. The wss address appears under two
    // uses to show that a secure scheme alone is not enough.
    for (const Case& c : {
             Case{"https://storage.example.com/p?sig=1", ServiceURLUse::uploadPart, true, true},
             Case{"HTTPS://storage.example.com/p", ServiceURLUse::uploadPart, false, false},
             Case{"http://storage.example.com/p", ServiceURLUse::uploadPart, false, false},
             Case{"http://127.0.0.1:9/p", ServiceURLUse::uploadPart, false, true},
             Case{"http://127.0.0.1:9/a", ServiceURLUse::artifact, false, true},
             Case{"wss://live.example.com/s", ServiceURLUse::uploadPart, false, false},
             Case{"wss://live.example.com/s", ServiceURLUse::stream, true, true},
             Case{"https://live.example.com/s", ServiceURLUse::stream, false, false},
             Case{"ws://127.0.0.1:9/s", ServiceURLUse::stream, false, true},
             Case{"ws://live.example.com/s", ServiceURLUse::stream, false, false},
             Case{"https:/no-host", ServiceURLUse::artifact, false, false},
             Case{"file:///etc/passwd", ServiceURLUse::artifact, false, false},
         }) {
        EXPECT_EQ(isServiceURLAllowed({c.url}, c.use, remoteBase), c.remote) << c.url;
        EXPECT_EQ(isServiceURLAllowed({c.url}, c.use, loopBase), c.loop) << c.url;
    }
}

} // namespace
} // namespace kivo::api
