/*
 * Feeds generated PCM to VideoAudioEncoder and checks the framed Opus packets that come back. The
 * helpers cut a batch into packets, each a 6-byte header of three little-endian 16-bit numbers
 * followed by the payload, and the tests then check counts, pre-skip and padding. Audio is 16 kHz
 * mono in frames of 320 samples, so 640 bytes make one packet. The encoder keeps state between
 * calls (leftover samples, whether the pre-skip was sent, whether it is finished), so a fresh one
 * is built for every scenario, with encode calls first and finish last.
 */
#include "app/live-video/VideoAudioEncoder.h"

#include <gtest/gtest.h>

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kivo::live {
namespace {

// The three numbers stand in wire order, which packetsOf relies on when it fills them by position.
struct Packet {
    std::uint16_t length;
    std::uint16_t preSkip;
    std::uint16_t padding;
    std::vector<std::uint8_t> payload;
};

// Low byte first: the bytes 0x38 0x01 give 0x0138, which is 312. The caller must have checked that
// two bytes are there.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Splits a batch into its framed packets; fails the test on a frame that does not add up.
std::vector<Packet> packetsOf(const VideoAudioEncoder::Batch& batch) {
    std::vector<Packet> packets;
    std::size_t at = 0;
    while (at < batch.size()) {
        EXPECT_GE(batch.size() - at, 6u);
        // EXPECT only records the failure and carries on, so this break is what keeps the header
        // reads below inside the batch.
        if (batch.size() - at < 6)
            break;
        Packet p{le16(&batch[at]), le16(&batch[at + 2]), le16(&batch[at + 4]), {}};
        EXPECT_GE(p.length, 1);
        // 1275 bytes is the most a single Opus frame can take.
        EXPECT_LE(p.length, 1275);
        EXPECT_LE(at + 6 + p.length, batch.size());
        // The end is clamped because an overlong length has only been reported above, not stopped.
        // The cursor then moves past the batch and the loop ends.
        p.payload.assign(batch.begin() + static_cast<std::ptrdiff_t>(at + 6),
                         batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), at + 6 + p.length)));
        packets.push_back(std::move(p));
        at += 6 + p.length;
    }
    return packets;
}

std::vector<Packet> packetsOf(const std::vector<VideoAudioEncoder::Batch>& batches) {
    std::vector<Packet> all;
    for (const auto& batch : batches) {
        auto packets = packetsOf(batch);
        all.insert(all.end(), packets.begin(), packets.end());
    }
    return all;
}

// A 440 Hz tone, little-endian 16-bit.
std::vector<std::uint8_t> tone(std::size_t samples) {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
        pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
        // Shifting a negative sample copies its sign bit downwards; the mask leaves just the high
        // byte, so -2 is stored as FE FF.
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    return pcm;
}

// Asks libopus itself for the lookahead of a 16 kHz mono encoder, which gives delay() an expected
// value that does not come from the class under test.
int libopusLookahead() {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &error);
    opus_int32 lookahead = -1;
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    opus_encoder_destroy(encoder);
    return lookahead;
}

TEST(Encoder, OneSecondIsOneBatchOfFiftyWithThePreSkipOnlyFirst) {
    VideoAudioEncoder encoder;
    EXPECT_EQ(encoder.delay(), libopusLookahead());
    const auto batches = encoder.encode(tone(16000));
    ASSERT_EQ(batches.size(), 1u);
    const auto packets = packetsOf(batches[0]);
    ASSERT_EQ(packets.size(), 50u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].preSkip, i == 0 ? encoder.delay() : 0) << i;
        EXPECT_EQ(packets[i].padding, 0) << i;
        EXPECT_EQ(packets[i].length, packets[i].payload.size());
    }
    // The next call carries no pre-skip any more.
    EXPECT_EQ(packetsOf(encoder.encode(tone(320)))[0].preSkip, 0);
}

TEST(Encoder, BatchesHoldFiftyPacketsInOrder) {
    struct Case {
        std::size_t frames;
        std::vector<std::size_t> batchSizes;
    };
    // 61 frames split into 50 and 11, 6000 frames fill 120 batches exactly, and no input gives no
    // batch at all rather than an empty one.
    for (const Case& c : {Case{61, {50, 11}}, Case{6000, std::vector<std::size_t>(120, 50)}, Case{0, {}}}) {
        VideoAudioEncoder encoder;
        const auto batches = encoder.encode(tone(c.frames * 320));
        std::vector<std::size_t> sizes;
        for (const auto& batch : batches)
            sizes.push_back(packetsOf(batch).size());
        EXPECT_EQ(sizes, c.batchSizes) << c.frames;
    }
}

