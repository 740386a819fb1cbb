#pragma once

// Drives the call surface the way the application does, for the fuzzer and its seed-corpus test. One store
// is made from a valid document; each input is a command text, optionally followed by a NUL byte and a
// metadata text. In both texts "$REV" becomes the store's current revision and "$ID" a fresh identifier,
// so fuzzed commands reach the transaction instead of stopping at the revision or id check.
//
// Properties: execute_json reports 0 or 1, or 2 only when it refuses an argument; a refused command leaves
// the snapshot as it was; and a periodic close, reopen and snapshot equals the snapshot before.

#include "editor_core/api/editor_core.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Project.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace editor_core::fuzz {

class CallSurfaceHarness {
public:
    // A small valid document: two tracks, three clips, one of them in the second track.
    static std::string document() {
        using namespace model;
        Project project = Project::create("p1", "Demo", MediaAsset{"m1", "media/a.mp4", "fp", 90'000});
        project.sequenceId = "s1";
        project.tracks.emplace("a", Track{"Source", "en", TrackRole::source, false, false, Style{}});
        project.tracks.emplace("b", Track{"Translation", std::nullopt, TrackRole::translation, false, false, Style{}});
        project.trackOrder = {"a", "b"};
        project.clips.emplace("c1", Clip{"a", ManualContent{"Hello", {0, 1500}}, std::nullopt, std::nullopt});
        project.clips.emplace("c2", Clip{"a", ManualContent{"World", {1500, 3000}}, std::nullopt, std::nullopt});
        project.clips.emplace("c3", Clip{"b", ManualContent{"Hallo", {0, 1500}}, std::nullopt, std::nullopt});
        return model::serialize(project);
    }

    static constexpr int reopen_every = 32;

    explicit CallSurfaceHarness(std::filesystem::path folder) : path_((folder / "fuzz.kivoedit").string()) {
        std::filesystem::remove(path_);
        CallStatus status = fresh();
        project_ = editor_project_create(bytes(path_), bytes(document()), bytes(std::string(1, '\0')), &status);
        if (status.code != 0)
            throw std::runtime_error("cannot create the store: " + take(status.error));
    }

    ~CallSurfaceHarness() {
        CallStatus status = fresh();
        editor_project_close_store(clone(), &status);
        release(status);
        editor_project_free(project_, &status);
        release(status);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    CallSurfaceHarness(const CallSurfaceHarness&) = delete;
    CallSurfaceHarness& operator=(const CallSurfaceHarness&) = delete;

    struct Result {
        int code = -1;       // what execute_json reported
        std::string problem; // the first broken property, or empty
    };

    // Runs one input.
    Result run(std::string_view input) {
        const auto split = input.find('\0');
        Result outcome;
        std::string& problem = outcome.problem;
        const std::string before = snapshot(problem);
        if (!problem.empty())
            return outcome;
        const std::string revision = nlohmann::json::parse(before).at("revision").get<std::string>();
        const std::string commandText = substitute(input.substr(0, split), revision);
        std::string metadata(1, '\0');
        if (split != std::string_view::npos) {
            const std::string text = substitute(input.substr(split + 1), revision);
            metadata = std::string(1, '\1') + be32(static_cast<std::uint32_t>(text.size())) + text;
        }
        CallStatus status = fresh();
        const ByteBuffer result =
            editor_project_execute_json(clone(), bytes(commandText), bytes(metadata), bytes(std::string(1, '\0')), &status);
        const std::string resultText = take(result);
        const std::string error = status.code == 0 ? std::string() : take(status.error);
        outcome.code = status.code;
        if (status.code == 2 && error.rfind("Failed to convert arg ", 0) != 0)
            problem = "unexpected failure: " + error;
        else if (status.code != 0 && status.code != 1 && status.code != 2)
            problem = "status " + std::to_string(status.code);
        else if (status.code != 0) {
            const std::string after = snapshot(problem);
            if (problem.empty() && after != before)
                problem = "a refused command changed the snapshot: " + error;
        }
        if (problem.empty() && ++runs_ % reopen_every == 0)
            problem = reopen_check();
        return outcome;
    }

    // Closes the store, opens the file again and compares the snapshots.
    std::string reopen_check() {
        std::string problem;
        const std::string before = snapshot(problem);
        if (!problem.empty())
            return problem;
        CallStatus status = fresh();
        editor_project_close_store(clone(), &status);
        if (status.code != 0)
            return "close failed: " + take(status.error);
        editor_project_free(project_, &status);
        project_ = editor_project_open(bytes(path_), &status);
        if (status.code != 0)
            return "reopen failed: " + take(status.error);
        const std::string after = snapshot(problem);
        if (problem.empty() && after != before)
            problem = "the reopened store's snapshot differs:\n" + before + "\n" + after;
        return problem;
    }

private:
    static CallStatus fresh() { return CallStatus{0, {0, 0, nullptr}}; }

    static ByteBuffer bytes(const std::string& raw) {
        CallStatus status = fresh();
        const ByteBuffer buffer = editor_buffer_from_bytes(
            ByteView{static_cast<std::int32_t>(raw.size()), reinterpret_cast<const std::uint8_t*>(raw.data())},
            &status);
        if (status.code != 0)
            throw std::runtime_error("editor_buffer_from_bytes failed");
        return buffer;
    }

    static std::string take(ByteBuffer buffer) {
        std::string text(reinterpret_cast<const char*>(buffer.data), buffer.length);
        CallStatus status = fresh();
        editor_buffer_free(buffer, &status);
        return text;
    }

    static void release(CallStatus& status) {
        if (status.code != 0)
            take(status.error);
        status = fresh();
    }

    static std::string be32(std::uint32_t value) {
        return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                static_cast<char>(value)};
    }

    std::string substitute(std::string_view text, const std::string& revision) {
        std::string out;
        for (std::size_t at = 0; at < text.size();) {
            if (text.substr(at, 4) == "$REV") {
                out += revision;
                at += 4;
            } else if (text.substr(at, 3) == "$ID") {
                out += "fuzz-" + std::to_string(++ids_);
                at += 3;
            } else {
                out += text[at++];
            }
        }
        return out;
    }

    uint64_t clone() {
        CallStatus status = fresh();
        const uint64_t handle = editor_project_clone(project_, &status);
        if (status.code != 0)
            throw std::runtime_error("editor_project_clone failed: " + take(status.error));
        return handle;
    }

    std::string snapshot(std::string& problem) {
        CallStatus status = fresh();
        const std::string text = take(editor_project_snapshot_json(clone(), &status));
        if (status.code != 0)
            problem = "snapshot failed: " + take(status.error);
        return text;
    }

    std::string path_;
    uint64_t project_ = 0;
    std::uint64_t ids_ = 0;
    int runs_ = 0;
};

} // namespace editor_core::fuzz
