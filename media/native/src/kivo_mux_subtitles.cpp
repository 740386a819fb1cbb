/*
 * Copies the video and chosen audio of a local file into a new MP4 without re-encoding and adds
 * the given cues as one timed-text track. Packets are read in file order; a cue is written just
 * before the first copied packet whose time has reached its start, and leftover cues follow the
 * last packet. One MuxResources object owns the contexts and per-stream arrays, so an early return
 * releases them. Cancelling and progress go through the shared control block. A track that must
 * stay hidden is patched in the file after the muxer has closed it.
 */
#include "media/native/kivo_mux.h"

#include "kivo_mux_control.h"
#include "media/native/kivo_input.h"

#include "media/input/InputRestrictions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <string>

namespace {

using kivo::native::interrupted;

// Unit of the cue times passed in, and the encoder's time base.
constexpr AVRational millisecondBase{1, 1000};
constexpr std::size_t largestCueText = 65535; // the 16-bit length of a timed-text sample

// FFmpeg reads a name without a scheme through the file protocol; a relative name could start with
// something that looks like one, so it gets the explicit prefix.
std::string fileTarget(const char* path) {
    std::string target(path);
    return target.starts_with("/") ? target : "file:" + target;
}

// Options that keep an output on the file protocol.
AVDictionary* fileOnlyOptions(bool truncate) {
    // The caller owns the dictionary. avio_open2 leaves the options it did not use in it, so it is
    // freed after the open, on success and failure alike.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // Opening for writing empties an existing file by default; patching a finished file needs its
    // content kept.
    if (!truncate)
        av_dict_set(&options, "truncate", "0", 0);
    return options;
}

// Carries the source's display matrix (rotation, mirroring) over to the copied stream.
int copyDisplayMatrix(const AVStream* source, AVStream* target) {
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(source, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A display matrix is nine 32-bit values, 36 bytes. A missing or shorter one counts as no
    // matrix, not as an error.
    if (!matrix || size < 9 * sizeof(int32_t))
        return 0;
    uint8_t* copy = av_stream_new_side_data(target, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (!copy)
        return AVERROR(ENOMEM);
    std::memcpy(copy, matrix, size);
    return 0;
}

// Opens a timed-text encoder and hands it to the caller through `result`, which stays untouched on
// failure. The SubRip decoder is opened just to borrow its ASS header and is gone before the
// return.
int subtitle_encoder_create(AVCodecContext** result) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_SUBRIP);
    if (!decoder)
        return AVERROR_DECODER_NOT_FOUND;
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MOV_TEXT);
    if (!encoder)
        return AVERROR_ENCODER_NOT_FOUND;
    AVCodecContext* decoderContext = avcodec_alloc_context3(decoder);
    AVCodecContext* encoderContext = avcodec_alloc_context3(encoder);
    int status = 0;
    if (!decoderContext || !encoderContext) {
        status = AVERROR(ENOMEM);
    } else if ((status = avcodec_open2(decoderContext, decoder, nullptr)) >= 0) {
        // The SubRip decoder carries FFmpeg's default ASS header (style "Default"); the encoder needs it to
        // read the event lines.
        if (!decoderContext->subtitle_header || decoderContext->subtitle_header_size <= 0) {
            status = AVERROR_INVALIDDATA;
        } else {
            const int size = decoderContext->subtitle_header_size;
            // The zeroed bytes after the header end it as a string for the parser. The copy
            // belongs to the encoder context and is freed with it.
            encoderContext->subtitle_header = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size) + 64));
            if (!encoderContext->subtitle_header) {
                status = AVERROR(ENOMEM);
            } else {
                std::memcpy(encoderContext->subtitle_header, decoderContext->subtitle_header, size);
                encoderContext->subtitle_header_size = size;
                encoderContext->time_base = millisecondBase;
                status = avcodec_open2(encoderContext, encoder, nullptr);
            }
        }
    }
    // The encoder has its own copy of the header by now, so the decoder can go on success as well
    // as on failure.
    avcodec_free_context(&decoderContext);
    if (status < 0) {
        avcodec_free_context(&encoderContext);
        return status;
    }
    *result = encoderContext;
    return 0;
}

// Whether a cue starting at `startMs` is due by `positionUs`; a start too large for microseconds never is.
bool cueStartsBy(int64_t startMs, int64_t positionUs) {
    int64_t startUs = 0;
    // On overflow the sign decides: a hugely negative start lies before any position and is due, a
    // hugely positive one waits for the loop after the last packet. Normally 1500 ms becomes
    // 1500000 and is due from that position on.
    if (__builtin_mul_overflow(startMs, int64_t{1000}, &startUs))
        return startMs < 0;
    return startUs <= positionUs;
}

