#pragma once

// The process's diagnostics log in a private folder, read back as parsed events (object keys kept in the
// order they were written). Configured on first use; every job test of this executable shares it.

#include <diagnostics/Diagnostics.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::jobs::testing {

class JobLog {
public:
    static JobLog& instance() {
        static JobLog log;
        return log;
    }

    const std::filesystem::path& root() const { return root_; }

    // Every event line written so far, oldest first.
    std::vector<nlohmann::ordered_json> events() {
        diagnostics::Diagnostics::shared().flush().wait();
        std::vector<nlohmann::ordered_json> result;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);) {
                auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
                if (!parsed.is_discarded())
                    result.push_back(std::move(parsed));
            }
        }
        return result;
    }

    // The events named `name` whose "project" field is `project`.
    std::vector<nlohmann::ordered_json> eventsFor(const std::string& project, const std::string& name = {}) {
        std::vector<nlohmann::ordered_json> result;
        for (auto& event : events()) {
            if (!name.empty() && event.value("event", "") != name)
                continue;
            if (event.contains("fields") && event["fields"].value("project", "") == project)
                result.push_back(std::move(event));
        }
        return result;
    }

    // Every line of every log file as text.
    std::string text() {
        std::string all;
        for (const auto& event : events())
            all += event.dump() + "\n";
        return all;
    }

private:
    JobLog() {
        std::string folder = (std::filesystem::temp_directory_path() / "kivo-jobs-log-XXXXXX").string();
        if (!::mkdtemp(folder.data()))
            throw std::runtime_error("cannot make a temporary folder");
        root_ = folder;
        auto& log = diagnostics::Diagnostics::shared();
        if (log.isConfigured())
            throw std::runtime_error("the diagnostics log was configured elsewhere; use JobLog for it");
        log.configure(root_, diagnostics::DiagnosticProcess::app, false);
        log.setMinimumLevel(diagnostics::DiagnosticLevel::debug);
    }
    ~JobLog() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
};

} // namespace kivo::jobs::testing
