#pragma once

#include "media/subtitles/SubtitleBitmap.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

struct QMXRenderer;

namespace media {

// Renders an ASS script to the picture of the subtitles showing at a time. One lock serialises every
// operation, so one rasterizer may be shared between threads; renders run one at a time. While the picture
// does not change, render hands out the same image again without copying.
class SubtitleRasterizer {
public:
    // Throws MediaOperationError: outputFailed when no renderer can be made, invalidSubtitles when the
    // script cannot be loaded.
    explicit SubtitleRasterizer(std::string_view script);
    // A rasterizer without a script yet, which shows nothing until update gives it one: making one loads
    // the fonts, which can then happen while the script is still being worked out. Throws
    // MediaOperationError::outputFailed when no renderer can be made.
    SubtitleRasterizer();
    ~SubtitleRasterizer();

    SubtitleRasterizer(const SubtitleRasterizer&) = delete;
    SubtitleRasterizer& operator=(const SubtitleRasterizer&) = delete;

    // Replaces the script. Throws MediaOperationError::invalidSubtitles and keeps the previous script when
    // the new one is too long or unreadable.
    void update(std::string_view script);

    // The picture at `at` milliseconds for a frame of width x height pixels (rounded, then limited to
    // 1 ... 8192). Absent when nothing is visible or the size is not finite. Never throws.
    std::optional<SubtitleBitmap> render(std::int64_t at, double width, double height);

private:
    std::mutex lock_;
    QMXRenderer* handle_ = nullptr;
    std::optional<SubtitleBitmap> cached_;
};

} // namespace media
