#pragma once

// The live-session API's reply records. Only ever decoded (strictly: every member present and of its
// type, unknown keys ignored), never written back.

#include <app/api/RecordCoding.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace kivo::live_audio {

// The session the server opens for one run: its id and what joining the voice and messaging channels
// needs. The decoder reads the members in this order.
struct MacLiveSession {
    std::string id;
    std::string agoraAppId;
    std::string agoraToken;
    std::string channelName;
    std::uint64_t uid = 0;
    std::string rtmToken;
    std::string rtmUserId;
    std::string rtmChannel;

    static constexpr auto members() {
        using R = MacLiveSession;
        return std::tuple{api::Member{"id", &R::id},
                          api::Member{"agoraAppId", &R::agoraAppId},
                          api::Member{"agoraToken", &R::agoraToken},
                          api::Member{"channelName", &R::channelName},
                          api::Member{"uid", &R::uid},
                          api::Member{"rtmToken", &R::rtmToken},
                          api::Member{"rtmUserId", &R::rtmUserId},
                          api::Member{"rtmChannel", &R::rtmChannel}};
    }
    friend bool operator==(const MacLiveSession&, const MacLiveSession&) = default;
};

// The server's view of a running session.
struct Status {
    std::string status;
    std::optional<std::string> errorCode;

    // "failed", "cancelled" and "completed" end the session; any other value means it still runs.
    bool isTerminal() const;

    static constexpr auto members() {
        return std::tuple{api::Member{"status", &Status::status}, api::Member{"errorCode", &Status::errorCode}};
    }
    friend bool operator==(const Status&, const Status&) = default;
};

} // namespace kivo::live_audio
