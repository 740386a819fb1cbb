/*
 * Copies encoded packets from one or two inputs into a single MP4 without decoding them.
 * joinStreams opens a StreamPackets reader for each input, gives each a matching output stream
 * through addCopiedStream, then keeps writing the packet with the earliest time until the readers
 * run out. A reader holds one packet ahead, so its time can be compared before anything is
 * written. An interrupted FFmpeg call comes back as an ordinary error, so the cancellation token
 * is checked before an open, read, header or packet write error is reported.
 */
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

// FFmpeg polls this while it blocks on I/O, and 1 makes the call give up with an error. The token
// is null when firstStreamIndex opens a file; nothing interrupts that.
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
    // The callback and the input restrictions must be in place before avformat_open_input, because
    // opening already reads the file.
    context->interrupt_callback.callback = interrupted;
    context->interrupt_callback.opaque = const_cast<base::CancellationToken*>(cancellation);
    if (!restrictToLocalMediaFiles(context)) {
        avformat_free_context(context);
        throw MediaOperationError(MediaOperationError::outputFailed);
    }
    // On failure avformat_open_input frees the context itself, so the unique_ptr takes ownership
    // only after it succeeds.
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

struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        // avformat_free_context leaves the I/O handle open, so it is closed first. After a
        // completed join the handle is already null.
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

} // namespace

// A file that cannot be opened throws; nullopt means it was opened and has no stream of that kind.
std::optional<int> firstStreamIndex(const std::filesystem::path& file, bool video) {
    Input input = openInput(file, nullptr);
    const AVMediaType type = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == type)
            return static_cast<int>(i);
    return std::nullopt;
}

StreamPackets::StreamPackets(const JoinedStream& wanted, const base::CancellationToken& cancellation)
    : input_(openInput(wanted.file, &cancellation).release()), cancellation_(cancellation) {
    if (wanted.streamIndex < 0 || static_cast<unsigned>(wanted.streamIndex) >= input_->nb_streams)
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    stream_ = input_->streams[wanted.streamIndex];
    // Only this stream is read: the demuxer can step over the others' data.
    for (unsigned i = 0; i < input_->nb_streams; ++i)
        if (input_->streams[i] != stream_)
            input_->streams[i]->discard = AVDISCARD_ALL;
    // A container starting at 1,400,000 us gives a shift of -1,400,000, so a packet stamped
    // 1,500,000 us lands at 100,000. Without the flag the shift stays 0.
    if (wanted.fromContainerStart && input_->start_time != AV_NOPTS_VALUE)
        shiftUs_ = -input_->start_time;
    packet_.reset(av_packet_alloc());
    if (!packet_)
        throw MediaOperationError(MediaOperationError::outputFailed);
    // Comes last because it needs the chosen stream, the shift and the packet. From here on
    // holds() and nextUs() describe a real packet or the end.
    advance();
}

void StreamPackets::PacketFree::operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }

void StreamPackets::InputCloser::operator()(AVFormatContext* context) const noexcept {
    avformat_close_input(&context);
}

// Replaces the held packet with the stream's next one. Only end of file sets ended_; any other
// read error throws, so a broken input is not taken for a short one.
void StreamPackets::advance() {
    for (;;) {
        // av_read_frame does not release what the packet held before, so skipped packets would
        // leak without this.
        av_packet_unref(packet_.get());
        const int read = av_read_frame(input_.get(), packet_.get());
        if (read == AVERROR_EOF) {
            ended_ = true;
            return;
        }
        if (read < 0) {
            cancellation_.throwIfCancelled();
            throw MediaOperationError(MediaOperationError::unsupportedMedia);
        }
        // Discarding is only a request to the demuxer, so packets of other streams can still
        // arrive.
        if (packet_->stream_index != stream_->index)
            continue;
        // Decode time is preferred because the muxer wants packets in that order. With neither
        // stamp, nextUs_ keeps its previous value.
        const std::int64_t stamp = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
        if (stamp != AV_NOPTS_VALUE &&
            __builtin_add_overflow(av_rescale_q(stamp, stream_->time_base, microseconds), shiftUs_, &nextUs_))
            throw MediaOperationError(MediaOperationError::unsupportedMedia);
        return;
    }
}

// 0 when unknown, or when a container start at the edge of 64 bits leaves no countable end.
std::int64_t StreamPackets::durationUs() const noexcept {
    std::int64_t end = 0;
    if (stream_->duration > 0) {
        if (__builtin_add_overflow(av_rescale_q(stream_->duration, stream_->time_base, microseconds), shiftUs_, &end))
            return 0;
        return end;
    }
    // The container's duration is already in microseconds, unlike the stream's, so it needs no
    // rescaling.
    if (input_->duration > 0 && !__builtin_add_overflow(input_->duration, shiftUs_, &end))
        return end;
    return 0;
}

