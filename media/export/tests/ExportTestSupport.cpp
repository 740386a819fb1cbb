/*
 * Makes media files with the ffmpeg program and reads results back, either as packets through
 * libavformat or as decoded PCM samples. Generated files are cached next to the scratch folders:
 * each is written under a random temporary name and renamed only when complete, so a file under
 * its final name can be reused without another check. Errors from ffmpeg or libavformat become
 * exceptions, which end the calling test with a message.
 */
#include "ExportTestSupport.h"

#include "base/Digest.h"
#include "base/Uuid.h"
#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kivo::test::exporting {

std::filesystem::path makeMedia(const std::string& extension, const std::vector<std::string>& arguments) {
    // The newline keeps argument boundaries in the key, so {"ab"} and {"a", "b"} get different
    // names. An input file counts only by its path: new content under the same path still finds
    // the old cached result.
    std::string material = extension;
    for (const auto& argument : arguments)
        material += '\n' + argument;
    // The parent folder is used because the cache must outlive a single scratch folder.
    const auto folder = scratchDirectory("export-media").parent_path();
    const auto path = folder / ("export-" + base::sha256Hex(material).substr(0, 16) + "." + extension);
    if (std::filesystem::exists(path))
        return path;
    // The random part keeps parallel test processes from writing to one file. The extension stays
    // last because ffmpeg chooses the container from it.
    const auto temporary = folder / (".tmp-" + base::Uuid::random().toString() + "." + extension);
    std::vector<std::string> command = {ffmpegProgram().string(), "-v", "error", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(temporary.string());
    if (runProgram(command).exitCode != 0)
        throw std::runtime_error("ffmpeg could not make " + path.filename().string());
    std::filesystem::rename(temporary, path);
    return path;
}

std::filesystem::path audioLongerThanContainer() {
    const auto source = makeMedia("mka", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=3",
                                          "-c:a", "pcm_s16le"});
    // The name contains the source's hash, so new ffmpeg arguments give a new file. A change to
    // the patch below does not; it needs another prefix, or the cached file is returned.
    const auto path = source.parent_path() / ("short-header-" + source.filename().string());
    if (std::filesystem::exists(path))
        return path;
    std::string bytes = readBytes(source);
    // The segment's Duration element: ID 0x4489, size 8, a big-endian double in milliseconds.
    const auto at = bytes.find("\x44\x89\x88");
    if (at == std::string::npos)
        throw std::runtime_error("no Matroska duration to patch");
    const double duration = 1000.0;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &duration, sizeof bits);
    // The highest byte goes first: 1000.0 is 0x408F400000000000, so 40 8F 40 and five zero bytes
    // are written. The 3 skips ID and size; the length stays the same, so no later offset moves.
    for (int i = 0; i < 8; ++i)
        bytes[at + 3 + i] = static_cast<char>(bits >> (56 - 8 * i));
    const auto temporary = path.parent_path() / (".tmp-" + base::Uuid::random().toString() + ".mka");
    // The unnamed stream is flushed and closed at the end of this statement, before the rename.
    std::ofstream(temporary, std::ios::binary) << bytes;
    std::filesystem::rename(temporary, path);
    return path;
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The pointer refers into streams, so the ReadFile must outlive it; do not call this on a
// temporary and keep the result. Null means no stream of that type.
const ReadStream* ReadFile::first(const std::string& type) const {
    for (const auto& stream : streams)
        if (stream.type == type)
            return &stream;
    return nullptr;
}

int ReadFile::count(const std::string& type) const {
    return static_cast<int>(std::count_if(streams.begin(), streams.end(),
                                          [&](const ReadStream& s) { return s.type == type; }));
}

ReadFile readMedia(const std::filesystem::path& path) {
    AVFormatContext* context = nullptr;
    // On failure libavformat frees the context itself, so only the later exits have to close it.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path.string());
    ReadFile file;
    if (avformat_find_stream_info(context, nullptr) < 0) {
        avformat_close_input(&context);
        throw std::runtime_error("cannot probe " + path.string());
    }
    file.format = context->iformat->name;
    // libavformat counts in microseconds: 3000000 becomes 3.0. An unknown duration is negative and
    // becomes 0.
    file.duration = context->duration > 0 ? context->duration / 1e6 : 0;
    // A start time may properly be negative, so only the "no value" marker is replaced by 0.
    file.startTime = context->start_time != AV_NOPTS_VALUE ? context->start_time / 1e6 : 0;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* st = context->streams[i];
        ReadStream stream;
        stream.index = st->index;
        const char* type = av_get_media_type_string(st->codecpar->codec_type);
        stream.type = type ? type : "unknown";
        stream.codec = avcodec_get_name(st->codecpar->codec_id);
        stream.tag = st->codecpar->codec_tag;
        const AVDictionaryEntry* entry = nullptr;
        // An empty key with this flag matches every entry, and passing the previous entry moves on
        // to the next until null ends the loop.
        while ((entry = av_dict_get(st->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
            stream.metadata[entry->key] = entry->value;
        stream.isDefault = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
        stream.timeBaseNum = st->time_base.num;
        stream.timeBaseDen = st->time_base.den;
        file.streams.push_back(std::move(stream));
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
        // at() throws if a packet names a stream that was not in the list built above.
        auto& stream = file.streams.at(static_cast<std::size_t>(packet->stream_index));
        // The payload is copied because the unref below releases the packet's buffer. Times stay
        // in stream units; ReadStream::seconds converts them.
        stream.packets.push_back({packet->pts, packet->duration,
                                  std::string(reinterpret_cast<const char*>(packet->data),
                                              static_cast<std::size_t>(packet->size))});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return file;
}

std::vector<std::int16_t> decodeAudio(const std::filesystem::path& path, int channels) {
    const auto out = scratchDirectory("export-decode") / "pcm.raw";
    const auto result = runProgram({ffmpegProgram().string(), "-v", "error", "-y", "-i", path.string(), "-map",
                                    "0:a:0", "-ac", std::to_string(channels), "-f", "s16le", "-c:a", "pcm_s16le",
                                    out.string()});
    if (result.exitCode != 0)
        throw std::runtime_error("ffmpeg could not decode " + path.string());
    const std::string bytes = readBytes(out);
    // Two bytes make one sample, and an odd last byte would be dropped. With several channels the
    // samples alternate, so frames are size divided by channels.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    // Low byte first: FE FF becomes 0xFFFE, which is -2. Without the unsigned casts a low byte of
    // 0x80 or more would be sign-extended and overwrite the high byte.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                               (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return samples;
}

} // namespace kivo::test::exporting
