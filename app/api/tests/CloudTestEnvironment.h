#pragma once

// What the client tests against the fake cloud share: the diagnostics log in a private folder at debug
// level, stderr captured into a file, and the secrets every fake cloud issued or received, so that the
// last check of the run can look for them in both.

#include <QByteArray>

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::api::testing {

class CloudTestEnvironment {
public:
    static CloudTestEnvironment& instance();

    // Starts logging and capturing (once per process).
    void start();
    // The log's lines so far (after a flush), parsed; each is a JSON object text.
    std::vector<std::string> logLines();
    void addSecrets(const std::vector<QByteArray>& secrets);
    // Secrets found in the log files or captured stderr.
    std::vector<std::string> leakedSecrets();
    // Ends logging and capturing and removes the private folder (the run's last check calls it).
    void finish();
    bool hasStarted() const { return started_; }
    bool hasSecrets() const { return !secrets_.empty(); }

private:
    bool started_ = false;
    std::filesystem::path root_;
    std::filesystem::path stderrFile_;
    int savedStderr_ = -1;
    std::vector<QByteArray> secrets_;
};

} // namespace kivo::api::testing
