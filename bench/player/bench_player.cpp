// One side of the player benchmark per run: `bench_player player VIDEO` or `bench_player bare VIDEO`.
// Prints "ttff_ms T seek_ms S cpu_s C frames F": time to the first painted frame, a paused seek's latency
// (player side only, else -1), the process CPU time from the first picture of playback painted until the
// file ended, and the distinct pictures painted in that stretch. Both sides show every picture in a host
// widget that paints it scaled into its rectangle.

#include "app/async/Clock.h"
#include "app/platform/LibVLCPlaybackBackend.h"
#include "app/platform/LocalMediaPlayer.h"
#include "media/input/MediaInput.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <vlc/vlc.h>

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::vector<std::string> vlcArguments = {"--quiet", "--no-xlib", "--no-video-title-show", "--avcodec-hw=none",
                                               "--aout=adummy"};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sleeps in the event loop until an event comes, so the harness itself costs no CPU while it waits.
void spinUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

template <typename Task>
void await(Task task) {
    bool finished = false;
    std::exception_ptr error;
    auto runner = [&](Task inner) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
    };
    auto started = runner(std::move(task));
    spinUntil([&] { return finished; });
    if (error)
        std::rethrow_exception(error);
}

class Host : public QWidget {
public:
    explicit Host(kivo::platform::LocalMediaPlayer& player) : player_(player) { resize(960, 540); }
    int framesPainted = 0; // distinct pictures painted
    std::function<void()> onPainted;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const auto frame = player_.latestFrame();
        kivo::platform::VideoSurface::paintFrame(painter, rect(), frame.get());
        if (frame && frame.get() != last_) {
            last_ = frame.get();
            ++framesPainted;
            if (onPainted)
                onPainted();
        }
    }

private:
    kivo::platform::LocalMediaPlayer& player_;
    const QImage* last_ = nullptr;
};

int runPlayer(const std::string& video) {
    using namespace kivo::platform;
    auto backend = std::make_shared<LibVLCPlaybackBackend>(vlcArguments);
    LocalMediaPlayer player(backend, kivo::async::Clock::steady());
    Host host(player);
    host.show();
    player.attach(&host);
    const auto info = media::MediaInput::open(media::MediaURL(video), {})->mediaInfo();

    QElapsedTimer clock;
    clock.start();
    await(player.load(QUrl::fromLocalFile(QString::fromStdString(video)), info, true));
    await(player.prepare(0));
    spinUntil([&] { return host.framesPainted > 0; });
    const double ttff = clock.nsecsElapsed() / 1e6;

    clock.restart();
    await(player.seek(5));
    const double seek = clock.nsecsElapsed() / 1e6;
    await(player.seek(0));

    bool ended = false;
    player.onEnded = [&] { ended = true; };
    // The stretch starts at the first picture of playback painted, as on the bare side.
    const int paintedBefore = host.framesPainted;
    double cpuBefore = -1;
    int first = 0;
    host.onPainted = [&] {
        if (cpuBefore < 0) {
            cpuBefore = cpuSeconds();
            first = host.framesPainted;
        }
    };
    player.play();
    spinUntil([&] { return ended; });
    QCoreApplication::processEvents(); // the last picture's paint
    const double cpu = cpuSeconds() - cpuBefore;
    (void)paintedBefore;
    std::printf("ttff_ms %.1f seek_ms %.1f cpu_s %.3f frames %d\n", ttff, seek, cpu, host.framesPainted - first);
    player.close();
    return 0;
}

// The bare program: libVLC decodes into a small pool of QImages; a shown picture becomes the latest one (a
// shallow copy) and a host widget is asked to repaint, painting the latest picture scaled into its rectangle.
// A pool image is free when only the pool holds it (QImage's own sharing count), so neither the picture
// shown nor the one being painted is written over, and no picture is copied.
struct Bare {
    static constexpr int poolSize = 4;
    std::mutex mutex;
    QImage pool[poolSize];
    int writing = -1; // the pool image the decoder fills, shown next
    unsigned width = 0, height = 0;
    unsigned displayWidth = 0, displayHeight = 0;
    QImage latest;
    int generation = 0; // pictures shown so far
    QWidget* host = nullptr;
};

class BareHost : public QWidget {
public:
    explicit BareHost(Bare& bare) : bare_(bare) { resize(960, 540); }
    int framesPainted = 0; // distinct pictures painted
    std::function<void()> onPainted;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QImage picture;
        int generation = 0;
        {
            std::lock_guard lock(bare_.mutex);
            picture = bare_.latest;
            generation = bare_.generation;
        }
        if (picture.isNull()) {
            painter.fillRect(rect(), Qt::black);
            return;
        }
        painter.drawImage(rect(), picture);
        if (generation != last_) {
            last_ = generation;
            ++framesPainted;
            if (onPainted)
                onPainted();
        }
    }

private:
    Bare& bare_;
    int last_ = 0;
};

