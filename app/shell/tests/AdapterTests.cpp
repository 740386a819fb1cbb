/*
 * Checks the adapters that present the app's library classes through the shell's interfaces. The
 * first test changes a list state and watches the catalog's rows, its signal count and the
 * thumbnails it passes on. The second runs the library service on an empty temporary directory,
 * with coroutines started through observe and the event loop spun until they are done.
 */
#include "TestSupport.h"

#include "app/library/VideoLibraryState.h"
#include "app/library/VideoThumbnailStore.h"
#include "app/library/MediaLibrary.h"
#include "app/shell/LibraryAdapters.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace kivo::shell;
using kivo::async::testing::observe;
using kivo::async::testing::spinUntil;

namespace {

// `pending` sets the phase and the task flag together, so a record is either uploading with an
// open task or ready without one. Each call draws a new id.
kivo::library::VideoRecord record(const char* name, const char* path, bool pending) {
    kivo::library::VideoRecord r;
    r.id = base::Uuid::random();
    r.owner = "alice";
    r.name = name;
    r.durationMs = 90'500;
    r.phase = pending ? "uploading" : "ready";
    r.hasPendingSubtitleTask = pending;
    r.videoURL = path;
    return r;
}

} // namespace

TEST(VideoLibraryCatalogAdapter, FollowsTheListStateAndAsksItsThumbnailStore) {
    std::vector<std::string> loaded;
    // The store gets a loader that notes each path and returns a small red image, so the test sees
    // which videos were really asked for without decoding any file.
    auto store = std::make_shared<kivo::library::VideoThumbnailStore>(
        64, 16 * 1024 * 1024, [&loaded](std::filesystem::path video) -> QCoro::Task<std::optional<QImage>> {
            loaded.push_back(video.string());
            QImage image(8, 6, QImage::Format_RGB32);
            image.fill(Qt::red);
            co_return image;
        });
    kivo::library::VideoLibraryState state(store);
    VideoLibraryCatalog catalog(state);
    QSignalSpy changed(&catalog, &LibraryCatalog::rowsChanged);

    const auto a = record("Café", "/lib/a/video.mp4", true);
    const auto b = record("Harbour", "/lib/b/video.mp4", false);
    state.replaceRecords({a, b});
    ASSERT_EQ(catalog.rows().size(), 2u);
    // Two records arrive in one replacement, and the views should rebuild once for it, not once
    // per record.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(catalog.rows()[0].id, a.id);
    // The record holds UTF-8 bytes; the accented name shows that the adapter decodes them as such.
    EXPECT_EQ(catalog.rows()[0].name, QString::fromUtf8("Café"));
    EXPECT_EQ(catalog.rows()[0].durationMs, 90'500);
    EXPECT_TRUE(catalog.rows()[0].hasPendingSubtitleTask);
    EXPECT_EQ(catalog.rows()[0].taskPhase, "uploading"); // the row's status line follows the task's phase
    EXPECT_EQ(catalog.rows()[1].videoPath, "/lib/b/video.mp4");

    state.remove(a.id);
    ASSERT_EQ(catalog.rows().size(), 1u);
    EXPECT_EQ(changed.count(), 2);

    auto picture = observe(catalog.thumbnail(QStringLiteral("/lib/b/video.mp4"), {}));
    ASSERT_TRUE(spinUntil([&] { return picture->done; }));
    ASSERT_TRUE(picture->succeeded());
    ASSERT_TRUE(picture->value->has_value());
    EXPECT_EQ((*picture->value)->size(), QSize(8, 6));
    // Exactly one load, and only for the requested path: listing the rows and removing one of them
    // must not fetch pictures by themselves.
    EXPECT_EQ(loaded, (std::vector<std::string>{"/lib/b/video.mp4"}));
}

TEST(MediaLibraryServiceAdapter, LoadsAnOwnerFromAnEmptyRootWithoutAnError) {
    kivo::test::TempDir root("shell-library");
    MediaLibraryService service(root.path());
    QSignalSpy errors(&service, &ProjectLibrary::errorAssigned);
    auto loaded = observe(service.load(QStringLiteral("alice")));
    ASSERT_TRUE(spinUntil([&] { return loaded->done; }));
    EXPECT_TRUE(loaded->succeeded());
    EXPECT_FALSE(service.error());
    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(service.catalog().rows().empty());
    EXPECT_FALSE(service.hasUploadingProject());
    // A random id cannot be in the empty library. The task must still succeed and answer false,
    // rather than fail with an exception.
    auto removed = observe(service.deleteProject(base::Uuid::random()));
    ASSERT_TRUE(spinUntil([&] { return removed->done; }));
    ASSERT_TRUE(removed->succeeded());
    EXPECT_FALSE(*removed->value) << "an unknown project is not deleted";
    service.setError(QStringLiteral("The library could not be read."));
    // The spy was set up before the load and counted nothing then, so this one signal comes from
    // setError.
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).value<std::optional<QString>>(), QStringLiteral("The library could not be read."));
}
