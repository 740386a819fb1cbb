// Sends three 20,000,000-byte photos as one new ticket through FeedbackTicketsModel (SHA-256 on a worker,
// slot, presigned PUT over TLS, completion, then the post and the list reload) to the fake cloud, and
// beside it, to the same PUT endpoint, the reference an expert would script: one `openssl dgst -sha256` of
// the three files, then one `curl` putting all three over one connection. Measured two ways:
//  - the client's CPU per GiB sent on loopback: our process's user and system time against that of the
//    reference's processes (openssl and curl);
//  - the wall time over a paced link (100 Mbit/s each way, 30 ms added each way) in front of the storage,
//    which is what a user waits for.
// The fake cloud, its storage and the link run in a process of their own (this program with --serve), so
// both sides reach them the same way, from another process. Rounds alternate which side goes first; the
// photos each side left in the storage, and the reference's digests, are checked after every run. Prints
// both sides' figures for both ways, each with its ratio (the median of the rounds' ours / reference); the
// last line is the paced link's, "ratio: R".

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
#include <kivo/test/PacedLink.h>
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

#include <sys/resource.h>

namespace {

using kivo::bench::median;
using kivo::bench::column;
using kivo::bench::medianRatio;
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

// The time this process (who = RUSAGE_SELF) or its reaped children (RUSAGE_CHILDREN) spent on a CPU.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string joined(const std::vector<std::string>& texts) {
    std::string line;
    for (const auto& text : texts)
        line.append(line.empty() ? "" : " ").append(text);
    return line;
}

