#include "StreamJoin.h"

#include "OutputFile.h"
#include "Progress.h"
#include "media/input/InputRestrictions.h"
#include "media/native/kivo_input.h"
#include "media/subtitles/MediaOperationError.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace media::exporting {

namespace {

constexpr AVRational microseconds{1, 1000000};

int interrupted(void* opaque) {
    const auto* token = static_cast<const base::CancellationToken*>(opaque);
    return token && token->isCancelled() ? 1 : 0;
}

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

Input openInput(const std::filesystem::path& path, const base::CancellationToken* cancellation) {
    AVFormatContext* context = avformat_alloc_context();
    if (!context)
        throw MediaOperationError(MediaOperationError::outputFailed);
    context->interrupt_callback.callback = interrupted;
    context->interrupt_callback.opaque = const_cast<base::CancellationToken*>(cancellation);
    if (!restrictToLocalMediaFiles(context)) {
        avformat_free_context(context);
        throw MediaOperationError(MediaOperationError::outputFailed);
    }
    if (avformat_open_input(&context, fileTarget(path).c_str(), nullptr, nullptr) < 0) {
        if (cancellation)
            cancellation->throwIfCancelled();
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    }
    Input input(context);
    if (kivo_find_stream_info(context) < 0) {
        if (cancellation)
            cancellation->throwIfCancelled();
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    }
    return input;
}

struct Source {
    Input input;
    AVStream* stream = nullptr;
    AVStream* output = nullptr;
    std::int64_t shiftUs = 0;
    AVPacket* packet = nullptr;
    bool ended = false;
    std::int64_t nextUs = 0; // time of the held packet, for interleaving

    ~Source() { av_packet_free(&packet); }

    // Reads this source's next packet of its stream into `packet`; false at the end.
    bool advance(const base::CancellationToken& cancellation) {
        for (;;) {
            av_packet_unref(packet);
            const int read = av_read_frame(input.get(), packet);
            if (read == AVERROR_EOF) {
                ended = true;
                return false;
            }
            if (read < 0) {
                cancellation.throwIfCancelled();
                throw MediaOperationError(MediaOperationError::unsupportedMedia);
            }
            if (packet->stream_index != stream->index)
                continue;
            const std::int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            if (stamp != AV_NOPTS_VALUE &&
                __builtin_add_overflow(av_rescale_q(stamp, stream->time_base, microseconds), shiftUs, &nextUs))
                throw MediaOperationError(MediaOperationError::unsupportedMedia);
            return true;
        }
    }
};

// 0 when unknown, or when a container start at the edge of 64 bits leaves no countable end.
std::int64_t durationUs(const Source& source) {
    std::int64_t end = 0;
    if (source.stream->duration > 0) {
        if (__builtin_add_overflow(av_rescale_q(source.stream->duration, source.stream->time_base, microseconds),
                                   source.shiftUs, &end))
            return 0;
        return end;
    }
    if (source.input->duration > 0 && !__builtin_add_overflow(source.input->duration, source.shiftUs, &end))
        return end;
    return 0;
}

struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

} // namespace

std::optional<int> firstStreamIndex(const std::filesystem::path& file, bool video) {
    Input input = openInput(file, nullptr);
    const AVMediaType type = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == type)
            return static_cast<int>(i);
    return std::nullopt;
}

