/*
 * Tests the observable library list, the thumbnail store and the loader that decodes the frames.
 * The list tests send one model through replace, upsert and remove calls and compare its records,
 * its rows and the signals it sent. The store tests pass in a loader whose loads stay open until
 * the test ends them, which makes sharing, queueing, cancelling and eviction visible step by step.
 * Thumbnails arrive through coroutines, so those tests wrap a request in observe and spin the
 * event loop until it is done before they read its value.
 */
#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"

#include "TestSupport.h"

#include "app/async/Awaits.h"

#include <kivo/test/MediaFixtures.h>
#include <kivo/test/TempDir.h>

#include <QAbstractItemModelTester>
#include <QPromise>
#include <QSignalSpy>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using kivo::async::testing::observe;
using kivo::async::testing::spinUntil;
using kivo::library::Date;
using kivo::library::LoadState;
using kivo::library::LocalProject;
using kivo::library::VideoLibraryState;
using kivo::library::VideoRecord;
using kivo::library::VideoThumbnailStore;

// Each call draws a random id, so two rows with the same name and date are still different
// records. To update a listed row, a test changes the object it already has and passes it again.
VideoRecord row(const std::string& name, double date) {
    VideoRecord record;
    record.id = base::Uuid::random();
    record.owner = "owner";
    record.name = name;
    record.lastOpenedAt = Date{date};
    record.videoURL = "/videos/" + name;
    return record;
}

// Takes the names from records() and checks them against the model's rows on the way, so each use
// also proves that the two views agree. A mismatch is a non-fatal failure; the names are returned
// either way.
std::vector<std::string> names(const VideoLibraryState& state) {
    std::vector<std::string> out;
    for (const auto& r : state.records())
        out.push_back(r.name);
    // The model's rows say the same as the list.
    EXPECT_EQ(state.rowCount(), static_cast<int>(out.size()));
    for (int i = 0; i < state.rowCount(); ++i)
        EXPECT_EQ(state.data(state.index(i), VideoLibraryState::NameRole).toString().toStdString(), out[static_cast<std::size_t>(i)]);
    return out;
}

