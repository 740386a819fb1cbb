/*
 * Reports what the linked FFmpeg build offers and forwards setup calls to the shared
 * FFmpegContext. Codec and demuxer names are read from FFmpeg's own registries on each call,
 * whereas the container list is a fixed table.
 */
#include "media/input/LumoraFFmpegKit.h"

#include <algorithm>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace LumoraFFmpegKit {

std::string ffmpegVersion() {
    const char* text = av_version_info();
    return text && *text ? std::string(text) : std::string("unknown");
}

const std::vector<std::string>& supportedContainers() {
    static const std::vector<std::string> containers = {
        "mp4", "m4v", "m4a", "mov", "qt",  "mkv", "webm", "avi",  "flv",   "f4v", "ts",
        "mts", "m2ts", "mpg", "mpeg", "mpe", "m2v", "vob", "wmv",  "asf",   "rm",  "rmvb",
        "3gp", "3gpp", "3g2", "ogg", "ogv", "oga", "wav", "mp3",  "aac",   "flac", "ac3",
        "eac3", "dts", "dtshd", "amr", "aiff", "caf", "mlp", "truehd", "wv", "ape", "tta",
    };
    return containers;
}

std::vector<std::string> supportedAudioCodecs() {
    std::vector<std::string> names;
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
        // The registry mixes encoders with decoders of every media type, so both tests are needed
        // to keep audio decoders only.
        if (codec->type == AVMEDIA_TYPE_AUDIO && av_codec_is_decoder(codec) && codec->name)
            names.emplace_back(codec->name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> supportedDemuxers() {
    // The set removes duplicates and sorts, as several demuxers may share a name.
    std::set<std::string> names;
    void* state = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&state)) {
        if (!format->name)
            continue;
        std::string_view all = format->name;
        // One demuxer can carry several comma-separated names: "matroska,webm" yields "matroska",
        // then the prefix up to and including the comma is dropped and "webm" remains. The last
        // piece has no comma and ends the loop.
        while (!all.empty()) {
            const auto comma = all.find(',');
            const auto piece = all.substr(0, comma);
            if (!piece.empty())
                names.emplace(piece);
            if (comma == std::string_view::npos)
                break;
            all.remove_prefix(comma + 1);
        }
    }
    return {names.begin(), names.end()};
}

void initialize() { media::FFmpegContext::shared().initialize(); }
void setLogLevel(media::FFmpegLogLevel level) { media::FFmpegContext::shared().setLogLevel(level); }

} // namespace LumoraFFmpegKit
