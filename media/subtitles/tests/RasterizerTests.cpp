/*
 * Checks how subtitle scripts become pixels, first through the C renderer and then through the C++
 * rasterizer. Most pictures come from scripts that draw plain rectangles, whose pixel values can
 * be worked out by hand; real text is compared byte for byte with a second, plainly written
 * compositor that runs libass itself. Much of the rest concerns reuse: a picture may be returned
 * again only while script, size and visible content cannot have changed it. In each test a script
 * is loaded first and then rendered at a time in milliseconds and a frame size.
 */
#include "media/input/FrameworkResources.h"
#include "media/native/qmx_renderer.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleRasterizer.h"
#include "media/subtitles/SubtitleScript.h"

#include <ass/ass.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace media {
namespace {

// Ties the C handle to a unique_ptr, so a failed assertion that leaves a test early still frees
// the renderer.
struct RendererDeleter {
    void operator()(QMXRenderer* renderer) const { qmx_renderer_destroy(renderer); }
};
using Renderer = std::unique_ptr<QMXRenderer, RendererDeleter>;

using Pixel = std::array<int, 4>;

// Also used by the reference compositor below, because the same glyphs are needed for a
// byte-for-byte comparison.
std::string fontsFolder() {
    return FrameworkResources::resource("Fonts").string();
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void.
Renderer makeRenderer() {
    Renderer renderer(qmx_renderer_create(fontsFolder().c_str()));
    EXPECT_TRUE(renderer);
    return renderer;
}

// Passes the length explicitly, and success is exactly 1.
bool load(QMXRenderer* renderer, const std::string& script) {
    return qmx_renderer_load(renderer, script.data(), script.size()) == 1;
}

struct TimedEvent {
    std::string start, end; // H:MM:SS.CC
    std::string text;
    std::string effect{}; // most events have none
};

// A 200 x 100 script with the given dialogue lines, each on its own layer.
std::string timedScript(const std::vector<TimedEvent>& events) {
    // The style aligns to the top left and has no margins, outline or shadow. The script's
    // resolution of 200 x 100 equals the frame size that most tests render, so script coordinates
    // are frame pixels there.
    std::string script =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 200\nPlayResY: 100\nScaledBorderAndShadow: yes\n"
        "[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
        "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
        "MarginL, MarginR, MarginV, Encoding\n"
        "Style: Default,Arial,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,1\n"
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    // A higher layer is drawn later, so each event lies above the ones listed before it.
    int layer = 0;
    for (const auto& event : events)
        script += "Dialogue: " + std::to_string(layer++) + "," + event.start + "," + event.end + ",Default,,0,0,0," +
                  event.effect + "," + event.text + "\n";
    return script;
}

// A 200 x 100 script whose events are drawings: rectangles with exact edges, so every pixel inside has full
// coverage and its value follows from the compositing rule alone.
std::string drawingScript(const std::vector<std::string>& events) {
    // Each event lasts from 0 to 10 s, so the usual render time of 500 ms falls inside it.
    std::vector<TimedEvent> timed;
    for (const auto& event : events)
        timed.push_back({"0:00:00.00", "0:00:10.00", event, ""});
    return timedScript(timed);
}

// A rectangle of w x h at (x, y) in colour &HBBGGRR& with transparency `alpha` (ASS notation, 00 opaque).
std::string rectangle(int x, int y, int w, int h, const char* colour, const char* alpha = "00") {
    // Alignment 7 makes the position the top left corner, and zero border and shadow leave the
    // bare shape. The colour is written blue first: "3264C8" is blue 50, green 100 and red 200,
    // which the tests expect back as RGB 200, 100, 50.
    return "{\\an7\\pos(" + std::to_string(x) + "," + std::to_string(y) + ")\\bord0\\shad0\\1c&H" + colour +
           "&\\1a&H" + alpha + "&\\p1}m 0 0 l " + std::to_string(w) + " 0 " + std::to_string(w) + " " +
           std::to_string(h) + " 0 " + std::to_string(h);
}

Pixel pixelAt(const QMXRenderResult& result, int frameX, int frameY) {
    // The bitmap covers only part of the frame, so frame coordinates are shifted by its origin
    // first. Nothing checks the range, so the point must lie inside the bitmap.
    const uint8_t* p = result.pixels + (frameY - result.y) * result.stride + (frameX - result.x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Visible from 1 to 4 s: the tests use 2000 and 2500 ms for text that shows, and 5000 ms or later
// for an empty picture.
std::string bilingualScript() {
    SubtitleStyle style;
    style.darkBackground = true;
    style.textColor = "yellow";
    return SubtitleScript::ass({SubtitleCue{"1", 1000, 4000, "Hello 你好", "How are you today? 今天过得怎么样？"}}, style,
                               {}, 16.0 / 9.0, false);
}

// The compositing rule written out plainly, over libass's own masks for the same script.
struct Reference {
    // Stays all zero when nothing is visible, with the pixels packed four bytes each and no gap
    // between rows.
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

Reference referenceRender(const std::string& script, long long time, int width, int height) {
    ASS_Library* library = ass_library_init();
    // An empty callback keeps libass from printing its messages into the test output.
    ass_set_message_cb(library, [](int, const char*, va_list, void*) {}, nullptr);
    const std::string fonts = fontsFolder();
    ass_set_fonts_dir(library, fonts.c_str());
    ASS_Renderer* renderer = ass_renderer_init(library);
    // Font choice decides the shape of the masks, so it has to lead to the same fonts as in the
    // renderer under test, or the byte comparison fails.
    ass_set_fonts(renderer, nullptr, "Noto Sans CJK SC", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
    ass_set_frame_size(renderer, width, height);
    // libass takes a non-const buffer, so it gets a copy and the caller's script stays untouched.
    std::string copy = script;
    ASS_Track* track = ass_read_memory(library, copy.data(), copy.size(), nullptr);
    Reference out;
    ASS_Image* images = ass_render_frame(renderer, track, time, nullptr);
    // Starts as an inside-out box. If no mask is visible, right stays below left and the result
    // remains empty.
    int left = width, top = height, right = 0, bottom = 0;
    for (ASS_Image* i = images; i; i = i->next) {
        // The low byte of a libass colour is transparency, so FF means invisible. Such masks must
        // not enlarge the box.
        if (i->w == 0 || i->h == 0 || (i->color & 0xFF) == 0xFF)
            continue;
        // Each mask is cut to the frame before it widens the box, so a shape reaching outside
        // cannot push the bitmap past the edge.
        left = std::min(left, std::max(i->dst_x, 0));
        top = std::min(top, std::max(i->dst_y, 0));
        right = std::max(right, std::min(i->dst_x + i->w, width));
        bottom = std::max(bottom, std::min(i->dst_y + i->h, height));
    }
    if (right > left && bottom > top) {
        out = Reference{left, top, right - left, bottom - top, std::vector<uint8_t>((right - left) * (bottom - top) * 4, 0)};
        // The list is walked in libass's own order, which is the drawing order: later masks go on
        // top.
        for (ASS_Image* i = images; i; i = i->next) {
            // Turns transparency into opacity. No need to skip invisible masks here: with an
            // opacity of 0 the formula gives back the old pixel.
            const unsigned o = 255 - (i->color & 0xFF);
            const unsigned c[3] = {i->color >> 24, (i->color >> 16) & 0xFF, (i->color >> 8) & 0xFF};
            for (int y = std::max(i->dst_y, top); y < std::min(i->dst_y + i->h, bottom); ++y) {
                for (int x = std::max(i->dst_x, left); x < std::min(i->dst_x + i->w, right); ++x) {
                    const unsigned m = i->bitmap[(y - i->dst_y) * i->stride + (x - i->dst_x)];
                    // Adding 127 before dividing by 255 rounds to the nearest value. A full mask
                    // of 255 at opacity 128 gives (32640 + 127) / 255 = 128.
                    const unsigned a = (m * o + 127) / 255;
                    uint8_t* d = &out.pixels[((y - top) * out.width + (x - left)) * 4];
                    // Colours are stored already multiplied by alpha. Red 200 at alpha 128 over an
                    // empty pixel becomes (25600 + 127) / 255 = 100. Each channel then keeps the
                    // share 255 - a of what was below it.
                    for (int k = 0; k < 3; ++k)
                        d[k] = static_cast<uint8_t>((c[k] * a + d[k] * (255 - a) + 127) / 255);
                    d[3] = static_cast<uint8_t>(a + ((255 - a) * d[3] + 127) / 255);
                }
            }
        }
    }
    // The track and the renderer belong to the library and have to be released before it.
    ass_free_track(track);
    ass_renderer_done(renderer);
    ass_library_done(library);
    return out;
}

TEST(QMXRenderer, ZeroResultForBadSizesAndBeforeALoad) {
    auto renderer = makeRenderer();
    // A refused call leaves every field at zero, including "changed". That sets it apart from a
    // valid picture with nothing in it, which can report a change.
    const auto isZero = [](const QMXRenderResult& r) {
        return !r.pixels && r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0 && r.stride == 0 && r.changed == 0;
    };
    EXPECT_TRUE(isZero(qmx_renderer_render(renderer.get(), 0, 200, 100)));
    EXPECT_TRUE(isZero(qmx_renderer_render(nullptr, 0, 200, 100)));
    ASSERT_TRUE(load(renderer.get(), drawingScript({rectangle(10, 10, 50, 40, "3264C8")})));
    // Both sides must be between 1 and 8192. The sizes tried here each break that on one side, and
    // the largest allowed square follows.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 100}, {200, 0}, {9000, 100}, {200, 8193}, {-5, 100}})
        EXPECT_TRUE(isZero(qmx_renderer_render(renderer.get(), 500, w, h))) << w << "x" << h;
    const auto full = qmx_renderer_render(renderer.get(), 500, 8192, 8192);
    EXPECT_TRUE(full.pixels);
    EXPECT_EQ(qmx_renderer_load(nullptr, "x", 1), 0);
    // A null script is refused even with a length of 0.
    EXPECT_EQ(qmx_renderer_load(renderer.get(), nullptr, 0), 0);
    qmx_renderer_destroy(nullptr);
}

TEST(QMXRenderer, ScriptsUpTo64MiBAreAccepted) {
    auto renderer = makeRenderer();
    const std::string head = drawingScript({rectangle(10, 10, 50, 40, "3264C8")});
    // Fills the script up with a comment line. The "; " and the line break take three bytes, which
    // is why 3 is subtracted to land exactly on the limit.
    std::string script = head + "; " + std::string(QMX_RENDERER_MAX_SCRIPT_BYTES - head.size() - 3, 'x') + "\n";
    ASSERT_EQ(script.size(), std::size_t{QMX_RENDERER_MAX_SCRIPT_BYTES});
    EXPECT_TRUE(load(renderer.get(), script));
    // One byte more is too many, even if it is just an empty line.
    script.push_back('\n');
    EXPECT_FALSE(load(renderer.get(), script));
    // The 64 MiB script stays loaded.
    EXPECT_TRUE(qmx_renderer_render(renderer.get(), 500, 200, 100).pixels);
}

TEST(QMXRenderer, CompositesMasksSourceOverInPremultipliedRGBA) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        int x, y;
        Pixel expected;
    };
    // Transparency 80 means opacity 127 and 7F means 128. For translucent blue over opaque red,
    // red keeps (255 x 128 + 127) / 255 = 128, blue gets 127, and alpha is 127 + 128 = 255. With
    // both shapes translucent, the lower red falls from 127 to 64 and alpha reaches 127 + 64 =
    // 191. The last point lies inside the common box but in neither rectangle.
    const Case cases[] = {
        {"opaque mask", {rectangle(10, 10, 50, 40, "3264C8")}, 30, 30, {200, 100, 50, 255}},
        {"half coverage", {rectangle(10, 10, 50, 40, "3264C8", "7F")}, 30, 30, {100, 50, 25, 128}},
        {"translucent over opaque", {rectangle(10, 10, 50, 40, "0000FF"), rectangle(40, 20, 50, 40, "FF0000", "80")},
         50, 30, {128, 0, 127, 255}},
        {"translucent alone", {rectangle(10, 10, 50, 40, "0000FF"), rectangle(40, 20, 50, 40, "FF0000", "80")}, 80,
         55, {0, 0, 127, 127}},
        {"translucent over translucent",
         {rectangle(10, 10, 50, 40, "0000FF", "80"), rectangle(40, 20, 50, 40, "00FF00", "80")}, 50, 30,
         {64, 127, 0, 191}},
        {"uncovered corner", {rectangle(10, 10, 50, 40, "0000FF"), rectangle(40, 20, 50, 40, "FF0000", "80")}, 80, 12,
         {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A new renderer has no earlier picture, so the first result must report a change.
        auto renderer = makeRenderer();
        ASSERT_TRUE(load(renderer.get(), drawingScript(c.events))) << c.name;
        const auto result = qmx_renderer_render(renderer.get(), 500, 200, 100);
        ASSERT_TRUE(result.pixels) << c.name;
        EXPECT_EQ(result.changed, 1);
        // Rows follow each other without padding.
        EXPECT_EQ(result.stride, result.width * 4);
        EXPECT_EQ(pixelAt(result, c.x, c.y), c.expected) << c.name;
    }
}

TEST(QMXRenderer, BitmapCoversTheVisibleMasksClippedToTheFrame) {
    // libass pads its masks, so the bitmap holds each drawn rectangle with a margin, but never more than the
    // frame: a mask reaching out of the frame is cut at its edge.
    const struct {
        const char* name;
        std::vector<std::string> events;
        int left, top, right, bottom; // the drawn area inside the frame
        bool clippedLeft, clippedBottomRight;
    } cases[] = {
        {"inside", {rectangle(10, 10, 50, 40, "3264C8")}, 10, 10, 60, 50, false, false},
        {"two masks", {rectangle(10, 10, 50, 40, "3264C8"), rectangle(100, 60, 20, 10, "3264C8")}, 10, 10, 120, 70,
         false, false},
        {"left of the frame", {rectangle(-20, 10, 50, 40, "3264C8")}, 0, 10, 30, 50, true, false},
        {"past the bottom right", {rectangle(170, 80, 50, 40, "3264C8")}, 170, 80, 200, 100, false, true},
        {"invisible mask ignored",
         {rectangle(10, 10, 50, 40, "3264C8"), rectangle(150, 80, 20, 10, "FFFFFF", "FF")}, 10, 10, 60, 50, false,
         false},
    };
    for (const auto& c : cases) {
        auto renderer = makeRenderer();
        ASSERT_TRUE(load(renderer.get(), drawingScript(c.events))) << c.name;
        const auto r = qmx_renderer_render(renderer.get(), 500, 200, 100);
        ASSERT_TRUE(r.pixels) << c.name;
        // Whatever the drawing does, the bitmap has to stay within the frame of 200 x 100.
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= 200 && r.y + r.height <= 100) << c.name;
        EXPECT_TRUE(r.x <= c.left && r.y <= c.top && r.x + r.width >= c.right && r.y + r.height >= c.bottom) << c.name;
        // The drawn area must be covered, but the padding to the right and below has to stay under
        // 16 pixels. A bitmap of the whole frame would fail this, and so would one that counts the
        // invisible mask.
        EXPECT_LT(r.x + r.width, c.right + 16) << c.name;
        EXPECT_LT(r.y + r.height, c.bottom + 16) << c.name;
        // A shape cut by the frame must reach its very edge, with no padding left on that side.
        if (c.clippedLeft) {
            EXPECT_EQ(r.x, 0) << c.name;
        }
        if (c.clippedBottomRight) {
            EXPECT_EQ((std::array{r.x + r.width, r.y + r.height}), (std::array{200, 100})) << c.name;
        }
        // Inside the first rectangle, and the padding at the bitmap's corner when nothing was cut there.
        EXPECT_EQ(pixelAt(r, c.left + 5, c.top + 5), (Pixel{200, 100, 50, 255})) << c.name;
        if (!c.clippedLeft) {
            EXPECT_EQ(pixelAt(r, r.x, r.y), (Pixel{0, 0, 0, 0})) << c.name;
        }
    }
}

TEST(QMXRenderer, MatchesThePlainCompositingOfLibassMasksForRealText) {
    const std::string script = bilingualScript();
    auto renderer = makeRenderer();
    ASSERT_TRUE(load(renderer.get(), script));
    // Two sizes have the 16:9 shape the script was made for. The third is taller than wide, so
    // scaling and placement are also compared when the shapes do not match.
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1920, 1080}, {640, 360}, {333, 777}}) {
        const auto result = qmx_renderer_render(renderer.get(), 2000, width, height);
        const auto reference = referenceRender(script, 2000, width, height);
        ASSERT_TRUE(result.pixels) << width;
        EXPECT_EQ((std::array{result.x, result.y, result.width, result.height}),
                  (std::array{reference.x, reference.y, reference.width, reference.height}));
        // Fatal on purpose: the comparison below reads this many bytes from both buffers.
        ASSERT_EQ(reference.pixels.size(), std::size_t(result.stride) * result.height);
        EXPECT_EQ(std::memcmp(result.pixels, reference.pixels.data(), reference.pixels.size()), 0) << width;
    }
}

TEST(QMXRenderer, UnchangedPicturesAreReturnedWithoutCompositing) {
    auto renderer = makeRenderer();
    ASSERT_TRUE(load(renderer.get(), bilingualScript()));
    const auto first = qmx_renderer_render(renderer.get(), 2000, 1920, 1080);
    ASSERT_TRUE(first.pixels);
    EXPECT_EQ(first.changed, 1);
    // Copied because the renderer owns the pixels and other sizes are rendered before they are
    // needed again.
    const std::vector<uint8_t> firstPixels(first.pixels, first.pixels + first.stride * first.height);

    // The text is still and shows at both times, so the renderer may hand back the very same
    // memory and report no change.
    const auto again = qmx_renderer_render(renderer.get(), 2500, 1920, 1080);
    EXPECT_EQ(again.changed, 0);
    EXPECT_EQ(again.pixels, first.pixels);
    EXPECT_EQ((std::array{again.x, again.y, again.width, again.height}),
              (std::array{first.x, first.y, first.width, first.height}));

    // Only the frame size changes: a new picture even if libass saw no change.
    const auto resized = qmx_renderer_render(renderer.get(), 2500, 1280, 720);
    EXPECT_EQ(resized.changed, 1);
    EXPECT_LT(resized.width, first.width);

    // Nothing shows: no pixels, reported as a change; the text composites afresh afterwards.
    const auto empty = qmx_renderer_render(renderer.get(), 6000, 1920, 1080);
    // An empty picture following one with text counts as a change, so a caller knows it has to
    // clear what it shows.
    EXPECT_FALSE(empty.pixels);
    EXPECT_EQ(empty.changed, 1);
    EXPECT_EQ(empty.width, 0);
    const auto emptyAgain = qmx_renderer_render(renderer.get(), 6500, 1920, 1080);
    EXPECT_FALSE(emptyAgain.pixels);
    const auto back = qmx_renderer_render(renderer.get(), 2000, 1920, 1080);
    // The empty picture replaced the cached text, so the same time and size as at first is a
    // change again, though the bytes must come out equal.
    EXPECT_EQ(back.changed, 1);
    ASSERT_EQ(std::size_t(back.stride) * back.height, firstPixels.size());
    EXPECT_EQ(std::memcmp(back.pixels, firstPixels.data(), firstPixels.size()), 0);

    // A new script drops the cached picture even when it draws the same.
    ASSERT_TRUE(load(renderer.get(), bilingualScript()));
    EXPECT_EQ(qmx_renderer_render(renderer.get(), 2000, 1920, 1080).changed, 1);
}

// One renderer asked a sequence of times and sizes must give at every step what a renderer that never saw
// the earlier steps gives: reusing the previous picture is only right while it cannot have changed.
TEST(QMXRenderer, ReusedPicturesMatchAFreshRenderAtEveryStep) {
    // Most steps give only a time and use the script's own size.
    struct Step {
        int64_t time;
        int width = 200, height = 100;
    };
    // Ends the override block that each case opens with "{" and its own tags, then draws a
    // rectangle of 40 x 30.
    const std::string rect = "\\bord0\\shad0\\p1}m 0 0 l 40 0 40 30 0 30";
    // In the animated cases the same event shows throughout and yet the picture differs, even
    // between 3000 and 3001 ms, so comparing the set of visible events is not enough to allow
    // reuse. The still cases change through events that start or end, through a time after all of
    // them, or through the frame size alone.
    const struct {
        const char* name;
        std::vector<TimedEvent> events;
        std::vector<Step> steps; // the first two give different pictures
    } cases[] = {
        {"move", {{"0:00:00.00", "0:00:10.00", "{\\an7\\move(10,10,150,60)" + rect}}, {{1000}, {2000}, {2100}, {2000}}},
        {"fade", {{"0:00:00.00", "0:00:10.00", "{\\an7\\pos(10,10)\\fad(3000,0)" + rect}}, {{500}, {1500}, {2500}}},
        {"transform",
         {{"0:00:00.00", "0:00:10.00", "{\\an7\\pos(10,10)\\t(0,5000,\\1c&H0000FF&)" + rect}},
         {{1000}, {3000}, {3001}}},
        {"karaoke",
         {{"0:00:00.00", "0:00:10.00", "{\\an7\\pos(10,10)\\2c&H0000FF&\\k100}AB{\\k100}CD"}},
         {{500}, {1500}, {2500}}},
        {"scrolling effect", {{"0:00:00.00", "0:00:10.00", "{\\an7" + rect, "Scroll up;0;100;20"}},
         {{1000}, {2000}, {2050}}},
        {"still events coming and going",
         {{"0:00:00.00", "0:00:10.00", "{\\an7\\pos(10,10)" + rect},
          {"0:00:02.00", "0:00:04.00", "{\\an7\\pos(100,50)" + rect}},
         {{1000}, {3000}, {3500}, {5000}, {3000}, {1000}, {12000}, {1500}}},
        {"still event resized", {{"0:00:00.00", "0:00:10.00", "{\\an7\\pos(10,10)" + rect}},
         {{1000}, {2000, 400, 200}, {3000, 400, 200}, {4000}}},
    };
    // Two empty results count as equal. The boxes are compared before the bytes, so both buffers
    // have the same length by then. The "changed" flag is left out because the fresh renderer has
    // no earlier picture to compare with.
    const auto same = [](const QMXRenderResult& a, const QMXRenderResult& b) {
        if (!a.pixels || !b.pixels)
            return !a.pixels && !b.pixels;
        return std::array{a.x, a.y, a.width, a.height, a.stride} == std::array{b.x, b.y, b.width, b.height, b.stride} &&
               std::memcmp(a.pixels, b.pixels, std::size_t(a.stride) * a.height) == 0;
    };
    for (const auto& c : cases) {
        const std::string script = timedScript(c.events);
        // Lives through all steps of a case, while the renderer it is compared with is made anew
        // at each step.
        auto reused = makeRenderer();
        ASSERT_TRUE(load(reused.get(), script)) << c.name;
        std::vector<std::pair<std::array<int32_t, 4>, std::vector<uint8_t>>> pictures;
        for (const Step& step : c.steps) {
            const auto result = qmx_renderer_render(reused.get(), step.time, step.width, step.height);
            auto fresh = makeRenderer();
            ASSERT_TRUE(load(fresh.get(), script)) << c.name;
            const auto expected = qmx_renderer_render(fresh.get(), step.time, step.width, step.height);
            EXPECT_TRUE(same(result, expected)) << c.name << " at " << step.time;
            // Pixels are copied, since the next step may overwrite them. An empty picture becomes
            // an empty vector.
            pictures.emplace_back(
                std::array{result.x, result.y, result.width, result.height},
                std::vector<uint8_t>(result.pixels, result.pixels ? result.pixels + result.stride * result.height : nullptr));
        }
        // If the first two pictures were equal, a renderer that wrongly reused the old one would
        // go unnoticed.
        EXPECT_NE(pictures[0], pictures[1]) << c.name << ": the fixture should change between its first two steps";
    }
}

TEST(QMXRenderer, UnreadableScriptKeepsThePreviousOne) {
    auto renderer = makeRenderer();
    ASSERT_TRUE(load(renderer.get(), drawingScript({rectangle(10, 10, 50, 40, "3264C8")})));
    const auto before = qmx_renderer_render(renderer.get(), 500, 200, 100);
    ASSERT_TRUE(before.pixels);
    // A failed load must leave both the script and its cached picture in place, so the next render
    // reports no change and returns the same memory.
    EXPECT_FALSE(load(renderer.get(), "this is not a subtitle script"));
    EXPECT_FALSE(load(renderer.get(), ""));
    const auto after = qmx_renderer_render(renderer.get(), 500, 200, 100);
    EXPECT_EQ(after.changed, 0);
    EXPECT_EQ(after.pixels, before.pixels);
}

TEST(SubtitleRasterizer, BilingualTextAt1080pLiesInsideTheFrame) {
    const std::string script = SubtitleScript::ass({SubtitleCue{"1", 0, 2000, "Hello 你好", ""}}, SubtitleStyle{}, {},
                                                   16.0 / 9.0, false);
    SubtitleRasterizer rasterizer(script);
    const auto bitmap = rasterizer.render(1000, 1920, 1080);
    ASSERT_TRUE(bitmap);
    const RGBAImage& image = *bitmap->image;
    EXPECT_GT(image.width, 100);
    EXPECT_GT(image.height, 40);
    EXPECT_EQ(image.stride, image.width * 4);
    EXPECT_EQ(image.pixels.size(), std::size_t(image.stride) * image.height);
    // The rectangle takes its size from the image, so a caller can draw it without scaling.
    EXPECT_EQ(bitmap->rect, (SubtitleRect{bitmap->rect.x, bitmap->rect.y, double(image.width), double(image.height)}));
    EXPECT_GE(bitmap->rect.x, 0);
    EXPECT_GE(bitmap->rect.y, 0);
    EXPECT_LE(bitmap->rect.x + bitmap->rect.width, 1920);
    EXPECT_LE(bitmap->rect.y + bitmap->rect.height, 1080);
    // Bottom-centred at 90 % of the height.
    EXPECT_NEAR(bitmap->rect.x + bitmap->rect.width / 2, 960, 20);
    EXPECT_NEAR(bitmap->rect.y + bitmap->rect.height, 0.9 * 1080, 30);
    // White text over a black outline: both show, and no colour exceeds its alpha (premultiplied).
    bool white = false, black = false;
    // Each step of four bytes is one pixel. Reading red alone is enough to tell white from black.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const auto* p = &image.pixels[i];
        EXPECT_TRUE(p[0] <= p[3] && p[1] <= p[3] && p[2] <= p[3]);
        white = white || (p[0] == 255 && p[3] == 255);
        black = black || (p[0] == 0 && p[3] == 255);
    }
    EXPECT_TRUE(white);
    EXPECT_TRUE(black);
}

TEST(SubtitleRasterizer, EscapedTextDoesNotChangeTheLook) {
    // Gives the height of the drawn text for one cue, or 0 if nothing was drawn.
    const auto heightOf = [](const std::string& text) {
        SubtitleRasterizer rasterizer(
            SubtitleScript::ass({SubtitleCue{"1", 0, 2000, text, ""}}, SubtitleStyle{}, {}, 16.0 / 9.0, false));
        const auto bitmap = rasterizer.render(1000, 1920, 1080);
        return bitmap ? bitmap->rect.height : 0.0;
    };
    const double plain = heightOf("X");
    // A height of 0 would make the limit below meaningless.
    ASSERT_GT(plain, 0);
    // These texts contain font size tags or line breaks in script syntax. If one took effect, the
    // text would be far taller or run over several lines; shown as plain characters it stays under
    // 1.6 times the height of an X.
    for (const char* text : {"{\\fs300}X", "\\fs300X", "}{\\fs300}X", "X\\N\\NX"})
        EXPECT_LT(heightOf(text), plain * 1.6) << text;
}

TEST(SubtitleRasterizer, RepeatedRenderReturnsTheSameImage) {
    SubtitleRasterizer rasterizer(bilingualScript());
    const auto first = rasterizer.render(2000, 1920, 1080);
    ASSERT_TRUE(first);
    const auto second = rasterizer.render(2000, 1920, 1080);
    ASSERT_TRUE(second);
    // Compares the image objects and not just their pixels, so a caller can recognise an unchanged
    // picture by its pointer.
    EXPECT_EQ(second->image.get(), first->image.get());
    EXPECT_EQ(second->rect, first->rect);

    // A size that is not finite gives nothing and leaves the cache alone.
    EXPECT_FALSE(rasterizer.render(2000, std::nan(""), 1080));
    EXPECT_FALSE(rasterizer.render(2000, 1920, std::numeric_limits<double>::infinity()));
    const auto third = rasterizer.render(2000, 1920, 1080);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->image.get(), first->image.get());

