/*
 * Makes small media files for tests on demand by running ffmpeg, and keeps them in a fixture
 * directory for later runs. fixture() looks the name up in recipes(), hashes the recipe and
 * ffmpeg's version line into the file name, and returns at once when that file exists. Otherwise
 * make() builds it under a temporary name, and fixture() renames it into place. A text recipe can
 * call fixture() again for the files it refers to, so one request may build several fixtures.
 */
#include "kivo/test/MediaFixtures.h"

#include "base/Digest.h"
#include "base/Uuid.h"
#include "kivo/test/Process.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace kivo::test {

namespace {

// This path and the Args constants below are globals built before main. Asking for a fixture from
// another source file's static initialiser could therefore meet them before they are constructed.
const std::filesystem::path fixtureRoot = KIVO_FIXTURE_DIR;

using Args = std::vector<std::string>;

// Sources: tiny sizes and one second keep every fixture a few kilobytes and quick to make.
const Args video = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1"};
// The frequency goes through std::to_string, so 440 becomes "440.000000" in the filter text. The
// aformat filter then forces the channel layout, since sine itself produces mono.
Args tone(const std::string& rate, double frequency = 440, const std::string& layout = "stereo") {
    return {"-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + rate + ":duration=1,aformat=channel_layouts=" +
                layout};
}
// With -g 10 there is a keyframe at least every 10 frames: once a second for the 10 fps source,
// every 0.4 s for the 25 fps ones.
const Args h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "10"};
const Args aac = {"-c:a", "aac", "-b:a", "64k"};

