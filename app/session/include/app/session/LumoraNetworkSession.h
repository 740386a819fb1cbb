#pragma once

#include "app/async/Clock.h"

#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <atomic>
#include <memory>
#include <optional>

namespace kivo::session {

namespace detail {
class HttpEngine;
}

// What one HTTP session is set up with.
struct LumoraSessionConfiguration {
    enum class Kind { standard, ephemeral, background };

    Kind kind = Kind::standard;
    // Longest silence in either direction before a request fails with timedOut; a request's own wins.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    // Longest a request may take in all; none by default.
    std::optional<std::chrono::milliseconds> resourceTimeout;
    bool usesCache = true;
    // Requests beyond this to one scheme, host and port wait in order of arrival.
    int maximumConnectionsPerHost = 6;
    // Background sessions only: the session's name.
    QString identifier;
    // Replaces the system's TLS settings (a test trusts its own certificate this way).
    std::optional<QSslConfiguration> tls;
    // The time source of both timeouts; null means the real clock.
    async::Clock* clock = nullptr;
};

// The three kinds of session the clients build on.
struct LumoraNetworkSession {
    // A session whose requests fail after `timeout` of silence.
    static LumoraSessionConfiguration api(std::chrono::milliseconds timeout);
    // Short-lived input: 65 s of silence, 90 s in all, no cache, at most 4 connections per host.
    static LumoraSessionConfiguration input();
    // The named session of background transfers with at most `connections` per host (a value only here).
    static LumoraSessionConfiguration background(const QString& identifier, int connections);
};

// One HTTP session: a network access manager on a thread of its own. Requests reach it through
// LumoraNetworkClient from any thread that runs an event loop. Destroying it fails what is still running
// with cancellation.
class LumoraHttpSession {
public:
    static std::shared_ptr<LumoraHttpSession> make(LumoraSessionConfiguration configuration);
    ~LumoraHttpSession();
    LumoraHttpSession(const LumoraHttpSession&) = delete;
    LumoraHttpSession& operator=(const LumoraHttpSession&) = delete;

    const LumoraSessionConfiguration& configuration() const { return configuration_; }
    async::Clock& clock() const;

    detail::HttpEngine& engine() const { return *engine_.load(); }

    // Ends every session still alive, as the program ends (while its application object is whole, and
    // again as that object goes): what runs fails with cancellation, the threads stop, and what is sent
    // afterwards is never answered. Threads of a session a static or an abandoned task still holds must not
    // run on while the process tears down the libraries they use. On the GUI thread.
    static void endAll();

private:
    explicit LumoraHttpSession(LumoraSessionConfiguration configuration);
    void end();
    void stopOnItsThread();

    LumoraSessionConfiguration configuration_;
    struct Thread;
    std::unique_ptr<Thread> thread_;
    std::atomic<detail::HttpEngine*> engine_ = nullptr; // lives on the session's thread
    bool ended_ = false;                                // its thread has stopped for good
};

} // namespace kivo::session
