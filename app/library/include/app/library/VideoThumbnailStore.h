#pragma once

#include "base/Cancellation.h"
#include "base/Uuid.h"

#include <QImage>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace kivo::library {

// Makes one thumbnail; none when the video gives no image. Never fails.
using ThumbnailLoader = std::function<QCoro::Task<std::optional<QImage>>(std::filesystem::path)>;

// The default loader: the first frame of a readable regular file, decoded on a worker and fitted inside
// 240 x 180 as it is displayed (sample aspect and rotation applied).
QCoro::Task<std::optional<QImage>> loadVideoThumbnail(std::filesystem::path video);

// The in-memory thumbnail cache of the library list. Requests for a URL that is not cached join that
// URL's one loading job; jobs run one at a time in first-request order. Results, also "no image", are
// kept until evicted, least recently used first, beyond `capacity` entries or `budget` bytes of pixels.
// Its state lives on the thread that made it (the main thread); loads run elsewhere.
class VideoThumbnailStore {
public:
    static constexpr int defaultCapacity = 64;
    static constexpr std::int64_t defaultBudget = 16 * 1024 * 1024;

    explicit VideoThumbnailStore(int capacity = defaultCapacity, std::int64_t budget = defaultBudget,
                                 ThumbnailLoader loader = loadVideoThumbnail);
    ~VideoThumbnailStore();

    VideoThumbnailStore(const VideoThumbnailStore&) = delete;
    VideoThumbnailStore& operator=(const VideoThumbnailStore&) = delete;

    // The video's thumbnail; none when the video gives none or when `cancellation` fires first (the job
    // goes on for other waiters; a queued job nobody waits for any more is dropped).
    QCoro::Task<std::optional<QImage>> image(std::filesystem::path video, base::CancellationToken cancellation = {});

    // For tests and diagnostics.
    std::size_t cachedCount() const;
    std::int64_t cachedCost() const;
    bool isCached(const std::filesystem::path& video) const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace kivo::library
