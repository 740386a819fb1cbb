#pragma once

// A signed-out account model over the fake cloud: an in-memory secret store, the API client trusting the
// fake's certificate, a private sign-out coordinator, and a provider login whose browser is scripted.

#include "TestSupport.h"

#include "app/account/KivoProviderLogin.h"
#include "app/account/UserViewModel.h"
#include "app/api/KivoAPI.h"
#include "app/api/KivoKeychain.h"
#include "app/session/InMemorySecretBackend.h"
#include "app/session/LumoraSessionLogout.h"

#include <kivo/test/FakeAccountService.h>
#include <kivo/test/FakeCloud.h>

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace kivo::account::testing {

inline constexpr const char* alice = "0F3A1C52-9B7E-4D1A-8C3F-2E6B5A4D7C91";
inline constexpr const char* bob = "7B2E9D14-3C5A-4F86-B1E0-9A8D6C4F2E37";

// What the scripted browser saw and does.
struct Browser {
    std::vector<QUrl> opened;
    bool refuses = false;
    int presented = 0;
    int closed = 0;
    std::function<void()> cancel; // the presented dialog's Cancel
};

class AccountCloud : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Signs `user` in at the fake and stores the credentials, then makes the model read them.
    api::Credentials storeSignedIn(const std::string& user);
    // Rebuilds the model (after the store was changed behind its back) and resolves it, taking over
    // `early` as the program does.
    void makeModel(std::optional<UserViewModel::EarlyStoredRead> early = std::nullopt);

    // Waits for the awaitable's end.
    template <typename Awaitable>
    auto run(Awaitable awaitable) {
        auto outcome = async::testing::observe(std::move(awaitable));
        EXPECT_TRUE(async::testing::spinUntil([&] { return outcome->done; }));
        return outcome;
    }

    std::vector<std::string> paths() const;
    nlohmann::json lastBody(const QString& path) const;

    test::FakeCloud cloud;
    test::FakeAccountService service{cloud};
    QTemporaryDir folder;
    std::unique_ptr<QSettings> settings;
    std::shared_ptr<session::InMemorySecretBackend> backend;
    std::shared_ptr<api::KivoKeychain> keychain;
    std::shared_ptr<api::KivoAPI> api;
    std::unique_ptr<session::LumoraSessionLogout> logout;
    std::shared_ptr<Browser> browser = std::make_shared<Browser>();
    std::unique_ptr<UserViewModel> model;
};

} // namespace kivo::account::testing
