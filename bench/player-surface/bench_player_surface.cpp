// Paints 1,000 1080p frames with a two-line subtitle through the player surface of a real project page
// controller (real library, edit session, rasterizer), and the same pictures with one plain QPainter: the
// frame and a subtitle bitmap rendered once beforehand, under the same rounded clip. Both sides paint into a
// 1920x1080 image offscreen, in rounds that alternate which side goes first; the same frame painted by both
// is compared first. Prints milliseconds per frame of each side and ends with "ratio: R", the median of the
// rounds' surface / plain painter.

#include "../support/Rounds.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/library/MediaLibrary.h"
#include "app/shell/KivoModel.h"
#include "app/shell/StandIns.h"
#include "app/workspace/PlayerSurface.h"
#include "app/workspace/ProjectController.h"
#include "app/workspace/ProjectPlayer.h"
#include "media/subtitles/SubtitleRasterizer.h"
#include "media/subtitles/SubtitleScript.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using kivo::bench::median;
using kivo::bench::samples;

using namespace kivo;

constexpr int frames = 1000;
constexpr int rounds = 5;
constexpr int width = 1920;
constexpr int height = 1080;

// Hands out the frame the benchmark sets, like the real player after each decoded picture.
class BenchPlayer final : public workspace::ProjectPlayer {
public:
    bool isPlaying() const override { return true; }
    bool isPreparingAudio() const override { return false; }
    double position() const override { return position_; }
    double duration() const override { return 60; }
    double volume() const override { return 1; }
    void setVolume(double) override {}
    QCoro::Task<void> load(std::filesystem::path, media::MediaInfo, bool, base::CancellationToken) override { co_return; }
    QCoro::Task<void> prepare(double, base::CancellationToken) override { co_return; }
    QCoro::Task<void> prepare(media::MediaAudioTrack, std::vector<media::MediaAudioTrack>, double,
                              base::CancellationToken) override {
        co_return;
    }
    QCoro::Task<void> seek(double, base::CancellationToken) override { co_return; }
    void play() override {}
    void pause() override {}
    void close() override {}
    void attach(QWidget*) override {}
    std::shared_ptr<const QImage> latestFrame() const override { return frame_; }

    // Both fields are set before the signal, because a directly connected slot runs inside the
    // emit and may read latestFrame() or position() at once.
    void show(std::shared_ptr<const QImage> frame, double position) {
        frame_ = std::move(frame);
        position_ = position;
        emit positionChanged(position);
    }

private:
    std::shared_ptr<const QImage> frame_;
    double position_ = 0;
};

