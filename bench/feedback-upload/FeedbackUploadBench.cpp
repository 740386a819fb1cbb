// Sends three 20,000,000-byte photos as one new ticket through FeedbackTicketsModel (SHA-256 on a worker,
// slot, presigned PUT over TLS, completion, then the post and the list reload) to the loopback fake cloud,
// and beside it, in the same run and to the same PUT endpoint, the reference an expert would script: one
// `openssl dgst -sha256` of the three files, then one `curl` putting all three over one connection. Rounds
// alternate which side goes first; the bytes each side left in the storage and the digests are checked
// equal. The fake cloud and its storage run in a process of their own (this program with --serve), so
// both sides reach them the same way, from another process. Prints both sides' figures and ends with
// "ratio: R", the median of the rounds' ours / reference.

#include "../support/Rounds.h"
#include "../support/ServedProcess.h"
#include "app/feedback/FeedbackTicketsModel.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoCoding.h>
#include <app/api/KivoKeychain.h>
#include <app/session/InMemorySecretBackend.h>
#include <base/Uuid.h>
#include <kivo/test/FakeCloud.h>
#include <kivo/test/FakeFeedbackService.h>
#include <kivo/test/StorageLoopbackAccess.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using kivo::bench::median;
using kivo::bench::samples;

using namespace kivo;
using Clock = std::chrono::steady_clock;

constexpr qsizetype photoBytes = 20'000'000;
const char* const user = "0B8F3C52-6A41-4E7B-9D0C-1F2A3B4C5D6E";

QByteArray photo(unsigned seed) {
    QByteArray bytes(photoBytes, Qt::Uninitialized);
    std::mt19937_64 noise(seed); // filler only: nothing here is an identifier
    auto* words = reinterpret_cast<std::uint64_t*>(bytes.data());
    for (qsizetype i = 0; i < photoBytes / 8; ++i)
        words[i] = noise();
    bytes[0] = '\xFF';
    bytes[1] = '\xD8';
    bytes[2] = '\xFF';
    return bytes;
}

// Sleeps until events come instead of polling, so the harness takes no core from either side while it
// waits; the tick bounds each wait, for the deadline.
bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(std::chrono::minutes(5));
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QCoro::Task<void> sendOnce(feedback::FeedbackTicketsModel& model, bool& ok, bool& done) {
    const QString subject = QStringLiteral("Other");
    const QString message = QStringLiteral("three photos");
    const QString email = QStringLiteral("bench@example.com");
    const std::optional<base::Uuid> ticket;
    auto sending = model.send(subject, message, email, ticket);
    const auto detail = co_await std::move(sending);
    ok = detail.has_value();
    done = true;
}

