/*
 * Exercises AudioExtractor through its futures: chunked streams, session reuse, cancellation,
 * reset, and agreement with the ffmpeg command line. The cancellation tests need requests that are
 * certainly still waiting, so BlockingPipe stalls the extractor's queue on a named pipe while the
 * test submits more work, cancels or resets, and only then releases it. Expected failures are read
 * with futureError, and sessionsOpened shows whether a request continued the open decode or opened
 * the file again.
 */
#include "media/input/AudioExtractor.h"
#include "media/input/FFmpegError.h"

#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace media {
namespace {

using kivo::test::fixture;

// Waits for the future and returns the FFmpegError it holds. Other exception types pass through
// and fail the test; a future that succeeds records a failure, and the returned value only serves
// to complete the call.
template <typename T>
FFmpegError futureError(std::future<T> future) {
    try {
        future.get();
    } catch (const FFmpegError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return FFmpegError::unknown(0, "none");
}

// A named pipe that holds the extractor's queue inside FFmpeg's open() until the test lets it go, then
// delivers a real file through the pipe.
class BlockingPipe {
public:
    explicit BlockingPipe(std::filesystem::path content)
        : path_(kivo::test::scratchDirectory("extractor") / "pipe.wav"), content_(std::move(content)) {
        // Only the pipe is created here. Opening it for reading blocks until release() starts a
        // writer.
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        std::signal(SIGPIPE, SIG_IGN); // the reader may give up early; the writer then just stops
    }
    ~BlockingPipe() {
        // Makes sure there is a writer thread to join, even if the test ended early.
        release();
        // A reader of our own, read until the writer is done: a writer no request opened the pipe for is not
        // left waiting in open(), and one whose request gave up early is not left blocked on a full pipe.
        const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        char discard[65536];
        while (reader >= 0 && !written_) {
            pollfd ready{reader, POLLIN, 0};
            // The 20 ms limit lets the loop look at the flag again when no data arrives.
            if (::poll(&ready, 1, 20) > 0 && ::read(reader, discard, sizeof discard) == 0)
                ::poll(nullptr, 0, 20); // no writer connected yet, or it has closed: wait for the flag
        }
        writer_.join();
        if (reader >= 0)
            ::close(reader);
    }
    const std::filesystem::path& path() const { return path_; }

    // May be called repeatedly: the thread stays joinable until the destructor joins it, so a
    // second call does nothing.
    void release() {
        if (writer_.joinable())
            return;
        // Opening a pipe for writing blocks until a reader opens it, so this runs on its own
        // thread and leaves the test free to wait on its futures.
        writer_ = std::thread([this] {
            const int fd = ::open(path_.c_str(), O_WRONLY);
            std::ifstream in(content_, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // A pipe can take fewer bytes than offered, so the rest is sent in further rounds.
            // With SIGPIPE ignored, a reader that has gone shows as a failed write.
            for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            if (fd >= 0)
                ::close(fd);
            // Set last, after the pipe is closed, so the destructor goes on draining until nothing
            // here can block.
            written_ = true;
        });
    }

private:
    std::filesystem::path path_;
    std::filesystem::path content_;
    // Written by the writer thread and polled by the destructor, hence atomic.
    std::atomic<bool> written_ = false;
    std::thread writer_;
};

TEST(AudioExtractorTest, StreamsAFileInChunksOfTheRequestedDuration) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    EXPECT_EQ(extractor.outputFormat(), AudioFormat::pcm16kMono);
    auto stream = extractor.extractAudioStream(fixture("tone_5s_16k_wav"), 2.0);
    std::vector<std::size_t> sizes;
    std::vector<double> starts;
    while (auto chunk = stream.next().get()) {
        sizes.push_back(chunk->data().size());
        starts.push_back(chunk->startTime());
    }
    // 2 s of 16 kHz mono at 2 bytes a sample is 64000 bytes; the last second of the 5 s file gives
    // 32000.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64000, 64000, 32000}));
    EXPECT_EQ(starts, (std::vector<double>{0, 2, 4}));
    EXPECT_EQ(stream.next().get(), std::nullopt); // stays ended
    EXPECT_EQ(extractor.sessionsOpened(), 1);   // one continuous decode

    // Shorter than half a sample period: the first window is already empty.
    auto tiny = extractor.extractAudioStream(fixture("tone_5s_16k_wav"), 0.4 / 16000);
    EXPECT_EQ(tiny.next().get(), std::nullopt);
}

// A bad duration is reported by the first next(), not by the call that creates the stream, and no
// session is opened for it.
TEST(AudioExtractorTest, AChunkDurationMustBeAPositiveFiniteNumber) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    for (double duration : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        auto stream = extractor.extractAudioStream(fixture("tone_5s_16k_wav"), duration);
        EXPECT_EQ(futureError(stream.next()), FFmpegError::invalidTimeRange()) << duration;
        EXPECT_EQ(stream.next().get(), std::nullopt); // the error ended the sequence
    }
    EXPECT_EQ(extractor.sessionsOpened(), 0);
}

TEST(AudioExtractorTest, AdjacentRequestsReuseTheSessionAndAnotherStreamOpensAnew) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    const auto path = fixture("two_aac_mov_text_mp4");
    const auto first = extractor.extractAudioChunk(path, 0, 0.5).get();
    const auto second = extractor.extractAudioChunk(path, 0.5, 0.5).get();
    EXPECT_EQ(extractor.sessionsOpened(), 1);
    EXPECT_EQ(first.sampleCount(), 8000);
    EXPECT_DOUBLE_EQ(second.startTime(), 0.5);
    // The window is the same as in the first request, so only the stream index can cause the new
    // session.
    extractor.extractAudioChunk(path, 0, 0.5, 2).get();
    EXPECT_EQ(extractor.sessionsOpened(), 2);
    // Naming the main stream explicitly is a different request from leaving it out.
    extractor.extractAudioChunk(path, 0.5, 0.5, 1).get();
    EXPECT_EQ(extractor.sessionsOpened(), 3);
    // A failed request drops the session; the next one opens the file again.
    EXPECT_EQ(futureError(extractor.extractAudioChunk(path, 1.0, -1, 1)), FFmpegError::invalidTimeRange());
    extractor.extractAudioChunk(path, 1.0, 0.5, 1).get();
    EXPECT_EQ(extractor.sessionsOpened(), 4);
}

