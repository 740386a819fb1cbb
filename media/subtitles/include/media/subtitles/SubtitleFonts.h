#pragma once

#include "base/Cancellation.h"
#include "base/Error.h"

#include <future>
#include <string>

namespace media {

// The CJK font of the framework's resource bundle, made known to the process's fontconfig so that text
// drawn by the application can use it by family name.
namespace SubtitleFonts {

inline constexpr const char* familyName = "Noto Sans CJK SC";

class FontError : public base::Error {
public:
    enum class Case { missingResource, registrationFailed };

    explicit FontError(Case errorCase);

    Case errorCase() const noexcept { return case_; }

    friend bool operator==(const FontError& a, const FontError& b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

// The name of the font file in the bundle's "Fonts" folder (set when the library is built).
const char* fontFileName() noexcept;

// Registers the font once per process, on first use, on a thread of its own; every call shares that
// outcome. The future gives the family name, or throws FontError, or base::Cancelled when `token` is
// cancelled before the call or before the shared registration is awaited to the end.
std::future<std::string> prepareForPlayback(base::CancellationToken token = {});

} // namespace SubtitleFonts

} // namespace media
