#pragma once

#include "app/live-audio/KivoSystemTranslation.h"

namespace kivo::live_audio {

// Opens real floating subtitle windows for the model. The window is deleted once the model lets go of
// it, never while it is still inside its own close handling.
KivoSystemTranslation::PanelFactory floatingPanelFactory();

} // namespace kivo::live_audio
