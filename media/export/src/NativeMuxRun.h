#pragma once

#include "base/Cancellation.h"
#include "media/export/MediaOperations.h"
#include "media/native/kivo_mux.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace media::exporting {

// Holds one native control block (null when it could not be allocated) and frees it with the last owner.
class MuxControl {
public:
    static std::shared_ptr<MuxControl> create();
    ~MuxControl() { kivo_mux_control_free(pointer); }
    MuxControl(const MuxControl&) = delete;
    MuxControl& operator=(const MuxControl&) = delete;

    KivoMuxControl* const pointer;

private:
    explicit MuxControl(KivoMuxControl* block) : pointer(block) {}
};

// The blocking native call: writes the working file, returns a non-negative value or a negative FFmpeg code.
using NativeMuxStep = std::function<int(const std::filesystem::path& workingFile, KivoMuxControl* control)>;

// Runs `step` into a working ".mp4" beside the destination while progress is polled from the control block
// every 0.25 s (the first report at once); cancellation trips the block. On success the working file is
// moved onto the destination (never replacing it) and 1.0 is reported last. Throws
// MediaOperationError::outputFailed when the step fails, base::Cancelled when `cancellation` fired,
// the move's base::FileError.
void runNativeMux(const MediaURL& destination, const NativeMuxStep& step, const ProgressHandler& progress,
                  const base::CancellationToken& cancellation);

} // namespace media::exporting
