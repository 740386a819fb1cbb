/*
 * Plays media files through libVLC and hands the decoded pictures to a VideoFrameSink as QImages.
 * The engine issues commands to a libVLC player, while libVLC's threads call back into a
 * CallbackContext that keeps frame data and the state listener behind separate mutexes. For
 * pictures, setupFormat() fixes the size, lockFrame() offers a buffer to write into, and
 * displayFrame() passes the image on. stop() runs on a detached worker that keeps the engine
 * alive, and state() withholds "stopped" until that worker is through. The backend and its engines
 * share one libVLC instance.
 */
#include "app/platform/LibVLCPlaybackBackend.h"
#include "app/platform/MediaPlaybackError.h"
#include "base/DetachedWorkers.h"

#include <diagnostics/Diagnostics.h>

#include <QImage>

#include <vlc/vlc.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kivo::platform {

namespace {

// What libVLC's threads share with the engine: the frame buffers and the state listener. Handed to libVLC
// as the callbacks' opaque pointer; it outlives the libVLC player it serves.
struct CallbackContext {
    // Guards the sink, the size, the pool and `writing`. The size hints are atomics instead,
    // because the engine stores them without taking this lock.
    std::mutex frameMutex;
    std::shared_ptr<VideoFrameSink> sink;
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::shared_ptr<QImage>> pool;
    // The buffer libVLC was last given. Holding it here raises its use count, which keeps
    // lockFrame() from choosing it again for the next picture.
    std::shared_ptr<QImage> writing;
    // The upright display size from the parsed media, when known; libVLC otherwise offers the decoder's
    // padded buffer size and would stretch the picture into it.
    std::atomic<unsigned> hintWidth{0};
    std::atomic<unsigned> hintHeight{0};

