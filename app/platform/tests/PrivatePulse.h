#pragma once

// A private PulseAudio daemon for capture tests, and a tone to play into it.

#include "CaptureTestSupport.h"

#include "kivo/test/Process.h"
#include "kivo/test/TempDir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kivo::platform::pcm {

// A PulseAudio daemon of our own: its own runtime folder and socket, a null sink as the only (so default)
// sink. It daemonizes once it is ready, so the start returns only when it accepts clients; it is stopped by
// the pid it writes.
class PrivatePulse {
public:
    PrivatePulse() : dir_("pulse") {
        // The daemon and the command-line clients read these; nothing else in this program uses them.
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", dir_.path().c_str(), 1);
        ::setenv("PULSE_STATE_PATH", dir_.path().c_str(), 1);
        ::unsetenv("PULSE_SERVER");
        const auto result = kivo::test::runProgram({"/usr/bin/pulseaudio", "-n", "--daemonize=yes", "--use-pid-file=yes",
                                              "--exit-idle-time=-1", "--disallow-exit=no", "--log-target=stderr",
                                              "-L", "module-null-sink sink_name=kivo_test rate=48000",
                                              "-L", "module-native-protocol-unix socket=" + socket() +
                                                        " auth-anonymous=1"},
                                                   dir_.file("pulseaudio.out")); // no pipe for the daemon to keep open
        if (result.exitCode != 0)
            throw std::runtime_error("pulseaudio did not start");
        std::ifstream pidFile(dir_.file("pid"));
        pidFile >> pid_;
        if (pid_ <= 0)
            throw std::runtime_error("pulseaudio wrote no pid");
    }
    ~PrivatePulse() {
        // The daemon writes its state into the folder as it ends: wait for its end before the folder goes,
        // or a recreated folder is left behind.
        const pid_t running = pid_;
        kill(SIGTERM);
        for (int i = 0; running > 0 && ::kill(running, 0) == 0 && i < 500; ++i)
            ::usleep(10'000);
    }

    std::string socket() const { return dir_.file("native"); }
    std::string server() const { return "unix:" + socket(); }
    const kivo::test::TempDir& dir() const { return dir_; }

    // The daemon is not our child (it daemonized), so it is signalled and not reaped.
    void kill(int signal) {
        if (pid_ > 0)
            ::kill(pid_, signal);
        if (signal == SIGKILL || signal == SIGTERM)
            pid_ = -1;
    }

private:
    kivo::test::TempDir dir_;
    pid_t pid_ = -1;
};

// A mono 48 kHz float WAV file of a sine tone.
inline void writeTone(const std::string& path, double frequency, double seconds, double amplitude) {
    const auto samples = pcm::sine(frequency, 48000, static_cast<int>(48000 * seconds), amplitude);
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

} // namespace kivo::platform::pcm