// Waits for a task by turning the event loop until it has ended, then returns its value or throws
// its exception.
template <typename T>
T await(QCoro::Task<T> task) {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
    // The coroutine reaches its captures through this lambda object, so runner and the locals
    // above must live until done is set. The loop below guarantees that. The task is a parameter,
    // not a capture, so it is kept in the coroutine's own frame.
    auto runner = [&](QCoro::Task<T> inner) -> QCoro::Task<void> {
        try {
            value = co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto started = runner(std::move(task));
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// Wraps the task to return a dummy int, because the template above stores a value and cannot hold
// void.
void await(QCoro::Task<void> task) {
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<int> {
        co_await std::move(inner);
        co_return 0;
    };
    (void)await(wrapped(std::move(task)));
}

// One clip from 0 to 59 s covers all the times painted, which run from 1.0 s to 1 + 999 / 30 =
// 34.3 s. The subtitle is therefore the same on each frame, which lets the floor use one bitmap
// throughout.
media::SubtitleDocument twoLines() {
    media::SubtitleTrack track;
    track.id = "T1";
    track.name = "Track 1";
    track.role = media::SubtitleTrackRole::custom;
    track.style.bilingual = false;
    media::SubtitleClip clip;
    clip.id = "c1";
    clip.trackID = "T1";
    clip.startMs = 0;
    clip.endMs = 59'000;
    clip.text = "The quick brown fox jumps over the lazy dog\nand keeps running across the field";
    media::SubtitleDocument document;
    document.tracks = {track};
    document.clips = {clip};
    return document;
}

// Two pictures are enough to change the frame on each paint. The darker top left quarter makes a
// shifted, scaled or flipped picture show up in the pixel comparison, which a single flat colour
// would hide.
std::vector<std::shared_ptr<const QImage>> makeFrames() {
    std::vector<std::shared_ptr<const QImage>> made;
    for (QColor colour : {QColor(30, 90, 160), QColor(160, 90, 30)}) {
        auto image = std::make_shared<QImage>(width, height, QImage::Format_RGB32);
        image->fill(colour);
        QPainter painter(image.get());
        painter.fillRect(0, 0, width / 2, height / 2, colour.darker());
        made.push_back(std::move(image));
    }
    return made;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Declared before the library, so the folder is removed only after the library working in it
    // has been destroyed.
    QTemporaryDir folder;

    shell::StandInServiceFactory factory;
    shell::StoredCredentialsAccount account([] { return std::optional<QString>(); });
    shell::KivoModel model(factory, account);
    library::MediaLibrary library(std::filesystem::path(folder.path().toStdString()) / "EditorProjects");
    await(library.load(std::string("bench-user")));
    library::LocalProject record = library::LocalProject::initial("en");
    record.owner = "bench-user";
    record.name = "Bench";
    record.videoFilename = "original.mp4";
    record.fingerprint = std::string(64, 'a');
    record.durationMs = 60'000;
    record.subtitleDocument = library::SharedValue<media::SubtitleDocument>(twoLines());
    await(library.createStore(record));

    workspace::ProjectServices services;
    services.model = &model;
    services.library = &library;
    BenchPlayer* player = nullptr;
    // The caller of the factory owns the player; the raw pointer stays behind so the benchmark can
    // push frames into it. It is null until the factory has been called, and is valid only as long
    // as the owner keeps the player.
    services.makePlayer = [&player] {
        auto made = std::make_unique<BenchPlayer>();
        player = made.get();
        return made;
    };
    // Describes a 60 second 1920x1080 video without opening a file, matching the record's duration
    // and the size of the painted frames.
    services.probe = [](std::filesystem::path, base::CancellationToken) -> QCoro::Task<media::MediaInfo> {
        media::VideoStreamInfo video;
        video.width = width;
        video.height = height;
        co_return media::MediaInfo("original.mp4", "mov,mp4", "MP4", 60.0, 0, 1, std::nullopt, video, {}, {});
    };
    workspace::ProjectController controller(services, record.id);
    await(controller.open());
    // A failed open can show in the controller's state without an exception, so this is checked
    // before player and editor() are dereferenced.
    if (!controller.ready() || !controller.editor()) {
        std::fprintf(stderr, "the project did not open: %s\n",
                     controller.error() ? controller.error()->toStdString().c_str() : "no session");
        return 1;
    }

    workspace::PlayerSurface surface(controller, *player);
    surface.resize(width, height);
    const auto pictures = makeFrames();

    // The floor's subtitle: the same script rendered once, before timing.
    const auto& session = *controller.editor();
    std::vector<media::SubtitleCue> cues;
    std::unordered_map<std::string, media::SubtitleStyle> overrides;
    // Styles come from the edit session and are keyed by clip id, so the floor's subtitle is drawn
    // with the styles in effect in the editor.
    for (const auto& clip : session.document().renderClips()) {
        cues.push_back({clip.id, clip.startMs, clip.endMs, clip.text, {}});
        overrides.emplace(clip.id, session.effectiveStyle(clip.id));
    }
    media::SubtitleRasterizer rasterizer(media::SubtitleScript::ass(cues, {}, overrides, 16.0 / 9.0, true));
    // 1000 ms is the time of the first painted frame and lies inside the clip. The result is empty
    // when there is nothing to draw.
    const auto bitmap = rasterizer.render(1000, width, height);
    if (!bitmap) {
        std::fprintf(stderr, "no subtitle bitmap\n");
        return 1;
    }
    // QImage uses these pixels in place and does not copy them, so bitmap must outlive subtitle.
    const QImage subtitle(bitmap->image->pixels.data(), bitmap->image->width, bitmap->image->height,
                          bitmap->image->stride, QImage::Format_RGBA8888_Premultiplied);

    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    // Each call shows the other picture and moves the time on by 1/30 s. Slots directly connected
    // to positionChanged run inside this call, so their work is part of the measured time.
    // DrawChildren without the window background leaves pixels the surface does not paint as they
    // were, which matters at the rounded corners.
    const auto paintOurs = [&](QImage& into, int i) {
        player->show(pictures[i % 2], 1.0 + i / 30.0);
        surface.render(&into, QPoint(), QRegion(), QWidget::DrawChildren);
    };
    // Makes a new painter and clip path per frame, so their set-up is part of the floor's cost.
    // The order matters: the subtitle goes over the frame, at the place the rasterizer gave it.
    const auto paintFloor = [&](QImage& into, int i) {
        QPainter painter(&into);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, width, height), 12, 12);
        painter.setClipPath(clip);
        painter.drawImage(QRect(0, 0, width, height), *pictures[i % 2]);
        painter.drawImage(QRectF(bitmap->rect.x, bitmap->rect.y, bitmap->rect.width, bitmap->rect.height), subtitle);
    };

    // Both sides' pictures of the same frame, compared before anything is timed: the share of pixels whose
    // channels differ by more than a rounding step.
    double differing = 0;
    {
        QImage a(width, height, QImage::Format_ARGB32_Premultiplied);
        QImage b(width, height, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents. Without the same fill on both, the corners outside
        // the rounded clip would differ by chance.
        a.fill(Qt::transparent);
        b.fill(Qt::transparent);
        paintOurs(a, 0);
        paintFloor(b, 0);
        long long off = 0;
        for (int y = 0; y < height; ++y) {
            const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
            const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                const QRgb p = ra[x], q = rb[x];
                // One channel being off by more than 2 is enough, and a pixel counts once however
                // many of its channels differ.
                if (std::abs(qRed(p) - qRed(q)) > 2 || std::abs(qGreen(p) - qGreen(q)) > 2 ||
                    std::abs(qBlue(p) - qBlue(q)) > 2 || std::abs(qAlpha(p) - qAlpha(q)) > 2)
                    ++off;
            }
        }
        // A fraction, not a percentage. The limit of 0.001 allows 2,073 of the 2,073,600 pixels to
        // differ; the printout multiplies by 100, so that limit reads as 0.1%.
        differing = static_cast<double>(off) / (double(width) * height);
    }
    std::printf("outputs equal (the same frame painted by both): %.4f%% of pixels differ by more than 2 levels%s\n",
                differing * 100, differing <= 0.001 ? "" : " - NO");
    if (differing > 0.001)
        return 1;

    std::vector<double> ours, floor, ratios;
    int drawn = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto timeOurs = [&] {
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < frames; ++i)
                paintOurs(target, i);
            // Looked at once per round, after all its frames, so the check adds next to nothing to
            // the time per frame.
            drawn += surface.overlay().lastBitmap() ? 1 : 0;
            // Nanoseconds to milliseconds, then per frame: 2,000,000,000 ns over 1,000 frames is 2
            // ms.
            return timer.nsecsElapsed() / 1e6 / frames;
        };
        const auto timeFloor = [&] {
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < frames; ++i)
                paintFloor(target, i);
            return timer.nsecsElapsed() / 1e6 / frames;
        };
        double a = 0, b = 0;
        // With five rounds the surface goes first in three and the plain painter in two.
        if (round % 2 == 0) {
            a = timeOurs();
            b = timeFloor();
        } else {
            b = timeFloor();
            a = timeOurs();
        }
        ours.push_back(a);
        floor.push_back(b);
        ratios.push_back(a / b);
    }
    // Each round has to end with a subtitle bitmap in the overlay; otherwise the surface would
    // have been timed doing less work than the floor.
    if (drawn != rounds) {
        std::fprintf(stderr, "the surface drew no subtitle\n");
        return 1;
    }
    std::printf("%-34s%14s%16s\n", "", "PlayerSurface", "plain QPainter");
    std::printf("%-34s%14.3f%16.3f\n", "ms per 1080p frame (median round)", median(ours), median(floor));
    std::printf("%-34s%14d%16d\n", "frames painted", frames * rounds, frames * rounds);
    // Median of the rounds' own ratios, so it need not equal the quotient of the two medians in
    // the table.
    std::printf("ratio: %.3f\n", median(ratios));
    // Closed explicitly while the surface, library and model it works with still exist.
    controller.close();
    return 0;
}
