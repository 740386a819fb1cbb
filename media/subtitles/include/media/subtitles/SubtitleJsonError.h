#pragma once

#include "base/Error.h"

#include <string>

namespace media {

// Raised when stored subtitle JSON does not have the required shape, or when a value has no JSON form
// (an infinite or NaN number). `detail()` names the key at fault.
class SubtitleJsonError : public base::Error {
public:
    explicit SubtitleJsonError(std::string detail)
        : base::Error("invalid_subtitle_data", "The subtitle data is not valid."), detail_(std::move(detail)) {}

    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

} // namespace media