    std::mutex listenerMutex;
    std::function<void()> listener;
};

// When four pooled buffers are all in use, lockFrame() makes a further image outside the pool,
// which is freed once its last holder drops it.
constexpr std::size_t poolLimit = 4;

// Settles the picture format before frames arrive. RV32 has four bytes per pixel, which matches
// the rows of QImage::Format_RGB32: a picture 1920 wide and 1080 high gets a pitch of 7680 bytes
// and 1080 lines. Returning 0 tells libVLC that the format could not be set up.
unsigned setupFormat(void** opaque, char* chroma, unsigned* width, unsigned* height, unsigned* pitches,
                     unsigned* lines) {
    auto* context = static_cast<CallbackContext*>(*opaque);
    std::memcpy(chroma, "RV32", 4);
    // The engine stores the width before the height, so a zero in either means the pair is not
    // complete, and the size libVLC offered stands.
    const unsigned hintWidth = context->hintWidth.load();
    const unsigned hintHeight = context->hintHeight.load();
    if (hintWidth > 0 && hintHeight > 0) {
        *width = hintWidth;
        *height = hintHeight;
    }
    if (*width == 0 || *height == 0)
        return 0;
    std::lock_guard lock(context->frameMutex);
    context->width = *width;
    context->height = *height;
    // Pooled buffers have the former size and must not be reused. Images a sink still holds live
    // on through their own shared pointers.
    context->pool.clear();
    context->writing.reset();
    pitches[0] = *width * 4;
    lines[0] = *height;
    return 1;
}

void cleanupFormat(void* opaque) {
    auto* context = static_cast<CallbackContext*>(opaque);
    std::lock_guard lock(context->frameMutex);
    context->pool.clear();
    context->writing.reset();
    context->width = context->height = 0;
}

void* lockFrame(void* opaque, void** planes) {
    auto* context = static_cast<CallbackContext*>(opaque);
    std::lock_guard lock(context->frameMutex);
    std::shared_ptr<QImage> target;
    // A buffer only the pool holds is free: nobody shows or paints it.
    for (const auto& buffer : context->pool) {
        // A count of 1 is the pool's own reference. The previous picture, if pooled, counts at
        // least 2 because `writing` still holds it, so it is not overwritten while it may be on
        // its way to the sink.
        if (buffer.use_count() == 1) {
            target = buffer;
            break;
        }
    }
    if (!target) {
        target = std::make_shared<QImage>(static_cast<int>(context->width), static_cast<int>(context->height),
                                          QImage::Format_RGB32);
        if (context->pool.size() < poolLimit)
            context->pool.push_back(target);
    }
    context->writing = target;
    // If a QImage copy shares this image's pixels, bits() first gives the image its own data, so a
    // copy taken from an earlier picture keeps its content.
    planes[0] = target->bits();
    // No picture identifier is needed: displayFrame() ignores that argument and takes the buffer
    // from `writing`.
    return nullptr;
}

void displayFrame(void* opaque, void*) {
    auto* context = static_cast<CallbackContext*>(opaque);
    std::shared_ptr<QImage> frame;
    std::shared_ptr<VideoFrameSink> sink;
    {
        // The lock covers only the copying of the two pointers. The sink is called without it, so
        // a slow sink does not hold up setDrawable(), and a sink that calls setDrawable() does not
        // deadlock.
        std::lock_guard lock(context->frameMutex);
        frame = context->writing;
        sink = context->sink;
    }
    if (frame && sink)
        sink->present(std::move(frame));
}

// Runs on libVLC's event thread: calls no libVLC function, only the listener, which posts and returns.
void onPlayerEvent(const libvlc_event_t*, void* opaque) {
    auto* context = static_cast<CallbackContext*>(opaque);
    std::function<void()> listener;
    {
        // The copy is called after the lock is released, so the listener may itself lead to
        // setStateListener(). A listener replaced in the meantime may still run one last time.
        std::lock_guard lock(context->listenerMutex);
        listener = context->listener;
    }
    if (listener)
        listener();
}

constexpr libvlc_event_e stateEvents[] = {libvlc_MediaPlayerOpening,    libvlc_MediaPlayerPlaying,
                                          libvlc_MediaPlayerPaused,     libvlc_MediaPlayerStopped,
                                          libvlc_MediaPlayerEndReached, libvlc_MediaPlayerEncounteredError};

PlaybackEngineState mapState(libvlc_state_t state) {
    switch (state) {
        case libvlc_NothingSpecial: return PlaybackEngineState::Idle;
        case libvlc_Opening: return PlaybackEngineState::Opening;
        case libvlc_Buffering: return PlaybackEngineState::Buffering;
        case libvlc_Playing: return PlaybackEngineState::Playing;
        case libvlc_Paused: return PlaybackEngineState::Paused;
        case libvlc_Stopped: return PlaybackEngineState::Stopped;
        case libvlc_Ended: return PlaybackEngineState::Ended;
        case libvlc_Error: return PlaybackEngineState::Error;
    }
    return PlaybackEngineState::Idle;
}

// Takes ownership of the list and frees it after copying the ids. A null list gives an empty
// vector. The ids are not filtered, so an entry with which libVLC offers to disable the track type
// is passed on too.
std::vector<std::int32_t> descriptionIDs(libvlc_track_description_t* list) {
    std::vector<std::int32_t> ids;
    for (auto* entry = list; entry; entry = entry->p_next)
        ids.push_back(static_cast<std::int32_t>(entry->i_id));
    if (list)
        libvlc_track_description_list_release(list);
    return ids;
}

// Must be owned by a shared_ptr, as makeEngine() arranges, because stop() calls shared_from_this()
// to keep the engine alive on its worker.
class LibVLCEngine final : public PlaybackEngine, public std::enable_shared_from_this<LibVLCEngine> {
public:
    explicit LibVLCEngine(std::shared_ptr<libvlc_instance_t> instance)
        : instance_(std::move(instance)), context_(std::make_unique<CallbackContext>()) {
        player_ = libvlc_media_player_new(instance_.get());
        if (!player_)
            throw MediaPlaybackError(MediaPlaybackError::Case::playerUnavailable);
        // The unlock callback is null because libVLC writes straight into the QImage and nothing
        // has to be copied afterwards. The context's address is fixed for the engine's life, as
        // libVLC keeps this raw pointer.
        libvlc_video_set_callbacks(player_, lockFrame, nullptr, displayFrame, context_.get());
        libvlc_video_set_format_callbacks(player_, setupFormat, cleanupFormat);
    }

