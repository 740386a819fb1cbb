/*
 * Checks what MediaInput reports about a media file against ffprobe's JSON for the same file, with
 * one test case per fixture. Each case runs ffprobe as a separate process, parses its output,
 * opens the same path through MediaInput, then compares the container's fields, the audio streams
 * and the one video stream that was described. The origin worked out near the start is reused
 * further down, since the fallback duration and the audio start times are measured from it. Small
 * helpers turn ffprobe's text numbers, missing keys and fractions into values that can be compared
 * with MediaInfo.
 */
#include "media/input/MediaInput.h"

#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace media {
namespace {

using nlohmann::json;

// ffprobe writes numbers of its own as text, and leaves out what FFmpeg does not know.
double number(const json& object, const char* key, double absent = 0) {
    // With the default, a missing bit_rate or nb_frames becomes 0, so the comparisons below expect
    // 0 for an unknown value.
    if (!object.contains(key))
        return absent;
    const auto& value = object.at(key);
    return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// Both levels are checked before the lookup because operator[] on a const json must not be given a
// missing key. A tag that is present but empty stays distinct from an absent one.
std::optional<std::string> tag(const json& stream, const char* key) {
    if (!stream.contains("tags") || !stream["tags"].contains(key))
        return std::nullopt;
    return stream["tags"][key].get<std::string>();
}

// Parses a fraction: "30000/1001" gives about 29.97, and "0/0" gives 0 rather than NaN. The text
// must contain the separator.
double ratio(const std::string& text, char separator) {
    const auto at = text.find(separator);
    const double num = std::stod(text.substr(0, at)), den = std::stod(text.substr(at + 1));
    return num > 0 && den > 0 ? num / den : 0;
}

class ProbeAgainstFFprobeTest : public testing::TestWithParam<std::string> {};

TEST_P(ProbeAgainstFFprobeTest, DescriptionMatchesFFprobe) {
    const auto path = kivo::test::fixture(GetParam());
    const auto result = kivo::test::runProgram({kivo::test::ffprobeProgram().string(), "-v", "error", "-of", "json",
                                                "-show_format", "-show_streams", path.string()});
    // Fatal, because the output of a failed run is no basis for the comparisons that follow.
    ASSERT_EQ(result.exitCode, 0);
    const json probe = json::parse(result.output);
    // These references point into `probe`, which has to outlive them.
    const json& format = probe.at("format");
    const json& streams = probe.at("streams");

    const auto input = MediaInput::open(path, [] { return false; });
    const MediaInfo info = input->mediaInfo();

    EXPECT_EQ(info.path, path.string());
    EXPECT_EQ(info.formatName, format.at("format_name").get<std::string>());
    EXPECT_EQ(info.formatLongName, format.at("format_long_name").get<std::string>());
    EXPECT_EQ(info.streamCount, format.at("nb_streams").get<int>());
    EXPECT_EQ(info.bitRate, static_cast<std::int64_t>(number(format, "bit_rate")));
    using Tags = std::map<std::string, std::string>;
    // A container without tags is compared as an empty map.
    EXPECT_EQ(info.metadata, format.value("tags", json::object()).get<Tags>());

    // The origin: the format's start, else the earliest stream start.
    double origin = 0;
    if (format.contains("start_time")) {
        origin = number(format, "start_time");
    } else {
        // Stays empty when no stream has a start, which then gives 0. INFINITY lets the first
        // start found win the minimum, even against later larger ones: 1.5 then 1.4 gives 1.4.
        std::optional<double> earliest;
        for (const auto& stream : streams)
            if (stream.contains("start_time"))
                earliest = std::min(earliest.value_or(INFINITY), number(stream, "start_time"));
        origin = earliest.value_or(0);
    }
    // ffprobe prints times with six decimals, hence the tolerance of a microsecond.
    EXPECT_NEAR(MediaInput::formatOrigin(input->context()), origin, 1e-6);

    if (format.contains("duration")) {
        EXPECT_NEAR(info.duration, number(format, "duration"), 1e-6);
    } else {
        // Without a container duration, the latest stream end counts, measured from the origin:
        // with origin 1.4, a stream starting at 1.5 and lasting 10 ends at 10.1. A stream without
        // a start counts from the origin, and the result is never below 0.
        double latest = 0;
        for (const auto& stream : streams) {
            const double start = stream.contains("start_time") ? number(stream, "start_time") - origin : 0;
            latest = std::max(latest, std::max(0.0, start + number(stream, "duration")));
        }
        EXPECT_NEAR(info.duration, latest, 1e-6);
    }

    std::vector<json> audio;
    std::copy_if(streams.begin(), streams.end(), std::back_inserter(audio),
                 [](const json& s) { return s.at("codec_type") == "audio"; });
    // Fatal, because the loop indexes both lists with the same `i`.
    ASSERT_EQ(info.audioStreams.size(), audio.size());
    EXPECT_EQ(info.audioInfo.has_value(), !audio.empty());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const json& expected = audio[i];
        const AudioStreamInfo& actual = info.audioStreams[i];
        SCOPED_TRACE("audio stream " + std::to_string(actual.streamIndex));
        EXPECT_EQ(actual.streamIndex, expected.at("index").get<int>());
        // The ordinal counts audio streams alone: with video at index 0 and audio at 1 and 2, the
        // ordinals are 0 and 1.
        EXPECT_EQ(actual.audioOrdinal, static_cast<int>(i));
        EXPECT_EQ(actual.codecName, expected.at("codec_name").get<std::string>());
        EXPECT_EQ(actual.codecLongName, expected.at("codec_long_name").get<std::string>());
        EXPECT_EQ(actual.sampleRate, static_cast<int>(number(expected, "sample_rate")));
        EXPECT_EQ(actual.channels, expected.at("channels").get<int>());
        // ffprobe leaves out layouts that only know their channel count; FFmpeg describes those as "N channels".
        EXPECT_EQ(actual.channelLayout,
                  expected.value("channel_layout", std::to_string(actual.channels) + " channels"));
        EXPECT_EQ(actual.sampleFormat, expected.at("sample_fmt").get<std::string>());
        EXPECT_EQ(actual.bitRate, static_cast<std::int64_t>(number(expected, "bit_rate")));
        EXPECT_EQ(actual.sampleCount, static_cast<std::int64_t>(number(expected, "nb_frames")));
        // A duration below one time base tick, or a missing one, is expected as 0.
        EXPECT_NEAR(actual.duration, number(expected, "duration_ts") >= 1 ? number(expected, "duration") : 0, 1e-6);
        EXPECT_EQ(actual.language, tag(expected, "language"));
        EXPECT_EQ(actual.title, tag(expected, "title"));
        EXPECT_EQ(actual.isDefault, expected.at("disposition").at("default").get<int>() == 1);
        if (expected.contains("id")) { // ffprobe shows ids only for formats that have their own
            // The id is hexadecimal text, so "0x100" is 256; an id of 0 is expected as no id.
            const int id = std::stoi(expected["id"].get<std::string>(), nullptr, 16);
            EXPECT_EQ(actual.streamID, id >= 1 ? std::optional(id) : std::nullopt);
        }
        // Relative to the origin and not clamped, so 1.48 with origin 1.4 gives 0.08.
        const double start = expected.contains("start_time") ? number(expected, "start_time") - origin : 0;
        EXPECT_NEAR(actual.startTime, start, 1e-6);
    }

    std::vector<json> video;
    std::copy_if(streams.begin(), streams.end(), std::back_inserter(video),
                 [](const json& s) { return s.at("codec_type") == "video"; });
    // Fatal, because `info.videoInfo` is dereferenced below whenever ffprobe lists a video stream.
    ASSERT_EQ(info.videoInfo.has_value(), !video.empty());
    if (!video.empty()) {
        // A file may hold several video streams but MediaInfo describes one, so its counterpart is
        // found by container index instead of taking the first.
        const json& expected = *std::find_if(video.begin(), video.end(), [&](const json& s) {
            return s.at("index").get<int>() == info.videoInfo->streamIndex;
        });
        const VideoStreamInfo& actual = *info.videoInfo;
        EXPECT_EQ(actual.codecName, expected.at("codec_name").get<std::string>());
        EXPECT_EQ(actual.codecLongName, expected.at("codec_long_name").get<std::string>());
        EXPECT_EQ(actual.width, expected.at("width").get<int>());
        EXPECT_EQ(actual.height, expected.at("height").get<int>());
        EXPECT_EQ(actual.pixelFormat, expected.at("pix_fmt").get<std::string>());
        EXPECT_DOUBLE_EQ(actual.frameRate, ratio(expected.at("avg_frame_rate").get<std::string>(), '/'));
        EXPECT_EQ(actual.bitRate, static_cast<std::int64_t>(number(expected, "bit_rate")));
        EXPECT_EQ(actual.frameCount, static_cast<std::int64_t>(number(expected, "nb_frames")));
        EXPECT_NEAR(actual.duration, number(expected, "duration_ts") >= 1 ? number(expected, "duration") : 0, 1e-6);
        const double sar = expected.contains("sample_aspect_ratio")
                               ? ratio(expected["sample_aspect_ratio"].get<std::string>(), ':')
                               : 0;
        // A missing or unknown ratio such as "0:1" comes out as 0 and is expected as square
        // pixels, 1.0.
        EXPECT_DOUBLE_EQ(actual.sampleAspectRatio, sar > 0 ? sar : 1.0);
        // Stays 0 when no side data entry carries a rotation.
        double rotation = 0;
        for (const auto& side : expected.value("side_data_list", json::array()))
            if (side.contains("rotation"))
                rotation = side["rotation"].get<double>();
        EXPECT_EQ(actual.rotationDegrees, rotation);
    }
}

std::vector<std::string> mediaFixtures() {
    auto names = kivo::test::fixtureNames();
    // Playlists are refused; the rate-changing stream has no single set of stream values (what a probe reports
    // depends on how far it reads).
    std::erase_if(names, [](const std::string& name) {
        return name == "playlist_m3u8" || name == "concat_as_mp4" || name == "rate_change_ts";
    });
    return names;
}

// The fixture name becomes the test's suffix, so it must be unique and hold only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(EveryFixture, ProbeAgainstFFprobeTest, testing::ValuesIn(mediaFixtures()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
} // namespace media
