// Our logger against a floor of the same design (DiagnosticsFloor.h: captured fields in a ring, one writer
// thread formatting into a large buffer) and, as a second line, an spdlog asynchronous rotating file logger,
// all three writing the same JSON line text into 2 MiB files. All are measured in the same run:
//   - sustained events per second until everything is on disk (written and synced on every side), in
//     rounds alternating which goes first: the ratio is ours / the floor's, spdlog's printed beside it;
//     after every round the lines each side has written so far are counted (older files are counted and
//     removed between rounds, untimed, so none is lost to the files kept) and must be equal;
//   - call-site cost of an enabled event: bursts of calls timed on the caller, the queue drained untimed;
//   - call-site cost of a disabled level.
#include "../support/Rounds.h"
#include "DiagnosticsFloor.h"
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
// Enough files that one round's lines are all still there when they are counted.
constexpr unsigned keptFiles = 64;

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
        options.retainedFiles = keptFiles;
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
                                                                           Diagnostics::fileSize, keptFiles - 1);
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

struct Floor {
    explicit Floor(std::string launch)
        : root(makeRoot("bench-diagnostics-floor")), logger(root, std::move(launch), Diagnostics::fileSize, keptFiles) {}
    ~Floor() { fs::remove_all(root); }

    void record(DiagnosticLevel level = DiagnosticLevel::info) {
        logger.record(level, "media", "ffmpeg.initialized", [] { return mediaFields(); }, "LumoraFFmpegKit/FFmpegContext",
                      recordLine);
    }
    void drain() { logger.flush(); }

    fs::path root;
    bench_diagnostics::DiagnosticsFloor logger;
};

Ours* ours = nullptr;
Floor* floorLogger = nullptr;
Reference* reference = nullptr;

struct Figures {
    double enabledNs = 0;
    double disabledNs = 0;
};
Figures oursFigures;
Figures floorFigures;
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
void BM_Floor_EnabledCallSite(benchmark::State& state) { enabledCallSite(state, *floorLogger, floorFigures); }
void BM_Spdlog_EnabledCallSite(benchmark::State& state) { enabledCallSite(state, *reference, referenceFigures); }
void BM_Ours_DisabledCallSite(benchmark::State& state) {
    disabledCallSite(state, [] { ours->record(DiagnosticLevel::debug); }, oursFigures);
}
void BM_Floor_DisabledCallSite(benchmark::State& state) {
    disabledCallSite(state, [] { floorLogger->record(DiagnosticLevel::debug); }, floorFigures);
}
void BM_Spdlog_DisabledCallSite(benchmark::State& state) {
    disabledCallSite(state, [] { reference->record(spdlog::level::debug); }, referenceFigures);
}

BENCHMARK(BM_Ours_EnabledCallSite)->UseManualTime()->Iterations(burstRounds);
BENCHMARK(BM_Floor_EnabledCallSite)->UseManualTime()->Iterations(burstRounds);
BENCHMARK(BM_Spdlog_EnabledCallSite)->UseManualTime()->Iterations(burstRounds);
BENCHMARK(BM_Ours_DisabledCallSite);
BENCHMARK(BM_Floor_DisabledCallSite);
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

