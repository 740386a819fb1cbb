/*
 * Turns 16-bit little-endian mono PCM into Opus packets with a small header each and joins them
 * into batches for sending. encode() appends its input to pending_ and cuts full frames through
 * makePacket(); a remainder shorter than a frame waits for the next call. finish() fills that
 * remainder with silence and encodes on until the codec's delay is flushed as well, after which
 * encode() throws. inputSamples_ and encodedSamples_ carry the position across calls, and lock_
 * keeps two calls from interleaving, since the codec's state depends on the order of frames.
 */
#include "app/live-video/VideoAudioEncoder.h"

#include "app/live-video/lumora_opus_encoder.h"

#include <algorithm>
#include <array>
#include <string>

namespace kivo::live {

namespace {

std::string failureCode(VideoAudioEncoder::Failure failure) {
    switch (failure) {
    case VideoAudioEncoder::Failure::unavailable:
        return "unavailable";
    case VideoAudioEncoder::Failure::invalidPCM:
        return "invalid_pcm";
    case VideoAudioEncoder::Failure::alreadyFinished:
        return "already_finished";
    case VideoAudioEncoder::Failure::encodingFailed:
        return "encoding_failed";
    }
    return "encoding_failed";
}

const char* failureMessage(VideoAudioEncoder::Failure failure) {
    switch (failure) {
    case VideoAudioEncoder::Failure::unavailable:
        return "The audio encoder is unavailable.";
    case VideoAudioEncoder::Failure::invalidPCM:
        return "The audio samples are incomplete.";
    case VideoAudioEncoder::Failure::alreadyFinished:
        return "The audio encoder has already finished.";
    case VideoAudioEncoder::Failure::encodingFailed:
        return "The audio could not be encoded.";
    }
    return "The audio could not be encoded.";
}

// The shifts fix the byte order whatever the host uses: 320 (0x0140) goes out as 0x40, 0x01.
void putLE16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace

VideoAudioEncoder::Error::Error(Failure failure)
    : base::Error(failureCode(failure), failureMessage(failure)), failure_(failure) {}

// No destructor runs for an object whose constructor throws, so each failing path destroys the
// encoder by hand and encoder_ is set only at the end.
VideoAudioEncoder::VideoAudioEncoder() {
    int error = 0;
    OpusEncoder* encoder = lumora_opus_encoder_create(&error);
    if (encoder == nullptr || error != 0) {
        if (encoder != nullptr)
            opus_encoder_destroy(encoder);
        throw Error(Failure::unavailable);
    }
    const int delay = lumora_opus_encoder_delay(encoder);
    // A negative delay is an Opus error code handed through. One of a whole frame or more is
    // refused too.
    if (delay < 0 || delay >= frameSamples) {
        opus_encoder_destroy(encoder);
        throw Error(Failure::unavailable);
    }
    encoder_ = encoder;
    delay_ = delay;
}

VideoAudioEncoder::~VideoAudioEncoder() {
    if (encoder_ != nullptr)
        opus_encoder_destroy(encoder_);
}

// The caller must make sure that frameBytes bytes lie behind pendingStart_. On failure it throws
// before the position and the sample count move.
void VideoAudioEncoder::makePacket(std::uint16_t padding, std::vector<std::vector<std::uint8_t>>& packets) {
    std::array<opus_int16, frameSamples> samples;
    const std::uint8_t* bytes = pending_.data() + pendingStart_;
    for (int k = 0; k < frameSamples; ++k)
        samples[k] = static_cast<opus_int16>(static_cast<std::uint16_t>(bytes[2 * k]) |
                                             (static_cast<std::uint16_t>(bytes[2 * k + 1]) << 8));
    std::array<unsigned char, maxPacketBytes> buffer{};
    const opus_int32 length =
        opus_encode(encoder_, samples.data(), frameSamples, buffer.data(), static_cast<opus_int32>(buffer.size()));
    if (length <= 0)
        throw Error(Failure::encodingFailed);

    std::vector<std::uint8_t> packet;
    packet.reserve(headerBytes + static_cast<std::size_t>(length));
    putLE16(packet, static_cast<std::uint16_t>(length));
    // Just the first packet names the codec's delay, telling the receiver how many leading samples
    // to drop; later ones carry 0.
    putLE16(packet, encodedSamples_ == 0 ? static_cast<std::uint16_t>(delay_) : 0);
    putLE16(packet, padding);
    packet.insert(packet.end(), buffer.begin(), buffer.begin() + length);
    packets.push_back(std::move(packet));

    pendingStart_ += frameBytes;
    encodedSamples_ += frameSamples;
}

// With packetsPerBatch at 4, ten packets would give batches of 4, 4 and 2; no packets give no
// batch at all.
std::vector<VideoAudioEncoder::Batch> VideoAudioEncoder::batched(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<Batch> batches;
    for (std::size_t first = 0; first < packets.size(); first += packetsPerBatch) {
        const std::size_t last = std::min(packets.size(), first + packetsPerBatch);
        Batch batch;
        std::size_t size = 0;
        for (std::size_t i = first; i < last; ++i)
            size += packets[i].size();
        batch.reserve(size);
        for (std::size_t i = first; i < last; ++i)
            batch.insert(batch.end(), packets[i].begin(), packets[i].end());
        batches.push_back(std::move(batch));
    }
    return batches;
}

std::vector<VideoAudioEncoder::Batch> VideoAudioEncoder::encode(std::span<const std::uint8_t> pcm) {
    const std::lock_guard guard(lock_);
    if (finished_)
        throw Error(Failure::alreadyFinished);
    if (pcm.size() % 2 != 0)
        throw Error(Failure::invalidPCM);
    inputSamples_ += static_cast<std::int64_t>(pcm.size() / 2);
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());

    std::vector<std::vector<std::uint8_t>> packets;
    std::exception_ptr failure;
    try {
        // makePacket() moves pendingStart_ instead of erasing, so the buffer is shifted once per
        // call and not once per frame.
        while (pending_.size() - pendingStart_ >= frameBytes)
            makePacket(0, packets);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after a failure too, so that pending_ starts again at the first frame not yet encoded
    // before the error goes on.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
    pendingStart_ = 0;
    if (failure)
        std::rethrow_exception(failure);
    return batched(packets);
}

std::vector<VideoAudioEncoder::Batch> VideoAudioEncoder::finish() {
    const std::lock_guard guard(lock_);
    if (finished_)
        return {};
    finished_ = true;
    if (inputSamples_ == 0)
        return {};
    // The codec's output lags by delay_, so that many samples more must go in. Were a frame 320
    // samples and the delay 100, an input of 500 gives a target of 600: two frames reach 640, and
    // the last one reports 40 samples of padding.
    const std::int64_t target = inputSamples_ + delay_;
    std::vector<std::vector<std::uint8_t>> packets;
    while (encodedSamples_ < target) {
        if (pending_.size() - pendingStart_ < frameBytes)
            pending_.resize(pendingStart_ + frameBytes, 0);
        const std::int64_t beyond = encodedSamples_ + frameSamples - target;
        makePacket(static_cast<std::uint16_t>(beyond > 0 ? beyond : 0), packets);
    }
    pending_.clear();
    pendingStart_ = 0;
    return batched(packets);
}

} // namespace kivo::live
