// The media library maps FFmpeg's libraries at its first call into them, not when it is loaded itself, and
// that first call reaches the real function. This program links the media library alone, not FFmpeg.
#include "media/input/FFmpegContext.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version.h>
}

#include <dlfcn.h>

#include <string>

namespace {

bool isMapped(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

TEST(LazyFFmpeg, TheLibrariesAreMappedAtTheFirstCallIntoThem) {
    const std::string format = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
    EXPECT_FALSE(isMapped(format));

    const std::string version = media::FFmpegContext::avformatVersion();
    EXPECT_EQ(version.substr(0, version.find('.')), std::to_string(LIBAVFORMAT_VERSION_MAJOR));
    EXPECT_TRUE(isMapped(format));
    // Later calls go straight to the library and give the same.
    EXPECT_EQ(media::FFmpegContext::avformatVersion(), version);
}
