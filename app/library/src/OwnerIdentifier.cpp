/*
 * Decides whether a text can serve as an owner identifier: it must be valid UTF-8, not empty and
 * at most 128 graphemes long.
 */
#include "app/library/OwnerIdentifier.h"

#include "base/Unicode.h"

#include <QChar>
#include <QList>
#include <QString>

namespace kivo::library {

bool hasInvalidIdentifierCharacters(std::string_view text) {
    if (!base::unicode::isValidUtf8(text))
        return true;
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // Whole scalars are tested, since a letter beyond the 16-bit range would appear in UTF-16 as
    // two surrogates and be refused.
    for (const char32_t scalar : decoded.toUcs4()) {
        if (scalar == U'-' || scalar == U'_')
            continue;
        if (!QChar::isLetterOrNumber(scalar) && !QChar::isMark(scalar))
            return true;
    }
    return false;
}

bool isValidOwnerIdentifier(std::string_view owner) {
    return !owner.empty() && base::unicode::graphemeCount(owner) <= 128 && !hasInvalidIdentifierCharacters(owner);
}

} // namespace kivo::library
