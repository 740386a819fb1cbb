// Our logger against an spdlog asynchronous rotating file logger (2 MiB files, 3 kept) that writes the
// same JSON line text. Both loggers are measured in the same run:
//   - sustained events per second until everything is on disk (written and synced on both sides), in
//     alternating rounds: the ratio;
//   - call-site cost of an enabled event: bursts of calls timed on the caller, the queue drained untimed;
//   - call-site cost of a disabled level.
#include "../support/Rounds.h"
#include "diagnostics/Diagnostics.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using kivo::bench::median;
using kivo::bench::samples;

using namespace diagnostics;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int burst = 2048;         // fits both queues, so the timed calls never wait for the writer
constexpr int burstRounds = 200;
constexpr int sustainedEvents = 200'000;
constexpr int sustainedRounds = 7;

constexpr std::int64_t avutilVersion = (57 << 16) | (28 << 8) | 100;
constexpr std::int64_t avformatVersion = (59 << 16) | (27 << 8) | 100;
constexpr std::int64_t avcodecVersion = (59 << 16) | (37 << 8) | 100;

fs::path makeRoot(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

// Counts the flushes that reached the end of the sink list: once it moves, every earlier message and the
// rotating file sink's own flush are done.
class FlushMarkerSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    std::atomic<std::uint64_t> flushes{0};

protected:
    void sink_it_(const spdlog::details::log_msg&) override {}
    void flush_() override { flushes.fetch_add(1, std::memory_order_release); }
};

// The call-site line written into every line; the reference writes the same number.
constexpr unsigned recordLine = 120;

DiagnosticFields mediaFields() {
    return DiagnosticFields{{"avutil", avutilVersion}, {"avformat", avformatVersion}, {"avcodec", avcodecVersion},
                            {"audio", true}};
}

struct Ours {
    Ours() : root(makeRoot("bench-diagnostics")) {
        DiagnosticsOptions options;
        options.applicationIdentifier = "bench";
        logger = std::make_unique<Diagnostics>(options);
        logger->configure(root, DiagnosticProcess::app, false);
    }
    ~Ours() {
        logger.reset();
        fs::remove_all(root);
    }

    // What LUMORA_RECORD expands to, with a fixed line so the reference can write the same digits.
    void record(DiagnosticLevel level = DiagnosticLevel::info) {
        logger->record(level, DiagnosticCategory::media, "ffmpeg.initialized", [] { return mediaFields(); },
                       "LumoraFFmpegKit/FFmpegContext", recordLine);
    }
    void drain() { logger->flush().get(); }

    fs::path root;
    std::unique_ptr<Diagnostics> logger;
};

struct Reference {
    explicit Reference(std::string launch) : root(makeRoot("bench-spdlog")), launch(std::move(launch)) {
        spdlog::init_thread_pool(8192, 1);
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((root / "reference.log").string(),
                                                                           Diagnostics::fileSize, 2);
        marker = std::make_shared<FlushMarkerSink>();
        logger = std::make_shared<spdlog::async_logger>("reference", spdlog::sinks_init_list{file, marker},
                                                        spdlog::thread_pool(), spdlog::async_overflow_policy::block);
        logger->set_pattern("%v");
        logger->set_level(spdlog::level::info);
    }
    ~Reference() {
        logger.reset();
        spdlog::shutdown();
        fs::remove_all(root);
    }

    // The same JSON text as our line for the same event, formatted on the caller as spdlog does.
    void record(spdlog::level::level_enum level = spdlog::level::info) {
        if (!logger->should_log(level))
            return;
        const std::int64_t timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
        logger->log(level,
                    "{{\"category\":\"media\",\"event\":\"{}\",\"fields\":{{\"audio\":\"{}\",\"avcodec\":\"{}\","
                    "\"avformat\":\"{}\",\"avutil\":\"{}\"}},\"launch_id\":\"{}\",\"level\":\"info\",\"line\":{},"
                    "\"process\":\"app\",\"source\":\"{}\",\"timestamp\":{}}}",
                    "ffmpeg.initialized", true, avcodecVersion, avformatVersion, avutilVersion, launch, recordLine,
                    "LumoraFFmpegKit\\/FFmpegContext", timestamp);
    }
    // Everything written and on disk, as our flush leaves it: spdlog's flush only hands the lines to the
    // kernel, so the file's data is synced here as well.
    void drain() {
        const std::uint64_t before = marker->flushes.load(std::memory_order_acquire);
        logger->flush();
        while (marker->flushes.load(std::memory_order_acquire) == before)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        const int fd = ::open((root / "reference.log").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
    }

    fs::path root;
    std::string launch;
    std::shared_ptr<FlushMarkerSink> marker;
    std::shared_ptr<spdlog::async_logger> logger;
};

Ours* ours = nullptr;
Reference* reference = nullptr;

struct Figures {
    double enabledNs = 0;
    double disabledNs = 0;
};
Figures oursFigures;
Figures referenceFigures;

template <typename Logger>
void enabledCallSite(benchmark::State& state, Logger& logger, Figures& figures) {
    double totalSeconds = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        for (int i = 0; i < burst; ++i)
            logger.record();
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        logger.drain(); // untimed: the writer catches up before the next burst
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        calls += burst;
    }
    figures.enabledNs = totalSeconds * 1e9 / static_cast<double>(calls);
    state.counters["ns_per_call"] = figures.enabledNs;
    state.SetItemsProcessed(calls);
}

