#pragma once

// The cloud service's records of a subtitle job and its audio upload. They read and write through the
// cloud coders (snake_case keys) for service JSON and through the plain coder (member names) inside the
// project record.

#include "app/api/RecordCoding.h"

#include <diagnostics/StaticText.h>
#include <media/subtitles/SubtitleCue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kivo::api {

// The plan for uploading a job's audio: one attempt's generation, the part size in bytes and the count.
struct UploadDescriptor {
    std::int64_t generation = 0;
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;

    static constexpr auto members() {
        return std::tuple{Member{"generation", &UploadDescriptor::generation},
                          Member{"partSize", &UploadDescriptor::partSize},
                          Member{"partCount", &UploadDescriptor::partCount}};
    }
    friend bool operator==(const UploadDescriptor&, const UploadDescriptor&) = default;
};

struct SubtitleJob {
    std::string id;
    std::string status;
    std::int64_t runGeneration = 0;
    std::optional<std::string> sourceLanguage;
    std::optional<std::string> targetLanguage;
    std::optional<std::int64_t> durationMs;
    std::optional<double> progress;
    std::optional<UploadDescriptor> upload;
    std::optional<std::string> errorCode;
    std::optional<bool> retryable;
    std::optional<std::string> resultExpiresAt;
    std::optional<bool> resultExpired;

    static constexpr auto members() {
        return std::tuple{Member{"id", &SubtitleJob::id},
                          Member{"status", &SubtitleJob::status},
                          Member{"runGeneration", &SubtitleJob::runGeneration},
                          Member{"sourceLanguage", &SubtitleJob::sourceLanguage},
                          Member{"targetLanguage", &SubtitleJob::targetLanguage},
                          Member{"durationMs", &SubtitleJob::durationMs},
                          Member{"progress", &SubtitleJob::progress},
                          Member{"upload", &SubtitleJob::upload},
                          Member{"errorCode", &SubtitleJob::errorCode},
                          Member{"retryable", &SubtitleJob::retryable},
                          Member{"resultExpiresAt", &SubtitleJob::resultExpiresAt},
                          Member{"resultExpired", &SubtitleJob::resultExpired}};
    }
    friend bool operator==(const SubtitleJob&, const SubtitleJob&) = default;

    // "completed", "partially_completed", "failed" or "cancelled", exactly.
    bool isTerminal() const noexcept;
    // The status when it is one of the eight known states, else "other": job events log this, never the
    // server's raw text.
    diagnostics::StaticText statusLabel() const noexcept;
};

// A presigned URL to which one part is uploaded; expiresAt is the service's text, not parsed.
struct SignedPart {
    std::int64_t partNumber = 0;
    ServiceURL url;
    std::string expiresAt;

    static constexpr auto members() {
        return std::tuple{Member{"partNumber", &SignedPart::partNumber}, Member{"url", &SignedPart::url},
                          Member{"expiresAt", &SignedPart::expiresAt}};
    }
    friend bool operator==(const SignedPart&, const SignedPart&) = default;
};

struct SignedParts {
    std::vector<SignedPart> parts;

    static constexpr auto members() { return std::tuple{Member{"parts", &SignedParts::parts}}; }
    friend bool operator==(const SignedParts&, const SignedParts&) = default;
};

// A part the service holds, or that the application finished uploading, with the storage's ETag.
struct UploadedPart {
    std::int64_t partNumber = 0;
    std::string etag;
    std::optional<std::int64_t> size;

    static constexpr auto members() {
        return std::tuple{Member{"partNumber", &UploadedPart::partNumber}, Member{"etag", &UploadedPart::etag},
                          Member{"size", &UploadedPart::size}};
    }
    friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

struct UploadStatus {
    std::int64_t generation = 0;
    std::vector<UploadedPart> parts;

    static constexpr auto members() {
        return std::tuple{Member{"generation", &UploadStatus::generation}, Member{"parts", &UploadStatus::parts}};
    }
    friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};

// One downloadable result file of a job.
struct Artifact {
    std::string kind;
    ServiceURL url;
    std::optional<std::string> sha256;

    static constexpr auto members() {
        return std::tuple{Member{"kind", &Artifact::kind}, Member{"url", &Artifact::url},
                          Member{"sha256", &Artifact::sha256}};
    }
    friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Artifacts {
    std::vector<Artifact> artifacts;

    static constexpr auto members() { return std::tuple{Member{"artifacts", &Artifacts::artifacts}}; }
    friend bool operator==(const Artifacts&, const Artifacts&) = default;
};

// The result file of a job: flat bilingual cues.
struct SubtitleJobResult {
    std::vector<media::SubtitleCue> segments;

    static constexpr auto members() { return std::tuple{Member{"segments", &SubtitleJobResult::segments}}; }
    friend bool operator==(const SubtitleJobResult&, const SubtitleJobResult&) = default;
};

} // namespace kivo::api
