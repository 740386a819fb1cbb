#pragma once

#include "diagnostics/DiagnosticCategory.h"
#include "diagnostics/DiagnosticLevel.h"
#include "diagnostics/DiagnosticValue.h"
#include "diagnostics/StaticText.h"

#include <cstdint>

namespace diagnostics::detail {

// What a record call hands to the writer thread: the values as given, before any sorting, cutting or
// formatting, so the call site does no more than copy them.
struct CapturedEvent {
    DiagnosticLevel level;
    DiagnosticCategory category;
    StaticText event;
    StaticText source;
    unsigned line;
    std::int64_t timestampMs;
    DiagnosticFields fields;
};

} // namespace diagnostics::detail