// cancel() is lasting: it fails the running request, the queued one and those submitted later,
// until reset() is called.
TEST(AudioExtractorTest, CancelFailsEverythingUntilReset) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    const auto path = fixture("tone_5s_16k_wav");
    // Declared after the extractor and so destroyed first: if the test stops early, a queue stuck
    // in open() is let go before the extractor is destroyed.
    BlockingPipe pipe(path);
    auto running = extractor.getMediaInfo(pipe.path()); // holds the queue inside FFmpeg's open
    auto queued = extractor.extractAudioChunk(path, 0, 1);
    extractor.cancel();
    auto later = extractor.extractAudioChunk(path, 0, 1);
    // Released only after the cancel, so that both earlier requests were certainly unfinished when
    // it came.
    pipe.release();
    EXPECT_EQ(futureError(std::move(running)), FFmpegError::cancelled());
    EXPECT_EQ(futureError(std::move(queued)), FFmpegError::cancelled());
    EXPECT_EQ(futureError(std::move(later)), FFmpegError::cancelled());
    EXPECT_EQ(futureError(extractor.getMediaInfo(path)), FFmpegError::cancelled());

    extractor.reset();
    EXPECT_EQ(extractor.extractAudioChunk(path, 0, 1).get().sampleCount(), 16000);
    EXPECT_TRUE(extractor.getMediaInfo(path).get().hasAudio());
}

TEST(AudioExtractorTest, ResetFailsOnlyWhatWasSubmittedBeforeIt) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    const auto path = fixture("tone_5s_16k_wav");
    BlockingPipe pipe(path);
    auto running = extractor.getMediaInfo(pipe.path());
    auto queued = extractor.extractAudioChunk(path, 0, 1);
    extractor.reset();
    // Submitted while the queue is still held. That it succeeds shows that the order of submission
    // decides, not the time at which a request runs.
    auto after = extractor.extractAudioChunk(path, 1, 1);
    pipe.release();
    EXPECT_EQ(futureError(std::move(running)), FFmpegError::cancelled());
    EXPECT_EQ(futureError(std::move(queued)), FFmpegError::cancelled());
    EXPECT_EQ(after.get().sampleCount(), 16000);
}

