#pragma once

// The real `kivo` executable run by a test: a private home for it, its stored sign-in and library made the
// way the app makes them, an install tree naming the API endpoint, and a reader of the state lines and
// command answers it writes with KIVO_DUMP_STATE set. Needs KIVO_EXECUTABLE defined to the program's path.

#include "TestSupport.h"

#include "app/api/Credentials.h"
#include "app/api/KivoKeychain.h"
#include "app/library/LocalProject.h"
#include "app/library/MediaLibrary.h"
#include "app/session/LibsecretBackend.h"
#include "kivo/test/BackgroundProcess.h"
#include "kivo/test/FakeCloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kivo::e2e {

template <typename T>
void runToEnd(QCoro::Task<T>&& task) {
    auto outcome = async::testing::observe(std::move(task));
    ASSERT_TRUE(async::testing::spinUntil([&] { return outcome->done; }, std::chrono::seconds(60)));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
}

inline void makePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

// One "state ..." line and the "row ..." lines that follow it.
struct Snapshot {
    std::string state;
    std::vector<std::string> rows;
    int alerts = -1; // times the alert was shown so far
};

inline int fieldOf(const std::string& state, const std::string& key) {
    const auto at = state.find(" " + key + "=");
    if (at == std::string::npos)
        return -1;
    return std::stoi(state.substr(at + key.size() + 2));
}

// A private home for one run of the program: its data, cache, configuration and runtime folders.
struct Home {
    std::filesystem::path root;
    std::filesystem::path data;

    explicit Home(const std::filesystem::path& at) : root(at), data(at / "data") {
        for (const auto& folder : {root / "home", data, root / "cache", root / "config", root / "run"})
            makePrivateFolder(folder);
    }
};

// The keychain where and as the app reads the signed-in user.
inline api::KivoKeychain keychainOf(const Home& home) {
    const auto data = home.data;
    auto backend = std::make_shared<session::LibsecretBackend>([data] {
        const auto folder = data / "Kivo" / "KivoSession";
        makePrivateFolder(folder);
        return folder;
    });
    return api::KivoKeychain(api::KivoKeychain::Parts{backend, data / "Kivo"});
}

inline void storeCredentials(const Home& home, const api::Credentials& credentials) {
    auto keychain = keychainOf(home);
    keychain.save(credentials);
    ASSERT_TRUE(keychain.load().has_value());
    ASSERT_EQ(keychain.load()->userIdentifier, credentials.userIdentifier);
}

// Credentials as the app stores them for a sign-in the cloud issued.
inline api::Credentials credentialsOf(const test::FakeCloud::Tokens& tokens) {
    api::Credentials credentials;
    credentials.accessToken = QString::fromStdString(tokens.accessToken);
    credentials.refreshToken = QString::fromStdString(tokens.refreshToken);
    credentials.expiresAt = QString::fromStdString(tokens.expiresAt);
    credentials.refreshExpiresAt = QString::fromStdString(tokens.refreshExpiresAt);
    credentials.userIdentifier = QString::fromStdString(tokens.userIdentifier);
    credentials.generation = base::Uuid::random();
    credentials.loginID = credentials.generation;
    return credentials;
}

// A file of the certificates to trust, for SSL_CERT_FILE.
inline std::string trustFileFor(const Home& home, const test::FakeCloud& cloud) {
    const auto bundle = home.root / "cloud-ca.pem";
    std::ofstream(bundle, std::ios::binary) << cloud.certificate().certificatePem.toStdString();
    return bundle.string();
}

// Projects of `user`, made through the library itself in the app's default place.
inline void makeProjects(const Home& home, const std::string& user, const std::set<std::string>& names) {
    library::MediaLibrary library(home.data / "Kivo" / "EditorProjects");
    runToEnd(library.load(user));
    for (const auto& name : names) {
        auto record = library::LocalProject::initial("de");
        record.owner = user;
        record.name = name;
        record.videoFilename = "original.mp4";
        record.fingerprint = std::string(64, 'a');
        record.durationMs = 60'000;
        record.audioStreamIndex = 1;
        runToEnd(library.createStore(record));
    }
    ASSERT_EQ(library.projects().size(), names.size());
}

// The program in a tree of its own, laid out as installed, so that share/kivo/info.ini beside it names the
// endpoint `apiURL`.
inline std::filesystem::path installKivo(const Home& home, const std::string& apiURL) {
    const auto install = home.root / "install";
    std::filesystem::create_directories(install / "bin");
    std::filesystem::create_directories(install / "share" / "kivo");
    std::filesystem::copy_file(KIVO_EXECUTABLE, install / "bin" / "kivo");
    // The services module the program loads after its first frame, where an install keeps it.
    std::filesystem::create_directories(install / "lib" / "kivo");
    std::filesystem::create_symlink(std::filesystem::path(KIVO_EXECUTABLE).parent_path() / "libkivo_services.so",
                                    install / "lib" / "kivo" / "libkivo_services.so");
    std::ofstream info(install / "share" / "kivo" / "info.ini");
    info << "KivoAPIURL=" << apiURL << "\n";
    return install / "bin" / "kivo";
}

inline test::BackgroundProcess::Options kivoOptions(const Home& home, const std::filesystem::path& program,
                                                    const std::string& busAddress) {
    test::BackgroundProcess::Options options;
    options.arguments = {program.string()};
    options.captureOutput = true;
    options.errorLog = home.root / "kivo-stderr.log";
    options.environment = {
        {"HOME", (home.root / "home").string()},
        {"XDG_DATA_HOME", home.data.string()},
        {"XDG_CACHE_HOME", (home.root / "cache").string()},
        {"XDG_CONFIG_HOME", (home.root / "config").string()},
        {"XDG_RUNTIME_DIR", (home.root / "run").string()},
        {"DBUS_SESSION_BUS_ADDRESS", busAddress},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"KIVO_DUMP_STATE", "1"},
    };
    return options;
}

