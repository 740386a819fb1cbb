/*
 * Runs a program to completion and returns its exit code, together with its standard output unless
 * that goes to a file. Standard input and error are tied to /dev/null, so error messages are
 * discarded.
 */
#include "kivo/test/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::test {

ProcessResult runProgram(const std::vector<std::string>& arguments,
                         const std::optional<std::filesystem::path>& stdoutFile) {
    ProcessResult result;
    if (arguments.empty())
        return result;
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of other children started meanwhile, whose copy of the
    // write end would delay end of file. The copy made on descriptor 1 does not inherit the flag.
    if (!stdoutFile && pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (stdoutFile)
        posix_spawn_file_actions_addopen(&actions, 1, stdoutFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);

    pid_t pid = -1;
    // posix_spawn() does not search PATH, so the first argument must be a path to the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read() would never report end of
    // file.
    if (!stdoutFile)
        close(pipeFds[1]);
    if (spawned != 0) {
        if (!stdoutFile)
            close(pipeFds[0]);
        return result;
    }
    // Read to the end before waiting, because a child blocked on a full pipe would never exit.
    if (!stdoutFile) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0)
                result.output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        close(pipeFds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace kivo::test
