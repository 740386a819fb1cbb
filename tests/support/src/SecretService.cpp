/*
 * Starts a D-Bus session bus and a keyring daemon for tests, apart from the user's own. The bus
 * runs from a configuration file in its own folder and reports its address on standard output. The
 * keyring then gets that address and a home of its own, and construction returns only once the
 * secrets name is owned on the bus. processWide() shares one such service and points the whole
 * process at it.
 */
#include "kivo/test/SecretService.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace kivo::test {

namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The socket path is put into the listen address, so the bus is reached through the caller's
// folder.
std::string busConfiguration(const std::filesystem::path& socket) {
    // No <servicedir> and no <standard_session_servicedirs/>: nothing can be activated.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

} // namespace

PrivateSessionBus::PrivateSessionBus() : folder_("bus") {
    const auto config = folder_.path() / "session.conf";
    writeText(config, busConfiguration(folder_.path() / "socket"));
    BackgroundProcess::Options options;
    options.arguments = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"};
    // Captured because the address printed by --print-address=1 is read back below.
    options.captureOutput = true;
    options.errorLog = folder_.path() / "dbus-daemon.log";
    daemon_ = std::make_unique<BackgroundProcess>(std::move(options));
    // The address is printed once the bus listens.
    const auto address = daemon_->readLine();
    // No line or an empty one means the daemon gave no address, so construction fails here rather
    // than at the first client.
    if (!address || address->empty())
        throw std::runtime_error("dbus-daemon did not start");
    address_ = *address;
}

PrivateSecretService::PrivateSecretService() : home_("keyring") {
    for (const char* name : {"data", "config", "cache", "runtime"})
        std::filesystem::create_directories(home_.path() / name);
    ::chmod((home_.path() / "runtime").c_str(), 0700);
    // Every XDG base directory is set along with HOME, so that none inherited from the user's
    // session takes precedence over the private home.
    std::map<std::string, std::string> environment{
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
        {"HOME", home_.path().string()},
        {"XDG_DATA_HOME", (home_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
        {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
        {"XDG_RUNTIME_DIR", (home_.path() / "runtime").string()},
    };
    // --unlock reads the password of the login collection from standard input and creates the collection
    // (as the default one) when it does not exist yet.
    BackgroundProcess::Options keyring;
    keyring.arguments = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    keyring.environment = environment;
    keyring.standardInput = std::string("kivo-test-keyring");
    keyring.errorLog = home_.path() / "gnome-keyring.log";
    keyring_ = std::make_unique<BackgroundProcess>(std::move(keyring));
    // Ready once it owns the Secret Service's name on the bus.
    BackgroundProcess::Options wait;
    wait.arguments = {"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"};
    wait.environment = {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    BackgroundProcess waitForName(std::move(wait));
    // gdbus exits with a nonzero status when the name has not appeared within 60 seconds.
    if (waitForName.wait() != 0)
        throw std::runtime_error("gnome-keyring-daemon did not provide the Secret Service");
}

// Runs before the members are destroyed, so the daemon is stopped while its bus and home folder
// still exist. The pointer is null if the daemon was never created.
PrivateSecretService::~PrivateSecretService() {
    if (keyring_)
        keyring_->stop();
}

// Changes the environment of the whole process, and the final 1 replaces an address already set.
void PrivateSecretService::exportAddress() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress().c_str(), 1);
}

// The first call starts the service and exports its address; later calls return the same object,
// which lives until the process exits. Make that call before anything connects to the session bus,
// as existing connections keep the bus they have.
PrivateSecretService& PrivateSecretService::processWide() {
    static PrivateSecretService* instance = [] {
        static PrivateSecretService service;
        service.exportAddress();
        return &service;
    }();
    return *instance;
}

} // namespace kivo::test
