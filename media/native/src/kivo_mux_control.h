#pragma once

#include "media/native/kivo_mux.h"

#include <atomic>
#include <cstdint>

namespace kivo::native {

static_assert(sizeof(KivoMuxControl) == 8);
static_assert(std::atomic_ref<std::int32_t>::required_alignment <= alignof(std::int32_t));

// Another thread may write these fields at any moment: every access is atomic.
inline std::int32_t loadCancel(const KivoMuxControl* control) {
    return __atomic_load_n(&control->cancel, __ATOMIC_ACQUIRE);
}
inline std::int32_t loadProgress(const KivoMuxControl* control) {
    return __atomic_load_n(&control->progress, __ATOMIC_ACQUIRE);
}
inline void storeProgress(KivoMuxControl* control, std::int32_t value) {
    std::atomic_ref<std::int32_t>(control->progress).exchange(value);
}

// FFmpeg's I/O interrupt callback; `opaque` is the control block (or null). 1 asks FFmpeg to give up the
// blocking call with AVERROR_EXIT.
int interrupted(void* opaque);

} // namespace kivo::native