// Writes one cue. The text goes through the ASS event syntax the encoder reads, with a reset tag after every
// "{\" and every "\n" or "\N", so that braces and backslashes stay text; the result is checked to hold the
// text byte for byte.
int subtitle(AVFormatContext* output, AVStream* stream, AVCodecContext* encoder, int64_t startMs, int64_t endMs,
             const char* text) {
    const std::size_t length = std::strlen(text);
    // The caller passes this error on, so a cue that ends at or before its start fails the whole
    // mux; it is not skipped.
    if (length > largestCueText || endMs <= startMs)
        return AVERROR(EINVAL);
    AVPacket* packet = av_packet_alloc();
    if (!packet)
        return AVERROR(ENOMEM);
    char* line = nullptr;
    // Two bytes for the sample's length field, the text, and one to spare: "Hi" gets 5 bytes, of
    // which the encoder must fill 4.
    int status = av_new_packet(packet, static_cast<int>(length + 3));
    if (status >= 0) {
        // At worst a 4-byte tag follows each text byte, which makes 5 per byte; the other 25 are
        // the 24-byte prefix and the terminator.
        line = static_cast<char*>(av_malloc(length * 5 + 25));
        if (!line)
            status = AVERROR(ENOMEM);
    }
    if (status >= 0) {
        // Eight event fields come before the text, the third naming the "Default" style of the
        // borrowed header.
        static constexpr char prefix[] = "0,0,Default,,0,0,0,,{\\r}";
        std::memcpy(line, prefix, sizeof prefix - 1);
        char* out = line + sizeof prefix - 1;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = text[i];
            *out++ = c;
            // For the last character this reads the terminating zero, so looking ahead stays
            // inside the string.
            const char next = text[i + 1];
            // The tag splits the pair: a backslash followed by n becomes backslash, tag, n, so the
            // parser finds no line break, and the tag itself adds no text.
            if ((c == '{' && next == '\\') || (c == '\\' && (next == 'n' || next == 'N'))) {
                std::memcpy(out, "{\\r}", 4);
                out += 4;
            }
        }
        *out = '\0';

        // The cue lives on the stack and borrows `line`, so it must not go to avsubtitle_free,
        // which would try to free both.
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_ASS;
        rect.ass = line;
        AVSubtitleRect* rects[1] = {&rect};
        AVSubtitle cue{};
        cue.num_rects = 1;
        cue.rects = rects;
        status = avcodec_encode_subtitle(encoder, packet->data, static_cast<int>(length + 3), &cue);
        // A longer result means that style data was appended, a different text that something was
        // read as markup. "Hi" must give exactly 4 bytes, with the text from offset 2.
        if (status >= 0 && (static_cast<std::size_t>(status) != length + 2 ||
                            std::memcmp(packet->data + 2, text, length) != 0))
            status = AVERROR_INVALIDDATA;
    }
    if (status >= 0) {
        // Up to here `status` is the encoded size; the write below replaces it with its own
        // result.
        av_shrink_packet(packet, status);
        packet->stream_index = stream->index;
        // Writing the header may have changed the stream's time base, so it is read from the
        // stream: at 1/90000, a start of 1500 ms becomes 135000.
        packet->pts = packet->dts = av_rescale_q(startMs, millisecondBase, stream->time_base);
        packet->duration = av_rescale_q(endMs - startMs, millisecondBase, stream->time_base);
        packet->flags |= AV_PKT_FLAG_KEY;
        // The muxer takes over the packet's data even when it fails; what is freed below is the
        // empty packet.
        status = av_interleaved_write_frame(output, packet);
    }
    av_free(line);
    av_packet_free(&packet);
    return status;
}

