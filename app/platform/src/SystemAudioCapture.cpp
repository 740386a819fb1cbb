/*
 * Captures system audio and passes it on as converted PCM chunks. prepare() opens a backend
 * stream, start() sets it running and stop() closes it, each making the blocking backend call on a
 * pool thread. A fragment goes from the backend's thread through queue_ to deliver(), the
 * converter and the PCM handler, while a failure goes straight to fail() on the thread that
 * reports it. The converter is used only in jobs on queue_, and handlersMutex_ guards both
 * handlers.
 */
#include "app/platform/SystemAudioCapture.h"

#include "app/async/Hops.h"
#include "app/platform/PulseCaptureBackend.h"

#include <QCoreApplication>

namespace kivo::platform {

namespace {
// The original key of the message; its English text names what this system offers.
constexpr const char* unavailableKey = "Unable to capture system audio. Check Screen Recording permission and try again.";
constexpr const char* unavailableText = "Unable to capture system audio. Check your sound settings and try again.";
} // namespace

SystemAudioCaptureError::SystemAudioCaptureError(Case kind) : base::Error("unavailable", unavailableText), kind_(kind) {}

const char* SystemAudioCaptureError::key(Case) { return unavailableKey; }

QString SystemAudioCaptureError::localizedDescription() const {
    const QString translated = QCoreApplication::translate("SystemAudioCaptureError", unavailableKey);
    // translate() returns the key itself when it finds no translation, and the key's wording is
    // not meant to be shown in English here.
    if (translated == QLatin1String(unavailableKey))
        return QString::fromLatin1(unavailableText);
    return translated;
}

SystemAudioCapture::SystemAudioCapture(ErrorFactory unavailableError, std::shared_ptr<CaptureBackend> backend)
    : unavailableError_(std::move(unavailableError)),
      backend_(backend ? std::move(backend) : std::make_shared<PulseCaptureBackend>()) {}

SystemAudioCapture::~SystemAudioCapture() {
    if (stream_)
        stream_->close();
}

void SystemAudioCapture::setOnPCM(PCMHandler handler) {
    std::lock_guard lock(handlersMutex_);
    onPCM_ = std::move(handler);
}

void SystemAudioCapture::setOnFailure(FailureHandler handler) {
    std::lock_guard lock(handlersMutex_);
    onFailure_ = std::move(handler);
}

QCoro::Task<void> SystemAudioCapture::prepare() {
    CaptureCallbacks callbacks;
    // The server's thread only copies the fragment; conversion happens in order on the queue.
    callbacks.onFragment = [this](const CaptureFormat& format, const void* data, std::size_t bytes) {
        // PulseCaptureStream drops its buffer right after this callback, so the queued job needs
        // bytes of its own.
        QByteArray copy(static_cast<const char*>(data), static_cast<qsizetype>(bytes));
        queue_.submit([this, format, copy = std::move(copy)]() mutable { deliver(format, std::move(copy)); });
    };
    callbacks.onFailure = [this](std::exception_ptr error) { fail(std::move(error)); };

    auto open = [backend = backend_, callbacks = std::move(callbacks)]() { return backend->open(callbacks); };
    std::unique_ptr<CaptureStream> stream;
    try {
        stream = co_await async::onPool(std::move(open));
    } catch (const CaptureUnavailable&) {
        // Only CaptureUnavailable is replaced by the owner's error; other exceptions pass through.
        // In both cases a stream from an earlier prepare() stays in place.
        std::rethrow_exception(unavailableError_());
    }
    if (stream_) {
        // A stream prepared earlier is disconnected, not left running unseen.
        auto previous = std::move(stream_);
        auto close = [&previous] { previous->close(); };
        co_await async::onPool(close);
    }
    stream_ = std::move(stream);
}

QCoro::Task<void> SystemAudioCapture::start() {
    if (!stream_)
        std::rethrow_exception(unavailableError_());
    CaptureStream* stream = stream_.get();
    auto begin = [stream] { stream->start(); };
    co_await async::onPool(begin);
}

QCoro::Task<void> SystemAudioCapture::stop() {
    // Moved out before the suspension, so a start() or second stop() made meanwhile finds no
    // stream.
    auto stream = std::move(stream_);
    if (stream) {
        auto close = [&stream] { stream->close(); };
        co_await async::onPool(close);
    }
    // After any chunk in progress.
    queue_.sync([this] { converter_.reset(); });
}

void SystemAudioCapture::deliver(const CaptureFormat& format, QByteArray bytes) {
    const int frameBytes = format.bytesPerFrame();
    if (frameBytes <= 0)
        return;
    // Only whole frames count: 3842 bytes at 4 bytes per frame give 960 frames, and the last 2
    // bytes are left out.
    const int frames = static_cast<int>(bytes.size() / frameBytes);
    auto chunk = converter_.convert(format, bytes.constData(), frames);
    if (!chunk)
        return;
    PCMHandler handler;
    {
        std::lock_guard lock(handlersMutex_);
        // Copied under the lock but called outside it, so a handler may itself call setOnPCM()
        // without deadlock.
        handler = onPCM_;
    }
    if (handler)
        handler(std::move(*chunk));
}

void SystemAudioCapture::fail(std::exception_ptr error) {
    FailureHandler handler;
    {
        std::lock_guard lock(handlersMutex_);
        handler = onFailure_;
    }
    if (handler)
        handler(std::move(error));
}

} // namespace kivo::platform
