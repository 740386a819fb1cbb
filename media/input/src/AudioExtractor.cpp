/*
 * Answers requests for media information and audio as futures, with the work of one extractor
 * running on its serial queue. Chunk requests share one cached AudioDecodingSession as long as
 * URL, stream index and generation match, so consecutive windows continue a single decode.
 * makeRequest ties each request to the generation current at submission, and cancel and reset
 * raise that number to invalidate earlier ones. Streams and full extraction are built from the
 * same chunk call, and jobs hold the Impl by shared pointer, so they can outlive the
 * AudioExtractor.
 */
#include "media/input/AudioExtractor.h"

#include "AudioDecodingSession.h"
#include "base/DetachedWorkers.h"
#include "base/SerialQueue.h"
#include "diagnostics/Diagnostics.h"
#include "media/input/FFmpegContext.h"
#include "media/input/FFmpegError.h"
#include "media/input/MediaInput.h"

#include <cmath>
#include <mutex>

namespace media {

namespace {

// Serves two roles: one instance for the whole extractor and one per request. value counts the
// changes, and lock guards both other fields.
struct CancellationState {
    std::mutex lock;
    std::int64_t value = 0;
    bool cancelled = false;
};

// The key of the cached session. The generation is part of it, so a session opened before a cancel
// or reset does not serve later requests.
struct SessionRequest {
    MediaURL url;
    std::optional<int> streamIndex;
    std::int64_t generation = 0;

    friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

// One request's view of cancellation: the extractor's state at submission and the request's own state.
struct Request {
    std::int64_t generation = 0;
    std::shared_ptr<CancellationState> own = std::make_shared<CancellationState>();
    base::CancellationRegistration registration;
    InputCancellation::Query query;
};

// Lets a caller receive an early error through the future, the same way as one raised in a job.
template <typename T>
std::future<T> failed(std::exception_ptr error) {
    std::promise<T> promise;
    promise.set_exception(std::move(error));
    return promise.get_future();
}

} // namespace

struct AudioExtractor::Impl {
    explicit Impl(AudioFormat format) : outputFormat(format), queue("LumoraFFmpegKit.AudioExtractor") {}

    // Built on the caller's thread, at submission.
    std::shared_ptr<Request> makeRequest(const base::CancellationToken& token) {
        auto request = std::make_shared<Request>();
        {
            std::lock_guard lock(cancellation->lock);
            request->generation = cancellation->value;
        }
        // Compares the generation as well as the flag: a request made at 3 stays cancelled after
        // cancel (4) and reset (5), although reset clears the flag. The lambda holds the states
        // and not the request, which owns the lambda and would otherwise keep itself alive. The
        // two locks are taken one after the other, not nested.
        request->query = [extractor = cancellation, generation = request->generation, own = request->own] {
            {
                std::lock_guard lock(extractor->lock);
                if (extractor->cancelled || extractor->value != generation)
                    return true;
            }
            std::lock_guard lock(own->lock);
            return own->cancelled || own->value != 0;
        };
        request->registration = token.onCancel([own = request->own] {
            std::lock_guard lock(own->lock);
            ++own->value;
            own->cancelled = true;
        });
        return request;
    }

    // Runs on the queue.
    AudioChunk chunk(const Request& request, const MediaURL& url, double start, double duration,
                     std::optional<int> streamIndex) {
        const SessionRequest wanted{url, streamIndex, request.generation};
        try {
            // A request cancelled while it waited in the queue stops before a file is opened. The
            // throw also drops the cached session, so the next request opens a new one.
            if (request.query())
                throw FFmpegError::cancelled();
            if (!(session && sessionRequest && *sessionRequest == wanted)) {
                // The old session goes first, so two are not open at once, and if opening fails no
                // stale key remains.
                session.reset();
                sessionRequest.reset();
                session = std::make_unique<AudioDecodingSession>(url, outputFormat, streamIndex, request.query);
                ++sessionsOpened;
                sessionRequest = wanted;
            }
            return session->read(start, duration, request.query);
        } catch (...) {
            // A failed read can leave the demuxer, decoder and cursor_ out of step, for instance
            // when it is cancelled in the middle of a seek. Such a session is discarded and not
            // continued.
            session.reset();
            sessionRequest.reset();
            throw;
        }
    }

    const AudioFormat outputFormat;
    base::SerialQueue queue;
    const std::shared_ptr<CancellationState> cancellation = std::make_shared<CancellationState>();
    // Touched only on the queue.
    std::unique_ptr<AudioDecodingSession> session;
    std::optional<SessionRequest> sessionRequest;
    // Atomic because callers read it from their own threads while the queue counts up.
    std::atomic<int> sessionsOpened = 0;
};

// Shared by the stream object and its queued jobs. lock guards time and ended and is not held
// while decoding.
struct AudioChunkStream::State {
    State(std::shared_ptr<AudioExtractor::Impl> extractor, MediaURL url, double chunkDuration,
          std::optional<int> streamIndex)
        : extractor(std::move(extractor)), url(std::move(url)), chunkDuration(chunkDuration),
          streamIndex(streamIndex) {}

