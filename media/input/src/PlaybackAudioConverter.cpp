/*
 * Converts one audio stream to AAC in a private temporary file and hands that file to the caller.
 * prepare runs convert on a detached worker; convert pulls short PCM windows from an
 * AudioExtractor and passes them to an AacFileWriter, which collects whole encoder frames and
 * muxes the packets through its own descriptor. The writer takes any number of write calls and
 * then one finish, without which the file has no trailer. Until the end a PlaybackAudioFile owns
 * the path, so an exception or a cancellation removes the file.
 */
#include "media/input/PlaybackAudioConverter.h"

#include "base/DetachedWorkers.h"
#include "base/SafeFile.h"
#include "base/Uuid.h"
#include "media/input/AudioExtractor.h"
#include "media/input/FFmpegContext.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace media {

AudioFileWriterError::AudioFileWriterError(std::int32_t ffmpegCode)
    : base::Error("audio_file_write_failed",
                  "The audio file could not be written (" + FFmpegContext::errorDescription(ffmpegCode) + ")."),
      ffmpegCode_(ffmpegCode) {}

PlaybackAudioFile::~PlaybackAudioFile() {
    // An empty path means there is no file to remove. The error code overload keeps a failed
    // removal from throwing out of the destructor.
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

PlaybackAudioFile& PlaybackAudioFile::operator=(PlaybackAudioFile&& other) noexcept {
    if (this != &other) {
        // The path held so far moves into `old`, whose destructor removes that file on return.
        // Without the self check, assigning an object to itself would delete its own file.
        PlaybackAudioFile old(std::move(*this));
        path_ = other.release();
    }
    return *this;
}

namespace PlaybackAudioConverter {

namespace {

constexpr int sampleRate = 48000;
constexpr int channels = 2;
constexpr std::int64_t bitRate = 192000;
// Bounds the PCM held per step: 2 s of 48 kHz stereo at 16 bits is 384000 bytes. Cancellation is
// also checked between windows.
constexpr double windowSeconds = 2.0;

// A folder that exists, is a real folder (not a link), belongs to us and is closed to everyone else.
bool isPrivateFolder(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at a link itself, so a link to a folder fails S_ISDIR. Mode 0700 passes; 0755
    // leaves 055 after the mask and does not.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

std::filesystem::path privateFolder(const std::filesystem::path& path) {
    // An existing folder is accepted here because the check below applies to it just as to a new
    // one.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw base::FileError("cannot_create_folder", errno, path);
    if (!isPrivateFolder(path))
        throw base::FileError("unsafe_folder", EPERM, path);
    return path;
}

// FFmpeg reports errors as negative values. Positive results are successes too, for example from
// avformat_write_header.
void check(int result) {
    if (result < 0)
        throw AudioFileWriterError(result);
}

// Writes one AAC track into an MP4 audio file through the descriptor we created, so FFmpeg never opens a path.
class AacFileWriter {
public:
    AacFileWriter(base::UniqueFd fd, const std::filesystem::path& path) : fd_(std::move(fd)) {
        const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
        check(avformat_alloc_output_context2(&output_, format, nullptr, nullptr));
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec)
            throw AudioFileWriterError(AVERROR_ENCODER_NOT_FOUND);
        if (!(encoder_ = avcodec_alloc_context3(codec)))
            throw AudioFileWriterError(AVERROR(ENOMEM));
        encoder_->sample_rate = sampleRate;
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder_->bit_rate = bitRate;
        encoder_->time_base = AVRational{1, sampleRate};
        av_channel_layout_default(&encoder_->ch_layout, channels);
        // Must be set before avcodec_open2: the container then gets the codec configuration in its
        // header instead of in the packets.
        if (output_->oformat->flags & AVFMT_GLOBALHEADER)
            encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(encoder_, codec, nullptr));

        AVStream* stream = avformat_new_stream(output_, nullptr);
        if (!stream)
            throw AudioFileWriterError(AVERROR(ENOMEM));
        check(avcodec_parameters_from_context(stream->codecpar, encoder_));
        stream->time_base = encoder_->time_base;

        constexpr int bufferSize = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        if (!buffer)
            throw AudioFileWriterError(AVERROR(ENOMEM));
        // FFmpeg keeps `this` for the callbacks, so the writer must stay at the same address for
        // its whole life.
        output_->pb = avio_alloc_context(buffer, bufferSize, 1, this, nullptr, &AacFileWriter::writeBytes,
                                         &AacFileWriter::seekBytes);
        if (!output_->pb) {
            // No context has taken the buffer yet, so it has to be freed by hand.
            av_free(buffer);
            throw AudioFileWriterError(AVERROR(ENOMEM));
        }
        output_->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The muxer may change the stream's time base here, which is why drainPackets rescales to
        // the stream's value and not to the encoder's.
        check(avformat_write_header(output_, nullptr));
        if (!(frame_ = av_frame_alloc()) || !(packet_ = av_packet_alloc()))
            throw AudioFileWriterError(AVERROR(ENOMEM));
        // A frame size of 0 means the encoder takes any length; 1024 samples per channel are used
        // then.
        frameSize_ = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
    }

    ~AacFileWriter() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&encoder_);
        if (output_) {
            if (output_->pb) {
                // FFmpeg may have replaced the buffer allocated in the constructor, so the
                // context's current pointer is the one to free. Freeing the format context does
                // not free a custom I/O context.
                av_freep(&output_->pb->buffer);
                avio_context_free(&output_->pb);
            }
            avformat_free_context(output_);
        }
    }

    // Interleaved signed 16-bit stereo.
    void write(const std::vector<std::uint8_t>& pcm) {
        // One stereo frame is 4 bytes; a partial one at the end is dropped, so 10 bytes give 2
        // frames.
        const std::size_t frames = pcm.size() / (2 * channels);
        for (std::size_t i = 0; i < frames; ++i) {
            for (int c = 0; c < channels; ++c) {
                std::int16_t sample;
                std::memcpy(&sample, pcm.data() + (i * channels + c) * 2, 2);
                // Maps -32768 to -1.0 and 32767 to just below 1.0, the range of the encoder's
                // float format.
                pending_[c].push_back(static_cast<float>(sample) / 32768.0f);
            }
        }
        // A window of 96000 samples fills 93 frames of 1024 and leaves 768 pending. These join the
        // next window, so window edges leave no gaps.
        while (static_cast<int>(pending_[0].size()) >= frameSize_)
            encodeFrame(frameSize_);
    }

    // write leaves less than one frame pending, so a single last frame is enough. Unless the
    // encoder accepts a short one, 768 samples are padded with 256 zeros.
    void finish() {
        if (!pending_[0].empty()) {
            const bool small = encoder_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
            const int count = static_cast<int>(pending_[0].size());
            if (!small)
                for (auto& channel : pending_)
                    channel.resize(static_cast<std::size_t>(frameSize_), 0.0f);
            encodeFrame(small ? count : frameSize_);
        }
        // The null frame ends the input and makes the encoder give up the packets it still holds.
        // These must be written before the trailer.
        check(avcodec_send_frame(encoder_, nullptr));
        drainPackets();
        check(av_write_trailer(output_));
        // avio_flush returns nothing, so a failed write of the last buffered bytes shows only in
        // the context's error field.
        avio_flush(output_->pb);
        if (output_->pb->error < 0)
            throw AudioFileWriterError(output_->pb->error);
        if (::fsync(fd_.get()) != 0)
            throw AudioFileWriterError(AVERROR(errno));
    }

private:
    // Takes `count` samples from the front of both channels, which must hold at least that many.
    // Sample count, format and layout have to be set before av_frame_get_buffer, which sizes the
    // planes from them.
    void encodeFrame(int count) {
        av_frame_unref(frame_);
        frame_->nb_samples = count;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = sampleRate;
        check(av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout));
        check(av_frame_get_buffer(frame_, 0));
        for (int c = 0; c < channels; ++c) {
            std::memcpy(frame_->extended_data[c], pending_[c].data(), static_cast<std::size_t>(count) * sizeof(float));
            pending_[c].erase(pending_[c].begin(), pending_[c].begin() + count);
        }
        // The time base is one sample, so the timestamp is the number of samples sent before: 0,
        // 1024, 2048 for full frames.
        frame_->pts = samplesSent_;
        samplesSent_ += count;
        check(avcodec_send_frame(encoder_, frame_));
        drainPackets();
    }

    void drainPackets() {
        for (;;) {
            const int result = avcodec_receive_packet(encoder_, packet_);
            // EAGAIN means the encoder wants more input; EOF comes once it is empty after the null
            // frame.
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return;
            check(result);
            packet_->stream_index = 0;
            av_packet_rescale_ts(packet_, encoder_->time_base, output_->streams[0]->time_base);
            // Takes over the packet's reference and leaves it blank for the next round.
            check(av_interleaved_write_frame(output_, packet_));
        }
    }

    static int writeBytes(void* opaque, std::uint8_t* data, int size) {
        auto* self = static_cast<AacFileWriter*>(opaque);
        try {
            base::writeAll(self->fd_.get(), std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)));
        } catch (const base::FileError& error) {
            return AVERROR(error.errorNumber());
        }
        return size;
    }

    static std::int64_t seekBytes(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<AacFileWriter*>(opaque);
        // The MP4 muxer seeks back to fill in sizes, and may ask for the file size, which must not
        // move the position.
        if (whence & AVSEEK_SIZE) {
            struct stat info {};
            return ::fstat(self->fd_.get(), &info) == 0 ? info.st_size : AVERROR(errno);
        }
        // AVSEEK_FORCE is an FFmpeg flag that lseek does not know, so it is masked out.
        const off_t result = ::lseek(self->fd_.get(), offset, whence & ~AVSEEK_FORCE);
        return result < 0 ? AVERROR(errno) : result;
    }

    base::UniqueFd fd_;
    AVFormatContext* output_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int frameSize_ = 1024;
    std::int64_t samplesSent_ = 0;
    // Samples not encoded yet, one vector per channel; both have the same length between calls.
    std::vector<float> pending_[channels];
};

