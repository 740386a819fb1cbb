// Its own executable: the line-breaking note is made once per process, so no other renderer may load first.
#include "media/native/qmx_renderer.h"

#include "diagnostics/Diagnostics.h"

#include <ass/ass.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace media {
namespace {

// Asks the linked libass whether it can break lines by the Unicode rules, so the log test takes
// its expected count from the build at hand. ass_track_set_feature returns 0 when it accepts the
// feature and a negative value when the build does not know it.
bool libassBreaksUnicodeLines() {
    ASS_Library* library = ass_library_init();
    ASS_Track* track = ass_new_track(library);
    const bool available = ass_track_set_feature(track, ASS_FEATURE_WRAP_UNICODE, 1) == 0;
    // The track goes before the library because it still refers to that library.
    ass_free_track(track);
    ass_library_done(library);
    return available;
}

// Reads each regular file below root whole and adds up the matches. A root that does not exist
// makes the iterator throw, which fails the calling test.
int occurrences(const std::filesystem::path& root, const std::string& needle) {
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string content = text.str();
        for (auto at = content.find(needle); at != std::string::npos; at = content.find(needle, at + 1))
            ++count;
    }
    return count;
}

TEST(QMXRendererLog, ScriptsLoadWithoutUnicodeLineBreakingAndSaySoOnce) {
    const auto root = std::filesystem::temp_directory_path() / ("kivo-renderer-log-" + std::to_string(::getpid()));
    auto& log = diagnostics::Diagnostics::shared();
    // Logging is set up before the first renderer exists, so the one note of the process lands
    // below root.
    log.configure(root, diagnostics::DiagnosticProcess::app, false);
    log.setMinimumLevel(diagnostics::DiagnosticLevel::debug);

    const std::string script =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 200\nPlayResY: 100\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
        "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
        "MarginL, MarginR, MarginV, Encoding\n"
        "Style: Default,Arial,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,1\n"
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:00.00,0:00:10.00,Default,,0,0,0,,{\\p1}m 0 0 l 50 0 50 40 0 40\n";
    // Two renderers with two loads each separate the possible counts: a note per load would give
    // 4, per renderer 2, per process 1.
    for (int i = 0; i < 2; ++i) {
        QMXRenderer* renderer = qmx_renderer_create(nullptr);
        ASSERT_TRUE(renderer);
        EXPECT_EQ(qmx_renderer_load(renderer, script.data(), script.size()), 1);
        EXPECT_EQ(qmx_renderer_load(renderer, script.data(), script.size()), 1);
        // The event is a vector drawing, so getting pixels does not depend on an installed font.
        EXPECT_TRUE(qmx_renderer_render(renderer, 500, 200, 100).pixels);
        qmx_renderer_destroy(renderer);
    }
    // Waits for the pending log entries to reach disk before the files are read.
    log.flush().get();
    // The quotes in the needle keep a longer name that contains this one from counting.
    EXPECT_EQ(occurrences(root, "\"renderer.unicode_wrap_unavailable\""), libassBreaksUnicodeLines() ? 0 : 1);
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace media