    std::shared_ptr<AudioExtractor::Impl> extractor;
    MediaURL url;
    double chunkDuration = 0;
    std::optional<int> streamIndex;
    std::mutex lock;
    double time = 0;   // the next window's start
    bool ended = false;
};

AudioExtractor::AudioExtractor(AudioFormat outputFormat) : impl_(std::make_shared<Impl>(outputFormat)) {
    // initialize repeats this check under its lock, so extractors created at the same time on
    // several threads do no harm.
    if (!FFmpegContext::shared().isInitialized())
        FFmpegContext::shared().initialize();
}

AudioExtractor::~AudioExtractor() = default;

const AudioFormat& AudioExtractor::outputFormat() const noexcept { return impl_->outputFormat; }

int AudioExtractor::sessionsOpened() const { return impl_->sessionsOpened.load(); }

std::future<MediaInfo> AudioExtractor::getMediaInfo(const MediaURL& url, base::CancellationToken token) {
    auto request = impl_->makeRequest(token);
    return impl_->queue.submit([impl = impl_, request, url]() mutable {
        struct Release { // the token's handler goes when the job ends, whatever the outcome
            std::shared_ptr<Request>& request;
            ~Release() { request->registration.reset(); }
        } release{request};
        // Opens an input of its own and leaves the cached session as it is.
        const MediaInfo info = MediaInput::open(url, request->query)->mediaInfo();
        const bool audio = info.audioInfo.has_value(), video = info.videoInfo.has_value();
        diagnostics::Diagnostics::shared().record(
            diagnostics::DiagnosticLevel::debug, diagnostics::DiagnosticCategory::media, "media.inspected",
            [&] { return diagnostics::DiagnosticFields{{"audio", audio}, {"video", video}}; },
            "LumoraFFmpegKit/AudioExtractor", __LINE__);
        return info;
    });
}

std::future<AudioChunk> AudioExtractor::extractAudioChunk(const MediaURL& url, double startTime, double duration,
                                                          std::optional<int> audioStreamIndex,
                                                          base::CancellationToken token) {
    auto request = impl_->makeRequest(token);
    return impl_->queue.submit([impl = impl_, request, url, startTime, duration, audioStreamIndex]() mutable {
        struct Release {
            std::shared_ptr<Request>& request;
            ~Release() { request->registration.reset(); }
        } release{request};
        return impl->chunk(*request, url, startTime, duration, audioStreamIndex);
    });
}

AudioChunkStream AudioExtractor::extractAudioStream(const MediaURL& url, double chunkDuration,
                                                    std::optional<int> audioStreamIndex) {
    return AudioChunkStream(std::make_shared<AudioChunkStream::State>(impl_, url, chunkDuration, audioStreamIndex));
}

std::future<std::optional<AudioChunk>> AudioChunkStream::next(base::CancellationToken token) {
    {
        std::lock_guard lock(state_->lock);
        if (state_->ended) {
            std::promise<std::optional<AudioChunk>> done;
            done.set_value(std::nullopt);
            return done.get_future();
        }
        // A bad duration is reported once; later calls find ended set and give an empty result.
        if (!(state_->chunkDuration > 0) || !std::isfinite(state_->chunkDuration)) {
            state_->ended = true;
            return failed<std::optional<AudioChunk>>(std::make_exception_ptr(FFmpegError::invalidTimeRange()));
        }
    }
    auto& extractor = state_->extractor;
    auto request = extractor->makeRequest(token);
    return extractor->queue.submit([state = state_, request]() mutable -> std::optional<AudioChunk> {
        struct Release {
            std::shared_ptr<Request>& request;
            ~Release() { request->registration.reset(); }
        } release{request};
        double start = 0;
        {
            // Checked again because an earlier next call may have ended the stream while this job
            // was queued. Reading time here and not at submission gives calls made without waiting
            // consecutive windows.
            std::lock_guard lock(state->lock);
            if (state->ended)
                return std::nullopt;
            start = state->time;
        }
        try {
            AudioChunk chunk = state->extractor->chunk(*request, state->url, start, state->chunkDuration,
                                                       state->streamIndex);
            std::lock_guard lock(state->lock);
            if (chunk.isEmpty()) {
                state->ended = true;
                return std::nullopt;
            }
            // Advances by what was delivered, so the next window starts on the session's cursor
            // and needs no seek. If the last 2 s window gives only 0.5 s, time moves by 0.5 and
            // the following read comes back empty, which ends the stream.
            state->time = chunk.startTime() + chunk.duration();
            return chunk;
        } catch (...) {
            // The lock taken in the try block was released during unwinding, so taking it again
            // does not deadlock.
            std::lock_guard lock(state->lock);
            state->ended = true;
            throw;
        }
    });
}

std::future<std::vector<std::uint8_t>> AudioExtractor::extractFullAudio(const MediaURL& url,
                                                                        std::optional<int> audioStreamIndex,
                                                                        base::CancellationToken token) {
    // Each window is its own request, so other requests of this extractor can run between them.
    return base::runDetachedForResult([stream = extractAudioStream(url, 2.0, audioStreamIndex), token]() mutable {
        std::vector<std::uint8_t> all;
        // Blocks on each window, which must not happen on the extractor's queue, since the job
        // waited for would not get to run. An error from get leaves the loop and discards the
        // audio gathered so far.
        while (auto chunk = stream.next(token).get())
            all.insert(all.end(), chunk->data().begin(), chunk->data().end());
        return all;
    });
}

// The state changes on the caller's thread, so a running job sees it at its next query. The
// session is released through the queue, the one place that may touch it. Requests made afterwards
// fail as well until reset is called.
void AudioExtractor::cancel() {
    {
        std::lock_guard lock(impl_->cancellation->lock);
        ++impl_->cancellation->value;
        impl_->cancellation->cancelled = true;
    }
    impl_->queue.submit([impl = impl_] {
        impl->session.reset();
        impl->sessionRequest.reset();
    });
}

void AudioExtractor::reset() {
    {
        std::lock_guard lock(impl_->cancellation->lock);
        // Raised here too, so that clearing the flag does not revive requests submitted before.
        ++impl_->cancellation->value;
        impl_->cancellation->cancelled = false;
    }
    impl_->queue.submit([impl = impl_] {
        impl->session.reset();
        impl->sessionRequest.reset();
    });
}

} // namespace media