// FFmpeg's MP4 muxer marks the first track of each kind as enabled even when no track of that kind has the
// default disposition, and its readers take "enabled" for "default". A track asked to stay hidden would
// therefore show. Clears the enabled flag in the subtitle track's header ("sbtl" handler) of a finished file.
int clearSubtitleTrackEnabled(const std::string& target, const AVIOInterruptCB* interrupt) {
    // libavformat's contexts either read or write, so the flag is found with one and changed with another.
    AVIOContext* io = nullptr;
    AVDictionary* options = fileOnlyOptions(true);
    int status = avio_open2(&io, target.c_str(), AVIO_FLAG_READ, interrupt, &options);
    av_dict_free(&options);
    if (status < 0)
        return status;

    // Offsets are absolute file positions; `end` is the first byte after the box.
    struct Box {
        int64_t payload = 0, end = 0;
        uint32_t type = 0;
    };
    // Reads the box header at `at` and accepts the box only if it ends within `limit`, the end of
    // its parent or of the file.
    const auto readBox = [&](int64_t at, int64_t limit, Box& box) {
        if (limit - at < 8 || avio_seek(io, at, SEEK_SET) < 0)
            return false;
        uint64_t size = avio_rb32(io);
        box.type = avio_rb32(io);
        box.payload = at + 8;
        // Size 1 announces a 64-bit size after the type, so the payload starts 16 bytes in instead
        // of 8. Size 0 means that the box fills the rest of the range.
        if (size == 1) {
            size = avio_rb64(io);
            box.payload += 8;
        } else if (size == 0) {
            size = static_cast<uint64_t>(limit - at);
        }
        box.end = at + static_cast<int64_t>(size);
        // A box smaller than its own header is refused, because the next one would then be read
        // from inside this header.
        return !avio_feof(io) && size >= static_cast<uint64_t>(box.payload - at) && box.end <= limit;
    };
    // Walks the sibling boxes from `from` and passes those of the wanted type to `each`, until it
    // returns true; false moves on to the next sibling. Since readBox seeks to an absolute
    // position, `each` may move the read position freely.
    const auto find = [&](int64_t from, int64_t limit, uint32_t type, auto&& each) {
        Box box;
        for (int64_t at = from; readBox(at, limit, box); at = box.end)
            if (box.type == type && each(box))
                return true;
        return false;
    };

    // Stays -1 when no subtitle track with a usable header turns up, which is reported as invalid
    // data below.
    int64_t flagsAt = -1;
    int flags = 0;
    find(0, avio_size(io), MKBETAG('m', 'o', 'o', 'v'), [&](const Box& moov) {
        return find(moov.payload, moov.end, MKBETAG('t', 'r', 'a', 'k'), [&](const Box& trak) {
            Box header{};
            bool isSubtitle = false;
            // The header and the handler are looked up separately, so their order inside the track
            // does not matter.
            find(trak.payload, trak.end, MKBETAG('t', 'k', 'h', 'd'), [&](const Box& box) {
                header = box;
                return true;
            });
            find(trak.payload, trak.end, MKBETAG('m', 'd', 'i', 'a'), [&](const Box& mdia) {
                return find(mdia.payload, mdia.end, MKBETAG('h', 'd', 'l', 'r'), [&](const Box& hdlr) {
                    // The handler type follows four bytes of version and flags and four more
                    // bytes, so it sits at payload offset 8 and needs 12 bytes of payload.
                    if (hdlr.end - hdlr.payload >= 12 && avio_seek(io, hdlr.payload + 8, SEEK_SET) >= 0)
                        isSubtitle = avio_rb32(io) == MKBETAG('s', 'b', 't', 'l');
                    return true;
                });
            });
            // Version (1 byte), then 24 flag bits; "enabled" is the lowest.
            if (!isSubtitle || header.end - header.payload < 4 || avio_seek(io, header.payload + 3, SEEK_SET) < 0)
                return false;
            // Returning true ends the whole search, so the first subtitle track is the one
            // changed. With a payload at 1008, the flag byte is at 1011.
            flagsAt = header.payload + 3;
            flags = avio_r8(io);
            return true;
        });
    });
    avio_closep(&io);
    if (flagsAt < 0)
        return AVERROR_INVALIDDATA;
    // The flag is already clear, so the file is not opened for writing.
    if (!(flags & 1))
        return 0;

    options = fileOnlyOptions(false);
    status = avio_open2(&io, target.c_str(), AVIO_FLAG_WRITE, interrupt, &options);
    av_dict_free(&options);
    if (status < 0)
        return status;
    const int64_t sought = avio_seek(io, flagsAt, SEEK_SET);
    if (sought < 0) {
        status = static_cast<int>(sought);
    } else {
        // The other flags in the byte are kept: 3 becomes 2.
        avio_w8(io, flags & ~1);
        // The byte sits in a buffer until the flush, so a failed write shows in `io->error` only
        // after it.
        avio_flush(io);
        status = io->error;
    }
    const int closed = avio_closep(&io);
    // The earlier error wins over the one from closing.
    return status < 0 ? status : closed;
}