unsigned bareSetup(void** opaque, char* chroma, unsigned* width, unsigned* height, unsigned* pitches, unsigned* lines) {
    auto* bare = static_cast<Bare*>(*opaque);
    std::memcpy(chroma, "RV32", 4);
    // The picture's own size, as the player asks for it: libVLC would otherwise scale into the decoder's
    // padded buffer size.
    if (bare->displayWidth > 0 && bare->displayHeight > 0) {
        *width = bare->displayWidth;
        *height = bare->displayHeight;
    }
    std::lock_guard lock(bare->mutex);
    bare->width = *width;
    bare->height = *height;
    for (QImage& image : bare->pool)
        image = QImage(static_cast<int>(*width), static_cast<int>(*height), QImage::Format_RGB32);
    pitches[0] = *width * 4;
    lines[0] = *height;
    return 1;
}

void* bareLock(void* opaque, void** planes) {
    auto* bare = static_cast<Bare*>(opaque);
    std::lock_guard lock(bare->mutex);
    int free = -1;
    for (int i = 0; i < Bare::poolSize && free < 0; ++i) {
        if (i != bare->writing && bare->pool[i].isDetached())
            free = i;
    }
    if (free < 0) {
        // Every image is shown or painted: the decoder gets a new one in place of one of them (its holders keep theirs).
        free = (bare->writing + 1) % Bare::poolSize;
        bare->pool[free] = QImage(static_cast<int>(bare->width), static_cast<int>(bare->height), QImage::Format_RGB32);
    }
    bare->writing = free;
    planes[0] = bare->pool[free].bits(); // detached: no copy
    return nullptr;
}

void bareDisplay(void* opaque, void*) {
    auto* bare = static_cast<Bare*>(opaque);
    std::lock_guard lock(bare->mutex);
    if (bare->writing < 0)
        return;
    bare->latest = bare->pool[bare->writing];
    bare->writing = -1;
    ++bare->generation;
    QMetaObject::invokeMethod(bare->host, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

int runBare(const std::string& video) {
    std::vector<const char*> argv;
    for (const auto& argument : vlcArguments)
        argv.push_back(argument.c_str());
    libvlc_instance_t* instance = libvlc_new(static_cast<int>(argv.size()), argv.data());
    libvlc_media_player_t* player = libvlc_media_player_new(instance);
    Bare bare;
    libvlc_video_set_callbacks(player, bareLock, nullptr, bareDisplay, &bare);
    libvlc_video_set_format_callbacks(player, bareSetup, nullptr);
    libvlc_media_t* media = libvlc_media_new_path(instance, video.c_str());
    libvlc_media_player_set_media(player, media);
    libvlc_media_parse_with_options(media, libvlc_media_parse_local, 5000);
    while (libvlc_media_get_parsed_status(media) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    libvlc_media_track_t** tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(media, &tracks);
    for (unsigned i = 0; i < count; ++i) {
        if (tracks[i]->i_type == libvlc_track_video) {
            bare.displayWidth = tracks[i]->video->i_width;
            bare.displayHeight = tracks[i]->video->i_height;
        }
    }
    libvlc_media_tracks_release(tracks, count);

    BareHost host(bare);
    bare.host = &host;
    host.show();
    QElapsedTimer clock;
    clock.start();
    // The stretch starts at the first picture painted, as on the player side.
    double cpuBefore = -1;
    int first = 0;
    double ttff = 0;
    host.onPainted = [&] {
        if (cpuBefore < 0) {
            cpuBefore = cpuSeconds();
            first = host.framesPainted;
            ttff = clock.nsecsElapsed() / 1e6;
        }
    };
    libvlc_media_player_play(player);
    std::atomic<bool> ended{false};
    libvlc_event_attach(libvlc_media_player_event_manager(player), libvlc_MediaPlayerEndReached,
                        [](const libvlc_event_t*, void* flag) {
                            static_cast<std::atomic<bool>*>(flag)->store(true);
                            QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection); // wakes the loop
                        },
                        &ended);
    libvlc_event_attach(libvlc_media_player_event_manager(player), libvlc_MediaPlayerEncounteredError,
                        [](const libvlc_event_t*, void* flag) {
                            static_cast<std::atomic<bool>*>(flag)->store(true);
                            QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection); // wakes the loop
                        },
                        &ended);
    spinUntil([&] { return ended.load(); });
    QCoreApplication::processEvents(); // the last picture's paint
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("ttff_ms %.1f seek_ms -1 cpu_s %.3f frames %d\n", ttff, cpu, host.framesPainted - first);
    libvlc_media_player_stop(player);
    libvlc_media_player_release(player);
    libvlc_media_release(media);
    libvlc_release(instance);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_player player|bare VIDEO\n");
        return 2;
    }
    QApplication application(argc, argv);
    const std::string mode = argv[1];
    return mode == "bare" ? runBare(argv[2]) : runPlayer(argv[2]);
}