    // The order matters: events are detached, then the player is released, then the media
    // reference. Members are destroyed after this body, in reverse order of declaration, so the
    // context outlives the player and the instance goes last.
    ~LibVLCEngine() override {
        detachEvents();
        // Stops and joins libVLC's threads: no callback reaches the context after this.
        libvlc_media_player_release(player_);
        if (media_)
            libvlc_media_release(media_);
    }

    void setStateListener(std::function<void()> listener) override {
        // Read before the move empties the argument. A new listener is stored before the events
        // are attached, so the first event already finds it; a cleared one is gone before they are
        // detached.
        const bool attach = static_cast<bool>(listener);
        {
            std::lock_guard lock(context_->listenerMutex);
            context_->listener = std::move(listener);
        }
        if (attach)
            attachEvents();
        else
            detachEvents();
    }

    void setDrawable(std::shared_ptr<VideoFrameSink> sink) override {
        std::lock_guard lock(context_->frameMutex);
        context_->sink = std::move(sink);
    }

    void openMedia(const std::filesystem::path& file) override {
        releaseMedia();
        media_ = libvlc_media_new_path(instance_.get(), file.c_str());
        // The player takes its own reference to the media, and `media_` stays this engine's. If
        // libVLC could not create the media, hasMedia() reports false and the player is left
        // without any.
        if (media_)
            libvlc_media_player_set_media(player_, media_);
    }
    bool hasMedia() const override { return media_ != nullptr; }
    void addMediaOption(const std::string& option) override {
        if (media_)
            libvlc_media_add_option(media_, option.c_str());
    }
    void releaseMedia() override {
        if (!media_)
            return;
        // This can wait for a stop that is still running, which is why EngineRetirement releases
        // the media only after the engine has stopped.
        libvlc_media_player_set_media(player_, nullptr);
        libvlc_media_release(media_);
        media_ = nullptr;
    }
    // Starts the parse and returns. The result is found by polling isParsePending(), and `timeout`
    // bounds how long libVLC keeps trying.
    void parseLocally(std::chrono::milliseconds timeout) override {
        if (media_)
            libvlc_media_parse_with_options(media_, libvlc_media_parse_local, static_cast<int>(timeout.count()));
    }
    bool isParsePending() const override {
        if (!media_)
            return false;
        // Zero means no result yet. Skipped, failed, timed out and done are all non-zero, so a
        // failed parse ends the wait as well.
        if (libvlc_media_get_parsed_status(media_) == 0)
            return true;
        // The poll that sees the parse finished also stores the display size, so that it is in
        // place before playback opens a video output.
        takeDisplaySize();
        return false;
    }
    Statistics statistics() const override {
        libvlc_media_stats_t stats{};
        if (!media_ || !libvlc_media_get_stats(media_, &stats))
            return {};
        return {stats.i_decoded_video, stats.i_decoded_audio};
    }