// Owns what one mux must release on each way out. The three arrays are indexed by input stream;
// times in them are in that stream's time base.
struct MuxResources {
    AVFormatContext* input = nullptr;
    AVFormatContext* output = nullptr;
    AVCodecContext* encoder = nullptr;
    AVPacket* packet = nullptr;
    int* outputIndex = nullptr;
    int64_t* lastDts = nullptr;
    int64_t* lastDuration = nullptr;

    ~MuxResources() {
        avcodec_free_context(&encoder);
        av_packet_free(&packet);
        av_free(outputIndex);
        av_free(lastDts);
        av_free(lastDuration);
        avformat_close_input(&input);
        if (output) {
            // After a finished mux `pb` is already closed and null, so this closes the file only
            // when the mux stopped early.
            if (output->pb && !(output->oformat->flags & AVFMT_NOFILE))
                avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }
};

// MP4 stores a language as three packed lower-case letters, so "eng" passes while "en" and "ENG"
// do not.
bool isLanguageCode(const char* language) {
    if (std::strlen(language) != 3)
        return false;
    for (int i = 0; i < 3; ++i)
        if (language[i] < 'a' || language[i] > 'z')
            return false;
    return true;
}

} // namespace

// Muxes with an undetermined language and a visible track, so the finished file needs no header
// patch.
extern "C" int kivo_mux_subtitles(const char* input, const char* output, int32_t audio, const int64_t* starts,
                                  const int64_t* ends, const char* const* texts, int32_t count,
                                  KivoMuxControl* control) {
    return kivo_mux_subtitles_with_metadata(input, output, audio, starts, ends, texts, count, "und",
                                            "Quorvia Subtitles", 1, control);
}

