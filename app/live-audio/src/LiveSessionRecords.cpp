#include "app/live-audio/LiveSessionRecords.h"

#include <cmath>
#include <limits>

namespace kivo::live_audio {

namespace {

const api::Json& required(const api::Json& json, const char* member) {
    const auto found = json.find(member);
    if (found == json.end())
        throw api::KivoDecodingError("key_not_found", "No value for the member \"" + std::string(member) + "\".");
    if (found->is_null())
        throw api::KivoDecodingError("value_not_found", "The member \"" + std::string(member) + "\" is null.");
    return *found;
}

std::string text(const api::Json& json, const char* member) {
    const api::Json& value = required(json, member);
    if (!value.is_string())
        throw api::KivoDecodingError("type_mismatch", "In the member \"" + std::string(member) + "\": Expected text.");
    return value.get<std::string>();
}

std::uint64_t unsigned64(const api::Json& json, const char* member) {
    const api::Json& value = required(json, member);
    const auto mismatch = [member](const char* what) {
        return api::KivoDecodingError(what, "In the member \"" + std::string(member) + "\": Expected an unsigned 64-bit integer.");
    };
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) // negative
        throw mismatch("data_corrupted");
    if (value.is_number_float()) {
        // A number written with a fraction still reads as an integer when it has none (as for signed members).
        const double number = value.get<double>();
        if (std::trunc(number) == number && number >= 0 && number < 18446744073709551616.0)
            return static_cast<std::uint64_t>(number);
        throw mismatch("data_corrupted");
    }
    throw mismatch("type_mismatch");
}

} // namespace

bool Status::isTerminal() const { return status == "failed" || status == "cancelled" || status == "completed"; }

void readValue(const api::Json& json, MacLiveSession& out) {
    if (!json.is_object())
        throw api::KivoDecodingError("type_mismatch", "Expected object.");
    MacLiveSession session;
    session.id = text(json, "id");
    session.agoraAppId = text(json, "agoraAppId");
    session.agoraToken = text(json, "agoraToken");
    session.channelName = text(json, "channelName");
    session.uid = unsigned64(json, "uid");
    session.rtmToken = text(json, "rtmToken");
    session.rtmUserId = text(json, "rtmUserId");
    session.rtmChannel = text(json, "rtmChannel");
    out = std::move(session);
}

} // namespace kivo::live_audio
