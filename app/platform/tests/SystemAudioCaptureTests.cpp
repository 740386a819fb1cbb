/*
 * Tests PcmConverter by itself and SystemAudioCapture over a fake backend, with no sound server.
 * The converter gets generated tones, and its 16-bit mono output at 16 kHz is judged by frame
 * count, level and the share of the signal at a given frequency. The capture tests push fragments
 * or failures through the fake backend and look at what reaches the handlers and at how many
 * streams were opened, started and closed. A start needs a prepare before it, and a stop uses that
 * prepare up.
 */
#include "CaptureTestSupport.h"

#include "app/platform/FakeCaptureBackend.h"
#include "app/platform/PcmConverter.h"
#include "app/platform/SystemAudioCapture.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <future>
#include <mutex>

namespace kivo::platform {
namespace {

using pcm::sine;

TEST(PcmConverter, OneChunkAt48kHzFitsItsCapacityAndHoldsOnlyConvertedFrames) {
    // Capacity is the input frames scaled to 16 kHz, rounded down, plus 64 spare: 1024 * 16000 /
    // 48000 gives 341, and 341 + 64 = 405.
    EXPECT_EQ(PcmConverter::outputCapacity(1024, 48000), 405);
    EXPECT_EQ(PcmConverter::outputCapacity(1024, 44100), 371 + 64);
    EXPECT_EQ(PcmConverter::outputCapacity(480, 48000), 224);

    PcmConverter converter;
    const auto input = sine(1000, 48000, 1024);
    const auto chunk = converter.convert({CaptureFormat::Sample::float32, 48000, 1}, input.data(), 1024);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size() % 2, 0);
    const int frames = static_cast<int>(chunk->size() / 2);
    // The resampler's filter holds a few frames back, so the first chunk is at most a third of the input.
    EXPECT_GT(frames, 300);
    // 341 is below the capacity of 405, so a chunk returned at full capacity, with its unused
    // tail, would fail here.
    EXPECT_LE(frames, 341);
}

TEST(PcmConverter, ARateChangeMakesANewResamplerAndKeepsTheTimeBase) {
    PcmConverter converter;
    const CaptureFormat at48{CaptureFormat::Sample::float32, 48000, 1};
    const CaptureFormat at44{CaptureFormat::Sample::float32, 44100, 1};
    const auto first = sine(1000, 48000, 4800);
    ASSERT_TRUE(converter.convert(at48, first.data(), 4800));
    // A second chunk in the same format has to go through the same resampler, which carries its
    // filter state from one chunk to the next.
    ASSERT_TRUE(converter.convert(at48, first.data(), 4800));
    EXPECT_EQ(converter.resamplersMade(), 1);

    const auto second = sine(1000, 44100, 44100);
    const auto chunk = converter.convert(at44, second.data(), 44100);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(converter.resamplersMade(), 2);
    // One second of input at the new rate gives about one second at 16 kHz, not 44100/48000 of it.
    EXPECT_NEAR(chunk->size() / 2, 16000, 40);
    EXPECT_GT(pcm::shareAt(pcm::samplesOf(*chunk), 1000, 16000), 0.9);

    converter.reset();
    // The format is the same as before, so the third resampler is due to reset alone. The count
    // itself runs on across a reset.
    ASSERT_TRUE(converter.convert(at44, second.data(), 44100));
    EXPECT_EQ(converter.resamplersMade(), 3);
}

TEST(PcmConverter, KeepsA1kHzToneAt16kHzWithItsLevel) {
    PcmConverter converter;
    std::vector<std::int16_t> out;
    // Twenty-millisecond fragments of a continuous tone, as the sound server delivers them.
    for (int block = 0; block < 50; ++block) {
        const auto input = sine(1000, 48000, 960, 0.5, block * 960);
        const auto chunk = converter.convert({CaptureFormat::Sample::float32, 48000, 1}, input.data(), 960);
        ASSERT_TRUE(chunk);
        const auto samples = pcm::samplesOf(*chunk);
        out.insert(out.end(), samples.begin(), samples.end());
    }
    // Each block of 960 frames becomes about 320, so 50 blocks give close to 16000; the lower
    // bound leaves room for frames the filter still holds.
    ASSERT_GT(out.size(), 15000u);
    // Drops the first 1000 samples, 62.5 ms, so that the filter's start does not weigh on the
    // level. The size check above keeps this in range.
    const std::vector<std::int16_t> steady(out.begin() + 1000, out.end());
    EXPECT_GT(pcm::shareAt(steady, 1000, 16000), 0.95);
    // 2 kHz is the tone's second harmonic, where distortion from the conversion would show.
    EXPECT_LT(pcm::shareAt(steady, 2000, 16000), 0.01);
    // The expected RMS is about 11585, so 400 allows roughly 3.5 percent.
    EXPECT_NEAR(pcm::rms(steady), 0.5 * 32767 / std::sqrt(2.0), 400);
}

TEST(PcmConverter, StereoAndInt16InputIsMixedToMono) {
    PcmConverter converter;
    std::vector<std::int16_t> stereo;
    for (float v : sine(1000, 48000, 4800, 0.25)) {
        stereo.push_back(static_cast<std::int16_t>(v * 32767));
        stereo.push_back(static_cast<std::int16_t>(v * 32767));
    }
    // The last argument counts frames, not values: 4800 frames are 9600 interleaved values here,
    // and come out as about 1600 mono samples.
    const auto chunk = converter.convert({CaptureFormat::Sample::int16, 48000, 2}, stereo.data(), 4800);
    ASSERT_TRUE(chunk);
    EXPECT_NEAR(chunk->size() / 2, 1600, 40);
    EXPECT_GT(pcm::shareAt(pcm::samplesOf(*chunk), 1000, 16000), 0.9);
}

TEST(PcmConverter, UnusableInputGivesNoChunk) {
    PcmConverter converter;
    const auto input = sine(1000, 48000, 16);
    // No frames, no data and a zero rate each give an empty result rather than an exception.
    EXPECT_FALSE(converter.convert({CaptureFormat::Sample::float32, 48000, 1}, input.data(), 0));
    EXPECT_FALSE(converter.convert({CaptureFormat::Sample::float32, 48000, 1}, nullptr, 16));
    EXPECT_FALSE(converter.convert({CaptureFormat::Sample::float32, 0, 1}, input.data(), 16));
    // A broken format does not spoil the next good chunk.
    EXPECT_TRUE(converter.convert({CaptureFormat::Sample::float32, 48000, 1}, sine(1000, 48000, 960).data(), 960));
}

// Makes the error that the capture throws when it has no server or no prepared stream.
std::exception_ptr unavailable() {
    return std::make_exception_ptr(SystemAudioCaptureError(SystemAudioCaptureError::Case::unavailable));
}

// Passes only if the task ends with this one error. An exception of another type leaves the
// function and fails the test.
void expectUnavailable(QCoro::Task<void> task) {
    try {
        pcm::run(std::move(task));
        ADD_FAILURE() << "expected the unavailable error";
    } catch (const SystemAudioCaptureError& error) {
        EXPECT_EQ(error.code(), "unavailable");
        EXPECT_EQ(error.localizedDescription(),
                  "Unable to capture system audio. Check your sound settings and try again.");
    }
}

// The handler fills this on the capture's queue while the test runs on its own thread, hence the
// mutex. offQueue counts chunks delivered anywhere else.
struct Collected {
    std::mutex mutex;
    std::vector<QByteArray> chunks;
    int offQueue = 0;
};

TEST(SystemAudioCapture, StartNeedsAPreparedStream) {
    auto backend = std::make_shared<FakeCaptureBackend>();
    SystemAudioCapture capture(unavailable, backend);
    expectUnavailable(capture.start());
    pcm::run(capture.stop()); // without prepare: completes
    pcm::run(capture.prepare());
    pcm::run(capture.start());
    pcm::run(capture.stop());
    expectUnavailable(capture.start());
    // One start and one close in total: the two refused starts never reached the backend, and the
    // stop without a prepare closed nothing.
    EXPECT_EQ(backend->record().started, 1);
    EXPECT_EQ(backend->record().closed, 1);
}

TEST(SystemAudioCapture, DeliversChunksOnItsQueueInOrderAndCapturesAgainAfterStop) {
    auto backend = std::make_shared<FakeCaptureBackend>();
    SystemAudioCapture capture(unavailable, backend);
    Collected collected;
    capture.setOnPCM([&](QByteArray chunk) {
        std::lock_guard lock(collected.mutex);
        if (!capture.queue().isCurrent())
            ++collected.offQueue;
        collected.chunks.push_back(std::move(chunk));
    });
    const CaptureFormat format{CaptureFormat::Sample::float32, 48000, 1};

    for (int round = 0; round < 2; ++round) {
        pcm::run(capture.prepare());
        pcm::run(capture.start());
        for (int block = 0; block < 10; ++block) {
            // Each fragment carries its index as its level, so the order shows in the chunks.
            std::vector<float> input(960, 0.05f * static_cast<float>(block + 1));
            ASSERT_TRUE(backend->push(format, input.data(), input.size() * sizeof(float)));
        }
        // Stop has to let fragments already pushed reach the handler, or the total of 20 chunks
        // below would fall short.
        pcm::run(capture.stop());
        // Once stopped, the backend has no running stream to take a fragment, so push reports
        // false.
        EXPECT_FALSE(backend->push(format, std::vector<float>(960).data(), 960 * sizeof(float)));
    }
    std::lock_guard lock(collected.mutex);
    EXPECT_EQ(collected.offQueue, 0);
    // Ends the test on a wrong count, since the loops below index up to chunk 19.
    ASSERT_EQ(collected.chunks.size(), 20u);
    for (int round = 0; round < 2; ++round) {
        int previous = 0;
        // Blocks 0 and 1 are left out, away from the resampler's start. From there the pushed
        // level climbs from 0.15 to 0.5, about 4915 to 16383, so two swapped chunks would make it
        // fall.
        for (int block = 2; block < 10; ++block) {
            const auto samples = pcm::samplesOf(collected.chunks[static_cast<size_t>(round * 10 + block)]);
            // The middle sample lies farthest from the steps in level at the two ends of a chunk.
            const int level = samples[samples.size() / 2];
            EXPECT_GT(level, previous) << "round " << round << " block " << block;
            previous = level;
        }
    }
}

TEST(SystemAudioCapture, PreparingAgainDisconnectsTheEarlierStream) {
    auto backend = std::make_shared<FakeCaptureBackend>();
    SystemAudioCapture capture(unavailable, backend);
    pcm::run(capture.prepare());
    pcm::run(capture.prepare());
    // Two opened and one closed leaves just the newer stream open.
    EXPECT_EQ(backend->record().opened, 2);
    EXPECT_EQ(backend->record().closed, 1);
}

TEST(SystemAudioCapture, AFailedPrepareKeepsNothingAndMapsNoServerToTheFactoryError) {
    auto backend = std::make_shared<FakeCaptureBackend>();
    SystemAudioCapture capture(unavailable, backend);
    // CaptureUnavailable is swapped for the factory's error, while the CaptureStreamError further
    // down passes through unchanged.
    backend->openError = std::make_exception_ptr(CaptureUnavailable{});
    expectUnavailable(capture.prepare());

    backend->openError = std::make_exception_ptr(CaptureStreamError("refused"));
    EXPECT_THROW(pcm::run(capture.prepare()), CaptureStreamError);
    // Neither failed prepare left a stream behind, so start is refused as if prepare had never
    // been called.
    expectUnavailable(capture.start());
}

TEST(SystemAudioCapture, StreamFailureReachesTheCurrentHandler) {
    auto backend = std::make_shared<FakeCaptureBackend>();
    SystemAudioCapture capture(unavailable, backend);
    pcm::run(capture.prepare());
    pcm::run(capture.start());
    EXPECT_TRUE(backend->failStream(std::make_exception_ptr(CaptureStreamError("gone")))); // no handler: nothing
    std::vector<std::string> codes;
    // Set while the capture is already running, the handler still has to get the next failure.
    capture.setOnFailure([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const base::Error& e) {
            codes.push_back(e.code());
        }
    });
    EXPECT_TRUE(backend->failStream(std::make_exception_ptr(CaptureStreamError("gone"))));
    // Just one code: the failure sent before there was a handler is not kept for later. The check
    // also relies on the handler having run by the time failStream returns.
    EXPECT_EQ(codes, std::vector<std::string>{"capture_stream_failed"});
    pcm::run(capture.stop());
}

} // namespace
} // namespace kivo::platform
