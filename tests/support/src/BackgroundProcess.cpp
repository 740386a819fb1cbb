/*
 * Starts a program with posix_spawnp, feeds its standard input, reads its standard output line by
 * line and collects its exit status. The constructor sets up the pipes and starts the program;
 * afterwards input_ and output_ are the ends still open, or -1. wait(), exitStatus() and stop()
 * share status_, which is filled once the program has been reaped, so that its pid is neither
 * waited for nor signalled again.
 */
#include "kivo/test/BackgroundProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace kivo::test {

namespace {

// The inherited entry of an overridden name is left out before the new one is added, so the
// program never sees two values for it.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (!overrides.contains(name))
            entries.push_back(text);
    }
    for (const auto& [name, value] : overrides)
        entries.push_back(name + "=" + value);
    return entries;
}

// Gives up silently on an error such as EPIPE, when the program has closed its input. A short
// write goes on from the byte after the last one written.
void writeAllTo(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

BackgroundProcess::BackgroundProcess(Options options) {
    if (options.arguments.empty())
        throw std::runtime_error("no program to start");
    std::vector<char*> argv;
    for (auto& argument : options.arguments)
        argv.push_back(argument.data());
    // argv and envp point into options.arguments and environment, so both must stay unchanged
    // until the spawn. Each list ends with a null pointer.
    argv.push_back(nullptr);
    auto environment = mergedEnvironment(options.environment);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // O_CLOEXEC keeps these descriptors out of the new program; the dup2 actions below give it
    // copies as 0 and 1 without that flag.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (options.standardInput && ::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.captureOutput && ::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.standardInput)
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput)
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.errorLog)
        posix_spawn_file_actions_addopen(&actions, 2, options.errorLog->c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (options.standardInput)
        ::close(input[0]);
    // The parent has to close its copy of the write end, or readLine() would never see the end of
    // the output.
    if (options.captureOutput) {
        ::close(output[1]);
        output_ = output[0];
    }
    // posix_spawnp returns the error number itself and does not report through errno.
    if (spawned != 0) {
        pid_ = -1;
        if (options.standardInput)
            ::close(input[1]);
        throw std::runtime_error("cannot start " + options.arguments.front() + ": " + std::strerror(spawned));
    }
    if (options.standardInput) {
        // A program that ends without reading must not kill us with SIGPIPE.
        struct sigaction ignore{}, previous{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous);
        writeAllTo(input[1], *options.standardInput);
        ::sigaction(SIGPIPE, &previous, nullptr);
        if (options.keepInputOpen)
            input_ = input[1];
        else
            ::close(input[1]);
    }
}

void BackgroundProcess::writeInput(const std::string& data) {
    if (input_ < 0)
        return;
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    writeAllTo(input_, data);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

void BackgroundProcess::closeInput() {
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

BackgroundProcess::~BackgroundProcess() {
    // Closing the input first lets a program that reads until end of file see that end before
    // SIGTERM arrives.
    closeInput();
    stop();
    if (output_ >= 0)
        ::close(output_);
}

// Lines come back without their newline. At end of file, text left over without one is returned as
// a last line: "a\nb" gives a, then b, then nullopt.
std::optional<std::string> BackgroundProcess::readLine() {
    for (;;) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (output_ < 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(output_);
            output_ = -1;
            if (buffered_.empty())
                return std::nullopt;
            return std::exchange(buffered_, {});
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

int BackgroundProcess::wait() {
    if (!status_ && pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                status_ = -1;
                return -1;
            }
        }
        // An end by a signal is reported as -1.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_.value_or(-1);
}

std::optional<int> BackgroundProcess::exitStatus() {
    if (!status_ && pid_ > 0) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the program is still running, which gives nullopt
        // here.
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return std::nullopt;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
}

// A program that has already ended is only reaped; otherwise it gets SIGTERM and the call blocks
// until it has ended.
void BackgroundProcess::stop() {
    if (pid_ <= 0 || status_)
        return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
    }
    ::kill(pid_, SIGTERM);
    wait();
}

} // namespace kivo::test
