#pragma once

// The languages a subtitle job or a live translation can use, their names and search. Names come from
// ICU in the locale a view gives; nothing about a language is stored besides its code.

#include <QLocale>
#include <QString>
#include <QStringList>

#include <array>
#include <string_view>

namespace kivo::jobs::VideoLanguages {

// The supported language tags, in the order the product lists them.
extern const std::array<std::string_view, 62> codes;

// Detect the spoken language (source only) and transcribe without translating (target only).
inline constexpr std::string_view automatic = "auto";
inline constexpr std::string_view original = "original";

bool isSupported(const QString& code);

// The first supported code the preferred identifiers lead to, else "en".
QString defaultTarget(const QStringList& preferred);
// Over the desktop's preferred interface languages.
QString defaultTarget();

// Makes defaultTarget() the target language of every new project the library imports.
void installDefaultTargetProvider();

// The name of `code` in `locale`, or the code itself when ICU has none.
QString displayName(const QString& code, const QLocale& locale);
// The name of `code` in its own language.
QString nativeName(const QString& code);

// Whether `code` belongs in the result of `query` (trimmed; empty matches all): the text found in the code,
// its name in `locale` or its native name, ignoring case and accents by the locale's rules.
bool matches(const QString& code, const QString& query, const QLocale& locale);

// The supported codes matching `query`, sorted by their names in `locale` with its collation.
QStringList sortedMatches(const QString& query, const QLocale& locale);

} // namespace kivo::jobs::VideoLanguages
