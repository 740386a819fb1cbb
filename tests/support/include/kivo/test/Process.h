#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

struct ProcessResult {
    int exitCode = -1; // -1 when the program could not start or ended by a signal
    std::string output; // standard output, unless it went to a file
};

// Runs a program directly (no shell), standard input from /dev/null, standard error discarded. Standard
// output is captured, or written to `stdoutFile` when given.
ProcessResult runProgram(const std::vector<std::string>& arguments,
                         const std::optional<std::filesystem::path>& stdoutFile = std::nullopt);

} // namespace kivo::test
