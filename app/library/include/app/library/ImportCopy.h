#pragma once

// Streaming copies that hash what they write, and the plain file hash. Synchronous, stateless and safe
// on any thread; the library runs them on a worker.

#include "app/async/Clock.h"
#include "base/Cancellation.h"

#include <filesystem>
#include <functional>
#include <string>

namespace kivo::library {

using CopyProgress = std::function<void(double)>;

// Whether a symbolic link in the source's last component is followed (a file the user picked) or refused
// (a file found in a folder that others can write).
enum class SourceLinks { follow, refuse };

inline constexpr std::size_t copyChunkBytes = 512 * 1024;
inline constexpr std::size_t hashChunkBytes = 1024 * 1024;

// Streams `source` in 512 KiB chunks into `writerFd` (not flushed or closed here) and through SHA-256 in
// the same pass; returns the digest as 64 lower-case hex digits. Progress is the share of the source's
// size done (a size of 0 counts as 1), reported at most every 0.12 s of `clock` and always once with
// 1.0 at the end. Cancellation is checked before every chunk and at the end of the file (base::Cancelled);
// the source is closed on every path. Open, read and write failures throw base::FileError.
std::string copyWithFingerprint(const std::filesystem::path& source, int writerFd, const CopyProgress& progress,
                                const base::CancellationToken& cancellation = {},
                                const async::Clock& clock = async::Clock::steady(),
                                SourceLinks links = SourceLinks::follow);

// Creates (or empties) `destination`, copies `source` into it as above, then syncs the file and its
// folder to disk before returning the digest, so a recorded fingerprint always describes bytes that
// survive a crash. A partly written destination is left for the caller to remove.
std::string copyIntoFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const CopyProgress& progress, const base::CancellationToken& cancellation = {},
                         const async::Clock& clock = async::Clock::steady(), SourceLinks links = SourceLinks::follow);

// SHA-256 of a file's bytes in 1 MiB reads; 64 lower-case hex digits. Does not observe cancellation.
std::string fileSHA256(const std::filesystem::path& path);

} // namespace kivo::library
