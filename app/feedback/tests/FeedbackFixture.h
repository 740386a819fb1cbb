#pragma once

#include "TestSupport.h"

#include "app/feedback/FeedbackTicketsModel.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoKeychain.h>
#include <app/session/InMemorySecretBackend.h>
#include <kivo/test/FakeCloud.h>
#include <kivo/test/FakeFeedbackService.h>
#include <kivo/test/StorageLoopbackAccess.h>

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::feedback::testing {

using LoopbackStorageAccess = test::StorageLoopbackAccess;

// A signed-in user, the fake cloud with the feedback routes and storage, and the API client over them.
class FeedbackFixture : public ::testing::Test {
protected:
    static constexpr const char* alice = "0B8F3C52-6A41-4E7B-9D0C-1F2A3B4C5D6E";
    static constexpr const char* bob = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

    void SetUp() override;
    void TearDown() override;

    // Signs `user` in at the fake cloud and stores the credentials.
    void signIn(const std::string& user);
    FeedbackTicketsModel::Parts parts(std::optional<std::string> owner = std::string(alice));

    template <typename Awaitable>
    auto run(Awaitable awaitable) {
        auto outcome = async::testing::observe(std::move(awaitable));
        EXPECT_TRUE(async::testing::spinUntil([&] { return outcome->done; }));
        return outcome;
    }

    QTemporaryDir data;
    test::FakeCloud cloud;
    test::FakeFeedbackService service{cloud};
    std::shared_ptr<session::InMemorySecretBackend> backend;
    std::shared_ptr<api::KivoKeychain> keychain;
    std::shared_ptr<api::KivoAPI> api;
    std::unique_ptr<LoopbackStorageAccess> network;
};

// Bytes that pass the photo check: a JPEG header and filler, or a real PNG of `side` pixels.
QByteArray jpegBytes(int size = 64);
QByteArray pngBytes(int side = 8);

} // namespace kivo::feedback::testing