TEST(AudioExtractorTest, CancellingOneRequestsTokenFailsOnlyThatRequest) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    const auto path = fixture("tone_5s_16k_wav");
    BlockingPipe pipe(path);
    auto running = extractor.extractAudioChunk(pipe.path(), 0, 1);
    base::CancellationSource source;
    auto mine = extractor.extractAudioChunk(path, 0, 1, std::nullopt, source.token());
    auto other = extractor.extractAudioChunk(path, 1, 1);
    // All three requests are pending at this point, and the cancelled one sits between two that
    // must still succeed.
    source.cancel();
    pipe.release();
    EXPECT_EQ(running.get().sampleCount(), 16000);
    EXPECT_EQ(futureError(std::move(mine)), FFmpegError::cancelled());
    EXPECT_EQ(other.get().sampleCount(), 16000);

    // A token cancelled before the request is submitted fails that request as well, and the
    // extractor stays usable.
    base::CancellationSource already;
    already.cancel();
    EXPECT_EQ(futureError(extractor.getMediaInfo(path, already.token())), FFmpegError::cancelled());
    EXPECT_TRUE(extractor.getMediaInfo(path).get().hasAudio());
}

TEST(AudioExtractorTest, CancelInterruptsALongDecode) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    base::CancellationSource source;
    const auto path = fixture("tone_20s_48k_m4a");
    auto whole = extractor.extractAudioChunk(path, 0, 20, std::nullopt, source.token());
    auto next = extractor.extractAudioChunk(path, 0, 1);
    source.cancel();
    // Whether the cancel arrived before or during the decode, the call fails and nothing else is affected.
    EXPECT_EQ(futureError(std::move(whole)), FFmpegError::cancelled());
    EXPECT_EQ(next.get().sampleCount(), 16000);
}

TEST(AudioExtractorTest, FullAudioAndMediaInfo) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    // 5 s at 16000 samples of 2 bytes each. The next two cases differ: a file without an audio
    // stream is an error, an audio track without packets is an empty result.
    EXPECT_EQ(extractor.extractFullAudio(fixture("tone_5s_16k_wav")).get().size(), 160000u);
    EXPECT_EQ(futureError(extractor.extractFullAudio(fixture("video_only_mp4"))), FFmpegError::noAudioStream());
    EXPECT_TRUE(extractor.extractFullAudio(fixture("silent_track_mkv")).get().empty()); // a track without packets

    const auto video = extractor.getMediaInfo(fixture("h264_aac_mp4")).get();
    EXPECT_TRUE(video.hasAudio());
    EXPECT_TRUE(video.hasVideo());
    EXPECT_EQ(futureError(extractor.getMediaInfo(MediaURL::parse("https://example.com/a.mp4"))),
              FFmpegError::unsupportedFormat("https"));
}

// Normalised over the common length: 1 means the same waveform whatever its volume. Lengths are
// not compared, and a silent input gives NaN, which fails the greater-than check below.
double correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

// Copies the bytes in the machine's own byte order; an odd last byte is dropped.
std::vector<std::int16_t> asSamples(const std::string& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

TEST(AudioExtractorTest, SixteenKilohertzMonoAgreesWithTheFFmpegCommandLine) {
    AudioExtractor extractor(AudioFormat::pcm16kMono);
    for (const char* name : {"tone_20s_48k_m4a", "h264_aac_mp4", "two_aac_srt_mkv"}) {
        SCOPED_TRACE(name);
        const auto path = fixture(name);
        auto ours = extractor.extractFullAudio(path).get();
        // Ours starts at the file's origin; the command line starts at the stream's first sample.
        const double start = extractor.getMediaInfo(path).get().audioInfo->startTime;
        // Bytes of leading silence: a start of 0.5 s is 8000 samples, so 16000 bytes. A negative
        // start counts as no lead.
        const auto lead = static_cast<std::size_t>(std::llround(std::max(start, 0.0) * 16000)) * 2;
        // Has to stop the test on failure, since the iterators below would otherwise run past the
        // end.
        ASSERT_LE(lead, ours.size());
        EXPECT_TRUE(std::all_of(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(lead),
                                [](std::uint8_t b) { return b == 0; }));
        ours.erase(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(lead));
        // Writes raw 16-bit little-endian mono at 16 kHz to standard output, the same layout as
        // the extractor's result.
        const auto theirs = kivo::test::runProgram({kivo::test::ffmpegProgram().string(), "-nostdin", "-v", "quiet",
                                                    "-i", path.string(), "-vn", "-ac", "1", "-ar", "16000", "-f",
                                                    "s16le", "-"});
        ASSERT_EQ(theirs.exitCode, 0);
        EXPECT_EQ(ours.size(), theirs.output.size());
        // Lengths must match exactly, but samples need only follow the same waveform. They are
        // paired by index, so a shifted start would lower the value.
        EXPECT_GT(correlation(asSamples(std::string(ours.begin(), ours.end())), asSamples(theirs.output)), 0.999);
    }
}

} // namespace
} // namespace media
