/*
 * Builds the client stack over the fake cloud from the bottom up: settings, secret store,
 * keychain, API client, sign-out coordinator, then the model that uses them. makeModel can run
 * again within a test and replaces only the model, so the stored credentials and the browser's
 * record carry over. TearDown first lets the traffic die down, then drops the model and the API
 * client.
 */
#include "AccountCloud.h"
#include "FakeCloudClient.h"

#include "app/api/KivoCoding.h"
#include "app/session/LumoraNetworkSession.h"

#include <QThreadPool>

namespace kivo::account::testing {

void AccountCloud::SetUp() {
    settings = std::make_unique<QSettings>(folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    backend = std::make_shared<session::InMemorySecretBackend>();
    keychain = std::make_shared<api::KivoKeychain>(
        api::KivoKeychain::Parts{backend, std::filesystem::path(folder.path().toStdString())});
    api = api::KivoAPI::make(api::testing::fakeCloudParts(cloud, keychain));
    logout = std::make_unique<session::LumoraSessionLogout>(settings.get());
    makeModel();
}

void AccountCloud::TearDown() {
    // Work a test started and did not wait for (a page's refresh, say) ends before the client goes.
    // Revocations of sign-outs included: they run in the background and are pending until confirmed.
    cloud.releaseHeld(100);
    // No request count equals this value, so the first round never settles. With 3 requests, round
    // one stores 3 and only round two, finding 3 again, can end the wait.
    std::size_t seen = static_cast<std::size_t>(-1);
    async::testing::spinUntil([&] {
        QThreadPool::globalInstance()->waitForDone();
        async::testing::spinRounds(20);
        const std::size_t now = cloud.requests().size();
        const bool settled = now == seen && cloud.inFlight() == 0 && logout->pending().isEmpty() &&
                             (!model || !model->isLoading());
        seen = now;
        return settled;
    });
    // The model goes first because it was handed the API client and a raw pointer to the
    // coordinator.
    model.reset();
    api.reset();
}

void AccountCloud::makeModel(std::optional<UserViewModel::EarlyStoredRead> early) {
    model.reset();
    KivoProviderLogin::Parts login;
    login.baseURL = [url = cloud.baseURL()] { return url; };
    // The callbacks share ownership of the record, so one that outlives the fixture still writes
    // to a live object.
    auto seen = browser;
    login.launcher = [seen](const QUrl& url) {
        seen->opened.push_back(url);
        return !seen->refuses;
    };
    login.presenter = [seen](std::function<void()> cancel) -> std::function<void()> {
        ++seen->presented;
        seen->cancel = std::move(cancel);
        return [seen] { ++seen->closed; };
    };
    UserViewModel::Parts parts;
    parts.api = api;
    parts.keychain = keychain;
    parts.provider = std::make_unique<KivoProviderLogin>(std::move(login));
    parts.baseURL = [url = cloud.baseURL()] { return url; };
    parts.logout = logout.get();
    parts.device = DeviceInfo{QStringLiteral("studio"), QStringLiteral("Linux"), QStringLiteral("6.1.0"),
                              QStringLiteral("1.0.0")};
    model = std::make_unique<UserViewModel>(std::move(parts));
    model->readStoredUser(std::move(early));
    run(model->start());
}

api::Credentials AccountCloud::storeSignedIn(const std::string& user) {
    const auto tokens = cloud.signIn(user);
    auto credentials = api::KivoCoding::decoder().decode<api::Credentials>(test::FakeCloud::credentialsJson(tokens));
    // Saved before makeModel, which reads the store while it builds the new model.
    keychain->save(credentials);
    makeModel();
    return credentials;
}

std::vector<std::string> AccountCloud::paths() const {
    std::vector<std::string> seen;
    for (const auto& request : cloud.requests())
        seen.push_back(request.method.toStdString() + " " + test::FakeCloud::relativePath(request.target).toStdString());
    return seen;
}

nlohmann::json AccountCloud::lastBody(const QString& path) const {
    const auto requests = cloud.requestsTo(path);
    if (requests.empty())
        return nullptr;
    // A malformed body gives a discarded value instead of an exception; no request at all gives
    // JSON null.
    return nlohmann::json::parse(requests.back().body.toStdString(), nullptr, false);
}

} // namespace kivo::account::testing
