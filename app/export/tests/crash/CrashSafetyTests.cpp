// Kills the driver at random points of the application's real file operations, then checks the library in
// a new process. KIVO_CRASH_ROUNDS sets the number of rounds, KIVO_CRASH_SEED replays a run.

#include "base/Digest.h"

#include "kivo/test/FakeCloud.h"
#include "kivo/test/FakeJobService.h"
#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The driver's acknowledgements of one full run: 1 import, the upload's start and end, 2 passes of (3 edits,
// 1 archive, 4 exports, 1 save).
constexpr int acksOfAFullRun = 1 + 2 + 2 * (3 + 1 + 4 + 1);

// An unset or empty variable gives the fallback. Text that doesn't start with a number parses as
// 0, so KIVO_CRASH_ROUNDS=abc runs no round and the test then fails on its last expectation.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

struct Killed {
    std::string output; // every line the driver printed before it was killed
    // True when the driver exited by itself, whatever its exit code.
    bool finished = false;
};

// Starts the driver and kills it once it printed `lines` acknowledgements and a few thousand yields more.
Killed runAndKill(const std::vector<std::string>& arguments, int lines, int extraYields) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        throw std::runtime_error("pipe");
    // After the fork both processes hold both pipe ends. The parent must close its write end, or
    // its reads would never reach end of file once the child is gone.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    Killed result;
    FILE* out = ::fdopen(pipeEnds[0], "r");
    // Starting at -1 keeps that line out of the count: with `lines` 0 the loop reads one line,
    // with 3 it reads four.
    int seen = -1; // the "started" line comes first
    char buffer[4096];
    // The count is tested before the read, so the loop doesn't block waiting for a line beyond the
    // last one wanted. It also ends early if the driver exits first.
    while (seen < lines && std::fgets(buffer, sizeof buffer, out)) {
        result.output += buffer;
        ++seen;
    }
    // The yields let the driver run on for a varying time, so that the kill can land between two
    // acknowledgements and not just after one.
    for (int i = 0; i < extraYields; ++i)
        ::sched_yield();
    ::kill(child, SIGKILL);
    // The pipe keeps its unread data after the writer dies. These lines are acknowledgements too,
    // and dropping them would leave them out of the check.
    while (std::fgets(buffer, sizeof buffer, out))
        result.output += buffer; // what it printed before the kill landed
    std::fclose(out);
    int status = 0;
    ::waitpid(child, &status, 0);
    // False for a child ended by SIGKILL. The child stays unreaped until waitpid, so the kill
    // above can't hit a reused process id even if the driver had already exited.
    result.finished = WIFEXITED(status);
    return result;
}