    void play() override {
        // Covers a caller that did not poll after the parse ended. The hints must be set before
        // playback starts, because setupFormat() reads them when the output opens.
        if (media_ && libvlc_media_get_parsed_status(media_) != 0)
            takeDisplaySize();
        libvlc_media_player_play(player_);
    }
    void pause() override { libvlc_media_player_set_pause(player_, 1); }
    void stop() override {
        // A second stop while one is running returns at once; the worker already under way serves
        // both.
        if (stopRunning_.exchange(true))
            return;
        stateAtStop_ = libvlc_media_player_get_state(player_);
        // libVLC's stop waits for its input and output threads; a worker keeps that wait off the caller. It
        // counts as detached, so the process waits for it (and the player's release) before it exits:
        // libVLC's threads writing frames while the process tears down corrupt its heap.
        base::runDetached([self = shared_from_this()] {
            libvlc_media_player_stop(self->player_);
            // From here state() lets "stopped" through. The engine raises no event at this point,
            // so a caller waiting for the full stop has to poll, as EngineRetirement does. If
            // `self` is the last reference, the engine is destroyed along with this lambda.
            self->stopRunning_ = false;
        });
    }
    bool isPlaying() const override { return libvlc_media_player_is_playing(player_) != 0; }
    bool willPlay() const override { return libvlc_media_player_will_play(player_) != 0; }
    PlaybackEngineState state() const override {
        // Once libVLC says stopped, a stop requested during playback still reads as Playing until
        // the worker is done. If the player was already stopped when asked, Opening is reported
        // instead, because the remembered state would itself say stopped too early.
        const libvlc_state_t state = libvlc_media_player_get_state(player_);
        // libVLC reports stopped before its stop call has let go of everything: not stopped until it returned.
        if (stopRunning_ && state == libvlc_Stopped)
            return mapState(stateAtStop_ == libvlc_Stopped ? libvlc_Opening : stateAtStop_.load());
        return mapState(state);
    }
    std::int64_t time() const override { return libvlc_media_player_get_time(player_); }
    void setTime(std::int64_t milliseconds) override { libvlc_media_player_set_time(player_, milliseconds); }
    bool hasVideoOutput() const override { return libvlc_media_player_has_vout(player_) > 0; }

    std::optional<int> audioVolume() const override {
        // A negative volume means libVLC has none to report, as when no audio output exists yet;
        // callers get no value rather than a false level.
        const int volume = libvlc_audio_get_volume(player_);
        if (volume < 0)
            return std::nullopt;
        return volume;
    }
    void setAudioVolume(int volume) override { libvlc_audio_set_volume(player_, volume); }

    std::vector<std::int32_t> audioTrackIDs() const override {
        return descriptionIDs(libvlc_audio_get_track_description(player_));
    }
    std::optional<std::int32_t> currentAudioTrack() const override { return libvlc_audio_get_track(player_); }
    void setCurrentAudioTrack(std::int32_t id) override { libvlc_audio_set_track(player_, id); }
    std::vector<std::int32_t> subtitleTrackIDs() const override {
        return descriptionIDs(libvlc_video_get_spu_description(player_));
    }
    void setCurrentSubtitleTrack(std::int32_t id) override { libvlc_video_set_spu(player_, id); }
    bool addAudioSlave(const std::string& uri, bool select) override {
        return libvlc_media_player_add_slave(player_, libvlc_media_slave_type_audio, uri.c_str(), select) == 0;
    }

private:
    void attachEvents() {
        // Without this test, replacing one listener by another would attach the events twice and
        // each change would be reported twice.
        if (eventsAttached_)
            return;
        auto* manager = libvlc_media_player_event_manager(player_);
        for (auto event : stateEvents)
            libvlc_event_attach(manager, event, onPlayerEvent, context_.get());
        eventsAttached_ = true;
    }
    void detachEvents() {
        if (!eventsAttached_)
            return;
        auto* manager = libvlc_media_player_event_manager(player_);
        // libVLC finds the registration by event, callback and pointer together, so these must be
        // the same as in attachEvents().
        for (auto event : stateEvents)
            libvlc_event_detach(manager, event, onPlayerEvent, context_.get());
        eventsAttached_ = false;
    }