// A list state watched by Qt's model checker and by spies on every kind of change.
struct ListFixture {
    // Declared first because the members below connect to it while they are constructed. They are
    // destroyed in reverse order, so the state also outlives them.
    VideoLibraryState state{std::make_shared<VideoThumbnailStore>()};
    // In Fatal mode an inconsistent row signal ends the test program at once, at the call that
    // caused it.
    QAbstractItemModelTester tester{&state, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy changed{&state, &VideoLibraryState::recordsChanged};
    QSignalSpy inserted{&state, &QAbstractItemModel::rowsInserted};
    QSignalSpy moved{&state, &QAbstractItemModel::rowsMoved};
    QSignalSpy removed{&state, &QAbstractItemModel::rowsRemoved};
    QSignalSpy dataChanged{&state, &QAbstractItemModel::dataChanged};
    QSignalSpy reset{&state, &QAbstractItemModel::modelReset};

    // Leaves `reset` out, so its count runs over the fixture's whole life and one check at the end
    // of a test covers every step before it.
    void clearSpies() {
        for (QSignalSpy* spy : {&changed, &inserted, &moved, &removed, &dataChanged})
            spy->clear();
    }
};

// Walks one list through the outcomes of upsert: no change, a change in place, a move, an insert
// and a re-sort. The spies are cleared or still at zero before a step whose counts are checked, so
// a count belongs to that step alone.
TEST(LibraryListState, UpsertNotifiesOnlyOnChangeAndResortsOnlyOnADateChange) {
    ListFixture f;
    VideoRecord a = row("a", 300), b = row("b", 200), c = row("c", 100);
    f.state.replaceRecords({a, b, c});
    EXPECT_EQ(f.changed.count(), 1);
    f.clearSpies();

    f.state.upsert(b); // unchanged
    EXPECT_EQ(f.changed.count(), 0);
    EXPECT_EQ(f.dataChanged.count(), 0);

    b.name = "b renamed";
    b.phase = "queued";
    // The row is found by its id, as the name has changed. Two changed fields still give a single
    // dataChanged signal.
    f.state.upsert(b); // same date: keeps its place
    EXPECT_EQ(names(f.state), (std::vector<std::string>{"a", "b renamed", "c"}));
    EXPECT_EQ(f.changed.count(), 1);
    EXPECT_EQ(f.dataChanged.count(), 1);
    EXPECT_EQ(f.moved.count(), 0);
    f.clearSpies();

    c.lastOpenedAt = Date{400}; // opened now: moves to the top
    f.state.upsert(c);
    // The dates are now 400, 300 and 200, and one row move is enough to get there.
    EXPECT_EQ(names(f.state), (std::vector<std::string>{"c", "a", "b renamed"}));
    EXPECT_EQ(f.changed.count(), 1);
    EXPECT_EQ(f.moved.count(), 1);
    f.clearSpies();

    VideoRecord old = row("old but new", 1); // a row not listed yet goes first, unsorted
    f.state.upsert(old);
    // A date of 1 would put the new row last in date order, so finding it on top shows that the
    // insert did not sort.
    EXPECT_EQ(names(f.state), (std::vector<std::string>{"old but new", "c", "a", "b renamed"}));
    EXPECT_EQ(f.inserted.count(), 1);
    EXPECT_EQ(f.changed.count(), 1);

    // A re-sort keeps rows of equal dates in their order.
    a.lastOpenedAt = Date{1}; // the same date as "old but new", which stands before it
    f.state.upsert(a);
    // The dates are c 400, b 200 and 1 for the other two. Only a was upserted, yet "old but new"
    // leaves the top as well, because the date change sorts the whole list. In the tie it stays
    // ahead of a, as it was before.
    EXPECT_EQ(names(f.state), (std::vector<std::string>{"c", "b renamed", "old but new", "a"}));
    EXPECT_EQ(f.reset.count(), 0);
}

TEST(LibraryListState, ReplaceComparesTheWholeListAndRemoveAlwaysNotifies) {
    ListFixture f;
    const VideoRecord a = row("a", 3), b = row("b", 2), c = row("c", 1);
    f.state.replaceRecords({a, b, c});
    f.clearSpies();
    f.state.replaceRecords({a, b, c});
    EXPECT_EQ(f.changed.count(), 0);

    f.state.replaceRecords({c, a, b}); // order is part of equality
    // The given order stands although the dates read 1, 3, 2: replaceRecords does not sort.
    EXPECT_EQ(names(f.state), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(f.changed.count(), 1);
    // Not an exact count, because the same reorder can be made by moving c up once or by moving a
    // and b down one after the other.
    EXPECT_GE(f.moved.count(), 1);

    const VideoRecord d = row("d", 0);
    // One call drops a and c, adds d and keeps b. The reset count below shows that this mix, and
    // emptying the list, are done without a model reset, which would make views forget their
    // state.
    f.state.replaceRecords({d, b});
    EXPECT_EQ(names(f.state), (std::vector<std::string>{"d", "b"}));
    f.state.replaceRecords({});
    EXPECT_EQ(f.state.rowCount(), 0);
    EXPECT_EQ(f.reset.count(), 0);

    f.state.replaceRecords({a, b});
    // Taken before a value is set for this id. The same handle must then show both the new value
    // and, later, the removal of the row.
    const auto observed = f.state.progress().state(a.id);
    f.state.progress().set(0.5, a.id);
    EXPECT_EQ(observed->value(), 0.5);
    f.clearSpies();
    f.state.remove(base::Uuid::random()); // no row: the list is still notified
    EXPECT_EQ(f.changed.count(), 1);
    EXPECT_EQ(f.removed.count(), 0);
    // Removing a record also drops its progress entry, so no value stays behind for an id without
    // a row.
    f.state.remove(a.id);
    EXPECT_EQ(names(f.state), (std::vector<std::string>{"b"}));
    EXPECT_EQ(observed->value(), 0.0); // the progress observer shows the fallback
    EXPECT_FALSE(f.state.progress().values().contains(a.id));
}

TEST(LibraryListState, LoadStateNotifiesEveryAssignment) {
    ListFixture f;
    QSignalSpy spy(&f.state, &VideoLibraryState::loadStateChanged);
    // The state starts as loading, so only the second of the three assignments changes it, yet
    // three signals are expected.
    EXPECT_EQ(f.state.loadState(), LoadState::loading);
    f.state.setLoadState(LoadState::loading);
    f.state.setLoadState(LoadState::loaded);
    f.state.setLoadState(LoadState::loaded);
    EXPECT_EQ(spy.count(), 3);
}

// Covers the two steps from a stored project to what a row shows: VideoRecord::make fills the
// fields and taskStatusPhase picks the phase from the job, the result and the clip count.
TEST(LibraryListState, RowsFromRecords) {
    LocalProject project = LocalProject::initial("en", Date{100});
    project.owner = "owner";
    project.name = "clip";
    project.durationMs = 5000;
    VideoRecord record = VideoRecord::make(project, "/v.mp4");
    EXPECT_EQ(record.lastOpenedAt, Date{100}); // never opened: its creation
    EXPECT_FALSE(record.exportStatus);
    EXPECT_EQ(record.phase, "ready");
    EXPECT_FALSE(record.hasCompleteSubtitles);

    project.lastOpenedAt = Date{200};
    project.localExport = kivo::library::LocalSubtitleExport{};
    project.localExport->status = "running";
    record = VideoRecord::make(project, "/v.mp4");
    EXPECT_EQ(record.lastOpenedAt, Date{200});
    EXPECT_EQ(record.exportStatus, std::optional<std::string>("running"));

    // `downloaded` is the run whose result was fetched. The job below is at run 2, so 2 means that
    // the current result is here, and 1 or none means that it is not.
    struct Case {
        const char* name;
        std::string status;
        std::optional<std::int64_t> downloaded;
        std::optional<std::string> failure;
        std::int64_t clips;
        std::string phase;
        std::string expected;
    };
    // A completed job reads as finishing while its result is missing, as result_failed once
    // fetching left a failure, and as no_speech when the result is here with 0 clips. The last two
    // rows also have 0 clips but keep their own phase.
    const Case cases[] = {
        {"result waiting", "completed", std::nullopt, std::nullopt, 0, "processing", "finishing"},
        {"download failed", "completed", 1, std::string("x"), 0, "failed", "result_failed"},
        {"nothing said", "completed", 2, std::nullopt, 0, "completed", "no_speech"},
        {"has clips", "completed", 2, std::nullopt, 3, "completed", "completed"},
        {"expired", "completed", 2, std::nullopt, 0, "result_expired", "result_expired"},
        {"partial", "partially_completed", 2, std::nullopt, 0, "partially_completed", "partially_completed"},
    };
    for (const auto& c : cases) {
        // The copy still carries the running export from above; the expected phases come from the
        // job all the same.
        LocalProject p = project;
        p.job = kivo::api::SubtitleJob{};
        p.job->status = c.status;
        p.job->runGeneration = 2;
        p.resultRunGeneration = c.downloaded;
        p.failure = c.failure;
        p.coreClipCount = c.clips;
        p.phase = c.phase;
        EXPECT_EQ(kivo::library::taskStatusPhase(p), c.expected) << c.name;
    }
}

// A loader whose loads wait for the test to let them finish, counting calls per URL.
struct GatedLoader {
    struct Load {
        std::string url;
        std::shared_ptr<QPromise<std::optional<QImage>>> gate;
    };
    // In the order in which the store started them. Tests address a load by its index here.
    std::vector<Load> loads;

    // The returned function keeps a pointer to this object, so a GatedLoader must outlive the
    // store that uses it; the tests declare it first.
    kivo::library::ThumbnailLoader loader() {
        return [this](std::filesystem::path url) -> QCoro::Task<std::optional<QImage>> {
            auto gate = std::make_shared<QPromise<std::optional<QImage>>>();
            gate->start();
            loads.push_back({url.string(), gate});
            // The lines above run as soon as the store calls the loader, so `loads` records
            // started loads. The coroutine then waits here until finish() completes the gate.
            co_return co_await kivo::async::awaitFuture(gate->future());
        };
    }
    // The result has to be added before finish(), because a finished promise takes no more
    // results. An empty image stands for a load that found none.
    void finish(std::size_t index, std::optional<QImage> image) {
        loads.at(index).gate->addResult(std::move(image));
        loads.at(index).gate->finish();
    }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& l : loads)
            out.push_back(l.url);
        return out;
    }
};

