#include "WorkspaceFixture.h"

#include "app/async/Awaits.h"
#include "app/editor/EditSessionLibrary.h"
#include "app/editor/SubtitleEditSession.h"
#include "media/input/AudioExtractor.h"
#include "media/input/AudioFormat.h"
#include "media/input/MediaURL.h"

namespace kivo::workspace::testing {

namespace {

QCoro::Task<media::MediaInfo> scriptedProbe(WorkspaceFixture* fixture, std::filesystem::path file,
                                            base::CancellationToken token) {
    if (fixture->holdProbe)
        co_await async::sleep(fixture->gate, 1s, token);
    if (fixture->probeAnswer) {
        // A copy: co_return of a member would move it out of the fixture (GCC 12).
        media::MediaInfo answer = *fixture->probeAnswer;
        co_return answer;
    }
    auto real = std::make_shared<media::AudioExtractor>(media::AudioFormat::pcm16kMono);
    media::MediaInfo info = real->getMediaInfo(media::MediaURL(file), token).get();
    co_return info;
}

QCoro::Task<ProjectServices::Session> scriptedSession(WorkspaceFixture* fixture, library::LocalProject record) {
    if (fixture->holdSession)
        co_await async::sleep(fixture->gate, 1s);
    ++fixture->sessionsMade;
    auto source = editor::mediaLibrarySource(*fixture->library);
    auto opening = editor::SubtitleEditSession::open(record.id, source);
    auto session = co_await std::move(opening);
    co_return session;
}

QCoro::Task<bool> scriptedBalance(WorkspaceFixture* fixture, std::int64_t neededMs) {
    fixture->balanceAsks.push_back(neededMs);
    if (fixture->holdBalance)
        co_await async::sleep(fixture->gate, 1s);
    co_return fixture->balanceAnswer;
}

} // namespace

media::MediaInfo sampleInfo() {
    media::AudioStreamInfo aac;
    aac.streamIndex = 1;
    aac.codecName = "aac";
    aac.isDecodable = true;
    aac.audioOrdinal = 0;
    aac.language = "eng";
    media::AudioStreamInfo truehd;
    truehd.streamIndex = 2;
    truehd.codecName = "truehd";
    truehd.isDecodable = true;
    truehd.audioOrdinal = 1;
    media::VideoStreamInfo video;
    video.width = 1920;
    video.height = 1080;
    media::MediaInfo info("original.mp4", "mov,mp4", "MP4", 60.0, 0, 3, aac, video, {},
                          std::vector<media::AudioStreamInfo>{aac, truehd});
    return info;
}

WorkspaceFixture::WorkspaceFixture() { loadOwner(owner); }

void WorkspaceFixture::TearDown() {
    EXPECT_TRUE(spinUntil([&] { return library->leaseCount() == 0; })) << "an edit session outlived its test";
    spinRounds();
    LibraryFixture::TearDown();
}

ProjectServices WorkspaceFixture::services() {
    ProjectServices parts;
    parts.model = app.model.get();
    parts.library = library.get();
    parts.makePlayer = [this] {
        auto made = std::make_unique<FakeProjectPlayer>();
        players.push_back(made.get());
        return made;
    };
    parts.probe = [this](std::filesystem::path file, base::CancellationToken token) {
        return scriptedProbe(this, std::move(file), std::move(token));
    };
    parts.makeSession = [this](library::LocalProject record) { return scriptedSession(this, std::move(record)); };
    parts.liveActive = [this] { return liveActive; };
    parts.startLive = [this](base::Uuid project, ProjectServices::PositionClock) {
        liveCalls.push_back("start " + project.toString());
        liveActive = true;
    };
    parts.stopLive = [this] {
        liveCalls.push_back("stop");
        liveActive = false;
    };
    parts.startSubtitles = [this](base::Uuid project) { subtitleStarts.push_back(project); };
    parts.checkBalance = [this](std::int64_t neededMs) { return scriptedBalance(this, neededMs); };
    parts.savePanel = [this](const SaveRequest& request, std::function<void(std::optional<std::filesystem::path>)> done) {
        suggestedNames.push_back(request.suggestedName);
        nameFilters.push_back(request.nameFilter);
        openPanel = std::move(done);
    };
    parts.savedNotice = [this](const std::filesystem::path& saved) { savedNotices.push_back(saved); };
    parts.clock = &clock;
    return parts;
}

std::unique_ptr<ProjectController> WorkspaceFixture::makeController(const base::Uuid& id) {
    return std::make_unique<ProjectController>(services(), id);
}

std::unique_ptr<ProjectController> WorkspaceFixture::openController(const library::LocalProject& record) {
    auto controller = makeController(record.id);
    run(controller->open());
    EXPECT_TRUE(controller->ready()) << (controller->error() ? controller->error()->toStdString() : "");
    return controller;
}

int WorkspaceFixture::liveStarts() const {
    int starts = 0;
    for (const auto& call : liveCalls)
        starts += call.rfind("start ", 0) == 0 ? 1 : 0;
    return starts;
}

void WorkspaceFixture::passSeekDelay() {
    ASSERT_TRUE(spinUntil([&] { return clock.pendingTimers() > 0; }));
    clock.advance(ProjectController::seekDelay);
}

} // namespace kivo::workspace::testing
