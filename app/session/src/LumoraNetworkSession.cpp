#include "app/session/LumoraNetworkSession.h"

#include "HttpEngine.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>
#include <set>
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

namespace {

// The sessions alive, for endAll(). Never destroyed: sessions held by statics go after it would.
std::mutex& liveLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::set<LumoraHttpSession*>& live() {
    static auto* sessions = new std::set<LumoraHttpSession*>;
    return *sessions;
}

} // namespace

LumoraHttpSession::LumoraHttpSession(LumoraSessionConfiguration configuration)
    : configuration_(std::move(configuration)), thread_(std::make_unique<Thread>()) {
    thread_->thread.setObjectName(QStringLiteral("kivo-http"));
    engine_ = new detail::HttpEngine(configuration_, clock());
    engine_.load()->moveToThread(&thread_->thread);
    thread_->thread.start();
    static std::once_flag registered;
    std::call_once(registered, [] { qAddPostRoutine(&LumoraHttpSession::endAll); });
    std::lock_guard lock(liveLock());
    live().insert(this);
}

void LumoraHttpSession::endAll() {
    std::set<LumoraHttpSession*> sessions;
    {
        std::lock_guard lock(liveLock());
        sessions = live();
    }
    for (LumoraHttpSession* session : sessions) {
        std::lock_guard lock(liveLock()); // a session that another thread releases meanwhile is left to it
        if (live().contains(session))
            session->end();
    }
}

void LumoraHttpSession::end() {
    if (ended_ || !QCoreApplication::instance())
        return;
    ended_ = true;
    stopOnItsThread();
    // An engine that never runs takes the place of the one that went: what is sent to it from now on waits
    // for ever, as nothing is left to answer it.
    auto* idle = new detail::HttpEngine(configuration_, clock());
    idle->moveToThread(&thread_->thread);
    engine_ = idle;
}

std::shared_ptr<LumoraHttpSession> LumoraHttpSession::make(LumoraSessionConfiguration configuration) {
    return std::shared_ptr<LumoraHttpSession>(new LumoraHttpSession(std::move(configuration)));
}

LumoraHttpSession::~LumoraHttpSession() {
    {
        std::lock_guard lock(liveLock());
        live().erase(this);
    }
    if (ended_) {
        delete engine_.exchange(nullptr); // its thread has stopped: nothing else touches it
        return;
    }
    if (QCoreApplication::instance()) {
        stopOnItsThread();
        return;
    }
    // A session held past the application object (by a static): posted events no longer reach any thread,
    // so the engine ends as its thread finishes.
    QObject::connect(
        &thread_->thread, &QThread::finished, &thread_->thread, [this] { delete engine_.exchange(nullptr); },
        Qt::DirectConnection);
    thread_->thread.quit();
    thread_->thread.wait();
}

void LumoraHttpSession::stopOnItsThread() {
    // The engine and its network access manager belong to the session's thread and end there, through its
    // event loop, with what they run; then the thread stops.
    QMetaObject::invokeMethod(
        engine_.load(), [this] { delete engine_.exchange(nullptr); }, Qt::BlockingQueuedConnection);
    thread_->thread.quit();
    thread_->thread.wait();
}

async::Clock& LumoraHttpSession::clock() const {
    return configuration_.clock ? *configuration_.clock : async::Clock::steady();
}

} // namespace kivo::session