// The format takes four bytes a pixel, so a 4 by 4 picture costs 64 bytes. The eviction test
// counts on that.
QImage picture(int width, int height, QColor colour = Qt::red) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

TEST(ThumbnailStore, WaitersOfOneUrlShareOneLoadAndJobsRunOneAtATimeInRequestOrder) {
    GatedLoader gated;
    // Room for 64 entries and 16 MiB, far more than this test stores, so no eviction can add a
    // load.
    VideoThumbnailStore store(64, 1 << 24, gated.loader());
    auto a1 = observe(store.image("/a"));
    auto b = observe(store.image("/b"));
    auto a2 = observe(store.image("/a"));
    auto c = observe(store.image("/c"));
    kivo::async::testing::spinRounds();
    EXPECT_EQ(gated.urls(), std::vector<std::string>{"/a"}); // one load at a time

    gated.finish(0, picture(4, 4));
    // One finished load answers both requests for "/a", although "/b" was asked for between them.
    ASSERT_TRUE(spinUntil([&] { return a1->done && a2->done; }));
    ASSERT_TRUE(a1->value->has_value());
    EXPECT_EQ(**a1->value, **a2->value);
    ASSERT_TRUE(spinUntil([&] { return gated.loads.size() == 2; }));
    EXPECT_EQ(gated.urls(), (std::vector<std::string>{"/a", "/b"}));
    // A load without an image must free the slot like any other, or "/c" would never start.
    gated.finish(1, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return gated.loads.size() == 3; }));
    EXPECT_EQ(gated.urls().back(), "/c");
    gated.finish(2, picture(2, 2));
    ASSERT_TRUE(spinUntil([&] { return b->done && c->done; }));
    EXPECT_FALSE(b->value->has_value());

    // Cached results, "no image" included, come back without a load.
    auto again = observe(store.image("/b"));
    auto hit = observe(store.image("/a"));
    // A miss would start a fourth load that nobody finishes, and this wait would fail.
    ASSERT_TRUE(spinUntil([&] { return again->done && hit->done; }));
    EXPECT_FALSE(again->value->has_value());
    EXPECT_TRUE(hit->value->has_value());
    EXPECT_EQ(gated.loads.size(), 3u);
}

