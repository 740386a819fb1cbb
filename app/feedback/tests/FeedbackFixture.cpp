/*
 * Builds the signed-in test environment around a fake cloud, and makes image bytes for photos.
 * SetUp goes in order of need: the secret backend, the keychain on it, the API client on keychain
 * and cloud, then the storage access and a sign-in that saves into the keychain.
 */
#include "FeedbackFixture.h"

#include <app/api/KivoCoding.h>

#include <QBuffer>
#include <QImage>
#include <QNetworkRequest>

namespace kivo::feedback::testing {

void FeedbackFixture::SetUp() {
    backend = std::make_shared<session::InMemorySecretBackend>();
    keychain = std::make_shared<api::KivoKeychain>(
        api::KivoKeychain::Parts{backend, std::filesystem::path(data.path().toStdString())});
    api::KivoAPI::Parts apiParts;
    apiParts.keychain = keychain;
    // The address, not the cloud: a request a test left running may be sent after its cloud is gone.
    apiParts.baseURL = [url = cloud.baseURL()] { return url; };
    apiParts.tls = cloud.clientConfiguration();
    api = api::KivoAPI::make(std::move(apiParts));
    network = std::make_unique<LoopbackStorageAccess>(service);
    signIn(alice);
}

void FeedbackFixture::TearDown() {
    // parts() hands this object out as a raw pointer, so models made from it have to be destroyed
    // before this runs.
    network.reset();
    api.reset();
}

void FeedbackFixture::signIn(const std::string& user) {
    const auto tokens = cloud.signIn(user);
    keychain->save(api::KivoCoding::decoder().decode<api::Credentials>(test::FakeCloud::credentialsJson(tokens)));
}

// The owner is passed on as given, so a test can name an account that isn't signed in.
FeedbackTicketsModel::Parts FeedbackFixture::parts(std::optional<std::string> owner) {
    FeedbackTicketsModel::Parts parts;
    parts.api = api;
    parts.owner = std::move(owner);
    parts.network = network.get();
    parts.storageHostSuffix = QString::fromLatin1(test::FakeFeedbackService::storageSuffix);
    parts.appVersion = QStringLiteral("2.4.1");
    return parts;
}

// size must be at least 3, as the header bytes are written by index.
QByteArray jpegBytes(int size) {
    QByteArray bytes(size, '\x11');
    bytes[0] = '\xFF';
    bytes[1] = '\xD8';
    bytes[2] = '\xFF';
    return bytes;
}

QByteArray pngBytes(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace kivo::feedback::testing
