// Per-frame cost of the subtitle rasterizer for a two-line bilingual cue at 1920 x 1080.
//
// Every timed frame alternates between two cues, so libass reports a change and each side composites a new
// picture; the glyph caches are warm on both sides, as they are during playback. The reference is what a
// caller would write without the rasterizer: ass_render_frame, a bounding box and a plain per-pixel blend
// into a fresh buffer.
#include "media/input/FrameworkResources.h"
#include "media/native/qmx_renderer.h"
#include "media/subtitles/SubtitleRasterizer.h"
#include "media/subtitles/SubtitleScript.h"

#include <ass/ass.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;
// One time falls in each cue of script(): 1000 lies in 0 to 3000 and 4000 in 3000 to 6000, so
// switching between them changes the text on screen. Moving a cue's span means checking these
// again.
constexpr std::int64_t times[2] = {1000, 4000};

std::string script() {
    media::SubtitleStyle style;
    style.darkBackground = true;
    // The aspect ratio given here matches frameWidth by frameHeight. Both sides load this same
    // script, which is what makes their pictures comparable.
    return media::SubtitleScript::ass(
        {media::SubtitleCue{"1", 0, 3000, "We should leave before the rain starts.", "我们应该在下雨之前离开。"},
         media::SubtitleCue{"2", 3000, 6000, "Did you remember to bring the keys?", "你记得带钥匙了吗？"}},
        style, {}, 16.0 / 9.0, false);
}

std::string fontsFolder() {
    return media::FrameworkResources::resource("Fonts").string();
}

