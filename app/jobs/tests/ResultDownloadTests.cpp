/*
 * Checks how a finished job's subtitle result is picked from its artifacts, downloaded and
 * decoded, with a loopback HTTPS server giving the answers. Each test sets the server's handler,
 * calls download(), which turns the outcome into a failure code and an optional result, and then
 * looks into the target folder. Whether a download succeeds or fails, its temporary file must be
 * gone afterwards, so the folder is checked after nearly every outcome.
 */
#include "app/jobs/ResultDownload.h"

#include "app/api/KivoFailure.h"
#include "app/session/LumoraNetworkSession.h"

#include "kivo/test/LoopbackHttpsServer.h"
#include "kivo/test/TempDir.h"

#include "TestSupport.h"

#include <base/Digest.h>
#include <base/Uuid.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivo::api::Artifact;
using kivo::api::Artifacts;
using kivo::api::SubtitleJobResult;
using kivo::test::LoopbackHttpsServer;
using namespace kivo::jobs;

constexpr const char* resultText =
    R"({"segments":[{"id":"c1","start_ms":0,"end_ms":1500,"original":"Hallo","translation":"Hello"}]})";

Artifact artifact(std::string kind, std::string url, std::optional<std::string> sha256 = std::nullopt) {
    return Artifact{std::move(kind), kivo::api::ServiceURL{std::move(url)}, std::move(sha256)};
}

// toHex() writes lower-case digits, the form in which a digest is accepted; the upper-case form is
// refused below.
std::string hexDigest(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// A valid result padded with JSON white space to exactly `size` bytes.
QByteArray resultOfSize(qsizetype size) {
    // White space after the closing brace is valid JSON, so the padded body still decodes to the
    // same cue. The size must not be smaller than the text itself, as nothing is cut off.
    QByteArray body(resultText);
    body.append(QByteArray(size - body.size(), ' '));
    return body;
}

class ResultDownload : public ::testing::Test {
protected:
    LoopbackHttpsServer server;
    kivo::test::TempDir folder;

    // The API session's own configuration with only the TLS settings replaced by those the
    // loopback server supplies for its clients. Each call makes a new client, so downloads do not
    // share a session.
    kivo::session::LumoraNetworkClient transport() {
        auto configuration = kivo::session::LumoraNetworkSession::api(std::chrono::seconds(60));
        configuration.tls = server.clientConfiguration();
        return kivo::session::LumoraNetworkClient(kivo::session::LumoraHttpSession::make(configuration));
    }

    std::string url() const { return server.url("/results/r.json").toString().toStdString(); }

    // Runs the download; the code of its failure, or "" with the result.
    std::pair<std::string, std::optional<SubtitleJobResult>> download(Artifact chosen) {
        auto outcome = kivo::async::testing::observe(fetchSubtitleResult(chosen, transport(), folder.path()));
        EXPECT_TRUE(kivo::async::testing::spinUntil([&] { return outcome->done; }, std::chrono::seconds(60)));
        std::string code;
        if (outcome->error) {
            // A base::Error gives its own code and anything else thrown becomes "other". An empty
            // code therefore means that nothing was thrown.
            try {
                std::rethrow_exception(outcome->error);
            } catch (const base::Error& error) {
                code = error.code();
            } catch (...) {
                code = "other";
            }
        }
        return {code, outcome->value};
    }

    void expectNoFileLeft() {
        std::vector<std::string> left;
        // A folder that does not exist counts as empty.
        if (std::filesystem::exists(folder.path()))
            for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
                left.push_back(entry.path().filename().string());
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(left.empty()) << left.front();
    }
};

TEST(ResultArtifact, FirstSubtitleKindInListOrderWins) {
    // The order of the list decides, not a rank among kinds: "subtitles" in second place wins over
    // the two entries after it. Kinds are compared as written, so "JSON" in capitals matches
    // nothing, and an empty list gives no artifact.
    const Artifacts listed{{artifact("audio", "https://a/1"), artifact("subtitles", "https://a/2"),
                            artifact("json", "https://a/3"), artifact("subtitles_json", "https://a/4")}};
    EXPECT_EQ(subtitleArtifact(listed)->url.text, "https://a/2");
    EXPECT_FALSE(subtitleArtifact(Artifacts{{artifact("audio", "https://a/1"), artifact("SRT", "https://a/5"),
                                             artifact("JSON", "https://a/6")}}));
    EXPECT_FALSE(subtitleArtifact(Artifacts{}));
}

TEST_F(ResultDownload, AcceptsAnExactDigestAndDecodesTheCues) {
    // A body a killed process was receiving goes with the first download of this process; other files stay.
    const auto leftover = folder.path() / ("result-" + base::Uuid::random().toString() + ".json");
    // A half-written body under a name with a UUID is what gets cleared. The next file shares the
    // prefix and the ending but has no UUID, and so has to stay.
    std::ofstream(leftover) << "{\"segments\":[";
    std::ofstream(folder.path() / "result-notes.json") << "kept";
    const QByteArray body(resultText);
    server.setHandler([&](const auto&) { return LoopbackHttpsServer::Reply::with(200, body); });
    // The digest is optional: the same body is accepted with a matching one and with none at all.
    for (std::optional<std::string> digest : {std::optional<std::string>(hexDigest(body)), std::optional<std::string>()}) {
        const auto [code, result] = download(artifact("json", url(), digest));
        ASSERT_EQ(code, "");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].translation, "Hello");
        EXPECT_EQ(result->segments[0].endMs, 1500);
    }
    const auto request = server.requests().back();
    // The artifact's URL is fetched without the API's credentials.
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    // remove() returns true only if the file was there, so this line proves that it was kept and
    // also clears it for the check that follows.
    EXPECT_TRUE(std::filesystem::remove(folder.path() / "result-notes.json"));
    expectNoFileLeft();
}