    // Reads the parsed video track's size, turned upright and with square pixels, for the format callback.
    void takeDisplaySize() const {
        // Once a width is stored, later calls return here, so repeated polling costs no further
        // track lookup.
        if (!media_ || context_->hintWidth.load() > 0)
            return;
        libvlc_media_track_t** tracks = nullptr;
        const unsigned count = libvlc_media_tracks_get(media_, &tracks);
        for (unsigned i = 0; i < count; ++i) {
            const auto* track = tracks[i];
            // Tracks that are not video or have no size yet are passed over; the first usable
            // video track decides.
            if (track->i_type != libvlc_track_video || !track->video || track->video->i_width == 0 ||
                track->video->i_height == 0)
                continue;
            unsigned width = track->video->i_width;
            unsigned height = track->video->i_height;
            // Widens or narrows the picture to square pixels: 720x576 with a pixel ratio of 16:15
            // becomes 768x576. The product is formed in 64 bits so that a large ratio does not
            // overflow before the division.
            if (track->video->i_sar_num > 0 && track->video->i_sar_den > 0)
                width = static_cast<unsigned>(static_cast<unsigned long long>(width) * track->video->i_sar_num /
                                              track->video->i_sar_den);
            // In libVLC's enum the orientations from left_top onwards are those with rows and
            // columns exchanged. A track stored as 1920x1080 and turned by 90 degrees is thus
            // shown as 1080x1920.
            const bool transposed = track->video->i_orientation >= libvlc_video_orient_left_top;
            context_->hintWidth = transposed ? height : width;
            context_->hintHeight = transposed ? width : height;
            break;
        }
        if (tracks)
            libvlc_media_tracks_release(tracks, count);
    }

    std::shared_ptr<libvlc_instance_t> instance_;
    std::unique_ptr<CallbackContext> context_;
    libvlc_media_player_t* player_ = nullptr;
    libvlc_media_t* media_ = nullptr;
    bool eventsAttached_ = false;
    std::atomic<bool> stopRunning_{false};
    std::atomic<libvlc_state_t> stateAtStop_{libvlc_NothingSpecial};
};

} // namespace

LibVLCPlaybackBackend::LibVLCPlaybackBackend(std::vector<std::string> arguments) {
    std::vector<const char*> argv;
    argv.reserve(arguments.size());
    // These pointers borrow from `arguments`, which lives until the constructor returns and so
    // outlasts the libvlc_new() call.
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    libvlc_instance_t* instance = libvlc_new(static_cast<int>(argv.size()), argv.data());
    // A failure is recorded but not thrown: the backend exists without an instance, and
    // makeEngine() throws playerUnavailable when asked for an engine.
    if (!instance) {
        LUMORA_RECORD(diagnostics::DiagnosticLevel::error, diagnostics::DiagnosticCategory::app,
                      "player.backend_unavailable", "Kivo/LibVLCPlaybackBackend");
        return;
    }
    // Engines hold copies of this pointer, so libvlc_release() runs when the last of the backend
    // and its engines is gone.
    instance_ = std::shared_ptr<libvlc_instance_t>(instance, libvlc_release);
}

LibVLCPlaybackBackend::~LibVLCPlaybackBackend() = default;

std::vector<std::string> LibVLCPlaybackBackend::defaultArguments() {
    return {"--quiet", "--no-xlib", "--no-video-title-show", "--avcodec-hw=none"};
}

std::shared_ptr<LibVLCPlaybackBackend> LibVLCPlaybackBackend::shared() {
    static std::mutex mutex;
    // A weak pointer lets the backend go with its last user; the next call then builds a new one.
    // The mutex makes simultaneous first calls end up with the same backend.
    static std::weak_ptr<LibVLCPlaybackBackend> current;
    std::lock_guard lock(mutex);
    auto backend = current.lock();
    if (!backend) {
        backend = std::make_shared<LibVLCPlaybackBackend>();
        current = backend;
    }
    return backend;
}

std::shared_ptr<PlaybackEngine> LibVLCPlaybackBackend::makeEngine() {
    if (!instance_)
        throw MediaPlaybackError(MediaPlaybackError::Case::playerUnavailable);
    return std::make_shared<LibVLCEngine>(instance_);
}

} // namespace kivo::platform