// Keeps the parts in the order given. The order matters because ffmpeg applies an option to the
// next input or output that follows it on the command line.
Args join(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Selects the branch of make(), and with it which Recipe field supplies the content: arguments for
// the first two, parts for the third, text for the last.
enum class Kind { ffmpeg, ffmpegToPipe, ffmpegConcatenated, text };

// Describes how to make one fixture. The entries in recipes() fill it by position, so adding or
// reordering a field here means changing every one of them.
struct Recipe {
    // Written without a dot. It ends the temporary name as well as the final one, because ffmpeg
    // picks the container from it when the arguments hold no -f.
    std::string extension;
    Kind kind = Kind::ffmpeg;
    Args arguments;                    // ffmpeg arguments before the output (Kind::ffmpeg*)
    std::function<std::string()> text; // file content (Kind::text)
    std::function<void(const std::filesystem::path&)> finish; // changes the made file in place
    std::vector<Args> parts; // Kind::ffmpegConcatenated: files made one by one, joined byte for byte
};

std::string srtFile() {
    return "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n2\n00:00:00,800 --> 00:00:01,000\nWorld\n";
}

// Rewrites the first track header's matrix to a quarter turn, the way a phone records portrait video.
void rotateQuarterTurn(const std::filesystem::path& path) {
    // Opened for both reading and writing without truncation, so that only the matrix bytes are
    // replaced. The file keeps its length, and no box size or offset in it needs to change.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const auto at = bytes.find("tkhd");
    // An MP4 box starts with a four-byte size followed by its four-byte type, so a match closer
    // than 4 bytes to the start cannot be a box type.
    if (at == std::string::npos || at < 4)
        throw std::runtime_error("rotated fixture: no track header");
    const std::size_t box = at - 4;
    // The version byte comes straight after the type and decides the width of the time fields that
    // precede the matrix.
    const int version = static_cast<unsigned char>(bytes[at + 4]);
    // In version 0 the matrix begins 48 bytes into the box. Version 1 stores creation time,
    // modification time and duration in 8 bytes each instead of 4, which adds 12 and gives 60.
    const std::size_t matrix = box + (version == 1 ? 60 : 48);
    // The first two columns are 16.16 fixed point, where 65536 is 1.0, and the last column is
    // 2.30, where 0x40000000 is 1.0. The rows thus read (0, 1, 0), (-1, 0, 0), (0, 0, 1), a
    // rotation by 90 degrees.
    const std::int32_t values[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 0x40000000};
    std::string encoded;
    for (std::int32_t v : values) {
        // Converted to unsigned before shifting so that the bytes come out the same for negative
        // values, most significant first as MP4 requires: -65536 is 0xFFFF0000 and is written as
        // FF FF 00 00.
        const auto u = static_cast<std::uint32_t>(v);
        encoded += {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                    static_cast<char>(u)};
    }
    file.seekp(static_cast<std::streamoff>(matrix));
    file.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    if (!file)
        throw std::runtime_error("rotated fixture: cannot patch the track header");
}

// Built on the first call and never changed afterwards, so references into the map stay valid for
// the life of the program. std::less<> lets fixture() search with a string_view without making a
// string.
const std::map<std::string, Recipe, std::less<>>& recipes() {
    static const std::map<std::string, Recipe, std::less<>> all = [] {
        std::map<std::string, Recipe, std::less<>> r;
        // Inputs 0 to 3 are the picture, the two tones and the subtitles. Without the explicit
        // -map options ffmpeg would choose one stream of each type and drop the second tone. The
        // subtitle codec is left out because it depends on the container each user of this list
        // picks.
        const Args twoAudioAndText =
            join({video, tone("48000"), tone("44100", 880, "mono"), {"-i", "@srt"},
                  {"-map", "0", "-map", "1", "-map", "2", "-map", "3"}, h264, aac,
                  {"-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=jpn", "-metadata:s:a:1",
                   "title=Commentary", "-metadata:s:s:0", "language=eng", "-disposition:a:0", "default",
                   "-disposition:a:1", "0"}});
        // The braces follow the field order of Recipe: extension, kind, arguments, text, finish,
        // parts. An empty {} leaves that field unused.
        r["h264_aac_mp4"] = {"mp4", Kind::ffmpeg, join({video, tone("48000"), h264, aac}), {}, {}, {}};
        r["two_aac_mov_text_mp4"] = {"mp4", Kind::ffmpeg, join({twoAudioAndText, {"-c:s", "mov_text"}}), {}, {}, {}};
        r["two_aac_srt_mkv"] = {"mkv", Kind::ffmpeg, join({twoAudioAndText, {"-c:s", "srt"}}), {}, {}, {}};
        r["vp9_opus_webm"] = {"webm", Kind::ffmpeg,
                              join({video, tone("48000"),
                                    {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "100k",
                                     "-c:a", "libopus", "-b:a", "32k"}}),
                              {}, {}, {}};
        // Opus's pre-skip makes ffmpeg write the Matroska container's start as -7 ms.
        r["vp9_opus_start_before_zero_mkv"] = {
            "mkv", Kind::ffmpeg,
            {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libvpx-vp9", "-deadline", "realtime",
             "-cpu-used", "8", "-b:v", "100k", "-g", "10", "-c:a", "libopus", "-b:a", "32k"},
            {}, {}, {}};
        r["mpeg4_mp3_avi"] = {"avi", Kind::ffmpeg,
                              join({video, tone("44100"), {"-c:v", "mpeg4", "-c:a", "libmp3lame", "-b:a", "64k"}}), {},
                              {}, {}};
        r["audio_only_m4a"] = {"m4a", Kind::ffmpeg, join({tone("16000", 440, "mono"), aac}), {}, {}, {}};
        r["video_only_mp4"] = {"mp4", Kind::ffmpeg, join({video, h264}), {}, {}, {}};
        // -itsoffset acts on the input that follows it, so only the tone is delayed and its first
        // sample comes 0.5 s after the first picture.
        r["audio_late_mkv"] = {"mkv", Kind::ffmpeg,
                               join({video, {"-itsoffset", "0.5"}, tone("48000"), {"-map", "0", "-map", "1"}, h264,
                                     aac}),
                               {}, {}, {}};
        // The output offset moves picture and sound together, so timestamps start around 10 s
        // rather than near zero.
        r["ts_offset_ts"] = {"ts", Kind::ffmpeg,
                             join({video, tone("48000"), h264, aac, {"-output_ts_offset", "10", "-f", "mpegts"}}), {},
                             {}, {}};
        // Encoded like video_only_mp4; the rotation exists only in the track header that the
        // finish step patches, not in the pictures.
        r["rotated_mp4"] = {"mp4", Kind::ffmpeg, join({video, h264}), {}, rotateQuarterTurn, {}};
        // The frame stays 64x48 pixels, but each pixel is 4/3 as wide as it is high, so the
        // display shape is 64/48 * 4/3 = 16:9.
        r["nonsquare_mp4"] = {"mp4", Kind::ffmpeg, join({video, {"-vf", "setsar=4/3"}, h264}), {}, {}, {}};
        // ffmpeg marks its TrueHD encoder as experimental and refuses to use it without -strict
        // experimental.
        r["truehd_mkv"] = {"mkv", Kind::ffmpeg,
                           join({video, tone("48000", 440, "5.1(side)"), h264,
                                 {"-c:a", "truehd", "-strict", "experimental"}}),
                           {}, {}, {}};
        // Long enough to play, pause, seek and reach the end in a real player.
        const Args video5s = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=5"};
        const Args tone5s = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5,aformat=channel_layouts=stereo"};
        r["h264_aac_5s_mp4"] = {"mp4", Kind::ffmpeg, join({video5s, tone5s, h264, aac}), {}, {}, {}};
        // Codec options are given per audio stream here: a:0 is the 440 Hz tone in AAC and a:1 the
        // 660 Hz tone in TrueHD, so the two tracks can be told apart by pitch as well as codec.
        r["aac_truehd_mkv"] = {"mkv", Kind::ffmpeg,
                               join({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3"},
                                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3,aformat=channel_layouts=stereo"},
                                     {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=3,aformat=channel_layouts=stereo"},
                                     {"-map", "0", "-map", "1", "-map", "2"}, h264, {"-c:a:0", "aac", "-b:a:0", "64k"},
                                     {"-c:a:1", "truehd", "-strict", "experimental"}}),
                               {}, {}, {}};
        // Written to standard output, where the muxer cannot seek back to fill in values known
        // only at the end. A pipe has no file extension either, so -f has to name the container.
        r["pipe_mkv"] = {"mkv", Kind::ffmpegToPipe, join({video, tone("48000"), h264, aac, {"-f", "matroska"}}), {},
                         {}, {}};
        // The audio stream is still selected for the output, but the limit of zero frames keeps
        // sound from being encoded into it.
        r["silent_track_mkv"] = {"mkv", Kind::ffmpeg, join({video, tone("48000"), h264, aac, {"-frames:a", "0"}}), {},
                                 {}, {}};
        const Args pcm = {"-c:a", "pcm_s16le"};
        r["tone_5s_16k_wav"] = {"wav", Kind::ffmpeg,
                                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=5", "-c:a",
                                 "pcm_s16le"},
                                {}, {}, {}};
        r["tone_5s_16k_m4a"] = {"m4a", Kind::ffmpeg,
                                join({{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=5"}, aac}),
                                {}, {}, {}};
        r["tone_20s_48k_m4a"] = {"m4a", Kind::ffmpeg,
                                 {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-ac", "2",
                                  "-c:a", "aac", "-b:a", "32k"},
                                 {}, {}, {}};
        // The same PCM with every frame from 0.5 s on shifted later: by 5 ms (a wobble) and by 20 ms (a gap).
        for (const auto& [name, shift] : {std::pair{"gap_5ms_mkv", "0.005"}, std::pair{"gap_20ms_mkv", "0.02"}}) {
            // gte(T,0.5) is 0 before half a second and 1 from then on, and dividing by TB turns
            // seconds into timestamp ticks. With a time base of 1/48000, 0.005 adds 240 ticks and
            // 0.02 adds 960. The backslash keeps the comma from being read as the separator
            // between two filters.
            r[name] = {"mkv", Kind::ffmpeg,
                       join({{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-af",
                              std::string("asetpts=PTS+gte(T\\,0.5)*") + shift + "/TB"},
                             pcm}),
                       {}, {}, {}};
        }
        // One second of 44.1 kHz AAC, then (after a short pause) one second of 48 kHz AAC, in one transport stream.
        r["rate_change_ts"] = {"ts", Kind::ffmpegConcatenated, {}, {}, {},
                               {{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "aac",
                                 "-pes_payload_size", "0", "-f", "mpegts"},
                                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac",
                                 "-output_ts_offset", "1.2", "-pes_payload_size", "0", "-f", "mpegts"}}};
        // The content is a function because it calls fixture(), which needs this map. Calling that
        // while the map is still being built would re-enter its initialisation; the stored
        // function runs only later, from recipeKey() and make().
        r["playlist_m3u8"] = {"m3u8", Kind::text, {}, [] {
                                  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                         "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n" +
                                         fixture("ts_offset_ts").string() +
                                         "\n#EXTINF:1.0,\nhttp://127.0.0.1:9/segment.ts\n#EXT-X-ENDLIST\n";
                              }, {}, {}};
        // An ffconcat script under an mp4 extension, so the name and the content disagree about
        // the format.
        r["concat_as_mp4"] = {"mp4", Kind::text, {}, [] {
                                  return "ffconcat version 1.0\nfile '" + fixture("h264_aac_mp4").string() + "'\n";
                              }, {}, {}};
        return r;
    }();
    return all;
}

// ffmpeg is run once per process for this, however many keys are computed, because the line is
// kept in a static.
std::string ffmpegVersionLine() {
    static const std::string line = [] {
        auto result = runProgram({ffmpegProgram().string(), "-version"});
        return result.output.substr(0, result.output.find('\n'));
    }();
    return line;
}

// Identifies what a recipe makes, so a changed recipe or ffmpeg build never reuses an old file.
std::string recipeKey(const std::string& name, const Recipe& recipe) {
    // The name and each argument go in on separate lines, and arguments from parts carry a "+", so
    // the same words in a different role give different material.
    std::string material = name + '\n' + recipe.extension + '\n' + std::to_string(static_cast<int>(recipe.kind));
    for (const auto& argument : recipe.arguments)
        material += '\n' + argument;
    for (const auto& part : recipe.parts)
        for (const auto& argument : part)
            material += "\n+" + argument;
    // For a text recipe the content itself is hashed. Producing it calls fixture(), so the files
    // it names are made here, before the text fixture's own path is known. Their paths contain
    // their own keys, so a change in one of them changes this key too.
    if (recipe.text)
        material += '\n' + recipe.text();
    if (recipe.finish)
        material += "\nfinished";
    material += '\n' + ffmpegVersionLine();
    // The first 16 hex digits keep 64 bits of the hash, which keeps file names short.
    return base::sha256Hex(material).substr(0, 16);
}

// The temporary file sits in the same directory because a rename is atomic only within one file
// system. The process id and a random UUID keep concurrent makers apart, and the extension is kept
// because ffmpeg reads the container from it.
std::filesystem::path temporarySibling(const std::filesystem::path& path) {
    return path.parent_path() /
           (".tmp-" + std::to_string(getpid()) + "-" + base::Uuid::random().toString() + path.extension().string());
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the check brings out write errors, such as a full disk, that would otherwise
    // stay hidden in the stream's buffer.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path srtInput() {
    // Named after a hash of its content, so edited subtitles go to a new file instead of reusing
    // the old one.
    const auto path = fixtureRoot / ("subtitles-" + base::sha256Hex(srtFile()).substr(0, 16) + ".srt");
    if (!std::filesystem::exists(path)) {
        const auto temporary = temporarySibling(path);
        writeText(temporary, srtFile());
        std::filesystem::rename(temporary, path);
    }
    return path;
}

void runFFmpeg(const std::string& name, const Args& recipeArguments, const std::filesystem::path& output,
               bool toPipe) {
    // One thread and the bitexact flags keep the output repeatable. -nostdin stops ffmpeg from
    // reading the test's standard input, and -y lets it write over an existing file without
    // asking.
    Args arguments = {ffmpegProgram().string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                      "-fflags", "+bitexact", "-threads", "1"};
    // An argument that is exactly "@srt" stands for the subtitle file, which srtInput() writes on
    // first use. All others pass through unchanged.
    for (const auto& argument : recipeArguments)
        arguments.push_back(argument == "@srt" ? srtInput().string() : argument);
    // Added after the recipe's inputs so that ffmpeg applies these options to the output named
    // next.
    arguments.insert(arguments.end(), {"-flags", "+bitexact", "-map_metadata", "-1"});
    arguments.push_back(toPipe ? "pipe:1" : output.string());
    // In pipe mode runProgram() opens the output file as ffmpeg's standard output. Otherwise
    // ffmpeg opens it itself.
    const auto result = runProgram(arguments, toPipe ? std::optional(output) : std::nullopt);
    if (result.exitCode != 0)
        throw std::runtime_error("ffmpeg could not make the fixture " + name);
}

// Writes the fixture to the given path, which is still the temporary one, and throws when a step
// fails; cleaning up that path is left to fixture().
void make(const std::string& name, const Recipe& recipe, const std::filesystem::path& output) {
    switch (recipe.kind) {
    case Kind::text:
        writeText(output, recipe.text());
        // Returns rather than breaks, so a finish step is not run for text fixtures.
        return;
    case Kind::ffmpeg:
    case Kind::ffmpegToPipe:
        runFFmpeg(name, recipe.arguments, output, recipe.kind == Kind::ffmpegToPipe);
        break;
    // Each part is a complete ffmpeg run into its own file, and the bytes are appended in order.
    // This works for MPEG transport streams, which have no file-wide header or index.
    case Kind::ffmpegConcatenated: {
        std::ofstream joined(output, std::ios::binary | std::ios::trunc);
        for (const auto& part : recipe.parts) {
            const auto piece = temporarySibling(output);
            runFFmpeg(name, part, piece, false);
            std::ifstream in(piece, std::ios::binary);
            joined << in.rdbuf();
            std::filesystem::remove(piece);
        }
        // Stream errors stay set, so one check after the loop covers every append. An empty piece
        // is caught as well, since inserting a buffer that yields no characters sets the fail bit.
        if (!joined.flush())
            throw std::runtime_error("cannot write " + output.string());
        break;
    }
    }
    // Runs before the rename in fixture(), so the file becomes visible under its final name only
    // once it is patched.
    if (recipe.finish)
        recipe.finish(output);
}

} // namespace

std::filesystem::path ffmpegProgram() { return KIVO_FFMPEG_PROGRAM; }
std::filesystem::path ffprobeProgram() { return KIVO_FFPROBE_PROGRAM; }

// Names come in sorted order, as the map keeps them, and listing them makes no files.
std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    for (const auto& [name, recipe] : recipes())
        names.push_back(name);
    return names;
}

// Throws for an unknown name or when the file cannot be made. The lock is held during the whole
// build, so threads of one process make fixtures one after another; other processes are not
// covered by it and rely on the rename.
std::filesystem::path fixture(std::string_view name) {
    static std::recursive_mutex mutex; // a text recipe asks for other fixtures while holding it
    std::lock_guard lock(mutex);
    const auto found = recipes().find(name);
    if (found == recipes().end())
        throw std::runtime_error("no media fixture named " + std::string(name));
    const auto& [recipeName, recipe] = *found;
    std::filesystem::create_directories(fixtureRoot);
    // The result has the form name-key.extension, for example playlist_m3u8- followed by 16 hex
    // digits and .m3u8.
    const auto path = fixtureRoot / (recipeName + "-" + recipeKey(recipeName, recipe) + "." + recipe.extension);
    // Existence is enough of a test because files get their final name only by the rename below.
    if (std::filesystem::exists(path))
        return path;
    // Made under a private name and renamed into place, so a parallel test never sees a half-written file.
    const auto temporary = temporarySibling(path);
    try {
        make(recipeName, recipe, temporary);
        std::filesystem::rename(temporary, path);
    } catch (...) {
        // The error_code overload does not throw, so a failed clean-up cannot replace the
        // exception that explains why the fixture was not made.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    return path;
}

// Each call gives a new, empty directory, since a random UUID follows the label. Two tests may
// therefore use the same label at once.
std::filesystem::path scratchDirectory(std::string_view label) {
    const auto path = fixtureRoot / "scratch" / (std::string(label) + "-" + base::Uuid::random().toString());
    std::filesystem::create_directories(path);
    return path;
}

} // namespace kivo::test
