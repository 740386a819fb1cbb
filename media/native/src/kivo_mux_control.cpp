/*
 * Lets one thread cancel a running mux and read its progress while another does the work, through
 * atomic access to a small shared block.
 */
#include "kivo_mux_control.h"

#include <cstdlib>

namespace kivo::native {

int interrupted(void* opaque) {
    const auto* control = static_cast<const KivoMuxControl*>(opaque);
    return control && loadCancel(control) != 0 ? 1 : 0;
}

} // namespace kivo::native

extern "C" KivoMuxControl* kivo_mux_control_create(void) {
    return static_cast<KivoMuxControl*>(std::calloc(1, sizeof(KivoMuxControl)));
}

extern "C" void kivo_mux_control_cancel(KivoMuxControl* control) {
    if (control)
        std::atomic_ref<std::int32_t>(control->cancel).exchange(1);
}

extern "C" void kivo_mux_control_free(KivoMuxControl* control) { std::free(control); }

// The stored value counts ten-thousandths, so 2500 reads as 0.25; null reads as 0.
extern "C" double kivo_mux_progress(const KivoMuxControl* control) {
    return control ? kivo::native::loadProgress(control) / 10000.0 : 0.0;
}
