#pragma once

#include "kivo/test/BackgroundProcess.h"
#include "kivo/test/TempDir.h"

#include <memory>
#include <string>

namespace kivo::test {

// A private D-Bus session bus in a temporary folder. Its configuration lists no service directories, so
// nothing is ever activated on it: a name has an owner only when a test started one.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    const std::string& address() const { return address_; }
    pid_t pid() const { return daemon_->pid(); }
    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    TempDir folder_;
    std::string address_;
    std::unique_ptr<BackgroundProcess> daemon_;
};

// A private bus with gnome-keyring as its Secret Service, its login collection created and unlocked with a
// throw-away password; HOME and the XDG folders of the keyring live in a temporary folder. Needs no desktop
// session and works as root. Both daemons are ended by pid.
class PrivateSecretService {
public:
    PrivateSecretService(); // throws std::runtime_error when either daemon does not come up
    ~PrivateSecretService();

    const std::string& busAddress() const { return bus_.address(); }

    // Sets DBUS_SESSION_BUS_ADDRESS of this process (and so of the programs it starts) to the private bus.
    // Call it before the first use of libsecret: libsecret keeps the bus connection it made first.
    void exportAddress() const;

    // One instance for the whole test process (see exportAddress), started and exported on first use and
    // stopped when the process exits.
    static PrivateSecretService& processWide();

private:
    PrivateSessionBus bus_;
    TempDir home_;
    std::unique_ptr<BackgroundProcess> keyring_;
};

} // namespace kivo::test
