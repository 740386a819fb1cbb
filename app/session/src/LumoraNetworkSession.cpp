#include "app/session/LumoraNetworkSession.h"

#include "HttpEngine.h"

#include <QCoreApplication>
#include <QThread>

#include <utility>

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
    // The engine and its network access manager belong to the session's thread and end there: through its
    // event loop while the application object lives, else (a session held past it, e.g. by a static)
    // as the thread finishes, since posted events no longer reach any thread then.
    if (QCoreApplication::instance())
        QMetaObject::invokeMethod(
            engine_, [this] { delete std::exchange(engine_, nullptr); }, Qt::BlockingQueuedConnection);
    if (engine_)
        QObject::connect(
            &thread_->thread, &QThread::finished, &thread_->thread,
            [this] { delete std::exchange(engine_, nullptr); }, Qt::DirectConnection);
    thread_->thread.quit();
    thread_->thread.wait();
}

async::Clock& LumoraHttpSession::clock() const {
    return configuration_.clock ? *configuration_.clock : async::Clock::steady();
}

} // namespace kivo::session
