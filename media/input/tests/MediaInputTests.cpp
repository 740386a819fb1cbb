/*
 * Opens fixture files through MediaInput and checks what is refused, how opening is cancelled, and
 * what is reported about streams, times and picture shape. openFixture serves the tests that need
 * a working input, and openError turns the exception of a refused one into a value to compare.
 * Several tests also call FFmpeg directly, to prove that a fixture is what it claims to be or that
 * a restriction works without MediaInput. Times reported by the input are in seconds from the
 * file's origin, not raw container timestamps.
 */
#include "media/input/FFmpegError.h"
#include "media/input/InputRestrictions.h"
#include "media/input/MediaAudioTrack.h"
#include "media/input/MediaInput.h"
#include "media/native/kivo_input.h"

#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

extern "C" {
#include <libavformat/avformat.h>
}

namespace media {
namespace {

using kivo::test::fixture;

// The query always answers false, so the open is never cancelled. A failed open throws, which
// fails the calling test.
std::shared_ptr<MediaInput> openFixture(std::string_view name) {
    return MediaInput::open(fixture(name), [] { return false; });
}

// Returns the FFmpegError thrown by open; other exceptions pass through to the test. If open
// succeeds, the test is marked as failed and an error that no caller expects is returned, so the
// comparison there fails too.
FFmpegError openError(const MediaURL& url, InputCancellation::Query query = [] { return false; }) {
    try {
        MediaInput::open(url, std::move(query));
    } catch (const FFmpegError& error) {
        return error;
    }
    ADD_FAILURE() << "opening " << url.text() << " succeeded";
    return FFmpegError::unknown(0, "opened");
}

TEST(MediaURLTest, ParsesFileURLsAndKeepsOtherSchemes) {
    // Percent escapes are decoded byte by byte: %20 is a space, and the three escapes after the b
    // together form one CJK character in UTF-8.
    const auto spaced = MediaURL::parse("file:///tmp/a%20b%E7%89%87.mp4");
    EXPECT_TRUE(spaced.isFileURL());
    EXPECT_EQ(spaced.path(), "/tmp/a b\xE7\x89\x87.mp4");
    // The host localhost means the same as no host and does not become part of the path.
    EXPECT_EQ(MediaURL::parse("file://localhost/x/y.mkv").path(), "/x/y.mkv");
    // The scheme is matched in any letter case, and a single slash after the colon is enough.
    EXPECT_TRUE(MediaURL::parse("FILE:/x.mkv").isFileURL());

    // A refused URL still reports its scheme, in lower case, so HTTP gives "http". Text that is no
    // URL has no scheme at all. The scheme file alone does not make a file URL: the host and the
    // decoded path must be acceptable too.
    const std::pair<std::string, std::optional<std::string>> refused[] = {
        {"https://example.com/a.mp4", "https"},
        {"HTTP://example.com/a.mp4", "http"},
        {"rtmp://host/live", "rtmp"},
        {"concat:/a.mp4|/b.mp4", "concat"},
        {"file://server/share/a.mp4", "file"}, // another host's file
        {"file:///a%00b.mp4", "file"},        // a NUL would cut the path
        {"/plain/path.mp4", std::nullopt},    // text, not a URL
        {"", std::nullopt},
    };
    for (const auto& [text, scheme] : refused) {
        const auto url = MediaURL::parse(text);
        EXPECT_FALSE(url.isFileURL()) << text;
        EXPECT_EQ(url.scheme(), scheme) << text;
    }
}

TEST(MediaInputTest, RefusesAnythingButLocalFilesBeforeTouchingThem) {
    std::atomic<int> asked = 0;
    // The comma expression counts the call and then answers false, so this query never cancels
    // anything.
    const auto counting = [&] { return ++asked, false; };
    EXPECT_EQ(openError(MediaURL::parse("https://127.0.0.1:9/a.mp4"), counting), FFmpegError::unsupportedFormat("https"));
    EXPECT_EQ(openError(MediaURL::parse("tcp://127.0.0.1:9"), counting), FFmpegError::unsupportedFormat("tcp"));
    // Without a scheme to name, the error carries the word "URL" instead.
    EXPECT_EQ(openError(MediaURL::parse("not a url"), counting), FFmpegError::unsupportedFormat("URL"));
    // Zero calls show that the scheme is judged before the first cancellation check.
    EXPECT_EQ(asked, 0);

    const auto missing = kivo::test::scratchDirectory("input") / "missing.mp4";
    // A plain path and the file URL for it must give the same error, holding the path and not the
    // URL text.
    EXPECT_EQ(openError(missing), FFmpegError::fileNotFound(missing.string()));
    EXPECT_EQ(openError(MediaURL::parse("file://" + missing.string())), FFmpegError::fileNotFound(missing.string()));
}

// The fixtures really are playlists FFmpeg would follow; the input refuses them before reading anything.
TEST(MediaInputTest, RefusesPlaylistsAndReferenceFiles) {
    // Each fixture is paired with the demuxer FFmpeg picks from its contents. Probing first proves
    // that the refusal below concerns a format FFmpeg recognises, not a damaged file.
    const std::pair<const char*, const char*> cases[] = {{"playlist_m3u8", "hls"}, {"concat_as_mp4", "concat"}};
    for (const auto& [name, demuxer] : cases) {
        const auto path = fixture(name);
        std::ifstream file(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), {});
        // FFmpeg's probe functions may read past the data, so the buffer must end in
        // AVPROBE_PADDING_SIZE zero bytes. buf_size below leaves them out.
        bytes.resize(bytes.size() + AVPROBE_PADDING_SIZE, '\0');
        AVProbeData probe{};
        const std::string filename = path.string();
        probe.filename = filename.c_str();
        probe.buf = reinterpret_cast<unsigned char*>(bytes.data());
        probe.buf_size = static_cast<int>(bytes.size() - AVPROBE_PADDING_SIZE);
        // The 1 says the file is already open, which leaves out demuxers that do their own file
        // access.
        const AVInputFormat* detected = av_probe_input_format(&probe, 1);
        ASSERT_NE(detected, nullptr) << name;
        EXPECT_STREQ(detected->name, demuxer);

        const auto error = openError(path);
        EXPECT_EQ(error.kind(), FFmpegError::Case::cannotOpenFile) << name << ": " << error.what();
        EXPECT_EQ(error.text(), path.string());
        // FFmpeg returns EINVAL when the detected demuxer is not on the context's whitelist, so
        // the number tells this refusal from a missing file or unreadable data.
        EXPECT_EQ(error.errorCode(), AVERROR(EINVAL)) << name;
    }
}

TEST(MediaInputTest, TheRestrictionsStopPlainFFmpegOpensToo) {
    // The restrictions live in the context, so they must be set before the open call. A failed
    // avformat_open_input frees the context and clears the pointer, which is why every attempt
    // starts with a new one and only the successful one is closed.
    AVFormatContext* context = avformat_alloc_context();
    ASSERT_TRUE(restrictToLocalMediaFiles(context));
    EXPECT_STREQ(context->protocol_whitelist, "file");
    const auto path = fixture("playlist_m3u8").string();
    EXPECT_EQ(avformat_open_input(&context, path.c_str(), nullptr, nullptr), AVERROR(EINVAL)); // frees context

    context = avformat_alloc_context();
    ASSERT_TRUE(restrictToLocalMediaFiles(context));
    // Only the sign is checked: the open has to fail, whatever number FFmpeg picks for a protocol
    // that is not allowed.
    EXPECT_LT(avformat_open_input(&context, "http://127.0.0.1:9/a.mp4", nullptr, nullptr), 0);
    EXPECT_EQ(context, nullptr);

    context = avformat_alloc_context();
    ASSERT_TRUE(restrictToLocalMediaFiles(context));
    // An ordinary movie must still open, otherwise restrictions that refuse everything would pass
    // this test.
    const auto movie = fixture("h264_aac_mp4").string();
    ASSERT_EQ(avformat_open_input(&context, movie.c_str(), nullptr, nullptr), 0);
    avformat_close_input(&context);
}

TEST(MediaInputTest, ARawStreamOfAnUnlistedFormatIsRefused) {
    // A bare H.264 elementary stream is not one of the listed containers.
    const auto path = kivo::test::scratchDirectory("input") / "raw.h264";
    const auto source = fixture("video_only_mp4");
    // "-c copy" moves the video over without encoding it again, so the new file holds the same
    // pictures as a fixture that opens. The exit code is asserted so that the refusal below is not
    // caused by a failed conversion.
    ASSERT_EQ(kivo::test::runProgram({kivo::test::ffmpegProgram().string(), "-nostdin", "-loglevel", "error", "-i",
                                      source.string(), "-c", "copy", "-f", "h264", path.string()})
                  .exitCode,
              0);
    EXPECT_EQ(openError(path).kind(), FFmpegError::Case::cannotOpenFile);
}

TEST(MediaInputTest, CancellationIsCheckedRightAfterOpeningAndProbing) {
    EXPECT_EQ(openError(fixture("h264_aac_mp4"), [] { return true; }), FFmpegError::cancelled());

    // FFmpeg polls the query while it works; answering true from inside the probe still reports cancelled.
    int calls = 0;
    // This open runs to the end and counts how often the query is asked; the count sets the
    // stopping points below.
    const auto input = MediaInput::open(fixture("h264_aac_mp4"), [&] { return ++calls, false; });
    EXPECT_GT(calls, 2); // more than the two checks of open itself: the interrupt callback asked too
    // Cancels at the first question, halfway through and at the last but one; with 40 questions
    // that would be 1, 20 and 39. The >= keeps the answer true from then on, so a later check sees
    // the cancellation as well.
    for (int stopAt : {1, calls / 2, calls - 1}) {
        int asked = 0;
        EXPECT_EQ(openError(fixture("h264_aac_mp4"), [&] { return ++asked >= stopAt; }), FFmpegError::cancelled())
            << stopAt;
    }
}

TEST(MediaInputTest, TheCancellationQueryCanBeReplaced) {
    const auto input = openFixture("h264_aac_mp4");
    ASSERT_TRUE(input->cancellation());
    EXPECT_FALSE(input->cancellation()->isCancelled());
    input->cancellation()->setIsCancelled([] { return true; });
    EXPECT_TRUE(input->cancellation()->isCancelled());
    // FFmpeg's interrupt callback asks the query installed now.
    const AVIOInterruptCB& callback = input->context()->interrupt_callback;
    ASSERT_NE(callback.callback, nullptr);
    // FFmpeg's convention: nonzero aborts the blocking operation, 0 lets it go on.
    EXPECT_EQ(callback.callback(callback.opaque), 1);
    input->cancellation()->setIsCancelled([] { return false; });
    EXPECT_EQ(callback.callback(callback.opaque), 0);
    // A null opaque pointer counts as not cancelled.
    EXPECT_EQ(callback.callback(nullptr), 0);
}

TEST(MediaInputTest, DescribesStreamsOfTheTwoTrackFiles) {
    // Both containers must give the same description, apart from the track title.
    for (const char* name : {"two_aac_mov_text_mp4", "two_aac_srt_mkv"}) {
        SCOPED_TRACE(name);
        const auto info = openFixture(name)->mediaInfo();
        EXPECT_EQ(info.streamCount, 4);
        ASSERT_EQ(info.audioStreams.size(), 2u);
        const auto& english = info.audioStreams[0];
        const auto& japanese = info.audioStreams[1];
        // The ordinal counts audio streams alone, from 0; streamIndex is the position among all
        // four streams.
        EXPECT_EQ(english.audioOrdinal, 0);
        EXPECT_EQ(japanese.audioOrdinal, 1);
        EXPECT_EQ(english.language, "eng");
        EXPECT_EQ(english.title, std::nullopt);
        EXPECT_EQ(japanese.language, "jpn");
        // MP4 keeps no track titles; Matroska does.
        const bool keepsTitles = std::string_view(name).ends_with("mkv");
        EXPECT_EQ(japanese.title, keepsTitles ? std::optional<std::string>("Commentary") : std::nullopt);
        EXPECT_TRUE(english.isDefault);
        EXPECT_FALSE(japanese.isDefault);
        EXPECT_EQ(english.codecName, "aac");
        EXPECT_EQ(english.channels, 2);
        EXPECT_EQ(english.channelLayout, "stereo");
        EXPECT_EQ(japanese.channels, 1);
        EXPECT_EQ(japanese.sampleRate, 44100);
        EXPECT_TRUE(english.isDecodable);
        ASSERT_TRUE(info.audioInfo);
        // With two audio tracks, audioInfo describes the first, which is also the default one
        // here.
        EXPECT_EQ(info.audioInfo->streamIndex, english.streamIndex);
        ASSERT_TRUE(info.videoInfo);
        EXPECT_EQ(info.videoInfo->codecName, "h264");
        EXPECT_EQ(info.videoInfo->width, 64);
        EXPECT_EQ(info.videoInfo->height, 48);
        EXPECT_DOUBLE_EQ(info.videoInfo->frameRate, 10);

        const MediaAudioTrack track(japanese);
        // The number shown is the ordinal plus one, so ordinal 1 gives "2.". A title takes the
        // place of the language name, which is otherwise spelled out for the given locale: "jpn"
        // becomes "Japanese" in English.
        EXPECT_EQ(track.displayName("en"), keepsTitles ? "2. Commentary · aac" : "2. Japanese · aac");
        EXPECT_EQ(MediaAudioTrack(english).displayName("en"), "1. English · aac");
    }
}

TEST(MediaInputTest, AudioOnlyAndVideoOnlyFiles) {
    const auto audio = openFixture("audio_only_m4a")->mediaInfo();
    EXPECT_TRUE(audio.isAudioOnly());
    EXPECT_FALSE(audio.videoInfo);
    EXPECT_EQ(audio.audioInfo->sampleRate, 16000);
    EXPECT_EQ(audio.audioInfo->channelLayout, "mono");
    EXPECT_EQ(audio.audioInfo->sampleFormat, "fltp");
    // fltp is planar 32-bit float, hence 4 bytes for one sample of one channel.
    EXPECT_EQ(audio.audioInfo->bytesPerSample(), 4);

    const auto video = openFixture("video_only_mp4")->mediaInfo();
    EXPECT_TRUE(video.audioStreams.empty());
    // A missing kind of stream leaves its info empty instead of making the open fail.
    EXPECT_FALSE(video.audioInfo);
    EXPECT_TRUE(video.hasVideo());
    EXPECT_EQ(video.videoInfo->pixelFormat, "yuv420p");
    EXPECT_EQ(video.videoInfo->frameCount, 10);
}

TEST(MediaInputTest, StartTimesCountFromTheFileOrigin) {
    const auto late = openFixture("audio_late_mkv")->mediaInfo();
    ASSERT_TRUE(late.audioInfo);
    // 0.5 s late, less the encoder's priming samples that the container places before it.
    EXPECT_NEAR(late.audioInfo->startTime, 0.5, 0.025);
    EXPECT_GT(late.audioInfo->startTime, 0.45);

    const auto input = openFixture("ts_offset_ts");
    const auto shifted = input->mediaInfo();
    // Proves that the timestamps in this file really start late. A stream starting at 11.5 s in a
    // file with its origin at 11.4 s would be reported as starting at 0.1 s.
    EXPECT_GT(MediaInput::formatOrigin(input->context()), 10.0);
    ASSERT_TRUE(shifted.audioInfo);
    EXPECT_LT(std::abs(shifted.audioInfo->startTime), 0.2); // near the origin, not near 10 s
    EXPECT_EQ(shifted.audioInfo->streamID, 0x101);           // MPEG-TS packet identifiers are track ids
    EXPECT_NEAR(shifted.duration, 1.0, 0.2);
}

TEST(MediaInputTest, RotationAndPixelAspect) {
    const auto rotated = openFixture("rotated_mp4")->mediaInfo();
    ASSERT_TRUE(rotated.videoInfo);
    EXPECT_EQ(rotated.videoInfo->rotationDegrees, -90); // as FFmpeg reports the quarter-turn matrix
    // A quarter turn swaps the sides, so the picture is shown 48 wide and 64 high. The display
    // sizes are floating point, hence the tolerance.
    EXPECT_NEAR(rotated.videoInfo->displayWidth(), 48, 1e-9);
    EXPECT_NEAR(rotated.videoInfo->displayHeight(), 64, 1e-9);

    const auto wide = openFixture("nonsquare_mp4")->mediaInfo();
    // Each pixel is a third wider than it is high. Square pixels give 1.0, as the last check
    // shows.
    EXPECT_DOUBLE_EQ(wide.videoInfo->sampleAspectRatio, 4.0 / 3);
    EXPECT_EQ(wide.videoInfo->rotationDegrees, 0);
    EXPECT_DOUBLE_EQ(openFixture("h264_aac_mp4")->mediaInfo().videoInfo->sampleAspectRatio, 1.0);
}

TEST(MediaInputTest, TrueHDNeedsConversionForPlayback) {
    const auto info = openFixture("truehd_mkv")->mediaInfo();
    ASSERT_TRUE(info.audioInfo);
    EXPECT_EQ(info.audioInfo->codecName, "truehd");
    EXPECT_EQ(info.audioInfo->channels, 6);
    // This is FFmpeg's own layout name; its plain "5.1" means back speakers in place of side ones.
    EXPECT_EQ(info.audioInfo->channelLayout, "5.1(side)");
    EXPECT_TRUE(MediaAudioTrack(*info.audioInfo).needsPlaybackAudioConversion());
}

TEST(MediaInputTest, AFileWithoutDurationTakesTheLatestStreamEnd) {
    const auto input = openFixture("pipe_mkv");
    // Asserted so that the fallback is what gets tested. FFmpeg marks an unknown duration with
    // AV_NOPTS_VALUE, which is negative.
    ASSERT_LE(input->context()->duration, 0); // nothing in the file says how long it is
    const auto info = input->mediaInfo();
    // No stream knows its length either, so the latest stream start is all that is left.
    double latestStart = 0;
    // Start times are in ticks of the stream's time base: 500 ticks of 1/1000 s are 0.5 s, less
    // the origin. Starting from 0 keeps the result from going negative, and an unset start time, a
    // huge negative number, loses to it.
    for (unsigned i = 0; i < input->context()->nb_streams; ++i) {
        const AVStream* stream = input->context()->streams[i];
        latestStart = std::max(latestStart, stream->start_time * av_q2d(stream->time_base) -
                                                MediaInput::formatOrigin(input->context()));
    }
    EXPECT_DOUBLE_EQ(info.duration, latestStart);
}

TEST(MediaInputTest, DictionaryEntriesKeepEveryKeyAndTheLaterValue) {
    AVDictionary* dictionary = nullptr;
    // av_dict_set ignores letter case when it looks for an existing key, so AV_DICT_MULTIKEY is
    // needed to keep "Title" beside "title". The map tells the two apart, while the two "artist"
    // entries share one key and the later value wins.
    av_dict_set(&dictionary, "title", "First", 0);
    av_dict_set(&dictionary, "Title", "Second", AV_DICT_MULTIKEY);
    av_dict_set(&dictionary, "artist", "Someone", 0);
    av_dict_set(&dictionary, "artist", "Other", AV_DICT_MULTIKEY);
    const auto entries = MediaInput::dictionaryEntries(dictionary);
    // Freed before the comparison, so the entries must hold their own copies of the text.
    av_dict_free(&dictionary);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"title", "First"}, {"Title", "Second"}, {"artist", "Other"}}));
    // A null pointer is how FFmpeg represents an empty dictionary.
    EXPECT_TRUE(MediaInput::dictionaryEntries(nullptr).empty());
}

TEST(KivoFindStreamInfoTest, ProbesEveryStreamOfAFreshInput) {
    AVFormatContext* context = nullptr;
    const auto path = fixture("two_aac_mov_text_mp4").string();
    // Given a null context, FFmpeg allocates one itself; avformat_close_input at the end frees it.
    ASSERT_EQ(avformat_open_input(&context, path.c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(context->nb_streams, 4u);
    // As with FFmpeg's own calls, a negative result is an error.
    EXPECT_GE(kivo_find_stream_info(context), 0);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters* parameters = context->streams[i]->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            EXPECT_GT(parameters->sample_rate, 0);
        } else if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            // For video this is the pixel format, and -1 means it is unknown, so 0 or more shows
            // that probing found it.
            EXPECT_GE(parameters->format, 0);
        }
    }
    avformat_close_input(&context);
}

} // namespace
} // namespace media
