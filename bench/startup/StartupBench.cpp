// bench_startup KIVO [runs]   times kivo from exec to its first usable page painted and the minimal program
//                             (bench_startup_minimal, beside this one) from exec to its first paint, alternating;
//                             the ratio is the median of the pairs' ratios.
//
// kivo starts as a user who is signed in finds it: installed (its services module in lib/kivo, share/kivo/info.ini
// naming the API), a session in the Secret Service (a private bus with gnome-keyring, started here and stopped by
// pid) issued by the fake cloud on 127.0.0.1, and a library of 200 projects made through the library itself. Its
// first usable page is the home page's list painted with its rows (their thumbnails are asked for as they paint).
#include "../support/Rounds.h"

#include "app/api/Credentials.h"
#include "app/api/KivoKeychain.h"
#include "app/library/LocalProject.h"
#include "app/library/MediaLibrary.h"
#include "app/session/LibsecretBackend.h"
#include "kivo/test/FakeCloud.h"
#include "kivo/test/SecretService.h"
#include "kivo/test/TempDir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::bench::median;
using kivo::bench::samples;

constexpr int projectCount = 200;

QCoro::Task<void> capture(QCoro::Task<void> task, std::exception_ptr& error, bool& done) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

void run(QCoro::Task<void>&& task) {
    std::exception_ptr error;
    bool done = false;
    capture(std::move(task), error, done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
}

void makePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// The signed-in home of one user: its folders, the session in the secret store and the library's projects.
struct SignedInHome {
    fs::path root;
    fs::path data;

    SignedInHome(const fs::path& at, const kivo::test::FakeCloud::Tokens& tokens) : root(at), data(at / "data") {
        for (const auto& folder : {root / "home", data, root / "cache", root / "config", root / "run"})
            makePrivateFolder(folder);

        kivo::api::Credentials credentials;
        credentials.accessToken = QString::fromStdString(tokens.accessToken);
        credentials.refreshToken = QString::fromStdString(tokens.refreshToken);
        credentials.expiresAt = QString::fromStdString(tokens.expiresAt);
        credentials.refreshExpiresAt = QString::fromStdString(tokens.refreshExpiresAt);
        credentials.userIdentifier = QString::fromStdString(tokens.userIdentifier);
        credentials.generation = base::Uuid::random();
        credentials.loginID = credentials.generation;
        const fs::path lockFolder = data / "Kivo" / "KivoSession";
        auto backend = std::make_shared<kivo::session::LibsecretBackend>([lockFolder] {
            makePrivateFolder(lockFolder);
            return lockFolder;
        });
        kivo::api::KivoKeychain keychain(kivo::api::KivoKeychain::Parts{backend, data / "Kivo"});
        keychain.save(credentials);
        const auto stored = keychain.load();
        if (!stored || stored->userIdentifier != credentials.userIdentifier)
            throw std::runtime_error("the session could not be stored in the secret store");

        kivo::library::MediaLibrary library(data / "Kivo" / "EditorProjects");
        run(library.load(tokens.userIdentifier));
        for (int i = 0; i < projectCount; ++i) {
            auto record = kivo::library::LocalProject::initial("de");
            record.owner = tokens.userIdentifier;
            record.name = "Project " + std::to_string(i + 1);
            record.videoFilename = "original.mp4";
            record.fingerprint = std::string(64, 'a');
            record.durationMs = 60'000 + i * 1000;
            record.audioStreamIndex = 1;
            run(library.createStore(record));
        }
        if (library.projects().size() != projectCount)
            throw std::runtime_error("the library does not hold the projects made");
        // A user starts kivo on a library made earlier: the scan trusts what it kept of a store only once the
        // store's files are older than its settle time (2 s), so runs right after the setup would each read
        // every store again.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
};

// kivo laid out as installed in `prefix`, its info.ini naming `apiURL`.
QString install(const fs::path& kivo, const fs::path& prefix, const QString& apiURL) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib" / "kivo");
    fs::create_directories(prefix / "share" / "kivo");
    // A copy: the program finds its prefix from its own resolved path.
    fs::copy_file(kivo, prefix / "bin" / "kivo", fs::copy_options::overwrite_existing);
    fs::create_symlink(kivo.parent_path() / "libkivo_services.so", prefix / "lib" / "kivo" / "libkivo_services.so");
    std::ofstream(prefix / "share" / "kivo" / "info.ini") << "KivoAPIURL=" << apiURL.toStdString() << "\n";
    return QString::fromStdString((prefix / "bin" / "kivo").string());
}

// Milliseconds from starting `program` to its first line starting with `marker` (the rest of that line
// goes to `said`); negative when it never came.
double timeToLine(const QString& program, const QProcessEnvironment& environment, const QByteArray& marker,
                  QByteArray* said = nullptr) {
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(program, {});
    double elapsed = -1;
    while (elapsed < 0 && process.waitForReadyRead(30000)) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith(marker)) {
                elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
                if (said)
                    *said = line.mid(marker.size()).trimmed();
                break;
            }
        }
    }
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return elapsed;
}