TEST(ThumbnailStore, CancelledRequests) {
    GatedLoader gated;
    VideoThumbnailStore store(64, 1 << 24, gated.loader());

    base::CancellationSource before;
    before.cancel();
    auto early = observe(store.image("/x", before.token()));
    ASSERT_TRUE(spinUntil([&] { return early->done; }));
    EXPECT_FALSE(early->value->has_value());
    EXPECT_TRUE(gated.loads.empty()); // no load for a caller that was gone already

    base::CancellationSource running, queued;
    auto a = observe(store.image("/a", running.token()));
    auto b = observe(store.image("/b", queued.token()));
    auto c = observe(store.image("/c"));
    // From here "/a" is loading while "/b" and "/c" are queued, so the two cancels meet jobs in
    // different states.
    kivo::async::testing::spinRounds();
    queued.cancel(); // the only waiter of a queued job: the job is dropped
    running.cancel(); // the only waiter of the running job: the load goes on
    // Both callers return before any gate is finished: a running load does not hold back a caller
    // that gave up.
    ASSERT_TRUE(spinUntil([&] { return a->done && b->done; }));
    EXPECT_FALSE(a->value->has_value());
    EXPECT_FALSE(b->value->has_value());
    // The abandoned load still holds the only slot, so "/c" can start only after this.
    gated.finish(0, picture(4, 4));
    ASSERT_TRUE(spinUntil([&] { return gated.loads.size() == 2; }));
    EXPECT_EQ(gated.urls(), (std::vector<std::string>{"/a", "/c"})); // "/b" never loads
    EXPECT_FALSE(store.isCached("/a")); // nobody waited for it any more
    gated.finish(1, picture(4, 4));
    ASSERT_TRUE(spinUntil([&] { return c->done; }));

    // A later request for the dropped URL starts a new job.
    auto b2 = observe(store.image("/b"));
    // A third load shows that the cancelled request left no cached "no image" answer behind.
    ASSERT_TRUE(spinUntil([&] { return gated.loads.size() == 3; }));
    EXPECT_EQ(gated.urls().back(), "/b");
    gated.finish(2, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return b2->done; }));
}

