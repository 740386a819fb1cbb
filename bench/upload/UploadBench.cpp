// Times one job's audio upload through the job controller and the multipart uploader (part files cut
// from the audio, two PUTs in flight over the transfer session, ETags saved, the upload completed) against
// curl --parallel --parallel-max 2 sending the same parts to the same loopback TLS endpoint with the same
// certificate. The fake cloud runs in a process of its own (this program with --serve), so both clients
// reach it the same way, from another process. Rounds alternate which side goes first (each of ours on a
// new job); the parts each side put are checked equal. Prints both sides' figures and ends with
// "ratio: R", the median of the rounds' ours / curl's.

#include "../support/Rounds.h"
#include "../support/ServedProcess.h"
#include "app/jobs/MultipartUploader.h"
#include "app/jobs/SubtitleTasks.h"

#include <app/api/KivoAPI.h>
#include <app/api/KivoCoding.h>
#include <app/library/MediaLibrary.h>
#include <app/session/InMemorySecretBackend.h>

#include "kivo/test/FakeCloud.h"
#include "kivo/test/FakeJobService.h"

#include <diagnostics/Diagnostics.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace kivo;
using Clock = std::chrono::steady_clock;

namespace {

using kivo::bench::median;
using kivo::bench::samples;

// Sleeps until events come instead of polling, so the harness takes no core from either side while it
// waits; the tick bounds each wait, for the deadline and for the callers' own clocks.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(600)) {
    QDeadlineTimer deadline(limit);
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

template <typename T>
void run(QCoro::Task<T> task) {
    bool finished = false;
    std::exception_ptr error;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
    };
    auto running = body();
    spinUntil([&] { return finished; });
    if (error)
        std::rethrow_exception(error);
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void syncFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

using Json = nlohmann::json;

// The storage side: the fake cloud and its job routes, driven by one command per line on stdin and
// answering one line each on stdout. It first says its base URL, the sign-in's credentials and its
// certificate (PEM as one base64 line).
//   seed JSON       adds the job JSON for the signed-in user          -> ok
//   url JOB PART    the presigned URL of a part (generation 1)        -> the URL
//   parts JOB       the SHA-256 of every part stored for JOB, by part -> a JSON object; the bodies are dropped
int serve(const std::string& owner) {
    test::FakeCloud cloud;
    test::FakeJobService jobs(cloud);
    kivo::bench::sayLine(cloud.baseURL().toString().toStdString());
    kivo::bench::sayLine(Json::parse(test::FakeCloud::credentialsJson(cloud.signIn(owner))).dump());
    kivo::bench::sayLine(cloud.certificate().certificatePem.toBase64().toStdString());
    return kivo::bench::serveLines([&](const std::string& line) -> std::string {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (command == "seed") {
            jobs.seedJob(owner, Json::parse(rest));
            return "ok";
        }
        if (command == "url") {
            const std::size_t gap = rest.find(' ');
            return jobs.partURL(rest.substr(0, gap), 1, std::stoll(rest.substr(gap + 1)));
        }
        if (command == "parts") {
            Json digests = Json::object();
            for (const auto& put : jobs.puts()) {
                if (put.job == rest)
                    digests[std::to_string(put.part)] =
                        QCryptographicHash::hash(put.body, QCryptographicHash::Sha256).toHex().toStdString();
            }
            jobs.clearPuts();
            cloud.server().clearRequests();
            return digests.dump();
        }
        return "unknown command";
    });
}

// The client's end of the storage process.
struct Storage {
    explicit Storage(const std::string& owner)
        : process({QString::fromStdString(owner)}),
          baseURL(QString::fromStdString(process.line())),
          credentials(process.line()),
          certificatePem(process.base64Line()),
          tls(kivo::bench::trusting(certificatePem)) {}