template <typename Record>
void disabledCallSite(benchmark::State& state, Record record, Figures& figures) {
    const auto start = SteadyClock::now();
    std::int64_t calls = 0;
    for (auto _ : state) {
        record();
        ++calls;
    }
    figures.disabledNs = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() /
                         static_cast<double>(calls);
    state.counters["ns_per_call"] = figures.disabledNs;
}

// Seconds for sustainedEvents events from the first call until all of them are on disk.
template <typename Logger>
double sustained(Logger& logger) {
    const auto start = SteadyClock::now();
    for (int i = 0; i < sustainedEvents; ++i)
        logger.record();
    logger.drain();
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void BM_Ours_EnabledCallSite(benchmark::State& state) { enabledCallSite(state, *ours, oursFigures); }
void BM_Spdlog_EnabledCallSite(benchmark::State& state) { enabledCallSite(state, *reference, referenceFigures); }
void BM_Ours_DisabledCallSite(benchmark::State& state) {
    disabledCallSite(state, [] { ours->record(DiagnosticLevel::debug); }, oursFigures);
}
void BM_Spdlog_DisabledCallSite(benchmark::State& state) {
    disabledCallSite(state, [] { reference->record(spdlog::level::debug); }, referenceFigures);
}

BENCHMARK(BM_Ours_EnabledCallSite)->UseManualTime()->Iterations(burstRounds);
BENCHMARK(BM_Spdlog_EnabledCallSite)->UseManualTime()->Iterations(burstRounds);
BENCHMARK(BM_Ours_DisabledCallSite);
BENCHMARK(BM_Spdlog_DisabledCallSite);

// The last line in the newest file of a folder, its timestamp (the one field that differs) zeroed.
std::string lastLine(const fs::path& folder) {
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(folder))
        if (newest.empty() || entry.last_write_time() > fs::last_write_time(newest))
            newest = entry.path();
    std::ifstream in(newest, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    static const std::regex timestamp("\"timestamp\":[0-9]+");
    return std::regex_replace(last, timestamp, "\"timestamp\":0");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Ours oursLogger;
    Reference referenceLogger(oursLogger.logger->launch().toString());
    ours = &oursLogger;
    reference = &referenceLogger;

    oursLogger.record();
    oursLogger.drain();
    referenceLogger.record();
    referenceLogger.drain();
    const std::string oursLine = lastLine(oursLogger.root / "app");
    const std::string referenceLine = lastLine(referenceLogger.root);
    if (oursLine != referenceLine) {
        std::printf("outputs equal (line text): NO\n  ours:   %s\n  spdlog: %s\n", oursLine.c_str(),
                    referenceLine.c_str());
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Sustained rate, alternating which logger goes first; the ratio is the median of the rounds' ratios.
    std::vector<double> oursSeconds, referenceSeconds, ratios;
    for (int round = 0; round < sustainedRounds; ++round) {
        double a = 0, b = 0;
        if (round % 2 == 0) {
            a = sustained(oursLogger);
            b = sustained(referenceLogger);
        } else {
            b = sustained(referenceLogger);
            a = sustained(oursLogger);
        }
        oursSeconds.push_back(a);
        referenceSeconds.push_back(b);
        ratios.push_back(a / b);
    }
    // The last line each wrote in the sustained rounds must still be the same text.
    if (lastLine(oursLogger.root / "app") != lastLine(referenceLogger.root)) {
        std::printf("outputs equal (line text after the sustained rounds): NO\n");
        return 1;
    }

    std::printf("outputs equal (line text, timestamp aside): yes, %zu bytes per line\n", oursLine.size() + 1);
    std::printf("enabled call site ns/event: ours %.1f, spdlog %.1f\n", oursFigures.enabledNs,
                referenceFigures.enabledNs);
    std::printf("disabled call site ns/event: ours %.2f, spdlog %.2f\n", oursFigures.disabledNs,
                referenceFigures.disabledNs);
    const auto rates = [](const std::vector<double>& seconds) {
        std::string text;
        for (const double s : seconds)
            text += " " + std::to_string(static_cast<long long>(sustainedEvents / s));
        return text;
    };
    std::printf("sustained events/s to disk, %d rounds of %d events:\n", sustainedRounds, sustainedEvents);
    std::printf("  ours:  %s  median %.0f\n", rates(oursSeconds).c_str(), sustainedEvents / median(oursSeconds));
    std::printf("  spdlog:%s  median %.0f\n", rates(referenceSeconds).c_str(),
                sustainedEvents / median(referenceSeconds));
    std::printf("sustained ns/event: ours %.1f, spdlog %.1f\n", median(oursSeconds) * 1e9 / sustainedEvents,
                median(referenceSeconds) * 1e9 / sustainedEvents);
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}
