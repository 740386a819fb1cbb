/*
 * Helpers for tests with PCM audio and coroutine tasks. One drives a task to its end; the others
 * make a sine or turn raw bytes into the 16-bit samples that shareAt and rms measure.
 */
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace kivo::platform::pcm {

// Runs a task to its end on this thread's event loop and rethrows what it threw; also right for a task
// that ends before its first suspension.
inline void run(QCoro::Task<void> task) {
    struct Result {
        bool done = false;
        std::exception_ptr error;
    };
    // Shared with the coroutine, so it stays alive if the time limit below throws while the task
    // is still suspended.
    auto result = std::make_shared<Result>();
    auto body = [](QCoro::Task<void> inner, std::shared_ptr<Result> out) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    };
    auto outer = body(std::move(task), result);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!result->done) {
        if (std::chrono::steady_clock::now() > limit)
            throw std::runtime_error("task did not end");
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    if (result->error)
        std::rethrow_exception(result->error);
}

// The offset lets blocks join without a jump: 480 frames at offset 0 go on at offset 480.
inline std::vector<float> sine(double frequency, int rate, int frames, double amplitude = 0.5, int offset = 0) {
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        samples[static_cast<size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * (i + offset) / rate));
    return samples;
}

inline std::vector<std::int16_t> samplesOf(const QByteArray& chunk) {
    // An odd last byte is dropped, so 5 bytes give 2 samples.
    std::vector<std::int16_t> samples(static_cast<size_t>(chunk.size() / 2));
    std::memcpy(samples.data(), chunk.constData(), samples.size() * 2);
    return samples;
}

// Power of one frequency in a block (Goertzel), relative to the block's total power.
inline double shareAt(const std::vector<std::int16_t>& samples, double frequency, int rate) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    double s1 = 0, s2 = 0, total = 0;
    for (auto value : samples) {
        const double x = value;
        const double s = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
        total += x * x;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // An empty or silent block has no power to share, and the division below would be 0 / 0.
    if (total == 0)
        return 0;
    // Scaled so that a pure tone gives 1: over N samples in whole periods, amplitude A yields a
    // power of A²N²/4 and a total of A²N/2.
    return 2 * power / (static_cast<double>(samples.size()) * total);
}

inline double rms(const std::vector<std::int16_t>& samples) {
    double sum = 0;
    for (auto value : samples)
        sum += static_cast<double>(value) * value;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

} // namespace kivo::platform::pcm