TEST(Encoder, FlushPushesTheRemainderAndLookaheadOutWithPadding) {
    VideoAudioEncoder encoder;
    const int delay = encoder.delay();
    const auto first = packetsOf(encoder.encode(tone(1000)));
    ASSERT_EQ(first.size(), 3u); // 960 samples, 40 wait
    const auto flush = packetsOf(encoder.finish());
    const std::int64_t target = 1000 + delay;
    // Rounds up to whole frames. Were the delay 104, the target would be 1104 samples, so 4 frames
    // (1280 samples) with 176 of padding in the last packet.
    const std::int64_t frames = (target + 319) / 320;
    ASSERT_EQ(static_cast<std::int64_t>(first.size() + flush.size()), frames);
    for (std::size_t i = 0; i + 1 < flush.size(); ++i)
        EXPECT_EQ(flush[i].padding, 0);
    EXPECT_EQ(flush.back().padding, 320 * frames - target);

    // Decoding everything gives pre-skip + input + padding samples.
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::int64_t decoded = 0;
    std::vector<opus_int16> out(5760);
    // One decoder takes both lists in order, since Opus decoding carries state from packet to
    // packet.
    for (const auto* list : {&first, &flush}) {
        for (const Packet& p : *list) {
            const int n = opus_decode(decoder, p.payload.data(), static_cast<opus_int32>(p.payload.size()), out.data(), 5760, 0);
            ASSERT_GT(n, 0);
            decoded += n;
        }
    }
    opus_decoder_destroy(decoder);
    EXPECT_EQ(decoded, first[0].preSkip + 1000 + flush.back().padding);
    EXPECT_EQ(first[0].preSkip, delay);
}

TEST(Encoder, FlushOnAFrameBoundaryCarriesNoPadding) {
    VideoAudioEncoder encoder;
    // Input that ends so that input + lookahead is a whole number of frames.
    const std::size_t samples = static_cast<std::size_t>(3 * 320 - encoder.delay());
    const auto first = packetsOf(encoder.encode(tone(samples)));
    const auto flush = packetsOf(encoder.finish());
    ASSERT_FALSE(flush.empty());
    EXPECT_EQ(first.size() + flush.size(), 3u);
    EXPECT_EQ(flush.back().padding, 0);
}

TEST(Encoder, RefusesOddInputAndWorkAfterTheFinish) {
    VideoAudioEncoder encoder;
    EXPECT_TRUE(encoder.encode({}).empty());
    // Three bytes are one and a half samples.
    try {
        (void)encoder.encode(std::vector<std::uint8_t>(3, 0));
        ADD_FAILURE() << "odd input accepted";
    } catch (const VideoAudioEncoder::Error& error) {
        EXPECT_EQ(error.failure(), VideoAudioEncoder::Failure::invalidPCM);
    }
    // Nothing of the refused bytes stayed behind: 640 bytes make exactly one packet with the pre-skip.
    const auto packets = packetsOf(encoder.encode(tone(320)));
    ASSERT_EQ(packets.size(), 1u);
    // The pre-skip is still due here, so neither the empty call nor the refused one counted as the
    // start of the stream.
    EXPECT_EQ(packets[0].preSkip, encoder.delay());

    (void)encoder.finish();
    // A repeated finish returns nothing, whereas encode after finish throws.
    EXPECT_TRUE(encoder.finish().empty());
    try {
        (void)encoder.encode(tone(320));
        ADD_FAILURE() << "encode after finish";
    } catch (const VideoAudioEncoder::Error& error) {
        EXPECT_EQ(error.failure(), VideoAudioEncoder::Failure::alreadyFinished);
    }
}

// Without input, finish must not emit a packet made of lookahead and padding alone.
TEST(Encoder, AnEncoderThatHeardNothingSendsNothing) {
    VideoAudioEncoder encoder;
    EXPECT_TRUE(encoder.finish().empty());
    EXPECT_TRUE(encoder.finish().empty());
}

} // namespace
} // namespace kivo::live
