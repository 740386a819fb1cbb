/*
 * Returns the key itself as UTF-8 text, without any lookup.
 */
#include "SessionTexts.h"

namespace kivo::session {

QString sessionText(const char* key) {
    return QString::fromUtf8(key);
}

} // namespace kivo::session