TEST_F(ResultDownload, RefusedAnswersLeaveNothingBehind) {
    const QByteArray body(resultText);
    struct Case {
        const char* name;
        LoopbackHttpsServer::Reply reply;
        std::optional<std::string> digest;
        // The exact code, except that "other" here stands for any failure, whatever its code.
        std::string expected;
    };
    // Only a plain 200 is accepted: the 206 and 404 rows carry a complete, valid body and are
    // refused for their status alone.
    const std::vector<Case> cases{
        {"204", LoopbackHttpsServer::Reply::with(204), std::nullopt, "invalid_media"},
        {"206", LoopbackHttpsServer::Reply::with(206, body), std::nullopt, "invalid_media"},
        {"404", LoopbackHttpsServer::Reply::with(404, body), std::nullopt, "invalid_media"},
        {"upper-case digest", LoopbackHttpsServer::Reply::with(200, body),
         QString::fromStdString(hexDigest(body)).toUpper().toStdString(), "invalid_media"},
        {"other digest", LoopbackHttpsServer::Reply::with(200, body), hexDigest("other"), "invalid_media"},
        {"not a result", LoopbackHttpsServer::Reply::with(200, R"({"cues":[]})"), std::nullopt, "other"},
        {"dropped", LoopbackHttpsServer::Reply::with(200).as(LoopbackHttpsServer::Reply::Mode::drop), std::nullopt,
         "other"},
    };
    for (const Case& c : cases) {
        // The handler holds references to the loop's case, which is fine because the download ends
        // before the next case begins.
        server.setHandler([&](const auto&) { return c.reply; });
        const auto [code, result] = download(artifact("json", url(), c.digest));
        if (c.expected == "other") {
            EXPECT_NE(code, "") << c.name;
        } else {
            EXPECT_EQ(code, c.expected) << c.name;
        }
        EXPECT_FALSE(result) << c.name;
        expectNoFileLeft();
    }
}

TEST_F(ResultDownload, BodyLimitHoldsWithAndWithoutAnAnnouncedLength) {
    // The limit itself is already too much, so one byte less is the largest body that passes.
    const QByteArray fits = resultOfSize(maximumResultBytes - 1);
    for (bool lengthless : {false, true}) {
        auto reply = LoopbackHttpsServer::Reply::with(200, fits);
        if (lengthless)
            reply = reply.withoutLength();
        server.setHandler([&](const auto&) { return reply; });
        // The digest is taken over the padded body, so the white space counts as well.
        const auto [code, result] = download(artifact("json", url(), hexDigest(fits)));
        EXPECT_EQ(code, "") << lengthless;
        EXPECT_TRUE(result) << lengthless;
        expectNoFileLeft();
    }

    // A body at the limit: refused as it streams, and the transfer is abandoned before its end.
    QByteArray tooLong = resultOfSize(maximumResultBytes + 1024 * 1024);
    for (bool lengthless : {false, true}) {
        // The server's counter runs on over both rounds, so each compares with the value from
        // before its own download.
        const int closedBefore = server.earlyCloseCount();
        auto reply = LoopbackHttpsServer::Reply::with(200, tooLong)
                         .as(LoopbackHttpsServer::Reply::Mode::partial, maximumResultBytes);
        if (lengthless)
            reply = reply.withoutLength();
        server.setHandler([&](const auto&) { return reply; });
        const auto [code, result] = download(artifact("json", url()));
        EXPECT_EQ(code, "invalid_media") << lengthless;
        EXPECT_FALSE(result);
        // The server may notice the closed connection some time after the client has reported its
        // failure, hence the wait.
        EXPECT_TRUE(kivo::async::testing::spinUntil([&] { return server.earlyCloseCount() > closedBefore; },
                                                    std::chrono::seconds(20)))
            << lengthless;
        expectNoFileLeft();
    }
}

} // namespace
