/*
 * Checks the subtitle track's metadata, turns the cues into parallel arrays of times and texts,
 * and gets them muxed beside the source's streams. muxThroughConversion is tried first, and when
 * it returns true the work is done. Otherwise a step wrapping the native C muxer is handed to
 * runNativeMux, which supplies the working path and the control.
 */
#include "media/export/MediaOperations.h"

#include "NativeMuxRun.h"
#include "VideoExports.h"
#include "media/input/FFmpegContext.h"
#include "media/native/kivo_mux.h"
#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleFiles.h"

#include <cstdint>
#include <limits>
#include <string>

namespace media {

namespace {

// The language must be exactly three lowercase ASCII letters: "eng" passes, "en" and "ENG" do not.
// The title's limit of 1024 counts bytes, not characters, and a NUL is refused because the title
// is later passed as a C string.
bool isValid(const SubtitleMuxMetadata& metadata) {
    const auto& code = metadata.languageCode;
    if (code.size() != 3)
        return false;
    for (const char c : code)
        if (c < 'a' || c > 'z')
            return false;
    return !metadata.title.empty() && metadata.title.size() <= 1024 &&
           metadata.title.find('\0') == std::string::npos;
}

} // namespace

void MediaOperations::muxSubtitles(const MediaURL& source, const MediaURL& destination,
                                   const std::vector<SubtitleCue>& cues, std::optional<int> audioStreamIndex,
                                   const SubtitleMuxMetadata& metadata, const ProgressHandler& progress,
                                   base::CancellationToken cancellation) {
    if (!isValid(metadata))
        throw MediaOperationError(MediaOperationError::invalidSubtitles);
    FFmpegContext::shared().initialize(); // FFmpeg's log level, as for every other reader of the library
    const std::vector<SubtitleCue> track = SubtitleFiles::softTrack(cues, false);
    // The native call takes the cue count as a 32-bit integer, so a larger track would be cut by
    // the cast below.
    if (track.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw MediaOperationError(MediaOperationError::invalidSubtitles);

    // Index i in all three describes the same cue.
    std::vector<std::int64_t> starts, ends;
    std::vector<std::string> texts;
    starts.reserve(track.size());
    ends.reserve(track.size());
    texts.reserve(track.size());
    for (const auto& cue : track) {
        starts.push_back(cue.startMs);
        ends.push_back(cue.endMs);
        texts.push_back(cue.bilingual());
        // The native side takes C strings: a NUL would silently cut the cue short.
        if (texts.back().find('\0') != std::string::npos)
            throw MediaOperationError(MediaOperationError::invalidSubtitles);
    }
    if (!source.isFileURL())
        throw MediaOperationError(MediaOperationError::outputFailed);
    // Streams or a container that MP4 cannot take as they are go through a compatible copy first.
    if (exporting::muxThroughConversion(source, destination, track, audioStreamIndex, metadata, progress, cancellation))
        return;

    // The native side has no optional, so -1 stands for no chosen audio stream.
    const std::int32_t audio = audioStreamIndex.value_or(-1);
    const std::string input = source.path().string();
    // Captures the arrays, texts and input path by reference, so it must not be kept beyond this
    // call.
    const exporting::NativeMuxStep step = [&](const std::filesystem::path& working, KivoMuxControl* control) {
        // These pointers stay valid because `texts` is not changed after it is filled.
        std::vector<const char*> pointers;
        pointers.reserve(texts.size());
        for (const auto& text : texts)
            pointers.push_back(text.c_str());
        return kivo_mux_subtitles_with_metadata(input.c_str(), working.c_str(), audio, starts.data(), ends.data(),
                                                pointers.data(), static_cast<std::int32_t>(track.size()),
                                                metadata.languageCode.c_str(), metadata.title.c_str(),
                                                metadata.initiallyVisible ? 1 : 0, control);
    };
    exporting::runNativeMux(destination, step, progress, cancellation);
}

} // namespace media