    // Nothing visible clears the cache; the text comes back as a new image.
    EXPECT_FALSE(rasterizer.render(5000, 1920, 1080));
    // The earlier image is still held here, so its address cannot be used again and a different
    // pointer proves a new image.
    const auto fourth = rasterizer.render(2000, 1920, 1080);
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth->image.get(), first->image.get());
    EXPECT_EQ(fourth->image->pixels, first->image->pixels);
}

TEST(SubtitleRasterizer, SizesAreRoundedAndLimited) {
    SubtitleRasterizer rasterizer(drawingScript({rectangle(0, 0, 200, 100, "3264C8")}));
    // The drawing fills the whole frame, so the bitmap's size is the frame size the renderer used.
    const struct {
        double width, height;
        double expectedWidth, expectedHeight;
    } cases[] = {{0.4, 0.4, 1, 1}, {9000.7, 100, 8192, 100}, {199.5, 99.4, 200, 99}, {-50, 1e300, 1, 8192}};
    for (const auto& c : cases) {
        const auto bitmap = rasterizer.render(500, c.width, c.height);
        ASSERT_TRUE(bitmap) << c.width;
        EXPECT_EQ(bitmap->rect, (SubtitleRect{0, 0, c.expectedWidth, c.expectedHeight})) << c.width << "x" << c.height;
    }
}