std::filesystem::path convert(const MediaURL& source, int streamIndex, const base::CancellationToken& token) {
    const auto path =
        temporaryFolder() / ("lumora-playback-" + base::Uuid::random().toString() + ".m4a");
    // O_EXCL makes the open fail if the name already exists, so no existing file is overwritten.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throw base::FileError("cannot_create_file", errno, path);
    PlaybackAudioFile guard(path); // removes the file on every failure
    {
        // The block ends before the path is released, so the writer has closed its descriptor by
        // then.
        AudioExtractor extractor(AudioFormat(sampleRate, channels, 16));
        AacFileWriter writer(std::move(fd), path);
        token.throwIfCancelled();
        double next = 0;
        for (;;) {
            const AudioChunk chunk = extractor.extractAudioChunk(source, next, windowSeconds, streamIndex, token).get();
            if (chunk.isEmpty())
                break;
            writer.write(chunk.data());
            token.throwIfCancelled();
            // Advances by what was delivered, not by the window length: a 5 s stream gives chunks
            // at 0, 2 and 4, and the empty one at 5 ends the loop.
            next = chunk.startTime() + chunk.duration();
        }
        // Still 0 when the first chunk was empty: there is no audio to finish a file with.
        if (!(next > 0))
            throw PlaybackAudioConversionError();
        writer.finish();
    }
    token.throwIfCancelled();
    return guard.release();
}

} // namespace

std::filesystem::path temporaryFolder() {
    // The runtime folder is used only if it passes the same check; otherwise the user id in the
    // name keeps users apart in the shared temporary folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && isPrivateFolder(runtime))
        return privateFolder(std::filesystem::path(runtime) / "kivo");
    return privateFolder(std::filesystem::temp_directory_path() / ("kivo-" + std::to_string(::geteuid())));
}

std::future<PlaybackAudioFile> prepare(const MediaURL& source, int streamIndex, base::CancellationToken token) {
    // Captured by value, because the worker can outlive the caller's arguments.
    return base::runDetachedForResult([source, streamIndex, token] {
        PlaybackAudioFile file(convert(source, streamIndex, token));
        // Finished, but the caller gave up meanwhile: the file goes with `file`.
        token.throwIfCancelled();
        return file;
    });
}

} // namespace PlaybackAudioConverter

} // namespace media
