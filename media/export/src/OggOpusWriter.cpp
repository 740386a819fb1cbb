/*
 * Encodes 16 kHz mono 16-bit PCM into an Ogg Opus file with one Opus packet per page. The
 * constructor writes the two header pages, append cuts the input into 20 ms frames, and finish
 * pads and marks the last frame, then syncs and closes the file. Sample counts are kept at 16 kHz
 * and multiplied by 3 wherever the file wants 48 kHz units. Without finish the stream has no end
 * page.
 */
#include "media/export/OggOpusWriter.h"

#include "OggPage.h"
#include "OutputFile.h"
#include "base/SafeFile.h"
#include "base/Uuid.h"
#include "media/native/kivo_opus.h"
#include "media/subtitles/MediaOperationError.h"

#include <opus.h>

extern "C" {
#include <libavformat/avio.h>
}

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace media {

namespace {

constexpr int frameSamples = 320; // 20 ms at 16 kHz
constexpr std::size_t frameBytes = frameSamples * 2;
constexpr int packetCapacity = 1275;

[[noreturn]] void invalidAudio() { throw MediaOperationError(MediaOperationError::invalidAudio); }

// Low byte first: 936 (0x03A8) in two bytes is stored as A8 03.
void putLE(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

OggOpusWriter::OggOpusWriter(const MediaURL& url) {
    do
        base::secureRandomBytes(&serial_, sizeof serial_);
    while (serial_ == 0);

    std::int32_t error = 0;
    encoder_ = kivo_opus_create(&error);
    if (!encoder_ || error != 0) {
        if (encoder_)
            opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        invalidAudio();
    }
    delay_ = kivo_opus_delay(encoder_);
    // The unsigned cast turns a negative delay into a huge value, so one comparison keeps it
    // within 0 to 319, less than a frame.
    if (static_cast<std::uint32_t>(delay_) > 319) {
        // The destructor does not run when a constructor throws, so each failure here must free
        // what was acquired so far.
        opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        invalidAudio();
    }
    if (!url.isFileURL() || exporting::openOutputFile(&output_, url.path(), true) < 0) {
        opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        throw MediaOperationError(MediaOperationError::outputFailed);
    }
    path_ = url.path();
    pending_.reserve(frameBytes);

    try {
        std::uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
        // The number of leading samples a player drops, in 48 kHz units: a delay of 104 samples is
        // stored as 312.
        putLE(head + 10, static_cast<std::uint64_t>(delay_) * 3, 2);
        putLE(head + 12, 16000, 4);
        putLE(head + 16, 0, 2);
        head[18] = 0;
        writePage(head, ogg::beginningOfStream, 0);

        // 8 bytes of signature, a 4-byte length, the 15-byte name and a 4-byte comment count of
        // zero make 31.
        std::uint8_t tags[31] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
        putLE(tags + 8, 15, 4);
        std::memcpy(tags + 12, "LumoraFFmpegKit", 15);
        putLE(tags + 27, 0, 4);
        writePage(tags, 0x00, 0);
    } catch (...) {
        closeOutput();
        opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        throw;
    }
}

OggOpusWriter::~OggOpusWriter() {
    if (encoder_)
        opus_encoder_destroy(encoder_);
    closeOutput();
}

void OggOpusWriter::closeOutput() {
    if (output_)
        avio_closep(&output_);
}

void OggOpusWriter::append(std::span<const std::uint8_t> pcm) {
    if (finished_ || pcm.size() % 2 != 0)
        invalidAudio();
    inputSamples_ += static_cast<std::int64_t>(pcm.size() / 2);

    // Frames are encoded straight from the caller's buffer; only the tail (at most one frame) is kept.
    // A complete frame is encoded only once a byte beyond it has arrived.
    std::size_t offset = 0;
    try {
        if (!pending_.empty()) {
            // With 600 bytes pending and 1,000 arriving, 40 complete the frame; of the other 960,
            // the loop below encodes 640 and 320 stay pending.
            const std::size_t take = std::min(frameBytes - pending_.size(), pcm.size());
            pending_.insert(pending_.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(take));
            offset = take;
            if (pending_.size() < frameBytes || offset == pcm.size())
                return;
            encodeFrame(pending_.data(), false);
            pending_.clear();
        }
        // The strict comparison holds back a frame that ends exactly with the input. This leaves
        // finish at least one frame to write, so there is a page to carry the end-of-stream flag
        // even when the delay is 0.
        while (pcm.size() - offset > frameBytes) {
            encodeFrame(pcm.data() + offset, false);
            offset += frameBytes;
        }
    } catch (...) {
        // What was not encoded stays pending, as if it had all been queued first.
        pending_.insert(pending_.end(), pcm.begin() + static_cast<std::ptrdiff_t>(offset), pcm.end());
        throw;
    }
    pending_.insert(pending_.end(), pcm.begin() + static_cast<std::ptrdiff_t>(offset), pcm.end());
}

void OggOpusWriter::finish() {
    if (finished_)
        return;
    // Set before the work, so a second call does nothing even if the first one threw.
    finished_ = true;
    if (inputSamples_ == 0)
        invalidAudio();
    // The encoder's output lags by the delay, so that many extra samples must go in to bring out
    // the end of the input. For 16,000 samples and a delay of 104 the target is 16,104: the 50th
    // frame reaches 16,000, and a 51st of pure silence is the last.
    const std::int64_t target = inputSamples_ + delay_;
    while (encodedSamples_ < target) {
        if (pending_.size() < frameBytes)
            pending_.resize(frameBytes, 0);
        encodeFrame(pending_.data(), encodedSamples_ + frameSamples >= target);
        pending_.erase(pending_.begin(), pending_.begin() + frameBytes);
    }

    // The buffer has to be emptied first, because fsync only covers data that has already reached
    // the file.
    avio_flush(output_);
    if (output_->error < 0)
        exporting::throwOutputError(output_->error, path_);
    // libavformat keeps its descriptor to itself; syncing another descriptor of the same file flushes the
    // same data to storage.
    const base::UniqueFd sync(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!sync || ::fsync(sync.get()) != 0)
        throw base::FileError("fsync_failed", errno, path_);
    // This also nulls output_, so the destructor does not close it again.
    const int closed = avio_closep(&output_);
    if (closed < 0)
        exporting::throwOutputError(closed, path_);
}

void OggOpusWriter::encodeFrame(const std::uint8_t* frame, bool last) {
    opus_int16 samples[frameSamples];
    for (int i = 0; i < frameSamples; ++i)
        samples[i] = static_cast<opus_int16>(frame[2 * i] | (frame[2 * i + 1] << 8));
    std::uint8_t packet[packetCapacity] = {};
    const int size = opus_encode(encoder_, samples, frameSamples, packet, packetCapacity);
    if (size <= 0)
        invalidAudio();
    encodedSamples_ += frameSamples;
    // The position at the end of this page, in 48 kHz units. The last page gives the true end
    // instead of the padded one: 16,104 samples become 48,312, not 48,960, which tells a player to
    // drop the padding.
    const std::uint64_t granule =
        static_cast<std::uint64_t>(last ? inputSamples_ + delay_ : encodedSamples_) * 3;
    writePage({packet, static_cast<std::size_t>(size)}, last ? ogg::endOfStream : 0x00, granule);
}

void OggOpusWriter::writePage(std::span<const std::uint8_t> payload, std::uint8_t headerType,
                              std::uint64_t granule) {
    ogg::buildPage(page_, payload, headerType, granule, serial_, sequence_++);
    // avio_write returns nothing; a failure shows only in the context's error field.
    avio_write(output_, page_.data(), static_cast<int>(page_.size()));
    if (output_->error < 0)
        exporting::throwOutputError(output_->error, path_);
}

} // namespace media