TEST(SubtitleRasterizer, BadScriptsAreRefusedAndTheOldOneStays) {
    EXPECT_THROW(SubtitleRasterizer("not a script"), MediaOperationError);
    try {
        // The constructor throws, so FAIL runs only if an empty script was accepted.
        SubtitleRasterizer rasterizer("");
        FAIL();
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::invalidSubtitles);
    }

    SubtitleRasterizer rasterizer(bilingualScript());
    const auto before = rasterizer.render(2000, 1920, 1080);
    ASSERT_TRUE(before);
    try {
        // Has a script's first header but nothing usable after it, and must be refused like the
        // others.
        rasterizer.update("[Script Info]\nnot really");
        FAIL();
    } catch (const MediaOperationError& error) {
        EXPECT_EQ(error.errorCase(), MediaOperationError::invalidSubtitles);
    }
    const auto after = rasterizer.render(2000, 1920, 1080);
    ASSERT_TRUE(after);
    // The rejected update left the cached image alone, and the very same object comes back.
    EXPECT_EQ(after->image.get(), before->image.get());

    // A good update replaces the picture, even one that looks the same.
    rasterizer.update(bilingualScript());
    const auto updated = rasterizer.render(2000, 1920, 1080);
    ASSERT_TRUE(updated);
    EXPECT_NE(updated->image.get(), before->image.get());
    rasterizer.update(drawingScript({rectangle(10, 10, 50, 40, "3264C8")}));
    const auto drawing = rasterizer.render(500, 200, 100);
    ASSERT_TRUE(drawing);
    // The rectangle ends at 60 across and 50 down, and 20 pixels are allowed for padding. Passing
    // shows that the new script is the one being drawn.
    EXPECT_LE(drawing->rect.x + drawing->rect.width, 80);
    EXPECT_LE(drawing->rect.y + drawing->rect.height, 70);
}