int benchmark(int argc, char** argv) {
    const fs::path kivo = fs::absolute(argv[1]);
    const int runs = argc >= 3 ? std::max(5, QByteArray(argv[2]).toInt()) : 10;
    const QString minimal = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_minimal");

    kivo::test::PrivateSecretService secrets; // stopped by pid when it goes
    secrets.exportAddress(); // for the keychain that stores the session below
    kivo::test::FakeCloud cloud;
    kivo::test::TempDir folder("bench-startup");
    const SignedInHome home(folder.path() / "user", cloud.signIn("bench-user"));
    const QString program = install(kivo, folder.path() / "prefix", cloud.baseURL().toString());
    const fs::path trust = folder.path() / "cloud-ca.pem";
    std::ofstream(trust, std::ios::binary) << cloud.certificate().certificatePem.toStdString();

    // Both programs run in the same environment: the same home, bus and platform.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const auto path = [](const fs::path& p) { return QString::fromStdString(p.string()); };
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), path(home.root / "home"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), path(home.data));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(home.root / "config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path(home.root / "cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(home.root / "run"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(secrets.busAddress()));
    environment.insert(QStringLiteral("SSL_CERT_FILE"), path(trust));
    environment.insert(QStringLiteral("KIVO_BENCH_FIRST_PAGE"), QStringLiteral("1"));

    QByteArray page;
    const auto runKivo = [&] { return timeToLine(program, environment, "first-page", &page); };
    const auto runMinimal = [&] { return timeToLine(minimal, environment, "first-paint"); };
    // One warm-up run of each, so both find their libraries in the page cache.
    runKivo();
    runMinimal();
    std::vector<double> ours, reference, ratios;
    QList<QByteArray> pages;
    for (int i = 0; i < runs; ++i) {
        double a = 0, b = 0;
        if (i % 2 == 0) {
            a = runKivo();
            b = runMinimal();
        } else {
            b = runMinimal();
            a = runKivo();
        }
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a program did not report its first page or paint\n");
            return 1;
        }
        ours.push_back(a);
        reference.push_back(b);
        ratios.push_back(a / b);
        pages.append(page);
    }
    // The home page lists the most recent eight of them.
    const QByteArray expected = "home 8";
    std::printf("kivo: exec to its home page painted with its rows, signed in, %d projects, services loaded;"
                " minimal: exec to its first paint; offscreen, %d alternating runs\n", projectCount, runs);
    const bool same = pages.count(expected) == pages.size();
    std::printf("page and rows kivo reached in every run (%s): %s\n", expected.constData(),
                same ? "yes" : "NO");
    std::printf("kivo ms:   %s  median %.1f\n", samples(ours).c_str(), median(ours));
    std::printf("minimal ms:%s  median %.1f\n", samples(reference).c_str(), median(reference));
    if (!same) {
        for (const QByteArray& reached : pages)
            std::fprintf(stderr, "reached: %s\n", reached.constData());
        return 1;
    }
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_startup KIVO [runs]\n");
        return 2;
    }
    QCoreApplication application(argc, argv);
    try {
        return benchmark(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_startup: %s\n", error.what());
        return 1;
    }
}
