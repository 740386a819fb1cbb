#include "CloudTestEnvironment.h"

#include <diagnostics/Diagnostics.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kivo::api::testing {

CloudTestEnvironment& CloudTestEnvironment::instance() {
    static CloudTestEnvironment environment;
    return environment;
}

void CloudTestEnvironment::start() {
    if (started_)
        return;
    started_ = true;
    std::string folder = (std::filesystem::temp_directory_path() / "kivo-api-tests-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("cannot make a temporary folder");
    root_ = folder;
    auto& log = diagnostics::Diagnostics::shared();
    log.configure(root_ / "Diagnostics", diagnostics::DiagnosticProcess::app, false);
    log.setMinimumLevel(diagnostics::DiagnosticLevel::debug);

    stderrFile_ = root_ / "stderr.txt";
    std::fflush(stderr);
    savedStderr_ = ::dup(STDERR_FILENO);
    const int captured = ::open(stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (captured >= 0) {
        ::dup2(captured, STDERR_FILENO);
        ::close(captured);
    }
}

void CloudTestEnvironment::finish() {
    if (!started_)
        return;
    // Nothing is logged past this point: the log's folder goes, and stderr is the process's own again so
    // that what runs at exit (a sanitizer's report) is seen.
    auto& log = diagnostics::Diagnostics::shared();
    log.setMinimumLevel(diagnostics::DiagnosticLevel::off);
    log.flush().wait();
    std::fflush(stderr);
    if (savedStderr_ >= 0) {
        ::dup2(savedStderr_, STDERR_FILENO);
        ::close(savedStderr_);
        savedStderr_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> CloudTestEnvironment::logLines() {
    diagnostics::Diagnostics::shared().flush().wait();
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "Diagnostics")) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
    }
    return lines;
}

void CloudTestEnvironment::addSecrets(const std::vector<QByteArray>& secrets) {
    secrets_.insert(secrets_.end(), secrets.begin(), secrets.end());
}

std::vector<std::string> CloudTestEnvironment::leakedSecrets() {
    if (!started_)
        return {};
    std::string everything;
    for (const std::string& line : logLines())
        everything += line + "\n";
    std::fflush(stderr);
    std::ifstream captured(stderrFile_);
    std::stringstream text;
    text << captured.rdbuf();
    everything += text.str();

    std::vector<std::string> leaked;
    for (const QByteArray& secret : secrets_) {
        // Request bodies are checked whole and by the tokens inside them (a log could quote part of one).
        if (secret.size() >= 8 && everything.find(secret.toStdString()) != std::string::npos)
            leaked.push_back(secret.left(12).toStdString() + "…");
    }
    return leaked;
}

namespace {

// Runs last: nothing the fake clouds issued or received may be in the log or on stderr.
class LeakCheck final : public ::testing::Environment {
public:
    void TearDown() override {
        auto& environment = CloudTestEnvironment::instance();
        if (!environment.hasStarted())
            return;
        EXPECT_TRUE(environment.hasSecrets()); // the check below looks for something
        const auto leaked = environment.leakedSecrets();
        EXPECT_TRUE(leaked.empty()) << "secrets in the log or on stderr: " << leaked.size();
        environment.finish();
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new LeakCheck);

} // namespace

} // namespace kivo::api::testing
