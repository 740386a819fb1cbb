#include "media/subtitles/SubtitleFonts.h"

#include "media/input/FrameworkResources.h"

#include "SubtitleFontRegistration.h"

#include <fontconfig/fontconfig.h>

#include <exception>

#ifndef KIVO_SUBTITLE_FONT_FILE
#define KIVO_SUBTITLE_FONT_FILE "NotoSansCJKsc-Regular.otf"
#endif

namespace media::SubtitleFonts {

namespace {

const char* codeOf(FontError::Case errorCase) noexcept {
    return errorCase == FontError::Case::missingResource ? "missing_resource" : "registration_failed";
}

std::string registerBundledFont() {
    std::filesystem::path fonts;
    try {
        fonts = FrameworkResources::resource("Fonts");
    } catch (const FrameworkResourceError&) {
        throw FontError(FontError::Case::missingResource);
    }
    registerFontFile(fonts / fontFileName());
    return familyName;
}

std::shared_future<std::string> registration() {
    // Started by the first caller; its outcome, success or failure, is the process's for good.
    static const std::shared_future<std::string> shared = std::async(std::launch::async, registerBundledFont).share();
    return shared;
}

} // namespace

FontError::FontError(Case errorCase) : base::Error(codeOf(errorCase), codeOf(errorCase)), case_(errorCase) {}

const char* fontFileName() noexcept {
    return KIVO_SUBTITLE_FONT_FILE;
}

void registerFontFile(const std::filesystem::path& file) {
    // For this process only: the application font set of the current configuration, which the application's
    // own font lookup reads. Adding a file twice is harmless, so there is no "already registered" failure.
    const auto* name = reinterpret_cast<const FcChar8*>(file.c_str());
    if (FcConfigAppFontAddFile(nullptr, name) != FcTrue)
        throw FontError(FontError::Case::registrationFailed);
}

std::future<std::string> prepareForPlayback(base::CancellationToken token) {
    if (token.isCancelled()) {
        std::promise<std::string> cancelled;
        cancelled.set_exception(std::make_exception_ptr(base::Cancelled()));
        return cancelled.get_future();
    }
    return std::async(std::launch::async, [shared = registration(), token = std::move(token)] {
        std::string family = shared.get();
        token.throwIfCancelled();
        return family;
    });
}

} // namespace media::SubtitleFonts