// Call only while holds() is true and after the muxer's header is written, since writing the
// header may change the output stream's time base.
void StreamPackets::writeInto(AVFormatContext* muxer, const AVStream* output, const std::filesystem::path& path) {
    // The shift is converted to stream ticks once and added to both stamps, which keeps their
    // distance: -1,400,000 us at a time base of 1/90000 is -126,000 ticks.
    const std::int64_t shift = av_rescale_q(shiftUs_, microseconds, stream_->time_base);
    if ((packet_->pts != AV_NOPTS_VALUE && __builtin_add_overflow(packet_->pts, shift, &packet_->pts)) ||
        (packet_->dts != AV_NOPTS_VALUE && __builtin_add_overflow(packet_->dts, shift, &packet_->dts)))
        throw MediaOperationError(MediaOperationError::unsupportedMedia);
    av_packet_rescale_ts(packet_.get(), stream_->time_base, output->time_base);
    packet_->stream_index = output->index;
    // The byte position belonged to the input file; -1 marks it as unknown.
    packet_->pos = -1;
    // The muxer takes over the packet's data and leaves the packet blank, so advance() can reuse
    // it.
    if (const int status = av_interleaved_write_frame(muxer, packet_.get()); status < 0) {
        cancellation_.throwIfCancelled();
        throwOutputError(status, path);
    }
    advance();
}

AVStream* addCopiedStream(AVFormatContext* muxer, const AVStream* source) {
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    if (!stream || avcodec_parameters_copy(stream->codecpar, source->codecpar) < 0)
        throw MediaOperationError(MediaOperationError::outputFailed);
    // A tag from another container may not be valid in MP4; 0 lets the muxer choose its own.
    stream->codecpar->codec_tag = 0;
    stream->time_base = source->time_base;
    stream->sample_aspect_ratio = source->sample_aspect_ratio;
    stream->avg_frame_rate = source->avg_frame_rate;
    stream->disposition = AV_DISPOSITION_DEFAULT;
    // The display matrix is stream side data in FFmpeg 5.1; the MP4 muxer writes it as the track matrix.
    for (int i = 0; i < source->nb_side_data; ++i) {
        const AVPacketSideData& data = source->side_data[i];
        if (data.type != AV_PKT_DATA_DISPLAYMATRIX)
            continue;
        std::uint8_t* copy = av_stream_new_side_data(stream, data.type, data.size);
        if (!copy)
            throw MediaOperationError(MediaOperationError::outputFailed);
        std::copy(data.data, data.data + data.size, copy);
    }
    return stream;
}

void joinStreams(const JoinedStream& video, const std::optional<JoinedStream>& audio,
                 const std::filesystem::path& output, const ProgressHandler& progress,
                 const base::CancellationToken& cancellation) {
    // The inputs are opened before the output is created, so an unusable one fails without
    // touching the destination. The readers can be neither copied nor moved, hence the pointers.
    std::vector<std::unique_ptr<StreamPackets>> sources;
    for (const JoinedStream* wanted : {&video, audio ? &*audio : nullptr})
        if (wanted)
            sources.push_back(std::make_unique<StreamPackets>(*wanted, cancellation));

    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0 || !raw)
        throw MediaOperationError(MediaOperationError::outputFailed);
    std::unique_ptr<AVFormatContext, OutputCloser> muxer(raw);
    muxer->interrupt_callback.callback = interrupted;
    muxer->interrupt_callback.opaque = const_cast<base::CancellationToken*>(&cancellation);
    std::vector<const AVStream*> outputs;
    for (const auto& source : sources)
        outputs.push_back(addCopiedStream(muxer.get(), source->stream()));

    int status = openOutputFile(&muxer->pb, output, false);
    if (status < 0)
        throwOutputError(status, output);
    bool finished = false;
    // Declared after the open succeeded, so a failed open removes nothing. Every later exit by
    // exception deletes the partial file, as `finished` is set only at the very end.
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
        total = std::max(total, source->durationUs());
    // Starting at -1 lets the first packet report even at fraction 0; later reports need a gain of
    // at least 0.01.
    double reported = -1;
    for (;;) {
        cancellation.throwIfCancelled();
        // sources.size() stands for "none chosen yet". With video at 40,000 us and audio at 21,333
        // the audio is written first; on a tie the strict comparison keeps the video, which comes
        // first in the list.
        std::size_t next = sources.size();
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (sources[i]->holds() && (next == sources.size() || sources[i]->nextUs() < sources[next]->nextUs()))
                next = i;
        if (next == sources.size())
            break;
        // Read before writeInto, which moves the reader on to its next packet.
        const std::int64_t at = sources[next]->nextUs();
        sources[next]->writeInto(muxer.get(), outputs[next], output);
        if (total > 0) {
            // Clamped because a shifted time can be negative and a stamp can pass the stated
            // duration.
            const double fraction = std::clamp(static_cast<double>(at) / static_cast<double>(total), 0.0, 1.0);
            if (fraction - reported >= 0.01) {
                reported = fraction;
                report(progress, fraction);
            }
        }
    }
    cancellation.throwIfCancelled();
    if ((status = av_write_trailer(muxer.get())) < 0)
        throwOutputError(status, output);
    // Closed here rather than in OutputCloser because buffered data may fail to reach the file
    // only now, and a deleter could not report it.
    if ((status = avio_closep(&muxer->pb)) < 0)
        throwOutputError(status, output);
    finished = true;
}

} // namespace media::exporting
