#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Small media files for tests, generated with the ffmpeg command line into the build tree on first use and
// reused afterwards (also by other test processes running in parallel).
namespace kivo::test {

// Path of the named fixture; throws std::runtime_error for an unknown name or when ffmpeg fails.
//
//   h264_aac_mp4          1 s 64x48 H.264 + AAC stereo 48 kHz
//   two_aac_mov_text_mp4  H.264, AAC "eng" (default), AAC "jpn" titled "Commentary", mov_text "eng"
//   two_aac_srt_mkv       the same streams in Matroska (the subtitle as SubRip)
//   vp9_opus_webm         VP9 + Opus
//   vp9_opus_start_before_zero_mkv  2 s VP9 (keyframe every second) + Opus in Matroska; container start -7 ms
//   mpeg4_mp3_avi         MPEG-4 part 2 + MP3
//   audio_only_m4a        AAC only, 16 kHz mono
//   video_only_mp4        H.264 only
//   audio_late_mkv        H.264 from 0 s, AAC starting 0.5 s late
//   ts_offset_ts          MPEG-TS, timestamps shifted by 10 s
//   rotated_mp4           H.264 with a display matrix rotating by 90 degrees
//   nonsquare_mp4         H.264 with 4:3 pixels
//   truehd_mkv            H.264 + TrueHD 5.1
//   h264_aac_5s_mp4       5 s 320x240 H.264 (25 fps) + AAC stereo 48 kHz
//   aac_truehd_mkv        3 s 160x120 H.264 + AAC stereo + TrueHD stereo, in Matroska
//   silent_track_mkv      H.264 + an AAC track without a single packet
//   pipe_mkv              Matroska written to a pipe: no duration anywhere in the file
//   tone_5s_16k_wav       5 s of 440 Hz, 16 kHz mono 16-bit PCM
//   tone_5s_16k_m4a       the same tone as AAC
//   tone_20s_48k_m4a      20 s of 440 Hz, 48 kHz stereo AAC
//   gap_5ms_mkv           1 s of 48 kHz PCM whose frames from 0.5 s on are stamped 5 ms late
//   gap_20ms_mkv          the same, 20 ms late
//   rate_change_ts        1 s of 44.1 kHz AAC, then 1 s of 48 kHz AAC, in one MPEG-TS
//   playlist_m3u8         an HLS playlist naming a local file and a URL (must be refused)
//   concat_as_mp4         an ffconcat list named .mp4 (must be refused)
std::filesystem::path fixture(std::string_view name);

std::vector<std::string> fixtureNames();

std::filesystem::path ffmpegProgram();
std::filesystem::path ffprobeProgram();

// A fresh empty folder under the build tree's fixture folder, for files a test writes itself.
std::filesystem::path scratchDirectory(std::string_view label);

} // namespace kivo::test
