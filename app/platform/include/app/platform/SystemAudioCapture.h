#pragma once

#include "app/platform/CaptureBackend.h"
#include "base/Error.h"
#include "base/SerialQueue.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace kivo::platform {

class SystemAudioCaptureError : public base::Error {
public:
    enum class Case { unavailable };

    explicit SystemAudioCaptureError(Case kind = Case::unavailable);
    Case kind() const noexcept { return kind_; }
    // The translation key stays the original one; untranslated it gives the English text.
    static const char* key(Case kind);
    QString localizedDescription() const;

private:
    Case kind_;
};

// A failure of the sound server while preparing or running a capture.
class CaptureStreamError : public base::Error {
public:
    explicit CaptureStreamError(const std::string& detail)
        : base::Error("capture_stream_failed", "System audio capture failed."), detail_(detail) {}
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

// Captures what the default output plays and hands it on as 16 kHz mono s16le chunks.
// prepare(), start() and stop() run off the calling thread; the owner calls them one after the other.
class SystemAudioCapture {
public:
    using ErrorFactory = std::function<std::exception_ptr()>;
    using PCMHandler = std::function<void(QByteArray)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;

    // Without a backend, the PulseAudio one with the default server.
    explicit SystemAudioCapture(ErrorFactory unavailableError, std::shared_ptr<CaptureBackend> backend = {});
    ~SystemAudioCapture();
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    QCoro::Task<void> prepare();
    QCoro::Task<void> start();
    QCoro::Task<void> stop();

    // Called on `queue()` for each converted chunk, in capture order.
    void setOnPCM(PCMHandler handler);
    // Called on the sound server's thread when the stream stops by itself.
    void setOnFailure(FailureHandler handler);

    base::SerialQueue& queue() noexcept { return queue_; }

private:
    void deliver(const CaptureFormat& format, QByteArray bytes);
    void fail(std::exception_ptr error);

    ErrorFactory unavailableError_;
    std::shared_ptr<CaptureBackend> backend_;
    std::unique_ptr<CaptureStream> stream_;
    PcmConverter converter_; // touched only on queue_
    std::mutex handlersMutex_;
    PCMHandler onPCM_;
    FailureHandler onFailure_;
    // Declared last: destroyed first, finishing queued chunks while the members they use still live.
    base::SerialQueue queue_{"LumoraMacKit.system-audio"};
};

} // namespace kivo::platform
