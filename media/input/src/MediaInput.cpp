/*
 * Opens a local media file through FFmpeg and describes its contents as a MediaInfo. open checks
 * the URL, prepares a context with cancellation and whitelists, opens the file and probes its
 * streams. mediaInfo then reads that context into records for the container and its streams, with
 * start times measured from a common origin. The object owns the context and closes it on
 * destruction. The callback and whitelists must be set before avformat_open_input, because that
 * call already reads from the file and picks the demuxer.
 */
#include "media/input/MediaInput.h"

#include "InputFormats.h"
#include "StreamChoice.h"
#include "StreamTime.h"
#include "Utf8Repair.h"
#include "media/input/FFmpegError.h"
#include "media/input/InputRestrictions.h"
#include "media/native/kivo_input.h"

#include <array>
#include <cmath>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace media {

namespace {

// FFmpeg polls this during blocking work; a non-zero answer makes the running call give up.
int interruptCallback(void* opaque) {
    if (!opaque)
        return 0;
    return static_cast<InputCancellation*>(opaque)->isCancelled() ? 1 : 0;
}

struct CodecNames {
    std::string name;
    std::string longName;
};

CodecNames codecNames(AVCodecID id) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
    if (!descriptor)
        return {"unknown", "unknown"};
    std::string name = descriptor->name ? descriptor->name : "unknown";
    std::string longName = descriptor->long_name ? descriptor->long_name : name;
    return {name, longName};
}

// Matching is case-sensitive, which av_dict_get is not by default. A tag that is present but empty
// comes back as an empty string, not as nullopt.
std::optional<std::string> exactTag(const AVDictionary* dictionary, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(dictionary, key, nullptr, AV_DICT_MATCH_CASE);
    if (!entry || !entry->value)
        return std::nullopt;
    return std::string(entry->value);
}

double durationSeconds(const AVStream* stream) {
    // FFmpeg marks an unknown duration with the most negative 64-bit value, so the test turns it
    // into 0 along with real zeros.
    return stream->duration >= 1 ? detail::streamSeconds(stream->duration, stream->time_base) : 0.0;
}

} // namespace

MediaInput::MediaInput(MediaURL url, std::shared_ptr<InputCancellation> cancellation)
    : cancellation_(std::move(cancellation)), url_(std::move(url)) {}

// Closing accepts a null context, which is what remains when open fails early. The body runs
// before the members are destroyed, so the cancellation object is still alive if closing calls the
// interrupt callback.
MediaInput::~MediaInput() { avformat_close_input(&context_); }

std::shared_ptr<MediaInput> MediaInput::open(const MediaURL& url, InputCancellation::Query isCancelled) {
    auto cancellation = std::make_shared<InputCancellation>(std::move(isCancelled));
    // Created ahead of the context so that, once it holds the context, its destructor cleans up on
    // every later throw.
    std::shared_ptr<MediaInput> input(new MediaInput(url, cancellation));

    if (!url.isFileURL())
        throw FFmpegError::unsupportedFormat(url.scheme().value_or("URL"));
    const std::string path = url.path().string();
    std::error_code error;
    // The overload with an error code does not throw for file system errors; a path that cannot be
    // examined is reported as not found.
    if (!std::filesystem::exists(url.path(), error))
        throw FFmpegError::fileNotFound(path);

    AVFormatContext* context = avformat_alloc_context();
    if (!context)
        throw FFmpegError::outOfMemory();
    context->interrupt_callback.callback = interruptCallback;
    // FFmpeg keeps only this raw pointer. The input shares ownership of the object, which keeps
    // the pointer valid as long as the context exists.
    context->interrupt_callback.opaque = cancellation.get();
    if (!restrictToLocalMediaFiles(context)) {
        // The input does not own the context yet, so it has to be freed by hand here.
        avformat_free_context(context);
        throw FFmpegError::outOfMemory();
    }

    // A path that does not start with "/" could be read as "protocol:rest"; spell the protocol out then.
    const std::string target = path.starts_with("/") ? path : "file:" + path;
    // On failure FFmpeg frees the context itself and sets the pointer to null. The pointer is
    // stored only after the call, so the destructor cannot free it a second time.
    const int opened = avformat_open_input(&context, target.c_str(), nullptr, nullptr);
    input->context_ = context; // null when opening failed
    // Cancellation is checked before the result, because an interrupted open also returns a
    // negative code and would otherwise be reported as a file that cannot be opened.
    if (input->cancellation_->isCancelled())
        throw FFmpegError::cancelled();
    if (opened < 0)
        throw FFmpegError::cannotOpenFile(path, opened);

    const int probed = kivo_find_stream_info(input->context_);
    if (input->cancellation_->isCancelled())
        throw FFmpegError::cancelled();
    if (probed < 0)
        throw FFmpegError::cannotFindStreamInfo(probed);
    return input;
}

