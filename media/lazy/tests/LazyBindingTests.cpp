// Each lazily bound library is mapped at the first call into it, not when the program is loaded, and that
// first call reaches the real function. This program links the media library and the lists alone, none of
// the libraries themselves.
#include "media/input/FFmpegContext.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version.h>
}
#include <archive.h>
#include <ass/ass.h>
#include <opus/opus.h>
#include <link.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <pulse/version.h>
#include <string>
#include <string_view>
#include <vlc/libvlc.h>
#include <vlc/libvlc_version.h>

extern "C" {
void kivo_lazy_absent_library_function();
void kivo_lazy_absent_function();
}

namespace {

// Whether a library whose file name starts with `prefix` (e.g. "libvlc.so.") is mapped in this process.
bool isMapped(std::string_view prefix) {
    struct Search {
        std::string_view prefix;
        bool found = false;
    } search{prefix};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            const std::string_view path = info->dlpi_name;
            const std::string_view file = path.substr(path.rfind('/') + 1);
            search->found = search->found || file.starts_with(search->prefix);
            return 0;
        },
        &search);
    return search.found;
}

// The first number of a version such as "3.0.18 Vetinari" or "libarchive 3.6.2".
int majorOf(const std::string& version) {
    const auto digit = version.find_first_of("0123456789");
    return digit == std::string::npos ? -1 : std::stoi(version.substr(digit));
}

// `answer` calls into the library; what it gives is compared with `expected`, which comes from the headers
// the program was built with.
struct Binding {
    const char* name;
    const char* library;
    std::string (*answer)();
    std::string expected;
};

std::string major(int number) { return std::to_string(number); }

// In this order: FFmpeg, libVLC and libarchive load libcrypto themselves.
const Binding bindings[] = {
    {"Libcrypto", "libcrypto.so.", [] { return major(majorOf(OpenSSL_version(OPENSSL_VERSION_STRING))); },
     major(OPENSSL_VERSION_MAJOR)},
    {"Libsecret", "libsecret-1.so.", [] { return std::string(secret_get_schema(SECRET_SCHEMA_TYPE_NOTE)->name); },
     "org.gnome.keyring.Note"},
    {"Libass", "libass.so.", [] { return std::to_string(ass_library_version()); }, std::to_string(LIBASS_VERSION)},
    {"Libopus", "libopus.so.", [] {
         const std::string version = opus_get_version_string(); // "libopus 1.3.1"
         return version.substr(0, version.find(' '));
     },
     "libopus"},
    {"FFmpeg", "libavformat.so.", [] { return major(majorOf(media::FFmpegContext::avformatVersion())); },
     major(LIBAVFORMAT_VERSION_MAJOR)},
    {"LibVLC", "libvlc.so.", [] { return major(majorOf(libvlc_get_version())); }, major(LIBVLC_VERSION_MAJOR)},
    {"Libpulse", "libpulse.so.", [] { return major(majorOf(pa_get_library_version())); }, major(PA_MAJOR)},
    {"Libarchive", "libarchive.so.", [] { return major(majorOf(archive_version_string())); },
     major(ARCHIVE_VERSION_NUMBER / 1000000)},
};

class LazyBinding : public testing::TestWithParam<Binding> {};

} // namespace

TEST_P(LazyBinding, TheLibraryIsMappedAtTheFirstCallIntoIt) {
    const Binding& binding = GetParam();
    EXPECT_FALSE(isMapped(binding.library));

    EXPECT_EQ(binding.answer(), binding.expected);
    EXPECT_TRUE(isMapped(binding.library));
    // Later calls go straight to the library and give the same.
    EXPECT_EQ(binding.answer(), binding.expected);
}

INSTANTIATE_TEST_SUITE_P(EachList, LazyBinding, testing::ValuesIn(bindings),
                         [](const testing::TestParamInfo<Binding>& info) {
                             return std::string(info.param.name);
                         });

// A library or function that cannot be bound stops the program with a sentence that says what is missing,
// instead of the dynamic loader's failure at the call.
TEST(LazyBindingDeathTest, AnUnboundCallStopsWithAClearMessage) {
    EXPECT_DEATH(kivo_lazy_absent_library_function(),
                 "Kivo cannot use its absent library \\(loading libkivo-absent\\.so\\.0: .*\\)\\. "
                 "Please reinstall Kivo\\.");
    EXPECT_DEATH(kivo_lazy_absent_function(),
                 "Kivo cannot use its C library \\(finding kivo_lazy_absent_function: .*\\)\\. "
                 "Please reinstall Kivo\\.");
}