void joinStreams(const JoinedStream& video, const std::optional<JoinedStream>& audio,
                 const std::filesystem::path& output, const ProgressHandler& progress,
                 const base::CancellationToken& cancellation) {
    std::vector<std::unique_ptr<Source>> sources;
    for (const JoinedStream* wanted : {&video, audio ? &*audio : nullptr}) {
        if (!wanted)
            continue;
        auto source = std::make_unique<Source>();
        source->input = openInput(wanted->file, &cancellation);
        if (wanted->streamIndex < 0 || static_cast<unsigned>(wanted->streamIndex) >= source->input->nb_streams)
            throw MediaOperationError(MediaOperationError::unsupportedMedia);
        source->stream = source->input->streams[wanted->streamIndex];
        if (wanted->fromContainerStart && source->input->start_time != AV_NOPTS_VALUE)
            source->shiftUs = -source->input->start_time;
        source->packet = av_packet_alloc();
        if (!source->packet)
            throw MediaOperationError(MediaOperationError::outputFailed);
        sources.push_back(std::move(source));
    }

    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw)
        throw MediaOperationError(MediaOperationError::outputFailed);
    std::unique_ptr<AVFormatContext, OutputCloser> muxer(raw);
    muxer->interrupt_callback.callback = interrupted;
    muxer->interrupt_callback.opaque = const_cast<base::CancellationToken*>(&cancellation);
    for (auto& source : sources) {
        AVStream* stream = avformat_new_stream(muxer.get(), nullptr);
        if (!stream || avcodec_parameters_copy(stream->codecpar, source->stream->codecpar) < 0)
            throw MediaOperationError(MediaOperationError::outputFailed);
        stream->codecpar->codec_tag = 0;
        stream->time_base = source->stream->time_base;
        stream->sample_aspect_ratio = source->stream->sample_aspect_ratio;
        stream->avg_frame_rate = source->stream->avg_frame_rate;
        stream->disposition = AV_DISPOSITION_DEFAULT;
        // The display matrix is stream side data in FFmpeg 5.1; the MP4 muxer writes it as the track matrix.
        for (int i = 0; i < source->stream->nb_side_data; ++i) {
            const AVPacketSideData& data = source->stream->side_data[i];
            if (data.type != AV_PKT_DATA_DISPLAYMATRIX)
                continue;
            std::uint8_t* copy = av_stream_new_side_data(stream, data.type, data.size);
            if (!copy)
                throw MediaOperationError(MediaOperationError::outputFailed);
            std::copy(data.data, data.data + data.size, copy);
        }
        source->output = stream;
    }

    int status = openOutputFile(&muxer->pb, output, false);
    if (status < 0)
        throwOutputError(status, output);
    bool finished = false;
    struct RemoveUnfinished {
        const std::filesystem::path& path;
        const bool& finished;
        ~RemoveUnfinished() {
            if (!finished) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        }
    } removeUnfinished{output, finished};
    if ((status = avformat_write_header(muxer.get(), nullptr)) < 0) {
        cancellation.throwIfCancelled();
        throwOutputError(status, output);
    }

    std::int64_t total = 0;
    for (const auto& source : sources)
        total = std::max(total, durationUs(*source));
    for (auto& source : sources)
        source->advance(cancellation);
    double reported = -1;
    for (;;) {
        cancellation.throwIfCancelled();
        Source* next = nullptr;
        for (auto& source : sources)
            if (!source->ended && (!next || source->nextUs < next->nextUs))
                next = source.get();
        if (!next)
            break;
        const std::int64_t at = next->nextUs;
        AVPacket* packet = next->packet;
        const std::int64_t shift = av_rescale_q(next->shiftUs, microseconds, next->stream->time_base);
        if ((packet->pts != AV_NOPTS_VALUE && __builtin_add_overflow(packet->pts, shift, &packet->pts)) ||
            (packet->dts != AV_NOPTS_VALUE && __builtin_add_overflow(packet->dts, shift, &packet->dts)))
            throw MediaOperationError(MediaOperationError::unsupportedMedia);
        av_packet_rescale_ts(packet, next->stream->time_base, next->output->time_base);
        packet->stream_index = next->output->index;
        packet->pos = -1;
        if ((status = av_interleaved_write_frame(muxer.get(), packet)) < 0) {
            cancellation.throwIfCancelled();
            throwOutputError(status, output);
        }
        if (total > 0) {
            const double fraction = std::clamp(static_cast<double>(at) / static_cast<double>(total), 0.0, 1.0);
            if (fraction - reported >= 0.01) {
                reported = fraction;
                report(progress, fraction);
            }
        }
        next->advance(cancellation);
    }
    cancellation.throwIfCancelled();
    if ((status = av_write_trailer(muxer.get())) < 0)
        throwOutputError(status, output);
    if ((status = avio_closep(&muxer->pb)) < 0)
        throwOutputError(status, output);
    finished = true;
}

} // namespace media::exporting