// Replaces both whitelists with heap copies, since the context owns these strings and frees them
// with FFmpeg's allocator. Returns false if either copy fails; the caller must then discard the
// context, as a null list means no restriction.
bool restrictToLocalMediaFiles(AVFormatContext* context) {
    av_freep(&context->protocol_whitelist);
    av_freep(&context->format_whitelist);
    context->protocol_whitelist = av_strdup(detail::inputProtocolWhitelist);
    context->format_whitelist = av_strdup(detail::inputFormatWhitelist);
    return context->protocol_whitelist && context->format_whitelist;
}

// Finds the time that counts as second 0. The container's start time is in microseconds, so
// 1400000 gives 1.4. Without it the earliest known stream start is used, and 0 if no stream has
// one.
double MediaInput::formatOrigin(const AVFormatContext* context) {
    if (detail::isSet(context->start_time))
        return static_cast<double>(context->start_time) / AV_TIME_BASE;
    std::optional<double> earliest;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (!stream || !detail::isSet(stream->start_time))
            continue;
        const double start = detail::streamSeconds(stream->start_time, stream->time_base);
        if (!earliest || start < *earliest)
            earliest = start;
    }
    return earliest.value_or(0.0);
}

std::map<std::string, std::string> MediaInput::dictionaryEntries(const AVDictionary* dictionary) {
    std::map<std::string, std::string> entries;
    const AVDictionaryEntry* entry = nullptr;
    // Passing the previous entry back in continues the walk until null. If a key occurs more than
    // once, the later value replaces the earlier one.
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)))
        entries[entry->key ? entry->key : ""] = entry->value ? entry->value : "";
    return entries;
}

AudioStreamInfo MediaInput::audioStreamInfo(const AVStream* stream, int audioOrdinal, double origin) const {
    const AVCodecParameters* parameters = stream->codecpar;
    AudioStreamInfo info;
    info.streamIndex = stream->index;
    auto names = codecNames(parameters->codec_id);
    info.codecName = std::move(names.name);
    info.codecLongName = std::move(names.longName);
    info.sampleRate = parameters->sample_rate;
    info.channels = parameters->ch_layout.nb_channels;
    std::array<char, 128> layout{};
    av_channel_layout_describe(&parameters->ch_layout, layout.data(), layout.size());
    info.channelLayout = detail::repairedUtf8(std::string_view(layout.data(), layout.size()));
    // The lookup yields null for a format FFmpeg does not know or that has not been set.
    const char* sampleFormat = av_get_sample_fmt_name(static_cast<AVSampleFormat>(parameters->format));
    info.sampleFormat = sampleFormat ? sampleFormat : "unknown";
    info.bitRate = parameters->bit_rate;
    info.duration = durationSeconds(stream);
    info.sampleCount = stream->nb_frames;
    // Only asks whether this FFmpeg build has a decoder for the codec; none is opened.
    info.isDecodable = avcodec_find_decoder(parameters->codec_id) != nullptr;
    info.language = exactTag(stream->metadata, "language");
    info.title = exactTag(stream->metadata, "title");
    info.isDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    // Ids below 1 count as absent. One such track is enough to make
    // MediaAudioTrack::playbackTrackID match by position.
    if (stream->id >= 1)
        info.streamID = stream->id;
    info.audioOrdinal = audioOrdinal;
    // With an origin of 1.4, a stream starting at 1.5 is reported at 0.1.
    info.startTime =
        detail::isSet(stream->start_time) ? detail::streamSeconds(stream->start_time, stream->time_base) - origin : 0.0;
    return info;
}