// The SHA-256 of the objects stored under paths that do (reference) or do not (ours) start with the
// reference's prefix, sorted.
std::vector<std::string> storedDigests(const test::FakeFeedbackService& service, bool referenceSide) {
    std::vector<std::string> digests;
    for (const auto& [path, bytes] : service.objects()) {
        if ((path.rfind("/feedback/reference-", 0) == 0) == referenceSide)
            digests.push_back(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
    }
    std::sort(digests.begin(), digests.end());
    return digests;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string line;
    for (const auto& text : texts)
        line.append(line.empty() ? "" : " ").append(text);
    return line;
}

// The cloud's side: the fake cloud with its feedback routes and storage. It says the API's base URL, the
// sign-in's credentials, the API's certificate, the storage's port and the storage's certificate (each PEM
// as one base64 line), then answers "ours" or "reference" with the sorted SHA-256 of that side's stored
// objects, separated by spaces.
int serve() {
    test::FakeCloud cloud;
    test::FakeFeedbackService service(cloud);
    kivo::bench::sayLine(cloud.baseURL().toString().toStdString());
    kivo::bench::sayLine(QJsonDocument::fromJson(QByteArray::fromStdString(test::FakeCloud::credentialsJson(cloud.signIn(user))))
                             .toJson(QJsonDocument::Compact)
                             .toStdString());
    kivo::bench::sayLine(cloud.certificate().certificatePem.toBase64().toStdString());
    kivo::bench::sayLine(std::to_string(service.storage().port()));
    kivo::bench::sayLine(service.storage().certificate().certificatePem.toBase64().toStdString());
    return kivo::bench::serveLines(
        [&](const std::string& command) { return joined(storedDigests(service, command == "reference")); });
}

// The benchmark's end of the cloud's process.
struct Cloud {
    Cloud()
        : baseURL(QString::fromStdString(process.line())),
          credentials(process.line()),
          tls(kivo::bench::trusting(process.base64Line())),
          storagePort(static_cast<quint16>(std::stoi(process.line()))),
          storagePem(process.base64Line()),
          storageTls(kivo::bench::trusting(storagePem)) {}

    std::vector<std::string> storedDigests(bool referenceSide) {
        std::vector<std::string> digests;
        const QString text = QString::fromStdString(process.ask(referenceSide ? "reference" : "ours"));
        for (const QString& digest : text.split(' ', Qt::SkipEmptyParts))
            digests.push_back(digest.toStdString());
        return digests;
    }

    kivo::bench::ServedProcess process;
    QUrl baseURL;
    std::string credentials;
    QSslConfiguration tls;
    quint16 storagePort = 0;
    QByteArray storagePem;
    QSslConfiguration storageTls;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::string(argv[1]) == "--serve")
        return serve();
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_feedback-upload <scratch-folder> [rounds]\n");
        return 2;
    }
    const std::filesystem::path scratch = argv[1];
    const int rounds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 5;

    Cloud cloud;
    auto keychain = std::make_shared<api::KivoKeychain>(
        api::KivoKeychain::Parts{std::make_shared<session::InMemorySecretBackend>(), scratch / "data"});
    keychain->save(api::KivoCoding::decoder().decode<api::Credentials>(cloud.credentials));
    api::KivoAPI::Parts apiParts;
    apiParts.keychain = keychain;
    apiParts.baseURL = [&cloud] { return cloud.baseURL; };
    apiParts.tls = cloud.tls;
    const auto api = api::KivoAPI::make(std::move(apiParts));
    test::StorageLoopbackAccess network(cloud.storagePort, cloud.storageTls);

    std::vector<QByteArray> photos;
    std::vector<std::string> files;
    for (unsigned i = 0; i < 3; ++i) {
        photos.push_back(photo(i + 1));
        const std::string path = (scratch / ("photo-" + std::to_string(i) + ".jpg")).string();
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::WriteOnly) || file.write(photos.back()) != photoBytes) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        files.push_back(path);
    }
    const std::string caFile = (scratch / "storage.pem").string();
    {
        QFile pem(QString::fromStdString(caFile));
        if (!pem.open(QIODevice::WriteOnly) || pem.write(cloud.storagePem) < 0)
            return 1;
    }
    const std::string host = test::FakeFeedbackService::storageHost;
    const std::string port = std::to_string(cloud.storagePort);

    const auto runOurs = [&]() -> std::optional<double> {
        feedback::FeedbackTicketsModel::Parts parts;
        parts.api = api;
        parts.owner = std::string(user);
        parts.network = &network;
        parts.storageHostSuffix = QString::fromLatin1(test::FakeFeedbackService::storageSuffix);
        feedback::FeedbackTicketsModel model(parts);
        for (const QByteArray& bytes : photos)
            model.appendPhoto(feedback::FeedbackPhoto(bytes));
        bool ok = false;
        bool done = false;
        const auto start = Clock::now();
        sendOnce(model, ok, done);
        if (!spinUntil([&] { return done; }) || !ok) {
            std::fprintf(stderr, "the send failed: %s\n", model.error().value_or(QString()).toUtf8().constData());
            return std::nullopt;
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };

    std::vector<std::string> referenceDigests;
    const auto runReference = [&]() -> std::optional<double> {
        const auto start = Clock::now();
        QProcess digest;
        QStringList digestArguments{"dgst", "-sha256", "-r"};
        for (const auto& file : files)
            digestArguments << QString::fromStdString(file);
        digest.start(QStringLiteral("openssl"), digestArguments);
        if (!digest.waitForFinished(-1) || digest.exitCode() != 0) {
            std::fprintf(stderr, "openssl dgst failed\n");
            return std::nullopt;
        }
        QStringList curlArguments{"-sS", "-f", "--cacert", QString::fromStdString(caFile), "--resolve",
                                  QString::fromStdString(host + ":" + port + ":127.0.0.1"), "-H",
                                  "Content-Type: image/jpeg",
                                  // No wait for a 100 Continue the storage never sends: ours does not wait either.
                                  "-H", "Expect:"};
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string url =
                "https://" + host + ":" + port + "/feedback/reference-" + std::to_string(i) + "?X-Signature=1";
            curlArguments << "-o" << "/dev/null" << "-T" << QString::fromStdString(files[i])
                          << QString::fromStdString(url);
        }
        QProcess upload;
        upload.start(QStringLiteral("curl"), curlArguments);
        if (!upload.waitForFinished(-1) || upload.exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", upload.readAllStandardError().constData());
            return std::nullopt;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        referenceDigests.clear();
        for (const QByteArray& line : digest.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                referenceDigests.push_back(line.split(' ').front().toStdString());
        }
        std::sort(referenceDigests.begin(), referenceDigests.end());
        return ms;
    };

    std::vector<double> ours;
    std::vector<double> reference;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        std::optional<double> a, b;
        if (round % 2 == 0) {
            a = runOurs();
            b = a ? runReference() : std::nullopt;
        } else {
            b = runReference();
            a = b ? runOurs() : std::nullopt;
        }
        if (!a || !b)
            return 1;
        ours.push_back(*a);
        reference.push_back(*b);
        ratios.push_back(*a / *b);
    }

    std::vector<std::string> photoDigests;
    for (const QByteArray& bytes : photos)
        photoDigests.push_back(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
    std::sort(photoDigests.begin(), photoDigests.end());
    std::vector<std::string> oursStored = cloud.storedDigests(false);
    oursStored.erase(std::unique(oursStored.begin(), oursStored.end()), oursStored.end());
    if (oursStored != photoDigests || cloud.storedDigests(true) != photoDigests || referenceDigests != photoDigests) {
        std::printf("outputs equal (stored photos and digests): NO\n");
        return 1;
    }

    std::printf("three 20 MB photos over loopback TLS, %d alternating rounds\n", rounds);
    std::printf("outputs equal (the photos' bytes in the storage on both sides, and the digests): yes\n");
    std::printf("ours ms:     %s  median %.1f\n", samples(ours).c_str(), median(ours));
    std::printf("reference ms:%s  median %.1f\n", samples(reference).c_str(), median(reference));
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}