struct Picture {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

Picture blend(const ASS_Image* images, int width, int height) {
    // The box starts inside out, so the first visible image sets all four edges. If no image is
    // visible, right stays at or below left and the empty Picture is returned, which samePicture
    // reads as nothing drawn.
    int left = width, top = height, right = 0, bottom = 0;
    for (const ASS_Image* i = images; i; i = i->next) {
        // The low byte of a libass colour is transparency, so 0xFF is fully invisible. Such an
        // image must not widen the box.
        if (i->w == 0 || i->h == 0 || (i->color & 0xFF) == 0xFF)
            continue;
        // Edges are clamped to the frame: an image at dst_x -10 with w 50 contributes left 0 and
        // right 40.
        left = std::min(left, std::max(i->dst_x, 0));
        top = std::min(top, std::max(i->dst_y, 0));
        right = std::max(right, std::min(i->dst_x + i->w, width));
        bottom = std::max(bottom, std::min(i->dst_y + i->h, height));
    }
    Picture out;
    if (right <= left || bottom <= top)
        return out;
    out = Picture{left, top, right - left, bottom - top,
                  std::vector<std::uint8_t>(std::size_t(right - left) * (bottom - top) * 4, 0)};
    // Images are blended in list order, later ones over earlier ones. Invisible images need no
    // skip here: their o is 0, so a is 0 and the pixel keeps its value.
    for (const ASS_Image* i = images; i; i = i->next) {
        const unsigned o = 255 - (i->color & 0xFF);
        // The colour is packed as red, green, blue, transparency from the top byte down:
        // 0xFF800000 gives 255, 128, 0 and an opacity o of 255.
        const unsigned c[3] = {i->color >> 24, (i->color >> 16) & 0xFF, (i->color >> 8) & 0xFF};
        const int x0 = std::max(i->dst_x, left), x1 = std::min(i->dst_x + i->w, right);
        for (int y = std::max(i->dst_y, top); y < std::min(i->dst_y + i->h, bottom); ++y) {
            // Both row pointers are shifted so that the frame's x indexes them directly: mask[x]
            // reads bitmap column x - dst_x, and row + x * 4 writes picture column x - left.
            const std::uint8_t* mask = i->bitmap + (y - i->dst_y) * i->stride - i->dst_x;
            std::uint8_t* row = &out.pixels[std::size_t(y - top) * out.width * 4] - left * 4;
            for (int x = x0; x < x1; ++x) {
                // Adding 127 before dividing by 255 rounds to nearest instead of down. A mask of
                // 128 at opacity 255 gives 128.
                const unsigned a = (mask[x] * o + 127) / 255;
                std::uint8_t* d = row + x * 4;
                for (int k = 0; k < 3; ++k)
                    d[k] = static_cast<std::uint8_t>((c[k] * a + d[k] * (255 - a) + 127) / 255);
                // Coverage accumulates: a of 128 over an alpha of 128 gives 128 + 64 = 192.
                d[3] = static_cast<std::uint8_t>(a + ((255 - a) * d[3] + 127) / 255);
            }
        }
    }
    return out;
}

void BM_BareLibass(benchmark::State& state) {
    ASS_Library* library = ass_library_init();
    // An empty callback keeps libass messages out of the benchmark output.
    ass_set_message_cb(library, [](int, const char*, va_list, void*) {}, nullptr);
    const std::string fonts = fontsFolder();
    ass_set_fonts_dir(library, fonts.c_str());
    ASS_Renderer* renderer = ass_renderer_init(library);
    ass_set_fonts(renderer, nullptr, "Noto Sans CJK SC", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
    ass_set_cache_limits(renderer, 512, 24);
    ass_set_frame_size(renderer, frameWidth, frameHeight);
    // Not const, because ass_read_memory takes a plain char pointer.
    std::string text = script();
    ASS_Track* track = ass_read_memory(library, text.data(), text.size(), nullptr);
    std::size_t frame = 0;
    for (auto _ : state) {
        // The image list belongs to the renderer and lasts only until its next render, so blend
        // must finish with it within the iteration.
        const ASS_Image* images = ass_render_frame(renderer, track, times[frame++ & 1], nullptr);
        Picture picture = blend(images, frameWidth, frameHeight);
        benchmark::DoNotOptimize(picture.pixels.data());
    }
    // The track and renderer go before the library they were made from.
    ass_free_track(track);
    ass_renderer_done(renderer);
    ass_library_done(library);
}

void BM_QMXRenderer(benchmark::State& state) {
    const std::string fonts = fontsFolder();
    QMXRenderer* renderer = qmx_renderer_create(fonts.c_str());
    const std::string text = script();
    qmx_renderer_load(renderer, text.data(), text.size());
    std::size_t frame = 0;
    for (auto _ : state) {
        const QMXRenderResult result = qmx_renderer_render(renderer, times[frame++ & 1], frameWidth, frameHeight);
        // An unchanged result would mean the iteration timed something other than composing a new
        // picture, so the run is marked as failed.
        if (!result.changed)
            state.SkipWithError("the picture did not change");
        benchmark::DoNotOptimize(result.pixels);
    }
    qmx_renderer_destroy(renderer);
}

// What the application calls: the native render plus the copy into a shared image.
void BM_SubtitleRasterizer(benchmark::State& state) {
    media::SubtitleRasterizer rasterizer(script());
    std::size_t frame = 0;
    for (auto _ : state) {
        auto bitmap = rasterizer.render(times[frame++ & 1], frameWidth, frameHeight);
        benchmark::DoNotOptimize(bitmap);
    }
}

// Playback inside one cue: the time moves on, libass finds the picture unchanged, and the image made for the
// first frame is handed out again.
void BM_SubtitleRasterizerUnchanged(benchmark::State& state) {
    media::SubtitleRasterizer rasterizer(script());
    // The reference image for the loop. main has already run samePicture, which stops the program
    // if a render at this time comes back empty.
    const auto first = rasterizer.render(times[0], frameWidth, frameHeight);
    std::int64_t frame = 0;
    for (auto _ : state) {
        // Times run from 100 to 2899 and wrap back to 100, so they stay inside the first cue,
        // which ends at 3000.
        auto bitmap = rasterizer.render(100 + (frame++ % 2800), frameWidth, frameHeight);
        // Compares which image object is returned, not its pixels, so an equal but newly made
        // image also fails.
        if (!bitmap || bitmap->image != first->image)
            state.SkipWithError("the cached image was not returned");
        benchmark::DoNotOptimize(bitmap);
    }
}

} // namespace

// Iterations are judged by wall time instead of CPU time.
BENCHMARK(BM_BareLibass)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QMXRenderer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SubtitleRasterizer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SubtitleRasterizerUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace {

// Both sides must make the same picture of the same frame: the same rectangle and, pixel by pixel, the same
// colour within a rounding step (ours is premultiplied RGBA, the plain blend straight RGBA).
bool samePicture() {
    ASS_Library* library = ass_library_init();
    ass_set_message_cb(library, [](int, const char*, va_list, void*) {}, nullptr);
    const std::string fonts = fontsFolder();
    ass_set_fonts_dir(library, fonts.c_str());
    ASS_Renderer* renderer = ass_renderer_init(library);
    ass_set_fonts(renderer, nullptr, "Noto Sans CJK SC", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
    ass_set_frame_size(renderer, frameWidth, frameHeight);
    std::string text = script();
    ASS_Track* track = ass_read_memory(library, text.data(), text.size(), nullptr);
    // blend copies into its own buffer, so the picture outlives the renderer and track released
    // below.
    const Picture bare = blend(ass_render_frame(renderer, track, times[0], nullptr), frameWidth, frameHeight);
    ass_free_track(track);
    ass_renderer_done(renderer);
    ass_library_done(library);

    media::SubtitleRasterizer rasterizer(script());
    const auto ours = rasterizer.render(times[0], frameWidth, frameHeight);
    if (!ours || bare.pixels.empty()) {
        std::printf("outputs equal (picture): NO, a side drew nothing\n");
        return false;
    }
    const auto& image = *ours->image;
    const int rx = static_cast<int>(ours->rect.x), ry = static_cast<int>(ours->rect.y);
    std::printf("pictures: ours %dx%d at %d,%d; plain blend %dx%d at %d,%d\n", image.width, image.height, rx, ry,
                bare.width, bare.height, bare.x, bare.y);
    long long differing = 0, covered = 0;
    // The whole frame is scanned, not just the shared rectangle. A side has zeros outside its own
    // picture, so a shifted or larger rectangle shows up as differing pixels.
    for (int y = 0; y < frameHeight; ++y) {
        for (int x = 0; x < frameWidth; ++x) {
            std::uint8_t a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
            const int ox = x - rx, oy = y - ry;
            if (ox >= 0 && oy >= 0 && ox < image.width && oy < image.height)
                std::copy_n(&image.pixels[std::size_t(oy) * image.stride + std::size_t(ox) * 4], 4, a);
            const int bx = x - bare.x, by = y - bare.y;
            if (bx >= 0 && by >= 0 && bx < bare.width && by < bare.height) {
                const std::uint8_t* p = &bare.pixels[(std::size_t(by) * bare.width + bx) * 4];
                for (int k = 0; k < 3; ++k)
                    b[k] = static_cast<std::uint8_t>((p[k] * p[3] + 127) / 255); // premultiplied, as ours
                b[3] = p[3];
            }
            // Pixels transparent on both sides are left out, or the large empty area would hide
            // differences in the ratio below.
            if (a[3] == 0 && b[3] == 0)
                continue;
            ++covered;
            for (int k = 0; k < 4; ++k) {
                // The break counts a pixel once however many of its channels differ.
                if (std::abs(int(a[k]) - int(b[k])) > 3) {
                    ++differing;
                    break;
                }
            }
        }
    }
    // At most one covered pixel in a thousand may differ: 200000 covered allow 200. Requiring
    // covered above 0 stops two fully transparent pictures from passing as equal.
    const bool same = covered > 0 && differing * 1000 <= covered;
    std::printf("outputs equal (picture): %s, %lld of %lld covered pixels differ by more than 3 levels\n",
                same ? "yes" : "NO", differing, covered);
    return same;
}

} // namespace

int main(int argc, char** argv) {
    // Initialize takes the library's own flags out of argv, so whatever remains is reported as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The comparison comes before any timing, so no figures are printed for sides that draw
    // different pictures.
    if (!samePicture())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