VideoStreamInfo MediaInput::videoStreamInfo(const AVStream* stream) const {
    const AVCodecParameters* parameters = stream->codecpar;
    VideoStreamInfo info;
    info.streamIndex = stream->index;
    auto names = codecNames(parameters->codec_id);
    info.codecName = std::move(names.name);
    info.codecLongName = std::move(names.longName);
    info.width = parameters->width;
    info.height = parameters->height;
    // The average rate is a fraction, such as 30000/1001 for about 29.97. A zero denominator means
    // unknown and becomes 0.
    info.frameRate = stream->avg_frame_rate.den > 0 ? av_q2d(stream->avg_frame_rate) : 0.0;
    info.bitRate = parameters->bit_rate;
    info.duration = durationSeconds(stream);
    const char* pixelFormat = av_get_pix_fmt_name(static_cast<AVPixelFormat>(parameters->format));
    info.pixelFormat = pixelFormat ? pixelFormat : "unknown";
    info.frameCount = stream->nb_frames;

    // FFmpeg 5.1 keeps the display matrix as stream side data.
    size_t size = 0;
    const uint8_t* matrix =
        av_stream_get_side_data(const_cast<AVStream*>(stream), AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine 32-bit integers, hence 36 bytes. The rotation is NaN for a matrix that
    // cannot be inverted, and that is stored as no rotation.
    if (matrix && size >= 36) {
        const double rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        info.rotationDegrees = std::isfinite(rotation) ? rotation : 0.0;
    }

    const AVRational ratio = av_guess_sample_aspect_ratio(context_, const_cast<AVStream*>(stream), nullptr);
    // An unknown ratio is reported as 0/1 and falls back to square pixels.
    info.sampleAspectRatio = ratio.num > 0 && ratio.den > 0 ? static_cast<double>(ratio.num) / ratio.den : 1.0;
    return info;
}

MediaInfo MediaInput::mediaInfo() const {
    const AVFormatContext* context = context_;
    const double origin = formatOrigin(context);

    std::vector<AudioStreamInfo> audioStreams;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        // The vector's size before the insertion is the ordinal, so the first audio stream gets 0
        // even if its stream index is 1.
        if (stream && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            audioStreams.push_back(audioStreamInfo(stream, static_cast<int>(audioStreams.size()), origin));
    }

    std::optional<AudioStreamInfo> audioInfo;
    if (!audioStreams.empty()) {
        const AVCodec* decoder = nullptr; // asking for a decoder makes FFmpeg skip streams without one
        const int best = av_find_best_stream(context_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        audioInfo = detail::chooseMainAudio(audioStreams, best);
    }

    std::optional<VideoStreamInfo> videoInfo;
    const int bestVideo = av_find_best_stream(context_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // A negative result means no usable video stream; the loop is then skipped and videoInfo stays
    // empty.
    for (unsigned i = 0; i < context->nb_streams && bestVideo >= 0; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream && stream->index == bestVideo) {
            videoInfo = videoStreamInfo(stream);
            break;
        }
    }

    // The container's duration wins if known. Otherwise the latest stream end counts: one stream
    // from 0.5 lasting 10 and another from 0 lasting 10.2 give 10.5, not the longest length.
    double duration = 0;
    if (context->duration > 0) {
        duration = static_cast<double>(context->duration) / AV_TIME_BASE;
    } else {
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream* stream = context->streams[i];
            if (!stream)
                continue;
            const double start = detail::isSet(stream->start_time)
                                     ? detail::streamSeconds(stream->start_time, stream->time_base) - origin
                                     : 0.0;
            const double length = stream->duration > 0 && stream->time_base.den > 0
                                      ? detail::streamSeconds(stream->duration, stream->time_base)
                                      : 0.0;
            double end = start + length;
            // A stream that ends before the origin adds nothing, so the duration cannot become
            // negative.
            if (std::isnan(end) || end < 0)
                end = 0;
            duration = std::max(duration, end);
        }
    }

    const AVInputFormat* format = context->iformat;
    std::string formatName = format && format->name ? format->name : "";
    std::string formatLongName = format && format->long_name ? format->long_name : formatName;
    return MediaInfo(url_.path().string(), std::move(formatName), std::move(formatLongName), duration,
                     context->bit_rate, static_cast<int>(context->nb_streams), std::move(audioInfo),
                     std::move(videoInfo), dictionaryEntries(context->metadata), std::move(audioStreams));
}

} // namespace media
