#pragma once

// A project controller over the real project library on a temporary root, an app model on the shell's
// fakes, a recording player and scripted probe, edit-session creation, live translation, balance check and
// save dialog. Held steps wait on `gate` until the test advances it.

#include "FakeProjectPlayer.h"

#include "app/async/FakeClock.h"
#include "app/workspace/ProjectController.h"

#include "../../library/tests/LibraryFixture.h"
#include "../../shell/tests/Fakes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::workspace::testing {

using library::testing::run;
using library::testing::settle;
using library::testing::spinRounds;
using library::testing::spinUntil;
using namespace std::chrono_literals;

// A probe answer: a 60 s 1920x1080 video with an AAC track (stream 1) and a TrueHD track (stream 2).
media::MediaInfo sampleInfo();

struct WorkspaceFixture : library::testing::LibraryFixture {
    shell::testing::ModelFixture app;
    // The seek debounce's clock.
    async::FakeClock clock;
    // Held steps sleep one second on it; gate.advance(1s) lets them go.
    async::FakeClock gate;

    std::vector<FakeProjectPlayer*> players;
    // The probe's answer; none: the real probe of the project's video file.
    std::optional<media::MediaInfo> probeAnswer = sampleInfo();
    bool holdProbe = false;
    bool holdSession = false;
    int sessionsMade = 0;
    bool liveActive = false;
    std::vector<std::string> liveCalls; // "start <project>", "stop"
    std::vector<base::Uuid> subtitleStarts;
    bool balanceAnswer = true;
    bool holdBalance = false;
    std::vector<std::int64_t> balanceAsks;
    std::vector<QString> suggestedNames;
    std::vector<QString> nameFilters;
    std::vector<std::filesystem::path> savedNotices;
    std::function<void(std::optional<std::filesystem::path>)> openPanel;

    WorkspaceFixture();
    // Work the controllers left running (flushes after close, viewport writes) ends before the library goes.
    void TearDown() override;

    shell::KivoModel& model() { return *app.model; }
    ProjectServices services();
    std::unique_ptr<ProjectController> makeController(const base::Uuid& id);
    // A controller over `record`, opened to its end (asserting it became ready).
    std::unique_ptr<ProjectController> openController(const library::LocalProject& record);
    FakeProjectPlayer& player() { return *players.back(); }
    int liveStarts() const;
    // The record as the library holds it now.
    library::LocalProject record(const base::Uuid& id) { return *library->project(id); }
    // Lets held steps go.
    void releaseGate() { gate.advance(1s); }
    // Advances the seek clock once a seek is waiting on it.
    void passSeekDelay();
};

} // namespace kivo::workspace::testing
