// Sends three 20,000,000-byte photos as one new ticket through FeedbackTicketsModel (SHA-256 on a worker,
// slot, presigned PUT over TLS, completion, then the post and the list reload) to the loopback fake cloud,
// and beside it, in the same run and to the same PUT endpoint, the reference: `sha256sum` and then
// `curl -T` of each file, one after another. Prints both medians and ends with "ratio: R" (ours / reference).

#include "app/feedback/FeedbackTicketsModel.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoCoding.h>
#include <app/api/KivoKeychain.h>
#include <app/session/InMemorySecretBackend.h>
#include <base/Uuid.h>
#include <kivo/test/FakeCloud.h>
#include <kivo/test/FakeFeedbackService.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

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

bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(std::chrono::minutes(5));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_feedback-upload <scratch-folder> [rounds]\n");
        return 2;
    }
    const std::filesystem::path scratch = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    test::FakeCloud cloud;
    test::FakeFeedbackService service(cloud);
    auto keychain = std::make_shared<api::KivoKeychain>(
        api::KivoKeychain::Parts{std::make_shared<session::InMemorySecretBackend>(), scratch / "data"});
    keychain->save(api::KivoCoding::decoder().decode<api::Credentials>(
        test::FakeCloud::credentialsJson(cloud.signIn(user))));
    api::KivoAPI::Parts apiParts;
    apiParts.keychain = keychain;
    apiParts.baseURL = [&cloud] { return cloud.baseURL(); };
    apiParts.tls = cloud.clientConfiguration();
    const auto api = api::KivoAPI::make(std::move(apiParts));
    test::StorageLoopbackAccess network(service);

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
        if (!pem.open(QIODevice::WriteOnly) || pem.write(service.storage().certificate().certificatePem) < 0)
            return 1;
    }
    const std::string host = test::FakeFeedbackService::storageHost;
    const std::string port = std::to_string(service.storage().port());

    std::vector<double> ours;
    std::vector<double> reference;
    for (int round = 0; round < rounds; ++round) {
        {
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
                return 1;
            }
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }

        const auto start = Clock::now();
        for (std::size_t i = 0; i < files.size(); ++i) {
            QProcess digest;
            digest.start(QStringLiteral("sha256sum"), {QString::fromStdString(files[i])});
            QProcess upload;
            const std::string url = "https://" + host + ":" + port + "/feedback/reference-" + std::to_string(round) +
                                    "-" + std::to_string(i) + "?X-Signature=1";
            if (!digest.waitForFinished(-1) || digest.exitCode() != 0) {
                std::fprintf(stderr, "sha256sum failed\n");
                return 1;
            }
            upload.start(QStringLiteral("curl"),
                         {"-sS", "-f", "-o", "/dev/null", "--cacert", QString::fromStdString(caFile), "--resolve",
                          QString::fromStdString(host + ":" + port + ":127.0.0.1"), "-H", "Content-Type: image/jpeg",
                          "-T", QString::fromStdString(files[i]), QString::fromStdString(url)});
            if (!upload.waitForFinished(-1) || upload.exitCode() != 0) {
                std::fprintf(stderr, "curl failed: %s\n", upload.readAllStandardError().constData());
                return 1;
            }
        }
        reference.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    const double oursMedian = median(ours);
    const double referenceMedian = median(reference);
    std::printf("%-34s %12s %12s\n", "three 20 MB photos, loopback TLS", "ours", "reference");
    std::printf("%-34s %9.1f ms %9.1f ms\n", "median", oursMedian, referenceMedian);
    std::printf("ratio: %.3f\n", oursMedian / referenceMedian);
    return 0;
}