    kivo::bench::ServedProcess process;
    QUrl baseURL;
    std::string credentials;
    QByteArray certificatePem;
    QSslConfiguration tls;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--serve")
        return serve(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s scratch [MiB] [rounds]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path scratch = argv[1];
    const std::int64_t mib = argc > 2 ? std::stoll(argv[2]) : 256;
    const int rounds = std::max(5, argc > 3 ? std::atoi(argv[3]) : 5);
    const std::int64_t partSize = 8ll << 20;
    const std::int64_t total = mib << 20;
    const std::int64_t partCount = (total + partSize - 1) / partSize;
    const std::string owner = "bench-user";

    // Part events go to the scratch folder, so a failed run can say which transfer ended how.
    diagnostics::Diagnostics::shared().configure(scratch / "logs", diagnostics::DiagnosticProcess::app, false);

    Storage storage(owner);
    auto backend = std::make_shared<session::InMemorySecretBackend>();
    auto keychain = std::make_shared<api::KivoKeychain>(api::KivoKeychain::Parts{backend, scratch / "keychain"});
    keychain->save(api::KivoCoding::decoder().decode<api::Credentials>(storage.credentials));
    api::KivoAPI::Parts apiParts;
    apiParts.keychain = keychain;
    apiParts.baseURL = [&storage] { return storage.baseURL; };
    apiParts.tls = storage.tls;
    auto client = api::KivoAPI::make(std::move(apiParts));
    auto jobAPI = std::make_shared<jobs::SubtitleJobAPI>(client);

    library::MediaLibrary library(scratch / "library");
    run(library.load(owner));

    std::string audio(static_cast<std::size_t>(total), '\0');
    std::mt19937_64 noise(7); // benchmark filler bytes, not an identifier
    for (std::size_t i = 0; i + 8 <= audio.size(); i += 8) {
        const auto value = noise();
        std::memcpy(audio.data() + i, &value, 8);
    }
    const std::filesystem::path parts = scratch / "parts";
    for (std::int64_t n = 1; n <= partCount; ++n)
        writeBytes(parts / ("part-" + std::to_string(n)), audio.substr(static_cast<std::size_t>((n - 1) * partSize),
                                                                        static_cast<std::size_t>(partSize)));

    jobs::MultipartUploader::Parts uploaderParts;
    uploaderParts.api = jobAPI;
    uploaderParts.session = jobs::TransferSession::background("com.halvorine.kivomacos.multipart.v1", 2);
    uploaderParts.session.tls = storage.tls;
    uploaderParts.session.journalFolder = scratch / "Transfers";
    jobs::MultipartUploader uploader(std::move(uploaderParts));
    jobs::SubtitleTasks tasks(library, uploader, jobAPI);

    // The SHA-256 of every part a job's PUTs stored, by part number; the storage then drops the bodies.
    const auto takeParts = [&storage](const std::string& job) {
        std::map<std::int64_t, std::string> digests;
        const Json stored = Json::parse(storage.process.ask("parts " + job));
        for (const auto& [part, digest] : stored.items())
            digests[std::stoll(part)] = digest.get<std::string>();
        return digests;
    };

    // Ours: a new job each round, from the first decision until the server has the completed upload.
    const auto runOurs = [&](int round) -> std::optional<double> {
        api::SubtitleJob job;
        job.id = "bench-job-" + std::to_string(round);
        job.status = "uploading";
        job.upload = api::UploadDescriptor{1, partSize, partCount};
        library::LocalProject record = library::LocalProject::initial("de");
        record.owner = owner;
        record.name = "Bench";
        record.videoFilename = "video.mp4";
        record.fingerprint = std::string(64, 'a');
        record.durationMs = 60'000;
        record.audioStreamIndex = 1;
        record.job = job;
        record.phase = "uploading";
        record.audioSha256 = std::string(64, 'b');
        run(library.createStore(record));
        const std::string seeded = storage.process.ask("seed " + api::KivoCoding::encoder().encode(job).dump());
        if (seeded != "ok")
            throw std::runtime_error("the storage did not take the job");
        writeBytes(library.audioURL(record), audio);
        // On disk before the clock starts, as the extraction's audio is long before its upload: the writeback
        // of a file just written would otherwise hold up every sync of this side's own files.
        syncFile(library.audioURL(record));

        const auto ourStart = Clock::now();
        const base::Uuid id = record.id;
        // The first decision, as the job's creation makes it; each saved part brings the next one. The app's
        // refresh loop, which decides again every 5 seconds when no step runs, is played at its own pace: an
        // upload that stopped moving on its own waits for it here as it would in the app.
        std::vector<QCoro::Task<void>> decisions;
        decisions.push_back(tasks.advance(id));
        auto lastRefresh = Clock::now();
        const bool uploaded = spinUntil([&] {
            const auto* now = library.project(id);
            if (!now || now->phase != "uploading")
                return true;
            if (Clock::now() - lastRefresh >= std::chrono::seconds(5)) {
                lastRefresh = Clock::now();
                if (!tasks.isBusy())
                    decisions.push_back(tasks.advance(id));
            }
            return false;
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - ourStart).count();
        if (!uploaded || library.project(id)->phase != "queued") {
            std::fprintf(stderr, "upload did not complete (phase %s: %s)\n", library.project(id)->phase.c_str(),
                         library.project(id)->failure.value_or("").c_str());
            diagnostics::Diagnostics::shared().flush().wait();
            for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch / "logs")) {
                std::ifstream log(entry.path());
                for (std::string line; std::getline(log, line);)
                    if (line.find("part.") != std::string::npos && line.find("\"info\"") == std::string::npos)
                        std::fprintf(stderr, "%s\n", line.c_str());
            }
            return std::nullopt;
        }
        return seconds;
    };

