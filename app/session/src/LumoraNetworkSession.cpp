#include "app/session/LumoraNetworkSession.h"

#include "HttpEngine.h"

#include <QThread>

namespace kivo::session {

LumoraSessionConfiguration LumoraNetworkSession::api(std::chrono::milliseconds timeout) {
    LumoraSessionConfiguration configuration;
    configuration.requestTimeout = timeout;
    return configuration;
}

LumoraSessionConfiguration LumoraNetworkSession::input() {
    LumoraSessionConfiguration configuration;
    configuration.kind = LumoraSessionConfiguration::Kind::ephemeral;
    configuration.requestTimeout = std::chrono::seconds(65);
    configuration.resourceTimeout = std::chrono::seconds(90);
    configuration.usesCache = false;
    configuration.maximumConnectionsPerHost = 4;
    return configuration;
}

LumoraSessionConfiguration LumoraNetworkSession::background(const QString& identifier, int connections) {
    LumoraSessionConfiguration configuration;
    configuration.kind = LumoraSessionConfiguration::Kind::background;
    configuration.identifier = identifier;
    configuration.maximumConnectionsPerHost = connections;
    return configuration;
}

struct LumoraHttpSession::Thread {
    QThread thread;
};

LumoraHttpSession::LumoraHttpSession(LumoraSessionConfiguration configuration)
    : configuration_(std::move(configuration)), thread_(std::make_unique<Thread>()) {
    thread_->thread.setObjectName(QStringLiteral("kivo-http"));
    engine_ = new detail::HttpEngine(configuration_, clock());
    engine_->moveToThread(&thread_->thread);
    thread_->thread.start();
}

std::shared_ptr<LumoraHttpSession> LumoraHttpSession::make(LumoraSessionConfiguration configuration) {
    return std::shared_ptr<LumoraHttpSession>(new LumoraHttpSession(std::move(configuration)));
}

LumoraHttpSession::~LumoraHttpSession() {
    // The engine and its network access manager belong to the session's thread and end there.
    QMetaObject::invokeMethod(engine_, [engine = engine_] { delete engine; }, Qt::BlockingQueuedConnection);
    thread_->thread.quit();
    thread_->thread.wait();
}

async::Clock& LumoraHttpSession::clock() const {
    return configuration_.clock ? *configuration_.clock : async::Clock::steady();
}

} // namespace kivo::session
