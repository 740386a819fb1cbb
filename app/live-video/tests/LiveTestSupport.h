#pragma once

// What the live video tests share: framed-packet parsing and decoding, and a recording audio sink.

#include "app/async/Awaits.h"
#include "app/live-video/StreamSocket.h"

#include "TestSupport.h"

#include <QByteArray>

#include <opus.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kivo::live::testing {

struct FramedPacket {
    int length = 0;
    int preSkip = 0;
    int padding = 0;
    QByteArray payload;
};

// The framed packets of one binary message; throws when the framing does not add up.
inline std::vector<FramedPacket> framedPackets(const QByteArray& message) {
    std::vector<FramedPacket> packets;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.constData());
    qsizetype at = 0;
    auto le16 = [&](qsizetype i) { return static_cast<int>(bytes[i] | (bytes[i + 1] << 8)); };
    while (at < message.size()) {
        if (message.size() - at < 6)
            throw std::runtime_error("short packet header");
        FramedPacket packet{le16(at), le16(at + 2), le16(at + 4), {}};
        if (packet.length < 1 || packet.length > 1275 || at + 6 + packet.length > message.size())
            throw std::runtime_error("bad packet length");
        packet.payload = message.mid(at + 6, packet.length);
        packets.push_back(packet);
        at += 6 + packet.length;
    }
    return packets;
}

// Decodes every packet of the messages in order into 16 kHz mono samples.
inline std::vector<std::int16_t> decodeAll(const std::vector<QByteArray>& messages) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
    if (error != OPUS_OK)
        throw std::runtime_error("no decoder");
    std::vector<std::int16_t> samples;
    std::vector<opus_int16> frame(5760);
    for (const QByteArray& message : messages) {
        for (const FramedPacket& packet : framedPackets(message)) {
            const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.payload.constData()),
                                      static_cast<opus_int32>(packet.payload.size()), frame.data(), 5760, 0);
            if (n < 0) {
                opus_decoder_destroy(decoder);
                throw std::runtime_error("undecodable packet");
            }
            samples.insert(samples.end(), frame.begin(), frame.begin() + n);
        }
    }
    opus_decoder_destroy(decoder);
    return samples;
}

// An audio sink that records what it is sent. Each send completes a turn of the event loop later, unless it
// is told to fail; it notes how many sends were ever in flight at once.
class RecordingSink final : public AudioMessageSink {
public:
    QCoro::Task<void> sendBinary(QByteArray message, base::CancellationToken token) override {
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        const int number = static_cast<int>(messages.size()) + static_cast<int>(failures) + 1;
        try {
            co_await async::yield(token);
        } catch (...) {
            --inFlight;
            throw;
        }
        --inFlight;
        if (failAt && number == *failAt) {
            ++failures;
            throw std::runtime_error("send failed");
        }
        messages.push_back(std::move(message));
    }

    std::vector<QByteArray> messages;
    std::optional<int> failAt; // the send (1-based) that fails
    int failures = 0;
    int inFlight = 0;
    int maxInFlight = 0;
};

} // namespace kivo::live::testing
