// Times one job's audio upload through the job controller and the multipart uploader (part files cut
// from the audio, two PUTs in flight over the transfer session, ETags saved, the upload completed) against
// curl --parallel --parallel-max 2 sending the same parts with the same certificate, two ways:
//  - the client's CPU per GiB on loopback, to a storage that is never the slow side (it hashes each body in
//    a thread per connection and drops it): our process's user and system time against curl's process's;
//  - the wall time over a paced link (100 Mbit/s each way, 30 ms added each way) in front of that storage,
//    which is what a user waits for.
// The fake cloud, its storage and the link run in a process of their own (this program with --serve), so
// both clients reach them the same way, from another process. Rounds alternate which side goes first (each
// of ours on a new job); the parts each side stored are checked against the source after every run. Prints
// both sides' figures for both ways, each with its ratio (the median of the rounds' ours / curl's); the
// last line is the paced link's, "ratio: R".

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
#include "kivo/test/HashingStorage.h"
#include "kivo/test/PacedLink.h"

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
#include <sys/resource.h>
#include <unistd.h>

using namespace kivo;
using Clock = std::chrono::steady_clock;

namespace {

using kivo::bench::median;
using kivo::bench::column;
using kivo::bench::medianRatio;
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

// The time this process (who = RUSAGE_SELF) or its reaped children (RUSAGE_CHILDREN) spent on a CPU.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The storage side: the fake cloud with its job routes, the hashing storage the part URLs name, and the
// paced link in front of that storage; driven by one command per line on stdin, answering one line each
// on stdout. It first says its base URL, the sign-in's credentials and its certificate (PEM as one base64
// line), which the storage serves too.
//   seed JSON       adds the job JSON for the signed-in user               -> ok
//   via link|direct part URLs from now on name the paced link or the storage -> ok
//   url JOB PART    the presigned URL of a part (generation 1)             -> the URL
//   parts JOB       the SHA-256 of every part stored for JOB, by part      -> a JSON object; all are forgotten
int serve(const std::string& owner) {
    test::FakeCloud cloud;
    test::FakeJobService jobs(cloud);
    test::HashingStorage storage(cloud.certificate());
    test::PacedLink link(storage.port(), 100e6, std::chrono::milliseconds(30));
    jobs.setStoragePort(storage.port());
    // The job service lists what its storage holds, as the real one does.
    storage.onStored([&jobs](const std::string& path, const std::string& sha256, std::uint64_t size) {
        const QList<QByteArray> segments = QByteArray::fromStdString(path).split('/'); // "", storage, job, generation, part
        if (segments.size() != 5)
            return;
        const std::string job = QUrl::fromPercentEncoding(segments[2]).toStdString();
        if (jobs.job(job))
            jobs.seedReceived(job, {segments[4].toLongLong(), "\"" + sha256 + "\"", std::int64_t(size)});
    });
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
        if (command == "via") {
            jobs.setStoragePort(rest == "link" ? link.port() : storage.port());
            return "ok";
        }
        if (command == "url") {
            const std::size_t gap = rest.find(' ');
            return jobs.partURL(rest.substr(0, gap), 1, std::stoll(rest.substr(gap + 1)));
        }
        if (command == "parts") {
            Json digests = Json::object();
            const std::string prefix = "/storage/" + rest + "/1/";
            for (const auto& [path, digest] : storage.take()) {
                if (path.rfind(prefix, 0) == 0)
                    digests[path.substr(prefix.size())] = digest;
            }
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
        std::fprintf(stderr, "usage: %s scratch [MiB on loopback] [MiB over the link] [rounds]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path scratch = argv[1];
    const std::int64_t loopbackMiB = argc > 2 ? std::stoll(argv[2]) : 256;
    // 128 MiB take about 11 s at 100 Mbit/s: long enough that connection set-up and the job's API calls
    // weigh what they weigh in a real upload, short enough for ten runs.
    const std::int64_t linkMiB = argc > 3 ? std::stoll(argv[3]) : 128;
    const int rounds = std::max(5, argc > 4 ? std::atoi(argv[4]) : 5);
    const std::int64_t partSize = 8ll << 20;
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

    const std::int64_t largest = std::max(loopbackMiB, linkMiB) << 20;
    std::string audio(static_cast<std::size_t>(largest), '\0');
    std::mt19937_64 noise(7); // benchmark filler bytes, not an identifier
    for (std::size_t i = 0; i + 8 <= audio.size(); i += 8) {
        const auto value = noise();
        std::memcpy(audio.data() + i, &value, 8);
    }
    const std::int64_t largestParts = (largest + partSize - 1) / partSize;
    const std::filesystem::path parts = scratch / "parts";
    for (std::int64_t n = 1; n <= largestParts; ++n)
        writeBytes(parts / ("part-" + std::to_string(n)), audio.substr(static_cast<std::size_t>((n - 1) * partSize),
                                                                        static_cast<std::size_t>(partSize)));

    jobs::MultipartUploader::Parts uploaderParts;
    uploaderParts.api = jobAPI;
    uploaderParts.session = jobs::TransferSession::background("com.halvorine.kivomacos.multipart.v1", 2);
    uploaderParts.session.tls = storage.tls;
    uploaderParts.session.journalFolder = scratch / "Transfers";
    jobs::MultipartUploader uploader(std::move(uploaderParts));
    jobs::SubtitleTasks tasks(library, uploader, jobAPI);

    // The SHA-256 of every part a job's PUTs stored, by part number; the storage then forgets them.
    const auto takeParts = [&storage](const std::string& job) {
        std::map<std::int64_t, std::string> digests;
        const Json stored = Json::parse(storage.process.ask("parts " + job));
        for (const auto& [part, digest] : stored.items())
            digests[std::stoll(part)] = digest.get<std::string>();
        return digests;
    };

    struct Run {
        double seconds = 0;
        double cpu = 0; // the client's process
    };
    struct Way {
        const char* name;        // "link" or "direct", as the storage process takes it
        std::int64_t total = 0;  // bytes
        std::int64_t partCount = 0;
        std::map<std::int64_t, std::string> expected;
        QStringList curlArguments;
    };
    const std::string caFile = (scratch / "storage.pem").string();
    writeBytes(caFile, storage.certificatePem.toStdString());
    const auto wayOf = [&](const char* name, std::int64_t mib) {
        Way way{name, mib << 20, ((mib << 20) + partSize - 1) / partSize, {}, {}};
        if (storage.process.ask(std::string("via ") + name) != "ok")
            throw std::runtime_error("the storage process did not switch its storage");
        // curl: the same PUTs, two at a time, trusting the same certificate.
        way.curlArguments = QStringList{"--parallel", "--parallel-max", "2", "-sS", "-f", "--cacert",
                                        QString::fromStdString(caFile), "-H", "Content-Type: application/octet-stream",
                                        // No wait for a 100 Continue: ours does not wait either.
                                        "-H", "Expect:"};
        for (std::int64_t n = 1; n <= way.partCount; ++n) {
            way.curlArguments << "-T" << QString::fromStdString((parts / ("part-" + std::to_string(n))).string())
                              << QString::fromStdString(storage.process.ask(std::string("url curl-") + name + " " +
                                                                            std::to_string(n)))
                              << "-o" << "/dev/null";
            way.expected[n] =
                QCryptographicHash::hash(QByteArray::fromRawData(audio.data() + (n - 1) * partSize,
                                                                 qsizetype(std::min(partSize, way.total - (n - 1) * partSize))),
                                         QCryptographicHash::Sha256)
                    .toHex()
                    .toStdString();
        }
        return way;
    };
    const Way direct = wayOf("direct", loopbackMiB);
    const Way link = wayOf("link", linkMiB);

    // Ours: a new job each round, from the first decision until the server has the completed upload.
    const auto runOurs = [&](const Way& way, const std::string& jobID) -> std::optional<Run> {
        if (storage.process.ask(std::string("via ") + way.name) != "ok")
            return std::nullopt;
        api::SubtitleJob job;
        job.id = jobID;
        job.status = "uploading";
        job.upload = api::UploadDescriptor{1, partSize, way.partCount};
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
        writeBytes(library.audioURL(record), audio.substr(0, static_cast<std::size_t>(way.total)));
        // On disk before the clock starts, as the extraction's audio is long before its upload: the writeback
        // of a file just written would otherwise hold up every sync of this side's own files.
        syncFile(library.audioURL(record));

        const double cpuStart = cpuSeconds(RUSAGE_SELF);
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
        const Run result{std::chrono::duration<double>(Clock::now() - ourStart).count(),
                         cpuSeconds(RUSAGE_SELF) - cpuStart};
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
        if (takeParts(jobID) != way.expected) {
            std::printf("outputs equal (our parts, %s): NO\n", way.name);
            return std::nullopt;
        }
        return result;
    };

    const auto runCurl = [&](const Way& way) -> std::optional<Run> {
        QProcess curl;
        const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);
        const auto curlStart = Clock::now();
        curl.start(QStringLiteral("curl"), way.curlArguments);
        bool curlDone = false;
        QObject::connect(&curl, &QProcess::finished, [&] { curlDone = true; });
        spinUntil([&] { return curlDone || curl.state() == QProcess::NotRunning; });
        const Run result{std::chrono::duration<double>(Clock::now() - curlStart).count(),
                         cpuSeconds(RUSAGE_CHILDREN) - cpuStart};
        if (curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
            return std::nullopt;
        }
        if (takeParts(std::string("curl-") + way.name) != way.expected) {
            std::printf("outputs equal (curl's parts, %s): NO\n", way.name);
            return std::nullopt;
        }
        return result;
    };

    // Alternating rounds of one way; fills both sides' runs.
    int jobNumber = 0;
    const auto measure = [&](const Way& way, std::vector<Run>& ours, std::vector<Run>& reference) {
        for (int round = 0; round < rounds; ++round) {
            const std::string jobID = std::string("bench-job-") + std::to_string(++jobNumber);
            std::optional<Run> a, b;
            if (round % 2 == 0) {
                a = runOurs(way, jobID);
                b = a ? runCurl(way) : std::nullopt;
            } else {
                b = runCurl(way);
                a = b ? runOurs(way, jobID) : std::nullopt;
            }
            if (!a || !b)
                return false;
            ours.push_back(*a);
            reference.push_back(*b);
        }
        return true;
    };

    std::vector<Run> oursDirect, curlDirect, oursLink, curlLink;
    if (!measure(direct, oursDirect, curlDirect) || !measure(link, oursLink, curlLink))
        return 1;

    const double perGiB = double(1ll << 30) / double(direct.total);
    const auto oursCpu = column(oursDirect, &Run::cpu, perGiB);
    const auto curlCpu = column(curlDirect, &Run::cpu, perGiB);
    std::printf("outputs equal (every part's bytes on both sides, against the source, every run): yes\n");
    std::printf("client CPU: %lld MiB in %lld parts of 8 MiB, two in flight, loopback TLS to a storage hashing in a "
                "thread per connection; user + system seconds per GiB of each client's process\n",
                static_cast<long long>(loopbackMiB), static_cast<long long>(direct.partCount));
    std::printf("kivo CPU s/GiB:%s  median %.3f\n", samples(oursCpu, 3).c_str(), median(oursCpu));
    std::printf("curl CPU s/GiB:%s  median %.3f\n", samples(curlCpu, 3).c_str(), median(curlCpu));
    std::printf("(wall s on loopback: kivo%s, curl%s)\n", samples(column(oursDirect, &Run::seconds), 3).c_str(),
                samples(column(curlDirect, &Run::seconds), 3).c_str());
    std::printf("cpu ratio: %.3f\n", medianRatio(oursCpu, curlCpu));

    const auto oursWall = column(oursLink, &Run::seconds);
    const auto curlWall = column(curlLink, &Run::seconds);
    std::printf("paced link: %lld MiB in %lld parts of 8 MiB, two in flight, TLS through a link of 100 Mbit/s each "
                "way with 30 ms added each way; wall seconds\n",
                static_cast<long long>(linkMiB), static_cast<long long>(link.partCount));
    std::printf("kivo s:%s  median %.3f\n", samples(oursWall, 3).c_str(), median(oursWall));
    std::printf("curl s:%s  median %.3f\n", samples(curlWall, 3).c_str(), median(curlWall));
    std::printf("ratio: %.3f\n", medianRatio(oursWall, curlWall));
    return 0;
}
