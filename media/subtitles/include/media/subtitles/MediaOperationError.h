#pragma once

#include "base/Error.h"

#include <cstddef>
#include <functional>
#include <string>

namespace media {

// The error of the subtitle operations and of every media export: one case, a stable code and a fixed
// English message. The message is the key the application translates by, so it never changes.
class MediaOperationError : public base::Error {
public:
    enum Case { invalidSubtitles, invalidAudio, unsupportedMedia, outputFailed, cancelled };

    explicit MediaOperationError(Case errorCase);

    Case errorCase() const noexcept { return case_; }

    // The English description of the case.
    std::string errorDescription() const { return what(); }

    static const char* codeOf(Case errorCase) noexcept;
    static const char* descriptionOf(Case errorCase) noexcept;

    friend bool operator==(const MediaOperationError& a, const MediaOperationError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

} // namespace media

template <>
struct std::hash<media::MediaOperationError> {
    std::size_t operator()(const media::MediaOperationError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
