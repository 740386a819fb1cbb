/*
 * Records what the system plays by opening a PulseAudio stream on the monitor source of the
 * default sink. The constructor does the whole handshake and blocks until the stream is ready but
 * still corked; start() uncorks it, and fragments then reach the callbacks on the main loop's own
 * thread. The context and stream may only be used under the loop lock, which PulseAudio's
 * callbacks already hold. The waits end when a callback signals the loop. close() can be repeated,
 * but must not run on the loop thread, because it waits for that thread to finish.
 */
#include "app/platform/PulseCaptureBackend.h"

#include "app/platform/SystemAudioCapture.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <string>

namespace kivo::platform {

namespace {

constexpr int captureRate = 48000;
constexpr pa_usec_t fragmentMicroseconds = 20'000;

class PulseCaptureStream final : public CaptureStream {
public:
    PulseCaptureStream(const std::string& server, CaptureCallbacks callbacks) : callbacks_(std::move(callbacks)) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_)
            throw CaptureStreamError("no main loop");
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            throw CaptureStreamError("main loop did not start");
        }
        try {
            connect(server);
        } catch (...) {
            // A throwing constructor gets no destructor call, so the loop thread and whatever was
            // connected so far are released here. connect() has let go of the lock by now through
            // its Unlock guard, and close() takes it again.
            close();
            throw;
        }
    }

    ~PulseCaptureStream() override { close(); }

    void start() override {
        pa_threaded_mainloop_lock(loop_);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            pa_threaded_mainloop_unlock(loop_);
            throw CaptureStreamError("stream is not ready");
        }
        // The callback writes into this stack object, so start() may not leave while the operation
        // is running. If the connection is lost, the operation is cancelled, done stays false and
        // the start counts as failed.
        struct Answer { PulseCaptureStream* self; bool done = false; int success = 0; } answer{this};
        pa_operation* operation = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* data) {
                auto* a = static_cast<Answer*>(data);
                a->success = success;
                a->done = true;
                pa_threaded_mainloop_signal(a->self->loop_, 0);
            },
            &answer);
        waitFor(operation, [&] { return answer.done; });
        const bool ok = answer.done && answer.success;
        const std::string reason = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        if (!ok)
            throw CaptureStreamError("stream did not start: " + reason);
    }

    void close() noexcept override {
        if (!loop_)
            return;
        // Set before waiting for the lock, so a read callback running right now stops passing on
        // fragments and a late failure is not reported.
        closing_ = true;
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            // Callbacks come off before the disconnect, so the state changes it causes no longer
            // call into this object.
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        // The lock has to be free here: the loop thread needs it to finish, and stop waits for
        // that thread.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

private:
    // Waits (loop locked) until `done` or the operation ends without it.
    template <typename Done>
    void waitFor(pa_operation* operation, Done done) {
        if (!operation)
            return;
        // The wait gives up the lock while it sleeps, so callbacks can run. It may also wake for
        // an unrelated signal, hence the loop that checks again.
        while (!done() && pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    void connect(const std::string& server) {
        pa_threaded_mainloop_lock(loop_);
        struct Unlock { pa_threaded_mainloop* loop; ~Unlock() { pa_threaded_mainloop_unlock(loop); } } unlock{loop_};

        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Kivo");
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "kivo");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Kivo", properties);
        pa_proplist_free(properties);
        if (!context_)
            throw CaptureStreamError("no context");
        pa_context_set_state_callback(context_, &PulseCaptureStream::contextState, this);
        // An empty server name becomes null, which selects PulseAudio's default server. With
        // NOAUTOSPAWN the library does not launch a server when none is running.
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            throw CaptureUnavailable{};
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                throw CaptureUnavailable{}; // no sound server to talk to
            pa_threaded_mainloop_wait(loop_);
        }

        // The default sink, then its monitor source.
        struct Lookup { PulseCaptureStream* self; bool done = false; std::string value{}; } sink{this}, monitor{this};
        waitFor(pa_context_get_server_info(
                    context_,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* l = static_cast<Lookup*>(data);
                        // A null info means the query failed. done is set all the same, so the
                        // wait ends and the empty value leads to CaptureUnavailable.
                        if (info && info->default_sink_name)
                            l->value = info->default_sink_name;
                        l->done = true;
                        pa_threaded_mainloop_signal(l->self->loop_, 0);
                    },
                    &sink),
                [&] { return sink.done; });
        if (sink.value.empty())
            throw CaptureUnavailable{};
        waitFor(pa_context_get_sink_info_by_name(
                    context_, sink.value.c_str(),
                    [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                        auto* l = static_cast<Lookup*>(data);
                        // This runs once with the sink's details and again with eol set and no
                        // info, so the name is stored on the first call and the wait ends on the
                        // last. A negative eol reports an error and ends the wait too.
                        if (info && info->monitor_source_name && l->value.empty())
                            l->value = info->monitor_source_name;
                        if (eol != 0) {
                            l->done = true;
                            pa_threaded_mainloop_signal(l->self->loop_, 0);
                        }
                    },
                    &monitor),
                [&] { return monitor.done; });
        if (monitor.value.empty())
            throw CaptureUnavailable{};

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, captureRate, 1};
        stream_ = pa_stream_new(context_, "System audio", &spec, nullptr);
        if (!stream_)
            throw CaptureStreamError(pa_strerror(pa_context_errno(context_)));
        pa_stream_set_state_callback(stream_, &PulseCaptureStream::streamState, this);
        pa_stream_set_read_callback(stream_, &PulseCaptureStream::readable, this);
        pa_buffer_attr attributes{};
        // The largest unsigned value asks the server for its default. tlength, prebuf and minreq
        // matter for playback only.
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
        // 20 ms at 48000 Hz are 960 mono frames of 4 bytes each, so a fragment is 3840 bytes.
        attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragmentMicroseconds, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, monitor.value.c_str(), &attributes, flags) < 0)
            throw CaptureStreamError(pa_strerror(pa_context_errno(context_)));
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                throw CaptureStreamError(pa_strerror(pa_context_errno(context_)));
            pa_threaded_mainloop_wait(loop_);
        }
        // Until this point failures are thrown out of the constructor; from here on they go to
        // onFailure, so one failure is not told both ways.
        ready_ = true;
    }

    void reportFailure(const char* what) {
        // A lost server can end both the context and the stream, and both state callbacks come
        // here; exchange() lets just the first through. It stands last so that a call turned away
        // by the other two tests does not use up the one report.
        if (closing_ || !ready_ || failed_.exchange(true))
            return;
        if (callbacks_.onFailure)
            callbacks_.onFailure(std::make_exception_ptr(CaptureStreamError(what)));
    }

    static void contextState(pa_context* context, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            self->reportFailure(pa_strerror(pa_context_errno(context)));
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void streamState(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            self->reportFailure(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void readable(pa_stream* stream, size_t, void* data) {
        auto* self = static_cast<PulseCaptureStream*>(data);
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        CaptureFormat format;
        format.sample = spec->format == PA_SAMPLE_S16LE ? CaptureFormat::Sample::int16 : CaptureFormat::Sample::float32;
        format.sampleRate = static_cast<int>(spec->rate);
        format.channels = spec->channels;
        const bool known = spec->format == PA_SAMPLE_S16LE || spec->format == PA_SAMPLE_FLOAT32LE;
        // Takes everything queued, since one callback may stand for several fragments. Length 0
        // means the queue is empty and nothing may be dropped. A hole has null bytes but a real
        // length, and it must be dropped or the next peek would return it again.
        for (;;) {
            const void* bytes = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
                return;
            // A hole (no data for this stretch) is skipped.
            if (bytes && known && self->callbacks_.onFragment && !self->closing_)
                self->callbacks_.onFragment(format, bytes, length);
            pa_stream_drop(stream);
        }
    }

    CaptureCallbacks callbacks_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> closing_{false};
    std::atomic<bool> failed_{false};
    bool ready_ = false;
};

} // namespace

PulseCaptureBackend::PulseCaptureBackend(std::string server) : server_(std::move(server)) {}

std::unique_ptr<CaptureStream> PulseCaptureBackend::open(CaptureCallbacks callbacks) {
    return std::make_unique<PulseCaptureStream>(server_, std::move(callbacks));
}

} // namespace kivo::platform
