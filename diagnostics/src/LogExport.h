#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace diagnostics::detail {

// Most bytes read from the start of one file: a full file plus room for the one line that overran it.
inline constexpr std::size_t exportFileReadLimit = 2'113'536;

// Gathers whole lines of the newest three ".log" files of each process folder under `root`, in process
// order, up to `limit` bytes. Throws base::FileError.
std::string exportNewestLogs(const std::filesystem::path& root, std::int64_t limit);

} // namespace diagnostics::detail