// Returns a negative FFmpeg error code on failure and zero or more on success. `starts` must be
// ascending, since only the next cue is tested against each packet. With `count` at 0 or below no
// subtitle track is made and the arrays may be null. A failure after the output was opened leaves
// what was written so far on disk.
extern "C" int kivo_mux_subtitles_with_metadata(const char* inputPath, const char* outputPath, int32_t audio,
                                                const int64_t* starts, const int64_t* ends,
                                                const char* const* texts, int32_t count, const char* language,
                                                const char* title, int32_t visible, KivoMuxControl* control) {
    if (!language || !title || !isLanguageCode(language) || !inputPath || !outputPath)
        return AVERROR(EINVAL);
    if (count > 0 && (!starts || !ends || !texts))
        return AVERROR(EINVAL);

    MuxResources r;
    r.input = avformat_alloc_context();
    if (!r.input)
        return AVERROR(ENOMEM);
    // Set before the open, so that a cancel can already end a blocking open or probe.
    r.input->interrupt_callback = {interrupted, control};
    // A source must never make FFmpeg open another file or a URL.
    if (!media::restrictToLocalMediaFiles(r.input))
        return AVERROR(ENOMEM);
    // On failure FFmpeg frees the context and nulls the pointer, so the destructor finds nothing
    // to close.
    int status = avformat_open_input(&r.input, fileTarget(inputPath).c_str(), nullptr, nullptr);
    if (status < 0)
        return status;
    if ((status = kivo_find_stream_info(r.input)) < 0)
        return status;
    AVFormatContext* in = r.input;

    const std::string target = fileTarget(outputPath);
    if (avformat_alloc_output_context2(&r.output, nullptr, "mp4", target.c_str()) < 0 || !r.output)
        return AVERROR(EINVAL);
    AVFormatContext* out = r.output;
    out->interrupt_callback = {interrupted, control};
    // The fast-start pass opens the file again through the context's protocol list.
    out->protocol_whitelist = av_strdup("file");
    if (!out->protocol_whitelist)
        return AVERROR(ENOMEM);

    // Fixed here, as the arrays are sized by it; packets of streams that appear later in reading
    // are dropped.
    const unsigned streamCount = in->nb_streams;
    // At least one element is requested, so that an input without streams does not depend on what
    // a zero-sized allocation returns.
    r.outputIndex = static_cast<int*>(av_malloc_array(streamCount ? streamCount : 1, sizeof(int)));
    r.lastDts = static_cast<int64_t*>(av_malloc_array(streamCount ? streamCount : 1, sizeof(int64_t)));
    r.lastDuration = static_cast<int64_t*>(av_malloc_array(streamCount ? streamCount : 1, sizeof(int64_t)));
    if (!r.outputIndex || !r.lastDts || !r.lastDuration)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < streamCount; ++i) {
        r.outputIndex[i] = -1;
        r.lastDts[i] = AV_NOPTS_VALUE;
        r.lastDuration[i] = 0;
    }

    for (unsigned i = 0; i < streamCount; ++i) {
        const AVStream* source = in->streams[i];
        const AVMediaType type = source->codecpar->codec_type;
        // `audio` of -2 drops all audio and other negative values keep all of it. Otherwise it is
        // an index among all input streams: 1 keeps stream 1 if that is audio.
        const bool taken = type == AVMEDIA_TYPE_VIDEO ||
                           (type == AVMEDIA_TYPE_AUDIO && audio != -2 &&
                            (audio < 0 || audio == static_cast<int32_t>(i)));
        if (!taken)
            continue;
        // A chosen stream that MP4 cannot hold fails the call; it is not left out silently.
        if (avformat_query_codec(out->oformat, source->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1)
            return AVERROR(EINVAL);
        AVStream* stream = avformat_new_stream(out, nullptr);
        if (!stream)
            return AVERROR(ENOMEM);
        r.outputIndex[i] = stream->index;
        if ((status = avcodec_parameters_copy(stream->codecpar, source->codecpar)) < 0)
            return status;
        // The source container's tag may mean nothing in MP4, and 0 lets the muxer pick one. HEVC
        // is named explicitly because Apple's players expect hvc1.
        stream->codecpar->codec_tag =
            source->codecpar->codec_id == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0;
        stream->time_base = source->time_base;
        stream->avg_frame_rate = source->avg_frame_rate;
        if ((status = av_dict_copy(&stream->metadata, source->metadata, 0)) < 0)
            return status;
        // A stream copy keeps the picture as coded; without its display matrix a portrait recording
        // would play sideways.
        if (type == AVMEDIA_TYPE_VIDEO && (status = copyDisplayMatrix(source, stream)) < 0)
            return status;
    }

    AVStream* subtitles = nullptr;
    if (count > 0) {
        subtitles = avformat_new_stream(out, nullptr);
        if (!subtitles)
            return AVERROR(ENOMEM);
        if ((status = subtitle_encoder_create(&r.encoder)) < 0)
            return status;
        // Also copies the encoder's extradata, from which the muxer writes the track's sample
        // description.
        if ((status = avcodec_parameters_from_context(subtitles->codecpar, r.encoder)) < 0)
            return status;
        subtitles->time_base = r.encoder->time_base;
        subtitles->disposition = visible ? AV_DISPOSITION_DEFAULT : 0;
        if ((status = av_dict_set(&subtitles->metadata, "language", language, 0)) < 0 ||
            (status = av_dict_set(&subtitles->metadata, "handler_name", title, 0)) < 0)
            return status;
    }

    AVDictionary* ioOptions = fileOnlyOptions(true);
    status = avio_open2(&out->pb, target.c_str(), AVIO_FLAG_WRITE, &out->interrupt_callback, &ioOptions);
    av_dict_free(&ioOptions);
    if (status < 0)
        return status;
    AVDictionary* muxerOptions = nullptr;
    // Moves the index in front of the media data when the trailer is written, so playback can
    // begin before the whole file has arrived.
    av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
    status = avformat_write_header(out, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (status < 0)
        return status;

    r.packet = av_packet_alloc();
    if (!r.packet)
        return AVERROR(ENOMEM);
    AVPacket* packet = r.packet;
    // In microseconds, like the other container-level times.
    const int64_t start = in->start_time != AV_NOPTS_VALUE ? in->start_time : 0;
    int32_t next = 0;

    while ((status = av_read_frame(in, packet)) >= 0) {
        // The interrupt callback acts only on blocking I/O, so the flag is also checked once per
        // packet.
        if (control && kivo::native::loadCancel(control) != 0) {
            av_packet_unref(packet);
            return AVERROR_EXIT;
        }
        const int index = packet->stream_index;
        if (index < 0 || static_cast<unsigned>(index) >= streamCount || r.outputIndex[index] < 0) {
            av_packet_unref(packet);
            continue;
        }
        AVStream* source = in->streams[index];
        AVStream* stream = out->streams[r.outputIndex[index]];

        // A missing decode time is derived from the packets before it. Without a duration, one
        // frame at the guessed rate is used: 25 frames per second in a 1/1000 base gives 40. If no
        // rate is known the mux fails.
        if (packet->dts == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE) {
            if (packet->duration <= 0) {
                const AVRational rate = av_guess_frame_rate(in, source, nullptr);
                if (rate.num <= 0 || rate.den <= 0) {
                    av_packet_unref(packet);
                    return AVERROR(EINVAL);
                }
                const int64_t duration = av_rescale_q(1, av_inv_q(rate), source->time_base);
                // A time base coarser than the frame rate can round one frame to 0, which would
                // leave the derived times standing still.
                if (duration <= 0) {
                    av_packet_unref(packet);
                    return AVERROR(EINVAL);
                }
                packet->duration = duration;
            }
            // The first packet steps back by the reorder delay: presentation time 80, duration 40
            // and delay 2 give 0. Later ones continue from the previous packet's end.
            packet->dts = r.lastDts[index] == AV_NOPTS_VALUE
                              ? packet->pts - packet->duration * source->codecpar->video_delay
                              : r.lastDts[index] + r.lastDuration[index];
        }
        r.lastDts[index] = packet->dts;
        // At least 1, so that a derived decode time moves forward even after a packet without a
        // duration.
        r.lastDuration[index] = packet->duration < 2 ? 1 : packet->duration;

        // Times are counted from the container's start, which may lie before zero or near the 64-bit edges.
        const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // Microseconds since the container's start. With a start of 1400000, stamp 216000 in a
        // 1/90000 base is 2400000, so the position is 1000000. A packet without stamps counts as
        // position 0.
        int64_t position = 0;
        if (stamp != AV_NOPTS_VALUE &&
            __builtin_sub_overflow(av_rescale_q(stamp, source->time_base, AV_TIME_BASE_Q), start, &position)) {
            av_packet_unref(packet);
            return AVERROR_INVALIDDATA;
        }

        // Due cues go out ahead of the packet, which keeps the tracks interleaved by time; several
        // may be due at once.
        while (next < count && cueStartsBy(starts[next], position)) {
            if ((status = subtitle(out, subtitles, r.encoder, starts[next], ends[next], texts[next])) < 0) {
                av_packet_unref(packet);
                return status;
            }
            ++next;
        }

        // Moves the copied streams to the zero point the cues are counted from: the start of
        // 1400000 is 126000 at 1/90000, so stamp 216000 becomes 90000, one second.
        const int64_t shift = av_rescale_q(start, AV_TIME_BASE_Q, source->time_base);
        if ((packet->pts != AV_NOPTS_VALUE && __builtin_sub_overflow(packet->pts, shift, &packet->pts)) ||
            (packet->dts != AV_NOPTS_VALUE && __builtin_sub_overflow(packet->dts, shift, &packet->dts))) {
            av_packet_unref(packet);
            return AVERROR_INVALIDDATA;
        }
        av_packet_rescale_ts(packet, source->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The byte position belonged to the source file and means nothing in the output.
        packet->pos = -1;
        // The muxer has consumed the packet even on failure, so no unref is needed here.
        if ((status = av_interleaved_write_frame(out, packet)) < 0)
            return status;
        int64_t scaled = 0;
        // At 30 s of 120 s this stores 2500. Packets of different streams are interleaved, so the
        // value can step back a little; on overflow the old value stays.
        if (control && in->duration > 0 && !__builtin_mul_overflow(position, int64_t{10000}, &scaled))
            kivo::native::storeProgress(control, static_cast<int32_t>(scaled / in->duration));
    }
    // The loop also ends on read errors and interrupted I/O; only the real end of the input may
    // lead to a finished file.
    if (status != AVERROR_EOF)
        return status;

    // These cues start after the last copied packet.
    for (; next < count; ++next)
        if ((status = subtitle(out, subtitles, r.encoder, starts[next], ends[next], texts[next])) < 0)
            return status;
    const int trailer = av_write_trailer(out);
    if (trailer < 0)
        return trailer;
    // Closing writes out what is buffered and reports late write errors. It must come before the
    // patch below, which opens the same file again.
    if ((status = avio_closep(&out->pb)) < 0)
        return status;
    if (subtitles && !visible && (status = clearSubtitleTrackEnabled(target, &out->interrupt_callback)) < 0)
        return status;
    // Stored after the last step that can fail, and also when the input's duration was unknown.
    if (control)
        kivo::native::storeProgress(control, 10000);
    return trailer;
}