TEST(ThumbnailStore, LeastRecentlyUsedEvictionByCountAndBytes) {
    GatedLoader gated;
    // Requests one URL and supplies the image only if the store starts a load for it. On a hit the
    // request finishes by itself and `image` goes unused. Returns whether the caller got an image.
    const auto load = [&](VideoThumbnailStore& store, const std::string& url, std::optional<QImage> image) {
        const std::size_t index = gated.loads.size();
        auto outcome = observe(store.image(url));
        EXPECT_TRUE(spinUntil([&] { return gated.loads.size() == index + 1 || outcome->done; }));
        if (!outcome->done)
            gated.finish(index, std::move(image));
        EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
        return outcome->value->has_value();
    };

    VideoThumbnailStore two(2, 1 << 24, gated.loader());
    load(two, "/a", picture(4, 4));
    load(two, "/b", picture(4, 4));
    load(two, "/a", std::nullopt); // a hit: "/a" becomes the most recently used
    // The store holds two entries, and the hit above left "/b" as the oldest, so "/b" has to go.
    load(two, "/c", picture(4, 4));
    EXPECT_TRUE(two.isCached("/a"));
    EXPECT_FALSE(two.isCached("/b"));
    EXPECT_TRUE(two.isCached("/c"));
    EXPECT_EQ(two.cachedCost(), 2 * 16 * 4);

    // 64 bytes a row for 16 rows cost 1,024 bytes: over a 1,000-byte budget the image still arrives, but the
    // cache ends up empty.
    VideoThumbnailStore small(64, 1000, gated.loader());
    // Costs 16 bytes and fits. The empty cache below therefore means that "/small" was evicted
    // too, not only that "/big" was not kept.
    load(small, "/small", picture(2, 2));
    EXPECT_TRUE(load(small, "/big", picture(16, 16)));
    EXPECT_EQ(small.cachedCount(), 0u);
    EXPECT_EQ(small.cachedCost(), 0);

    VideoThumbnailStore zero(0, 0, gated.loader()); // raised to 1 entry and 1 byte
    load(zero, "/none", std::nullopt);               // costs nothing: kept
    EXPECT_EQ(zero.cachedCount(), 1u);
    // The entry limit also binds entries that cost nothing, so "/other" replaces "/none".
    load(zero, "/other", std::nullopt);
    EXPECT_FALSE(zero.isCached("/none"));
}

TEST(ThumbnailLoader, FramesFitUprightAndNonVideosGiveNone) {
    // `aspect` is the displayed width over height, after rotation and pixel shape are applied:
    // 48/64 = 0.75 for the rotated clip, (64 * 4/3)/48 = 1.78 for non-square pixels and 64/48 =
    // 1.33 for the plain one.
    struct Case {
        const char* fixture;
        bool portrait;
        double aspect;
    };
    for (const Case c : {Case{"rotated_mp4", true, 48.0 / 64.0}, Case{"nonsquare_mp4", false, (64.0 * 4 / 3) / 48.0},
                         Case{"h264_aac_mp4", false, 64.0 / 48.0}}) {
        auto outcome = observe(kivo::library::loadVideoThumbnail(kivo::test::fixture(c.fixture)));
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }, std::chrono::seconds(60))) << c.fixture;
        ASSERT_TRUE(outcome->succeeded());
        ASSERT_TRUE(outcome->value->has_value()) << c.fixture;
        const QImage& image = **outcome->value;
        // The box is 240 by 180. An aspect of 1.33 fills it, 0.75 gives about 135 by 180 and 1.78
        // gives about 240 by 135.
        EXPECT_LE(image.width(), 240) << c.fixture;
        EXPECT_LE(image.height(), 180) << c.fixture;
        EXPECT_TRUE(image.width() == 240 || image.height() == 180) << c.fixture; // fitted, not just shrunk
        EXPECT_EQ(image.height() > image.width(), c.portrait) << c.fixture;
        // Leaves room for whole-pixel rounding: 240 by 134 gives 1.79 instead of 1.78 and passes.
        EXPECT_NEAR(static_cast<double>(image.width()) / image.height(), c.aspect, 0.05) << c.fixture;
    }

    kivo::test::TempDir dir("thumbs");
    std::ofstream(dir.path() / "empty.mp4").close();
    std::ofstream(dir.path() / "notes.txt") << "not a video";
    for (const std::filesystem::path& path :
         {dir.path() / "empty.mp4", dir.path() / "notes.txt", kivo::test::fixture("concat_as_mp4"),
          dir.path() / "missing.mp4", dir.path()}) {
        auto outcome = observe(kivo::library::loadVideoThumbnail(path));
        ASSERT_TRUE(spinUntil([&] { return outcome->done; }, std::chrono::seconds(60))) << path;
        // A path without a usable frame, a missing file or a folder included, is a normal outcome:
        // the task succeeds with an empty value and does not throw.
        ASSERT_TRUE(outcome->succeeded());
        EXPECT_FALSE(outcome->value->has_value()) << path;
    }
}

} // namespace
