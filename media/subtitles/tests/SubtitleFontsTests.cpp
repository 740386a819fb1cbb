/*
 * Checks that the bundled subtitle font enters fontconfig's application font set once per process,
 * however often it is asked for. The tests call prepareForPlayback or registerFontFile, then read
 * that set through registeredFaces and familyRegistered, so they verify the effect as well as the
 * returned family name. The set belongs to the whole process, so what one test registers is still
 * there for the next.
 */
#include "media/input/FrameworkResources.h"
#include "media/subtitles/SubtitleFonts.h"

#include "SubtitleFontRegistration.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace media {
namespace {

using SubtitleFonts::FontError;

std::filesystem::path bundledFont() {
    return FrameworkResources::resource("Fonts") / SubtitleFonts::fontFileName();
}

// How many faces of `file` the process's application font set holds.
int registeredFaces(const std::filesystem::path& file) {
    // Fontconfig owns this set and the strings read from it, so nothing is freed here. A null set
    // ends the loop at once and counts as zero faces.
    FcFontSet* fonts = FcConfigGetFonts(FcConfigGetCurrent(), FcSetApplication);
    int count = 0;
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* path = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &path) == FcResultMatch &&
            file == reinterpret_cast<const char*>(path))
            ++count;
    }
    return count;
}

bool familyRegistered(const char* family) {
    FcFontSet* fonts = FcConfigGetFonts(FcConfigGetCurrent(), FcSetApplication);
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        // A face can carry several family names, for instance one per language, so n climbs until
        // fontconfig reports no further entry.
        for (int n = 0;; ++n) {
            FcChar8* name = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) != FcResultMatch)
                break;
            if (std::string(reinterpret_cast<const char*>(name)) == family)
                return true;
        }
    }
    return false;
}

TEST(SubtitleFonts, RegistersTheBundledFontOncePerProcess) {
    auto first = SubtitleFonts::prepareForPlayback();
    // Asked for before the first future is waited on, so the two requests may overlap.
    auto second = SubtitleFonts::prepareForPlayback();
    EXPECT_EQ(first.get(), "Noto Sans CJK SC");
    EXPECT_EQ(second.get(), "Noto Sans CJK SC");
    const auto font = bundledFont();
    // Taken as a baseline, because the number of faces depends on the font file.
    const int faces = registeredFaces(font);
    EXPECT_GE(faces, 1);
    EXPECT_TRUE(familyRegistered(SubtitleFonts::familyName));
    EXPECT_EQ(SubtitleFonts::prepareForPlayback().get(), "Noto Sans CJK SC");
    EXPECT_EQ(registeredFaces(font), faces);

    // A registration outside the shared one adds the faces again, so the counts above do see repeats.
    SubtitleFonts::registerFontFile(font);
    EXPECT_EQ(registeredFaces(font), 2 * faces);
}

TEST(SubtitleFonts, CancelledCallersGetTheCancellationError) {
    base::CancellationSource source;
    source.cancel();
    // The token is already cancelled here, yet the error must arrive through the future, at get().
    auto future = SubtitleFonts::prepareForPlayback(source.token());
    EXPECT_THROW(future.get(), base::Cancelled);
    // The shared registration is unaffected.
    EXPECT_EQ(SubtitleFonts::prepareForPlayback().get(), "Noto Sans CJK SC");
}

TEST(SubtitleFonts, FilesFontconfigRefusesFailTheRegistration) {
    const auto folder = std::filesystem::temp_directory_path() / ("kivo-fonts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto garbage = folder / "broken.otf";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before registration opens the file.
    std::ofstream(garbage) << "not a font";
    for (const auto& file : {garbage, folder / "missing.otf"}) {
        try {
            SubtitleFonts::registerFontFile(file);
            ADD_FAILURE() << file;
        } catch (const FontError& error) {
            EXPECT_EQ(error.errorCase(), FontError::Case::registrationFailed) << file;
            EXPECT_EQ(error.code(), "registration_failed");
        }
        EXPECT_EQ(registeredFaces(file), 0);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace media
