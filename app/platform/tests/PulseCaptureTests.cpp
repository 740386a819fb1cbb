/*
 * Runs SystemAudioCapture over PulseCaptureBackend against a real PulseAudio daemon, a new one for
 * each test. Handlers fill a Receiver under its mutex while the test thread sleeps on the
 * condition variable, so they have to be called from another thread. The capturing tests set their
 * handlers first, then go through prepare, start and stop, and read the final results under the
 * lock.
 */
#include "CaptureTestSupport.h"
#include "PrivatePulse.h"

#include "app/platform/PulseCaptureBackend.h"
#include "app/platform/SystemAudioCapture.h"
#include "kivo/test/Process.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>

namespace kivo::platform {
namespace {

using pcm::PrivatePulse;
using pcm::writeTone;

std::exception_ptr unavailable() {
    return std::make_exception_ptr(SystemAudioCaptureError(SystemAudioCaptureError::Case::unavailable));
}

// Chunks as they arrive, and a way to wait for the tone or for a failure.
struct Receiver {
    // Guards the samples, sizes and failure count below, which the handlers write while the test
    // thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> samples;
    std::vector<size_t> chunkSizes;
    int failures = 0;

    // The predicate runs with the mutex held, so it reads the fields directly and must not lock
    // again. The result is false if the time runs out first.
    template <typename Predicate>
    bool waitUntil(Predicate predicate) {
        std::unique_lock lock(mutex);
        // A deadline against a hung daemon only; the test proceeds as soon as the condition holds.
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return predicate(); });
    }
};

class PulseCapture : public ::testing::Test {
protected:
    // A daemon of its own lets a test kill it without harm to the next one. If it does not start,
    // the constructor throws and the test fails here.
    void SetUp() override { pulse_ = std::make_unique<PrivatePulse>(); }

    std::unique_ptr<PrivatePulse> pulse_;
};

TEST_F(PulseCapture, ATonePlayedIntoTheSinkComesBackAs16kHzMonoAtItsLevel) {
    SystemAudioCapture capture(unavailable, std::make_shared<PulseCaptureBackend>(pulse_->server()));
    Receiver receiver;
    capture.setOnPCM([&](QByteArray chunk) {
        const auto samples = pcm::samplesOf(chunk);
        std::lock_guard lock(receiver.mutex);
        receiver.chunkSizes.push_back(static_cast<size_t>(chunk.size()));
        receiver.samples.insert(receiver.samples.end(), samples.begin(), samples.end());
        receiver.changed.notify_all();
    });
    pcm::run(capture.prepare());
    pcm::run(capture.start());

    const std::string tone = pulse_->dir().file("tone.wav");
    writeTone(tone, 1000, 1.0, 0.5);
    const auto played = kivo::test::runProgram({"/usr/bin/paplay", "--server=" + pulse_->server(), "-d", "kivo_test", tone});
    ASSERT_EQ(played.exitCode, 0);

    // The loud stretch of the capture is the tone; wait until a good part of it has come back.
    auto loudSamples = [&] {
        // Runs inside waitUntil, which already holds the mutex.
        size_t loud = 0;
        for (auto v : receiver.samples)
            loud += std::abs(v) > 8000 ? 1 : 0;
        return loud;
    };
    // The tone peaks near 16383, so about two thirds of its samples pass 8000; 3000 of them stand
    // for roughly 0.28 s at 16 kHz.
    ASSERT_TRUE(receiver.waitUntil([&] { return loudSamples() > 3000; }));
    // Stopping comes before taking the lock, as a handler still delivering a chunk would otherwise
    // block on the mutex.
    pcm::run(capture.stop());

    std::lock_guard lock(receiver.mutex);
    for (auto size : receiver.chunkSizes)
        EXPECT_EQ(size % 2, 0u);
    size_t first = 0;
    while (first < receiver.samples.size() && std::abs(receiver.samples[first]) < 8000)
        ++first;
    // A steady 0.5 s after the onset.
    ASSERT_GT(receiver.samples.size(), first + 400 + 8000);
    // Skips 400 samples, 25 ms, after the onset, then takes 8000, which hold 500 whole cycles of 1
    // kHz.
    const std::vector<std::int16_t> steady(receiver.samples.begin() + static_cast<long>(first) + 400,
                                           receiver.samples.begin() + static_cast<long>(first) + 400 + 8000);
    EXPECT_GT(pcm::shareAt(steady, 1000, 16000), 0.9);
    // A sine's RMS is its peak over the square root of 2: 16383.5 / 1.414 is about 11585, so 1200
    // allows some 10 percent.
    EXPECT_NEAR(pcm::rms(steady), 0.5 * 32767 / std::sqrt(2.0), 1200);
}

TEST_F(PulseCapture, KillingTheServerMidCaptureReportsOneFailure) {
    SystemAudioCapture capture(unavailable, std::make_shared<PulseCaptureBackend>(pulse_->server()));
    Receiver receiver;
    capture.setOnFailure([&](std::exception_ptr error) {
        std::lock_guard lock(receiver.mutex);
        try {
            std::rethrow_exception(error);
        } catch (const CaptureStreamError&) {
            ++receiver.failures;
        } catch (...) {
            // An error of another type adds 100, so it cannot pass for the single expected
            // failure.
            receiver.failures += 100;
        }
        receiver.changed.notify_all();
    });
    capture.setOnPCM([&](QByteArray chunk) {
        std::lock_guard lock(receiver.mutex);
        receiver.chunkSizes.push_back(static_cast<size_t>(chunk.size()));
        receiver.changed.notify_all();
    });
    pcm::run(capture.prepare());
    pcm::run(capture.start());
    // The monitor of an idle null sink still delivers silence: wait until capture really runs.
    ASSERT_TRUE(receiver.waitUntil([&] { return !receiver.chunkSizes.empty(); }));
    // This also forgets the pid, so the fixture's teardown neither signals the daemon nor waits
    // for it.
    pulse_->kill(SIGKILL);
    ASSERT_TRUE(receiver.waitUntil([&] { return receiver.failures > 0; }));
    pcm::run(capture.stop());
    // Counting only after stop means that a second report made while stopping would show as 2.
    std::lock_guard lock(receiver.mutex);
    EXPECT_EQ(receiver.failures, 1);
}

TEST_F(PulseCapture, NoServerMakesPrepareFailWithTheUnavailableError) {
    SystemAudioCapture capture(unavailable,
                               std::make_shared<PulseCaptureBackend>("unix:" + pulse_->dir().file("nobody-here")));
    try {
        pcm::run(capture.prepare());
        // Without this line a prepare that succeeds would skip the catch block and go unnoticed.
        ADD_FAILURE() << "prepare succeeded without a server";
    } catch (const SystemAudioCaptureError& error) {
        EXPECT_EQ(error.code(), "unavailable");
    }
    EXPECT_THROW(pcm::run(capture.start()), SystemAudioCaptureError);
}

} // namespace
} // namespace kivo::platform