// Follows the state lines of a running program and talks to it through its commands.
struct StateReader {
    explicit StateReader(test::BackgroundProcess& process) : app(process) {}

    test::BackgroundProcess& app;
    Snapshot latest;
    int maxAlerts = 0;
    int ticks = 0;
    std::vector<std::string> answers; // to commands

    static bool isAnswer(const std::string& line) {
        for (const char* prefix : {"clicked ", "not-clickable ", "typed ", "not-typable ", "text ", "no-text ", "rows ",
                                   "no-rows ", "triggered ", "not-triggerable ",
                                   "status ", "no-status ", "item ", "no-item ", "at ", "nowhere "})
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // Reads state lines until `done` holds at a tick, the program ends or the time is up.
    bool readUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Snapshot building;
        bool inState = false;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = app.readLine();
            if (!line)
                return false; // the program ended
            if (line->rfind("state ", 0) == 0) {
                building = Snapshot{*line, {}, fieldOf(*line, "alerts")};
                inState = true;
            } else if (line->rfind("row ", 0) == 0 && inState) {
                building.rows.push_back(line->substr(4));
            } else if (isAnswer(*line)) {
                answers.push_back(*line);
            } else if (*line == "tick") {
                ++ticks;
                if (inState) {
                    latest = building;
                    inState = false;
                    maxAlerts = std::max(maxAlerts, latest.alerts);
                }
                if (done())
                    return true;
            }
        }
        return false;
    }

    // Sends `command` and waits for its answer; while the answer is not `wanted` (the widget is not shown or
    // not enabled yet) it asks again on the next tick. The last answer, or none when the program ended or
    // the time ran out first.
    std::optional<std::string> ask(const std::string& command, const std::string& wanted,
                                   std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::optional<std::string> last;
        while (std::chrono::steady_clock::now() < deadline) {
            answers.clear();
            app.writeInput(command + "\n");
            if (!readUntil([&] { return !answers.empty(); }, limit))
                return std::nullopt;
            last = answers.front();
            if (last->rfind(wanted, 0) == 0)
                return last;
            const int until = ticks + 1;
            if (!readUntil([&] { return ticks >= until; }, limit))
                return std::nullopt;
        }
        return last;
    }

    // Presses the button named `name` once it is shown and enabled; false when it never is.
    bool click(const std::string& name) {
        const auto answer = ask("click " + name, "clicked " + name);
        return answer && *answer == "clicked " + name;
    }

    // "enabled=<0|1> checked=<0|1>" of the shown widget named `name`; none when it is not shown.
    std::optional<std::string> status(const std::string& name) {
        const std::string prefix = "status " + name + " ";
        const auto answer = ask("status " + name, prefix, std::chrono::seconds(10));
        if (!answer || answer->rfind(prefix, 0) != 0)
            return std::nullopt;
        return answer->substr(prefix.size());
    }

    // Triggers the menu entry named `name` once it is enabled; false when it never is.
    bool trigger(const std::string& name) {
        const auto answer = ask("trigger " + name, "triggered " + name);
        return answer && *answer == "triggered " + name;
    }

    // Fills the field named `name` with `text` once it is shown and enabled; false when it never is.
    bool type(const std::string& name, const std::string& text) {
        const auto answer = ask("type " + name + " " + text, "typed " + name);
        return answer && *answer == "typed " + name;
    }

    // The text of the label named `name` once it is shown; none when it never is.
    std::optional<std::string> read(const std::string& name) {
        const std::string prefix = "text " + name + " ";
        const auto answer = ask("read " + name, prefix);
        if (!answer || answer->rfind(prefix, 0) != 0)
            return std::nullopt;
        return answer->substr(prefix.size());
    }

    // The number of rows of the list named `name` once it is shown; none when it never is.
    std::optional<int> rows(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const std::string prefix = "rows " + name + " ";
        const auto answer = ask("rows " + name, prefix, limit);
        if (!answer || answer->rfind(prefix, 0) != 0)
            return std::nullopt;
        return std::stoi(answer->substr(prefix.size()));
    }

    // The shown text of row `row` of the list named `name`; none when there is no such row.
    std::optional<std::string> item(const std::string& name, int row) {
        const std::string prefix = "item " + name + " " + std::to_string(row) + " ";
        const auto answer = ask("item " + name + " " + std::to_string(row), prefix, std::chrono::seconds(5));
        if (!answer || answer->rfind(prefix, 0) != 0)
            return std::nullopt;
        return answer->substr(prefix.size());
    }

    // The screen point at the middle of the widget named `name` (or of its row `row`); none when not shown.
    std::optional<std::pair<int, int>> where(const std::string& name, std::optional<int> row = std::nullopt) {
        const std::string prefix = "at " + name + " ";
        const std::string command = "where " + name + (row ? " " + std::to_string(*row) : std::string());
        const auto answer = ask(command, prefix);
        if (!answer || answer->rfind(prefix, 0) != 0)
            return std::nullopt;
        int x = 0;
        int y = 0;
        if (std::sscanf(answer->c_str() + prefix.size(), "%d %d", &x, &y) != 2)
            return std::nullopt;
        return std::make_pair(x, y);
    }

    bool shows(const std::string& text) const { return latest.state.find(text) != std::string::npos; }

    bool showsLibraryWith(const std::set<std::string>& names) const {
        return latest.state.find(" page=split ") != std::string::npos &&
               latest.state.find(" detail=library:home ") != std::string::npos &&
               std::set<std::string>(latest.rows.begin(), latest.rows.end()) == names;
    }
};

} // namespace kivo::e2e
