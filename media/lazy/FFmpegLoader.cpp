// Loads FFmpeg's libraries when the program first calls one of their functions, so that starting the
// program (and loading the modules that link this) maps none of them or the hundred libraries they pull in.
#include "FFmpegFunctions.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The names the libraries were built against: the major version is the one in their file names.
constexpr std::array<const char*, KIVO_FFMPEG_LIBRARIES> libraryNames = {
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
};

std::mutex loading;
std::array<void*, KIVO_FFMPEG_LIBRARIES> handles{};

[[noreturn]] void unusable(const char* what, const char* name) {
    const char* detail = dlerror();
    std::fprintf(stderr, "Kivo cannot use its media libraries (%s %s: %s). Please reinstall Kivo.\n", what, name,
                 detail ? detail : "not found");
    std::abort();
}

// Loaded once and kept for the life of the process, as a linked library would be.
void* library(long index) {
    std::lock_guard lock(loading);
    void*& handle = handles.at(static_cast<std::size_t>(index));
    if (!handle) {
        handle = dlopen(libraryNames.at(static_cast<std::size_t>(index)), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            unusable("loading", libraryNames.at(static_cast<std::size_t>(index)));
    }
    return handle;
}

} // namespace

// What a trampoline hands to the resolver (laid out by FFmpegTrampolines.S).
struct KivoFFmpegRecord {
    void** slot;
    long library;
    const char* name;
};

extern "C" __attribute__((visibility("hidden"))) void* kivo_ffmpeg_resolve(const KivoFFmpegRecord* record) {
    void* function = dlsym(library(record->library), record->name);
    if (!function)
        unusable("finding", record->name);
    // Several threads may resolve the same name at once: each stores the same address.
    std::atomic_ref<void*>(*record->slot).store(function, std::memory_order_release);
    return function;
}
