/*
 * Plays a generated tone into a private PulseAudio server and follows it through the real capture
 * backend to the loopback realtime layer, with the cloud faked. Audio arrives in real time while
 * the model's timers run on the bench's fake clock. Waits for audio therefore use spinUntil, and
 * waits for the model use settle, which also moves that clock.
 */
#include "LiveAudioTestSupport.h"
#include "PrivatePulse.h"

#include "app/platform/PulseCaptureBackend.h"

#include <cstdlib>
#include <cstring>

namespace kivo::live_audio {
namespace {

using namespace testing;

// End to end: a tone played into a private PulseAudio server reaches the voice channel as 20 ms frames,
// a published result becomes a cue shown in the floating window, and a stop cancels the session once.
TEST(LiveAudioEndToEnd, ATonePlayedIsPushedAndAResultIsShownUntilTheStop) {
    platform::pcm::PrivatePulse pulse;
    LiveAudioBench bench(std::make_shared<platform::PulseCaptureBackend>(pulse.server()));
    KivoSystemTranslation& model = bench.make();

    model.start();
    // Ends on a failed start too, so the next assertion can print the model's error instead of the
    // wait running out.
    ASSERT_TRUE(bench.settle([&] { return model.active() || !model.connecting(); }));
    ASSERT_TRUE(model.active()) << (model.error() ? model.error()->toStdString() : "");
    model.toggleFloatingSubtitles();

    const std::string tone = pulse.dir().file("tone.wav");
    platform::pcm::writeTone(tone, 1000, 1.0, 0.5);
    const auto played = kivo::test::runProgram({"/usr/bin/paplay", "--server=" + pulse.server(), "-d", "kivo_test", tone});
    ASSERT_EQ(played.exitCode, 0);

    auto loudFrames = [&] {
        int loud = 0;
        for (const auto& frame : bench.realtime->frames()) {
            std::vector<std::int16_t> samples(static_cast<std::size_t>(frame.samples));
            std::memcpy(samples.data(), frame.bytes.data(), samples.size() * 2);
            loud += platform::pcm::rms(samples) > 8000 ? 1 : 0;
        }
        return loud;
    };
    // Ten loud frames of 20 ms are 200 ms of tone; silent frames around them don't count.
    ASSERT_TRUE(spinUntil([&] { return loudFrames() >= 10; }, std::chrono::seconds(30)));

    const auto frames = bench.realtime->frames();
    for (std::size_t n = 0; n < frames.size(); ++n) {
        EXPECT_EQ(frames[n].bytes.size(), 640u);
        // Silent frames are checked too: frame 3 must be stamped exactly 60 ms after frame 0, so a
        // gap or a repeated stamp fails.
        EXPECT_EQ(frames[n].timestampMs, frames[0].timestampMs + 20.0 * static_cast<double>(n));
        EXPECT_EQ(frames[n].track, model.track());
    }

    const std::string channel = bench.sessions.sessions().at(0).record["rtm_channel"];
    bench.realtime->publish(channel, resultMessage(7, "a tone", "une tonalité"));
    api::testing::CloudTestEnvironment::instance().addSecrets({"une tonalité"});
    ASSERT_TRUE(spinUntil([&] { return model.cues().size() == 1; }));
    EXPECT_EQ(model.cues().at(0).translation, "une tonalité");
    ASSERT_EQ(bench.panels.size(), 1u);
    // Only the last entry counts, because the panel already records a cue, possibly none, when it
    // is made.
    EXPECT_EQ(bench.panels[0]->cues.back(), std::optional<std::string>("7"));

    auto stop = async::testing::observe(model.stop());
    ASSERT_TRUE(bench.settle([&] { return stop->done; }));
    EXPECT_FALSE(model.active() || model.stopping());
    EXPECT_EQ(bench.sessions.cancelAttempts(), 1);
    EXPECT_EQ(bench.sessions.sessions().at(0).cancels, 1);
    // Stopping leaves the received cues in the list.
    EXPECT_EQ(model.cues().size(), 1);
}

} // namespace
} // namespace kivo::live_audio