// Made before its script, a rasterizer shows nothing; once updated it draws what one made with the script does.
TEST(SubtitleRasterizer, MadeWithoutAScriptShowsNothingUntilUpdated) {
    SubtitleRasterizer later;
    // Rendering without a script gives an empty result rather than an error.
    EXPECT_FALSE(later.render(2000, 1920, 1080));
    later.update(bilingualScript());
    const auto drawn = later.render(2000, 1920, 1080);
    ASSERT_TRUE(drawn);
    SubtitleRasterizer made(bilingualScript());
    const auto expected = made.render(2000, 1920, 1080);
    ASSERT_TRUE(expected);
    EXPECT_EQ(drawn->rect, expected->rect);
    EXPECT_EQ(drawn->image->pixels, expected->image->pixels);
}

TEST(SubtitleRasterizer, ConcurrentRendersSeeWholePictures) {
    const std::string script = SubtitleScript::ass(
        {SubtitleCue{"1", 0, 1000, "First line", "第一行"}, SubtitleCue{"2", 1000, 2000, "Second", "第二"}},
        SubtitleStyle{}, {}, 16.0 / 9.0, false);
    // A separate rasterizer, used by one thread only, supplies the two pictures that the threads
    // may see.
    SubtitleRasterizer reference(script);
    const std::vector<std::uint8_t> first = reference.render(500, 1280, 720)->image->pixels;
    const std::vector<std::uint8_t> second = reference.render(1500, 1280, 720)->image->pixels;

    SubtitleRasterizer shared(script);
    std::vector<std::thread> threads;
    // One counter per thread, so counting needs no lock.
    std::array<int, 4> mismatches{};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Each thread switches between the two times, and neighbouring threads start on
                // opposite ones. The cached picture therefore keeps being replaced while other
                // threads still hold theirs.
                const bool early = (i + t) % 2 == 0;
                const auto bitmap = shared.render(early ? 500 : 1500, 1280, 720);
                // A missing picture, the wrong one or a mixture of both counts as a mismatch.
                if (!bitmap || bitmap->image->pixels != (early ? first : second))
                    ++mismatches[t];
            }
        });
    }
    // The counters may be read only after all threads have ended, and a thread object destroyed
    // without a join would end the program.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, (std::array<int, 4>{}));
}

} // namespace
} // namespace media
