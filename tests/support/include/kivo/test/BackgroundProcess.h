#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

// A program started in the background (found on PATH, no shell) and ended by its pid: SIGTERM when it is
// still running at destruction, then reaped.
class BackgroundProcess {
public:
    struct Options {
        std::vector<std::string> arguments;
        // Added to (or replacing entries of) this process's environment.
        std::map<std::string, std::string> environment;
        // Written to the program's standard input, which is then closed (unless keepInputOpen); none:
        // /dev/null.
        std::optional<std::string> standardInput;
        // Keeps standard input open after `standardInput` for writeInput() and closeInput().
        bool keepInputOpen = false;
        // Standard output through a pipe read with readLine(); otherwise /dev/null.
        bool captureOutput = false;
        // Standard error appended to this file; none: /dev/null.
        std::optional<std::filesystem::path> errorLog;
    };

    explicit BackgroundProcess(Options options); // throws std::runtime_error when the program cannot start
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // The next line of standard output without its line break; none at the end of the output.
    std::optional<std::string> readLine();

    // Writes to the program's standard input (kept open by keepInputOpen); closing it ends the input.
    void writeInput(const std::string& data);
    void closeInput();

    // Waits for the program to end; its exit status, or -1 when a signal ended it.
    int wait();
    // The same without waiting: none while the program still runs.
    std::optional<int> exitStatus();

    // Sends SIGTERM unless it has ended, then waits for it.
    void stop();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

} // namespace kivo::test