TEST(CrashSafety, KillsAtRandomPointsLoseNothingAcknowledged) {
    // The seed is printed so that a failing run can be repeated. It fixes the numbers drawn, not
    // the exact instant of each kill, which still depends on scheduling.
    const std::uint64_t seed = setting("KIVO_CRASH_SEED", std::random_device{}());
    const std::uint64_t rounds = setting("KIVO_CRASH_ROUNDS", 30);
    std::cout << "crash-safety seed " << seed << " rounds " << rounds << std::endl;
    std::mt19937_64 random(seed);
    const fs::path driver = KIVO_CRASH_DRIVER;
    const fs::path video = kivo::test::fixture("h264_aac_mp4");
    kivo::test::FakeCloud cloud;
    kivo::test::FakeJobService storage(cloud);
    kivo::test::TempDir shared("crash-ca");
    const fs::path pem = shared.path() / "ca.pem";
    std::ofstream(pem) << cloud.certificate().certificatePem.toStdString();

    int acknowledged = 0, lost = 0, corrupt = 0, leftovers = 0, remaining = 0, finished = 0, resumed = 0, outside = 0;
    for (std::uint64_t round = 0; round < rounds; ++round) {
        kivo::test::TempDir dir("crash");
        const fs::path root = dir.path() / "EditorProjects";
        const fs::path picked = dir.path() / "clip.mp4";
        fs::copy_file(video, picked);
        const fs::path saved = dir.path() / "saved" / "clip.mp4";
        fs::create_directories(saved.parent_path());
        std::ofstream(saved) << "the file the user had there before";
        // Taken before the driver starts, because the driver is given this same path.
        const std::string oldSave = base::sha256FileHex(saved);

        // A full run has 21 acknowledgements, so this draws 0 to 21. Each round takes two numbers
        // from the generator, this one first; another draw or a different order would change what
        // a seed replays.
        const int lines = static_cast<int>(random() % (acksOfAFullRun + 1));
        const int extra = static_cast<int>(random() % 20000);
        // The storage is shared by all rounds, so the job name tells one round's uploads from
        // another's.
        const std::string job = "crash-" + std::to_string(round);
        const Killed killed = runAndKill({driver.string(), "run", root.string(), picked.string(), saved.string(),
                                          storage.partURL(job, 1, 1), pem.string()},
                                         lines, extra);
        finished += killed.finished;
        const fs::path acks = dir.path() / "acks";
        std::ofstream(acks) << killed.output;

        const auto checked =
            kivo::test::runProgram({driver.string(), "check", root.string(), acks.string(), saved.string(), oldSave,
                                    pem.string(), storage.partURL(job, 1, 1)});
        std::smatch m;
        // The match refers into checked.output, which must therefore outlive `m`.
        const std::regex figures(
            "figures acknowledged=(\\d+) lost=(\\d+) corrupt=(\\d+) leftovers=(\\d+) remaining=(\\d+) outside=(\\d+)");
        ASSERT_TRUE(std::regex_search(checked.output, m, figures))
            << "round " << round << " (seed " << seed << "): " << checked.output;
        // An upload acknowledged as started reached the storage whole: in the killed run or after the restart.
        const std::regex started("ack upload-started ([0-9a-f]{64})");
        std::smatch upload;
        if (std::regex_search(killed.output, upload, started)) {
            bool received = false;
            // Looked at only after the check has ended, so uploads from both processes count. One
            // body with the acknowledged digest is enough, whatever else arrived for the job.
            for (const auto& put : storage.puts())
                received = received || (put.job == job && base::sha256Hex(put.body.toStdString()) == upload[1].str());
            if (!received) {
                ++lost;
                ADD_FAILURE() << "round " << round << " (seed " << seed << "): the started upload never arrived";
            }
        }
        std::smatch resumedUploads;
        // The line is optional; without it the round adds nothing.
        if (std::regex_search(checked.output, resumedUploads, std::regex("uploads resumed (\\d+)")))
            resumed += std::stoi(resumedUploads[1]);
        acknowledged += std::stoi(m[1]);
        lost += std::stoi(m[2]);
        corrupt += std::stoi(m[3]);
        leftovers += std::stoi(m[4]);
        remaining += std::stoi(m[5]);
        outside += std::stoi(m[6]);
        // A failure here doesn't stop the loop, so later rounds still run and the totals are
        // printed.
        EXPECT_EQ(checked.exitCode, 0) << "round " << round << " killed after " << lines << " lines (seed " << seed
                                       << "):\n"
                                       << checked.output;
    }
    std::cout << "crash-safety rounds=" << rounds << " acknowledged=" << acknowledged << " lost=" << lost
              << " corrupt=" << corrupt << " leftovers_found=" << leftovers << " leftovers_remaining=" << remaining
              << " save_temporaries_left_in_the_users_folder=" << outside
              << " uploads_resumed_after_the_kill=" << resumed << " runs_finished_before_the_kill=" << finished
              << std::endl;
    // Leftovers found and files outside are only reported; what fails the test is anything lost,
    // corrupt or still remaining.
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(corrupt, 0);
    EXPECT_EQ(remaining, 0);
    // Keeps the test from passing when nothing was acknowledged, as with zero rounds.
    EXPECT_GT(acknowledged, 0);
}

} // namespace
