#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace kivo::live_audio {

// Makes the module's bundled icons (live-pip-enter, live-pip-exit, live-export, live-waveform, live-xmark)
// known to the shell's icon lookup.
void registerLiveResources();

// A bundled icon in one tint.
QIcon liveIcon(const QString& name, const QColor& tint, int size = 24);

} // namespace kivo::live_audio