// The cloud's side: the fake cloud with its feedback routes and storage, and a paced link in front of the
// storage. It says the API's base URL, the sign-in's credentials, the API's certificate, the storage's
// port, the storage's certificate (each PEM as one base64 line) and the link's port, then answers "stored"
// with the sorted SHA-256 of the objects stored since it last did, separated by spaces.
int serve() {
    test::FakeCloud cloud;
    test::FakeFeedbackService service(cloud);
    test::PacedLink link(service.storage().port(), 100e6, std::chrono::milliseconds(30));
    kivo::bench::sayLine(cloud.baseURL().toString().toStdString());
    kivo::bench::sayLine(QJsonDocument::fromJson(QByteArray::fromStdString(test::FakeCloud::credentialsJson(cloud.signIn(user))))
                             .toJson(QJsonDocument::Compact)
                             .toStdString());
    kivo::bench::sayLine(cloud.certificate().certificatePem.toBase64().toStdString());
    kivo::bench::sayLine(std::to_string(service.storage().port()));
    kivo::bench::sayLine(service.storage().certificate().certificatePem.toBase64().toStdString());
    kivo::bench::sayLine(std::to_string(link.port()));
    return kivo::bench::serveLines([&](const std::string&) {
        std::vector<std::string> digests;
        for (const auto& [path, bytes] : service.takeObjects())
            digests.push_back(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
        std::sort(digests.begin(), digests.end());
        service.storage().clearRequests();
        return joined(digests);
    });
}

// The benchmark's end of the cloud's process.
struct Cloud {
    Cloud()
        : baseURL(QString::fromStdString(process.line())),
          credentials(process.line()),
          tls(kivo::bench::trusting(process.base64Line())),
          storagePort(static_cast<quint16>(std::stoi(process.line()))),
          storagePem(process.base64Line()),
          storageTls(kivo::bench::trusting(storagePem)),
          linkPort(static_cast<quint16>(std::stoi(process.line()))) {}

    // What the storage took since the last call.
    std::vector<std::string> storedDigests() {
        std::vector<std::string> digests;
        const QString text = QString::fromStdString(process.ask("stored"));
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
    quint16 linkPort = 0;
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
    std::vector<std::string> photoDigests;
    for (const QByteArray& bytes : photos)
        photoDigests.push_back(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
    std::sort(photoDigests.begin(), photoDigests.end());
    const std::string caFile = (scratch / "storage.pem").string();
    {
        QFile pem(QString::fromStdString(caFile));
        if (!pem.open(QIODevice::WriteOnly) || pem.write(cloud.storagePem) < 0)
            return 1;
    }
    const std::string host = test::FakeFeedbackService::storageHost;

    struct Run {
        double ms = 0;
        double cpu = 0; // seconds, the client's processes
    };

    const auto runOurs = [&](quint16 port) -> std::optional<Run> {
        test::StorageLoopbackAccess network(port, cloud.storageTls);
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
        const double cpuStart = cpuSeconds(RUSAGE_SELF);
        const auto start = Clock::now();
        sendOnce(model, ok, done);
        if (!spinUntil([&] { return done; }) || !ok) {
            std::fprintf(stderr, "the send failed: %s\n", model.error().value_or(QString()).toUtf8().constData());
            return std::nullopt;
        }
        const Run run{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                      cpuSeconds(RUSAGE_SELF) - cpuStart};
        std::vector<std::string> stored = cloud.storedDigests();
        stored.erase(std::unique(stored.begin(), stored.end()), stored.end());
        if (stored != photoDigests) {
            std::printf("outputs equal (our photos in the storage): NO\n");
            return std::nullopt;
        }
        return run;
    };

    const auto runReference = [&](quint16 port) -> std::optional<Run> {
        const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);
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
        const std::string portText = std::to_string(port);
        QStringList curlArguments{"-sS", "-f", "--cacert", QString::fromStdString(caFile), "--resolve",
                                  QString::fromStdString(host + ":" + portText + ":127.0.0.1"), "-H",
                                  "Content-Type: image/jpeg",
                                  // No wait for a 100 Continue: ours does not wait either.
                                  "-H", "Expect:"};
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string url =
                "https://" + host + ":" + portText + "/feedback/reference-" + std::to_string(i) + "?X-Signature=1";
            curlArguments << "-o" << "/dev/null" << "-T" << QString::fromStdString(files[i])
                          << QString::fromStdString(url);
        }
        QProcess upload;
        upload.start(QStringLiteral("curl"), curlArguments);
        if (!upload.waitForFinished(-1) || upload.exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", upload.readAllStandardError().constData());
            return std::nullopt;
        }
        const Run run{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                      cpuSeconds(RUSAGE_CHILDREN) - cpuStart};
        std::vector<std::string> computed;
        for (const QByteArray& line : digest.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                computed.push_back(line.split(' ').front().toStdString());
        }
        std::sort(computed.begin(), computed.end());
        if (cloud.storedDigests() != photoDigests || computed != photoDigests) {
            std::printf("outputs equal (the reference's photos in the storage and its digests): NO\n");
            return std::nullopt;
        }
        return run;
    };

    // Alternating rounds through `port`; fills both sides' runs.
    const auto measure = [&](quint16 port, std::vector<Run>& ours, std::vector<Run>& reference) {
        for (int round = 0; round < rounds; ++round) {
            std::optional<Run> a, b;
            if (round % 2 == 0) {
                a = runOurs(port);
                b = a ? runReference(port) : std::nullopt;
            } else {
                b = runReference(port);
                a = b ? runOurs(port) : std::nullopt;
            }
            if (!a || !b)
                return false;
            ours.push_back(*a);
            reference.push_back(*b);
        }
        return true;
    };

    std::vector<Run> oursDirect, referenceDirect, oursLink, referenceLink;
    if (!measure(cloud.storagePort, oursDirect, referenceDirect) || !measure(cloud.linkPort, oursLink, referenceLink))
        return 1;

    const double perGiB = double(1ll << 30) / double(3 * photoBytes);
    const auto oursCpu = column(oursDirect, &Run::cpu, perGiB);
    const auto referenceCpu = column(referenceDirect, &Run::cpu, perGiB);
    std::printf("outputs equal (the photos' bytes in the storage on both sides, and the digests, every run): yes\n");
    std::printf("client CPU: three 20 MB photos over loopback TLS, %d alternating rounds; user + system seconds per "
                "GiB of the client's processes\n",
                rounds);
    std::printf("ours CPU s/GiB:     %s  median %.3f\n", samples(oursCpu, 3).c_str(), median(oursCpu));
    std::printf("reference CPU s/GiB:%s  median %.3f\n", samples(referenceCpu, 3).c_str(), median(referenceCpu));
    std::printf("(wall ms on loopback: ours%s, reference%s)\n", samples(column(oursDirect, &Run::ms)).c_str(),
                samples(column(referenceDirect, &Run::ms)).c_str());
    std::printf("cpu ratio: %.3f\n", medianRatio(oursCpu, referenceCpu));

    const auto oursWall = column(oursLink, &Run::ms);
    const auto referenceWall = column(referenceLink, &Run::ms);
    std::printf("paced link: three 20 MB photos through a link of 100 Mbit/s each way with 30 ms added each way, %d "
                "alternating rounds; wall ms\n",
                rounds);
    std::printf("ours ms:     %s  median %.1f\n", samples(oursWall).c_str(), median(oursWall));
    std::printf("reference ms:%s  median %.1f\n", samples(referenceWall).c_str(), median(referenceWall));
    std::printf("ratio: %.3f\n", medianRatio(oursWall, referenceWall));
    return 0;
}
