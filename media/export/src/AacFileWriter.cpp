/*
 * Turns blocks of interleaved 16-bit stereo samples into AAC packets inside an MP4 container. The
 * constructor opens the encoder and the file and writes the header. write() fills one planar float
 * frame, which keeps a partial fill between calls, and hands each full one to encode(), which
 * drains finished packets into the container. close() has to be called to flush the encoder and
 * write the trailer, because the destructor only frees.
 */
#include "AacFileWriter.h"

#include "OutputFile.h"
#include "media/subtitles/MediaOperationError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace media::exporting {

namespace {
constexpr int sampleRate = 48000;
} // namespace

AacFileWriter::AacFileWriter(const std::filesystem::path& path) : path_(path) {
    try {
        const std::string target = fileTarget(path);
        check(avformat_alloc_output_context2(&output_, nullptr, "mp4", target.c_str()));
        // Freed together with the context, so the string has to come from FFmpeg's own allocator.
        output_->protocol_whitelist = av_strdup("file");
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!output_->protocol_whitelist || !codec)
            check(codec ? AVERROR(ENOMEM) : AVERROR_ENCODER_NOT_FOUND);
        encoder_ = avcodec_alloc_context3(codec);
        if (!encoder_)
            check(AVERROR(ENOMEM));
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->sample_rate = sampleRate;
        av_channel_layout_default(&encoder_->ch_layout, 2);
        encoder_->bit_rate = 192000;
        encoder_->time_base = {1, sampleRate};
        // MP4 keeps the codec configuration in its header instead of in the packets; the flag must
        // be set before the encoder is opened.
        if (output_->oformat->flags & AVFMT_GLOBALHEADER)
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(encoder_, codec, nullptr));

        stream_ = avformat_new_stream(output_, nullptr);
        if (!stream_)
            check(AVERROR(ENOMEM));
        check(avcodec_parameters_from_context(stream_->codecpar, encoder_));
        stream_->time_base = encoder_->time_base;

        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_)
            throw MediaOperationError(MediaOperationError::outputFailed);
        frame_->format = encoder_->sample_fmt;
        // The encoder sets frame_size when it is opened, so the frame can only be sized after
        // that.
        frame_->nb_samples = encoder_->frame_size;
        frame_->sample_rate = sampleRate;
        check(av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout));
        if (av_frame_get_buffer(frame_, 0) < 0)
            throw MediaOperationError(MediaOperationError::outputFailed);

        check(openOutputFile(&output_->pb, path, false));
        check(avformat_write_header(output_, nullptr));
    } catch (...) {
        // The destructor does not run when a constructor throws, so whatever was allocated so far
        // is freed here.
        release();
        throw;
    }
}

AacFileWriter::~AacFileWriter() { release(); }

// Works on a half-built object too: FFmpeg's free functions accept null pointers and reset them.
// The file is closed first, as freeing the format context does not close it.
void AacFileWriter::release() noexcept {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&encoder_);
    if (output_) {
        if (output_->pb)
            avio_closep(&output_->pb);
        avformat_free_context(output_);
        output_ = nullptr;
    }
}

void AacFileWriter::check(int status) const {
    if (status < 0)
        throwOutputError(status, path_);
}

void AacFileWriter::write(const std::uint8_t* pcm, std::int64_t frames) {
    const int capacity = frame_->nb_samples;
    while (frames > 0) {
        if (filled_ == 0)
            check(av_frame_make_writable(frame_)); // the encoder may still hold the previous buffer
        auto* left = reinterpret_cast<float*>(frame_->data[0]);
        auto* right = reinterpret_cast<float*>(frame_->data[1]);
        // With a capacity of 1024 and 1000 already filled, 100 new frames split into 24 that
        // complete this frame and 76 that start the next.
        const int take = static_cast<int>(std::min<std::int64_t>(frames, capacity - filled_));
        for (int i = 0; i < take; ++i, pcm += 4) {
            // Low byte first: bytes 0x00 0x80 give -32768, hence -1.0.
            left[filled_ + i] = static_cast<std::int16_t>(pcm[0] | (pcm[1] << 8)) / 32768.0f;
            right[filled_ + i] = static_cast<std::int16_t>(pcm[2] | (pcm[3] << 8)) / 32768.0f;
        }
        filled_ += take;
        frames -= take;
        if (filled_ == capacity) {
            encode(frame_);
            filled_ = 0;
        }
    }
}

void AacFileWriter::encode(AVFrame* frame) {
    if (frame) {
        // Timestamps count samples, so frames of 1024 get 0, 1024, 2048. A null frame has none and
        // starts the flush.
        frame->pts = nextPts_;
        nextPts_ += frame->nb_samples;
    }
    check(avcodec_send_frame(encoder_, frame));
    for (;;) {
        const int status = avcodec_receive_packet(encoder_, packet_);
        // Either the encoder wants more input or the flush is complete.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return;
        check(status);
        // Writing the header may have changed the stream's time base, so it is read again here.
        av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        check(av_interleaved_write_frame(output_, packet_));
    }
}

void AacFileWriter::close() {
    if (closed_)
        return;
    // Set before the work, so a close that throws is not repeated by a second call.
    closed_ = true;
    if (filled_ > 0) {
        frame_->nb_samples = filled_; // the encoder takes a shorter last frame
        encode(frame_);
        filled_ = 0;
    }
    encode(nullptr);
    check(av_write_trailer(output_));
    // Closing can report a failed last write, hence the check; it also nulls the pointer, so
    // release() does not close again.
    check(avio_closep(&output_->pb));
}

} // namespace media::exporting
