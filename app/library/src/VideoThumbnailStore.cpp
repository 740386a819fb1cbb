/*
 * Loads small preview images for videos and keeps them in a bounded cache. A request is answered
 * from the cache or joins a job for its path; jobs run one at a time, and all waiters of a job get
 * the same image. Cancelling answers only the one waiter and never stops a running load. The state
 * lives in a shared Core, which a running load keeps alive even when the store itself is gone.
 * Core takes no locks, so it must be used on the store's thread, and cancellations from elsewhere
 * are posted there.
 */
#include "app/library/VideoThumbnailStore.h"

#include "app/async/Awaits.h"
#include "app/async/Hops.h"

#include "media/export/VideoFrameReader.h"

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

namespace kivo::library {

namespace {

using Result = std::optional<QImage>;

// Bytes held by the pixels: 240 by 135 at 4 bytes each is 960 * 135 = 129600. A missing image
// costs 0, so such entries are limited only by the entry count.
std::int64_t costOf(const Result& image) {
    return image ? static_cast<std::int64_t>(image->bytesPerLine()) * image->height() : 0;
}

// Decodes the first frame; runs on a worker.
Result decodeThumbnail(const std::filesystem::path& video) {
    struct stat info {};
    if (::stat(video.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(video.c_str(), R_OK) != 0)
        return std::nullopt;
    try {
        media::VideoFrameReader reader{media::MediaURL(video)};
        const media::VideoFrameImage frame = reader.image(0, 240);
        if (frame.width <= 0 || frame.height <= 0)
            return std::nullopt;
        // Blue, green, red, alpha bytes, premultiplied: ARGB32 premultiplied on a little-endian machine.
        QImage image(frame.pixels.data(), frame.width, frame.height, frame.stride,
                     QImage::Format_ARGB32_Premultiplied);
        // Scaling creates a new image and copy() does so for one that already fits. 240 by 320
        // becomes 135 by 180.
        QImage fitted = image.width() > 240 || image.height() > 180
                            ? image.scaled(240, 180, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                            : image.copy();
        return fitted;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

QCoro::Task<std::optional<QImage>> loadVideoThumbnail(std::filesystem::path video) {
    auto decode = [video = std::move(video)] { return decodeThumbnail(video); };
    co_return co_await async::onPool(std::move(decode));
}

struct VideoThumbnailStore::Core : std::enable_shared_from_this<Core> {
    // One cached answer; access tells when it was last used, and a higher number is more recent.
    struct Entry {
        Result image;
        std::int64_t cost = 0;
        std::uint64_t access = 0;
    };
    using Waiter = std::shared_ptr<QPromise<Result>>;
    // One load for one path, with everyone waiting for it. The token tells this job from a later
    // one for the same path.
    struct Job {
        base::Uuid token;
        std::map<base::Uuid, Waiter> waiters;
    };

    int capacity;
    std::int64_t budget;
    ThumbnailLoader loader;
    std::unordered_map<std::string, Entry> cache;
    std::unordered_map<std::string, Job> jobs;
    // Paths whose load has not started; the running one has already been taken out.
    std::deque<std::string> queue;
    // Token of the running load. While it is set, no other load starts.
    std::optional<base::Uuid> active;
    std::uint64_t access = 0;
    // Must equal the sum of the costs in the cache, so each insert and erase has to adjust it.
    std::int64_t cost = 0;
    QObject context; // cancellations are posted here, to the store's thread

    Core(int capacity, std::int64_t budget, ThumbnailLoader loader)
        : capacity(std::max(capacity, 1)), budget(std::max<std::int64_t>(budget, 1)), loader(std::move(loader)) {}

    static void resume(const Waiter& waiter, Result image) {
        waiter->addResult(std::move(image));
        waiter->finish();
    }

    void enqueue(const std::string& key, const base::Uuid& token, const Waiter& waiter,
                 const base::CancellationToken& cancellation) {
        // Catches a cancellation that arrived before the waiter was registered; the cancel posted
        // for it then finds nothing and returns.
        if (cancellation.isCancelled()) {
            resume(waiter, std::nullopt);
            return;
        }
        // A path that is already queued or loading gains a waiter instead of a second load.
        auto [it, added] = jobs.try_emplace(key);
        if (added) {
            it->second.token = base::Uuid::random();
            queue.push_back(key);
        }
        it->second.waiters.emplace(token, waiter);
        startNext();
    }

    void cancel(const std::string& key, const base::Uuid& token) {
        const auto job = jobs.find(key);
        if (job == jobs.end())
            return;
        const auto waiter = job->second.waiters.find(token);
        if (waiter == job->second.waiters.end())
            return; // already answered
        // Copied out because the erase below destroys the map's own reference.
        const Waiter answered = waiter->second;
        job->second.waiters.erase(waiter);
        resume(answered, std::nullopt);
        // A running job stays listed even without waiters, so a new request for the same path can
        // still join it.
        if (!job->second.waiters.empty() || active == job->second.token)
            return; // a running load is never interrupted
        jobs.erase(job);
        std::erase(queue, key);
    }

    // Takes the next path that still has waiters, and does nothing while a load is running.
    void startNext() {
        if (active)
            return;
        while (!queue.empty()) {
            const std::string key = queue.front();
            queue.pop_front();
            const auto job = jobs.find(key);
            if (job == jobs.end() || job->second.waiters.empty())
                continue;
            // Set before the load starts, because the coroutine runs at once and may reach finish,
            // which compares this token, before the call returns.
            active = job->second.token;
            runLoad(shared_from_this(), key, job->second.token);
            return;
        }
    }

    // Holds Core by shared pointer and key and token by value, since the caller's variables are
    // gone by the time the loader answers.
    static QCoro::Task<void> runLoad(std::shared_ptr<Core> self, std::string key, base::Uuid token) {
        Result image;
        try {
            image = co_await self->loader(std::filesystem::path(key));
        } catch (...) {
            image.reset(); // a loader gives no image rather than an error
        }
        self->finish(key, token, std::move(image));
    }

    void finish(const std::string& key, const base::Uuid& token, Result image) {
        if (active != token)
            return;
        // Freed before the waiters are answered, so that startNext below can begin another load.
        active.reset();
        const auto job = jobs.find(key);
        if (job != jobs.end() && job->second.token == token) {
            // Taken out of the map before anyone is answered, so a new request cannot attach
            // itself to a finished job.
            const Job done = std::move(job->second);
            jobs.erase(job);
            // If everyone has cancelled, the image is dropped without being cached.
            if (!done.waiters.empty()) {
                ++access;
                const std::int64_t entryCost = costOf(image);
                if (auto old = cache.find(key); old != cache.end()) {
                    cost -= old->second.cost;
                    cache.erase(old);
                }
                // An empty result is stored too, so an unreadable video is not decoded on each
                // request while its entry lasts.
                cache[key] = Entry{image, entryCost, access};
                cost += entryCost;
                evict();
                // Waiters get the local image, so they are served even if eviction has just
                // removed the entry.
                for (const auto& [waiterToken, waiter] : done.waiters)
                    resume(waiter, image);
            }
        }
        startNext();
    }

    // Drops the least recently used entries until both limits hold. With a budget of 100, an old
    // entry of 60 and a new one of 70, the old one goes and 70 remain. An image larger than the
    // whole budget is itself removed.
    void evict() {
        while (static_cast<int>(cache.size()) > capacity || cost > budget) {
            if (cache.empty())
                return;
            const auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
                return a.second.access < b.second.access;
            });
            cost -= oldest->second.cost;
            cache.erase(oldest);
        }
    }
};

VideoThumbnailStore::VideoThumbnailStore(int capacity, std::int64_t budget, ThumbnailLoader loader)
    : core_(std::make_shared<Core>(capacity, budget, std::move(loader))) {}

VideoThumbnailStore::~VideoThumbnailStore() = default;

QCoro::Task<std::optional<QImage>> VideoThumbnailStore::image(std::filesystem::path video,
                                                              base::CancellationToken cancellation) {
    if (cancellation.isCancelled())
        co_return std::nullopt;
    // Keeps Core alive across the await, even if the store is destroyed meanwhile.
    const std::shared_ptr<Core> core = core_;
    const std::string key = video.string();
    ++core->access;
    // A hit may hold no image, which means an earlier load failed.
    if (auto hit = core->cache.find(key); hit != core->cache.end()) {
        hit->second.access = core->access;
        co_return hit->second.image;
    }
    const base::Uuid token = base::Uuid::random();
    auto waiter = std::make_shared<QPromise<Result>>();
    waiter->start();
    QFuture<Result> answer = waiter->future();
    // The handler may run on any thread; it only posts the cancel to the store's thread.
    const std::weak_ptr<Core> weak = core;
    // Registered before enqueue so that no cancellation falls in between. The registration is a
    // local of this coroutine and so lasts until the answer has come.
    const base::CancellationRegistration registration = cancellation.onCancel([weak, key, token] {
        if (const auto live = weak.lock()) {
            QMetaObject::invokeMethod(&live->context, [weak, key, token] {
                if (const auto still = weak.lock())
                    still->cancel(key, token);
            }, Qt::QueuedConnection);
        }
    });
    core->enqueue(key, token, waiter, cancellation);
    Result result = co_await async::awaitFuture(std::move(answer));
    co_return result;
}

std::size_t VideoThumbnailStore::cachedCount() const { return core_->cache.size(); }
std::int64_t VideoThumbnailStore::cachedCost() const { return core_->cost; }
bool VideoThumbnailStore::isCached(const std::filesystem::path& video) const {
    return core_->cache.contains(video.string());
}

} // namespace kivo::library
