// Saving an export right after choosing another kind, in the real window of the installed program: a
// switchable-track video is ready, the user chooses a burned-in video and presses "Save as…" at once. The
// file saved must be the burned-in video, never the ready one. Screenshots go to
// build/screenshots/export-save/.
#include "RoadChecks.h"
#include "RoadSession.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kivo::road;

Road* road = nullptr;

class RoadExportSave : public RoadSuite<RoadExportSave, road> {
public:
    static Road* makeRoad() { return new Road("export-save"); }

protected:

    static StateReader& reader() { return *road->reader; }
};

TEST_F(RoadExportSave, E1AProjectWithSubtitlesAndAReadyExport) {
    road->start();
    ASSERT_TRUE(road->waitFor([] { return reader().shows(" page=page.signIn "); })) << "last state: " << road->state();
    const auto demo = road->cloud.demoAccount();
    ASSERT_TRUE(reader().type("signIn.email", demo.email));
    ASSERT_TRUE(reader().type("signIn.password", demo.password));
    ASSERT_TRUE(reader().click("signIn.submit"));
    ASSERT_TRUE(road->waitFor([] { return reader().shows(" page=split "); })) << "last state: " << road->state();

    // The video, handed to the open window by a second launch, opens as its project.
    kivo::test::BackgroundProcess second(road->options({(road->videos / "Harbour walk.mp4").string()}));
    EXPECT_EQ(second.wait(), 0);
    ASSERT_TRUE(road->waitFor([] {
        const auto title = reader().read("titleLabel");
        return title && *title == "Harbour walk";
    }, 120s)) << "last state: " << road->state();

    ASSERT_TRUE(road->createSubtitles("en", "de"));
    std::optional<int> rows;
    ASSERT_TRUE(road->waitFor([&] {
        rows = reader().rows("editor.clips", 2s);
        return rows && *rows >= road->expectedCues;
    }, 180s)) << "clip rows: " << rows.value_or(-1) << "; last state: " << road->state();

    // A video with a switchable subtitle track is ready to save.
    ASSERT_TRUE(reader().trigger("exportAction.soft")) << "last state: " << road->state();
    ASSERT_TRUE(road->waitFor([] { return reader().status("exportSaveButton").value_or("") == "enabled=1 checked=0"; },
                              300s))
        << "last state: " << road->state();
    road->shot("01-soft-export-ready");
}

TEST_F(RoadExportSave, E2ABurnedInVideoChosenAndSavedAtOnceIsTheOneSaved) {
    ASSERT_TRUE(road->reader);
    const fs::path out = road->dir.path() / "Saved";
    fs::create_directories(out);
    // Both commands reach the window one after the other, before the new export has begun: the press
    // waits until "Save as…" shows again, which is once the burned-in video is ready.
    ASSERT_TRUE(reader().trigger("exportAction.hard")) << "last state: " << road->state();
    const auto pressed = reader().ask("click exportSaveButton", "clicked exportSaveButton", 300s);
    ASSERT_EQ(pressed.value_or("none"), "clicked exportSaveButton") << "last state: " << road->state();
    ASSERT_TRUE(road->chooseInDialog(out / "chosen.mp4"));
    ASSERT_TRUE(road->waitFor([&] { return fs::exists(out / "chosen.mp4"); }, 60s));
    EXPECT_TRUE(road->waitFor([] { return reader().status("exportSavedNotice").has_value(); }, 30s));
    road->shot("02-burned-in-saved");
    road->desktop.key("Return");

    // The burned-in video: picture and sound, and no subtitle track.
    const auto saved = kivo::road::probe(out / "chosen.mp4");
    EXPECT_EQ(saved.video, 1);
    EXPECT_EQ(saved.audio, 1);
    EXPECT_EQ(saved.subtitles, 0) << "the ready video with a switchable track was saved";
    EXPECT_NEAR(saved.seconds, 12.0, 0.3);
    EXPECT_EQ(road->quit(), 0);
}

} // namespace