    // curl: the same PUTs, two at a time, trusting the same certificate.
    const std::string caFile = (scratch / "storage.pem").string();
    writeBytes(caFile, storage.certificatePem.toStdString());
    QStringList arguments{"--parallel", "--parallel-max", "2", "-sS", "-f", "--cacert", QString::fromStdString(caFile),
                          "-H", "Content-Type: application/octet-stream",
                          // No wait for a 100 Continue the storage never sends: ours does not wait either.
                          "-H", "Expect:"};
    for (std::int64_t n = 1; n <= partCount; ++n) {
        arguments << "-T" << QString::fromStdString((parts / ("part-" + std::to_string(n))).string())
                  << QString::fromStdString(storage.process.ask("url curl-job " + std::to_string(n))) << "-o" << "/dev/null";
    }
    const auto runCurl = [&]() -> std::optional<double> {
        QProcess curl;
        const auto curlStart = Clock::now();
        curl.start(QStringLiteral("curl"), arguments);
        bool curlDone = false;
        QObject::connect(&curl, &QProcess::finished, [&] { curlDone = true; });
        spinUntil([&] { return curlDone || curl.state() == QProcess::NotRunning; });
        const double seconds = std::chrono::duration<double>(Clock::now() - curlStart).count();
        if (curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
            return std::nullopt;
        }
        return seconds;
    };

    std::map<std::int64_t, std::string> expected;
    for (std::int64_t n = 1; n <= partCount; ++n)
        expected[n] = QCryptographicHash::hash(QByteArray::fromRawData(audio.data() + (n - 1) * partSize,
                                                                         qsizetype(std::min(partSize, total - (n - 1) * partSize))),
                                               QCryptographicHash::Sha256)
                          .toHex()
                          .toStdString();
    // Each side's parts are checked against the source right after it ran, and then forgotten.
    const auto oursChecked = [&](int round) -> std::optional<double> {
        const auto seconds = runOurs(round);
        if (seconds && takeParts("bench-job-" + std::to_string(round)) != expected) {
            std::printf("outputs equal (our parts): NO\n");
            return std::nullopt;
        }
        return seconds;
    };
    const auto curlChecked = [&]() -> std::optional<double> {
        const auto seconds = runCurl();
        if (seconds && takeParts("curl-job") != expected) {
            std::printf("outputs equal (curl's parts): NO\n");
            return std::nullopt;
        }
        return seconds;
    };
    std::vector<double> ours, reference, ratios;
    for (int round = 0; round < rounds; ++round) {
        std::optional<double> a, b;
        if (round % 2 == 0) {
            a = oursChecked(round);
            b = a ? curlChecked() : std::nullopt;
        } else {
            b = curlChecked();
            a = b ? oursChecked(round) : std::nullopt;
        }
        if (!a || !b)
            return 1;
        ours.push_back(*a);
        reference.push_back(*b);
        ratios.push_back(*a / *b);
    }

    std::printf("upload %lld MiB in %lld parts of 8 MiB, two in flight, loopback TLS\n",
                static_cast<long long>(mib), static_cast<long long>(partCount));
    std::printf("outputs equal (every part's bytes on both sides, against the source): yes\n");
    std::printf("kivo s:%s  median %.3f\n", samples(ours, 3).c_str(), median(ours));
    std::printf("curl s:%s  median %.3f\n", samples(reference, 3).c_str(), median(reference));
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}
