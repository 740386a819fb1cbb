/*
 * Makes tinted icons from the built-in live_audio resources, registering those resources once, on
 * first use, through either function.
 */
#include "app/live-audio/LiveIcons.h"

#include "app/ui/Theme.h"

#include <QtCore/qglobal.h>

// Stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initLiveResources() { Q_INIT_RESOURCE(live_audio); }

namespace kivo::live_audio {

void registerLiveResources() {
    static const bool registered = [] {
        initLiveResources();
        return true;
    }();
    (void)registered;
}

QIcon liveIcon(const QString& name, const QColor& tint, int size) {
    registerLiveResources();
    QIcon icon;
    icon.addPixmap(shell::iconPixmap(QStringLiteral("live-") + name, size, tint, 2.0));
    return icon;
}

} // namespace kivo::live_audio