// The lines a logger has written into `folder` so far: every file but the newest (the one being written) is
// counted into `retired` and removed, so later rounds find it neither in their count nor dropped by rolling.
std::uint64_t linesSoFar(const fs::path& folder, std::uint64_t& retired) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    // Our and the floor's names sort by age; spdlog writes "reference.log" and renames older ones to
    // "reference.N.log", which sort before it.
    std::sort(files.begin(), files.end());
    const auto count = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::uint64_t lines = 0;
        char chunk[1 << 16];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            lines += static_cast<std::uint64_t>(std::count(chunk, chunk + in.gcount(), '\n'));
            if (!in)
                break;
        }
        return lines;
    };
    std::uint64_t newest = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i + 1 == files.size()) {
            newest = count(files[i]);
        } else {
            retired += count(files[i]);
            fs::remove(files[i]);
        }
    }
    return retired + newest;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Ours oursLogger;
    Floor floor(oursLogger.logger->launch().toString());
    Reference referenceLogger(oursLogger.logger->launch().toString());
    ours = &oursLogger;
    floorLogger = &floor;
    reference = &referenceLogger;

    oursLogger.record();
    oursLogger.drain();
    floor.record();
    floor.drain();
    referenceLogger.record();
    referenceLogger.drain();
    const std::string oursLine = lastLine(oursLogger.root / "app");
    for (const auto& [name, line] : {std::pair{"floor", lastLine(floor.root)}, std::pair{"spdlog", lastLine(referenceLogger.root)}}) {
        if (oursLine != line) {
            std::printf("outputs equal (line text): NO\n  ours:   %s\n  %s: %s\n", oursLine.c_str(), name, line.c_str());
            return 1;
        }
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Sustained rate: ours and the floor alternate which goes first (spdlog runs between or after them); the
    // ratio is the median of the rounds' ours / floor. After every round, the lines written so far and the
    // last line's text must be the same on every side.
    std::vector<double> oursSeconds, floorSeconds, referenceSeconds, ratios, referenceRatios;
    std::uint64_t oursRetired = 0, floorRetired = 0, referenceRetired = 0, lines = 0;
    // The call-site bursts' lines, counted before the rounds add theirs.
    linesSoFar(oursLogger.root / "app", oursRetired);
    linesSoFar(floor.root, floorRetired);
    linesSoFar(referenceLogger.root, referenceRetired);
    for (int round = 0; round < sustainedRounds; ++round) {
        double a = 0, b = 0, c = 0;
        if (round % 2 == 0) {
            a = sustained(oursLogger);
            b = sustained(floor);
            c = sustained(referenceLogger);
        } else {
            c = sustained(referenceLogger);
            b = sustained(floor);
            a = sustained(oursLogger);
        }
        oursSeconds.push_back(a);
        floorSeconds.push_back(b);
        referenceSeconds.push_back(c);
        ratios.push_back(a / b);
        referenceRatios.push_back(a / c);
        const std::uint64_t oursLines = linesSoFar(oursLogger.root / "app", oursRetired);
        const std::uint64_t floorLines = linesSoFar(floor.root, floorRetired);
        const std::uint64_t referenceLines = linesSoFar(referenceLogger.root, referenceRetired);
        const std::string text = lastLine(oursLogger.root / "app");
        if (oursLines != floorLines || oursLines != referenceLines || text != lastLine(floor.root) ||
            text != lastLine(referenceLogger.root)) {
            std::printf("outputs equal (lines written and the last line's text after round %d): NO, lines ours %llu,"
                        " floor %llu, spdlog %llu\n",
                        round + 1, static_cast<unsigned long long>(oursLines), static_cast<unsigned long long>(floorLines),
                        static_cast<unsigned long long>(referenceLines));
            return 1;
        }
        lines = oursLines;
    }

    std::printf("outputs equal (line text, timestamp aside): yes, %zu bytes per line\n", oursLine.size() + 1);
    std::printf("outputs equal (lines written after every sustained round, and the last line's text): yes,"
                " %llu lines on each side\n", static_cast<unsigned long long>(lines));
    std::printf("enabled call site ns/event: ours %.1f, floor %.1f, spdlog %.1f\n", oursFigures.enabledNs,
                floorFigures.enabledNs, referenceFigures.enabledNs);
    std::printf("disabled call site ns/event: ours %.2f, floor %.2f, spdlog %.2f\n", oursFigures.disabledNs,
                floorFigures.disabledNs, referenceFigures.disabledNs);
    const auto rates = [](const std::vector<double>& seconds) {
        std::string text;
        for (const double s : seconds)
            text += " " + std::to_string(static_cast<long long>(sustainedEvents / s));
        return text;
    };
    std::printf("sustained events/s to disk, %d rounds of %d events:\n", sustainedRounds, sustainedEvents);
    std::printf("  ours:  %s  median %.0f\n", rates(oursSeconds).c_str(), sustainedEvents / median(oursSeconds));
    std::printf("  floor: %s  median %.0f\n", rates(floorSeconds).c_str(), sustainedEvents / median(floorSeconds));
    std::printf("  spdlog:%s  median %.0f\n", rates(referenceSeconds).c_str(),
                sustainedEvents / median(referenceSeconds));
    std::printf("sustained ns/event: ours %.1f, floor %.1f, spdlog %.1f\n", median(oursSeconds) * 1e9 / sustainedEvents,
                median(floorSeconds) * 1e9 / sustainedEvents, median(referenceSeconds) * 1e9 / sustainedEvents);
    std::printf("spdlog ratio (ours / spdlog, second line): %.3f\n", median(referenceRatios));
    std::printf("ratio: %.3f\n", median(ratios));
    return 0;
}
