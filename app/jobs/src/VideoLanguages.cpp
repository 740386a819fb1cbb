/*
 * Holds the table of offered languages and answers questions about it: which code suits the
 * system, what a language is called, and which codes fit a search. Qt strings and locales are
 * converted to ICU at the edge, and ICU supplies names, matching and order. sortedMatches()
 * filters the table through matches(), which searches the code and both names, and then sorts by
 * display name. The functions keep no state apart from the provider that
 * installDefaultTargetProvider() sets in the import services.
 */
#include "app/jobs/VideoLanguages.h"

#include <app/library/VideoImport.h>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stsearch.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kivo::jobs::VideoLanguages {

// The size is kept by hand: an entry too many does not compile, while one too few leaves an empty
// code at the end, which sortedMatches() would list as a language.
const std::array<std::string_view, 62> codes{
    "en", "zh", "zh-Hant", "ja", "ko", "es", "fr", "de", "ar", "pt", "pt-BR", "it", "hi", "bn", "ta", "te",
    "mr", "gu", "kn", "ml", "ur", "fa", "he", "tr", "id", "ms", "vi", "th", "fil", "ru", "uk", "pl",
    "cs", "sk", "ro", "hu", "bg", "hr", "sr", "sl", "el", "nl", "sv", "da", "no", "fi", "et", "lv",
    "lt", "sw", "af", "ca", "is", "ne", "si", "km", "lo", "my", "am", "az", "hy", "ka"};

namespace {

icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int32_t>(text.size()));
}

QString fromIcu(const icu::UnicodeString& text) {
    // ICU's buffer need not end in a zero, so the length is passed along.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

icu::Locale icuLocale(const QString& tag) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag.toStdString(), status);
    if (U_FAILURE(status))
        return icu::Locale(""); // the root locale
    return locale;
}

icu::Locale icuLocale(const QLocale& locale) {
    return icuLocale(locale.bcp47Name());
}

// Searches at primary strength, which ignores case and accents: under English rules "turkce" finds
// "Türkçe". The pattern must not be empty, which matches() sees to.
bool contains(const QString& text, const QString& pattern, const icu::Locale& locale) {
    if (text.isEmpty())
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString icuPattern = toIcu(pattern);
    const icu::UnicodeString icuText = toIcu(text);
    icu::StringSearch search(icuPattern, icuText, locale, nullptr, status);
    if (U_FAILURE(status))
        return text.contains(pattern, Qt::CaseInsensitive);
    search.getCollator()->setStrength(icu::Collator::PRIMARY);
    // The search was set up with the collator's former strength; reset() makes it take up the new
    // one.
    search.reset();
    const int32_t found = search.first(status);
    return U_SUCCESS(status) && found != USEARCH_DONE;
}

} // namespace

// Exact and case-sensitive, unlike the first pass of defaultTarget(): "pt-BR" is found, "pt-br" is
// not.
bool isSupported(const QString& code) {
    const QByteArray utf8 = code.toUtf8();
    const std::string_view text(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    return std::find(codes.begin(), codes.end(), text) != codes.end();
}

// The first preference that fits wins, tried as the full tag, then language with script, then
// language alone. So pt_BR gives pt-BR, fr-CA gives fr, and zh-Hans-CN ends at zh because zh-Hans
// is not listed. If nothing fits, the result is en.
QString defaultTarget(const QStringList& preferred) {
    for (QString identifier : preferred) {
        identifier.replace(u'_', u'-');
        for (std::string_view code : codes) {
            const QString listed = QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size()));
            if (identifier.compare(listed, Qt::CaseInsensitive) == 0)
                return listed;
        }
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale = icu::Locale::forLanguageTag(identifier.toStdString(), status);
        const bool parsed = U_SUCCESS(status) && !locale.isBogus();
        const QString language = parsed && *locale.getLanguage() ? QString::fromLatin1(locale.getLanguage()) : identifier;
        const QString script = parsed ? QString::fromLatin1(locale.getScript()) : QString();
        const QString region = parsed ? QString::fromLatin1(locale.getCountry()) : QString();
        // Has to come before the plain language check, which would turn zh-TW into zh.
        if (language == u"zh" && (script == u"Hant" || region == u"TW" || region == u"HK" || region == u"MO"))
            return QStringLiteral("zh-Hant");
        if (!script.isEmpty() && isSupported(language + u'-' + script))
            return language + u'-' + script;
        if (isSupported(language))
            return language;
    }
    return QStringLiteral("en");
}

QString defaultTarget() {
    return defaultTarget(QLocale::system().uiLanguages());
}

void installDefaultTargetProvider() {
    // The lambda asks again at each call, so it follows the system's languages as they are then.
    library::importServices().targetLanguage = [] { return defaultTarget().toStdString(); };
}

QString displayName(const QString& code, const QLocale& locale) {
    icu::UnicodeString name;
    icuLocale(code).getDisplayName(icuLocale(locale), name);
    return name.isEmpty() ? code : fromIcu(name);
}

QString nativeName(const QString& code) {
    const icu::Locale own = icuLocale(code);
    icu::UnicodeString name;
    own.getDisplayName(own, name);
    return name.isEmpty() ? code : fromIcu(name);
}

// A match in any one of the three texts is enough: under an English locale both "german" and
// "deutsch" find de.
bool matches(const QString& code, const QString& query, const QLocale& locale) {
    const QString text = query.trimmed();
    if (text.isEmpty())
        return true;
    const icu::Locale rules = icuLocale(locale);
    return contains(code, text, rules) || contains(displayName(code, locale), text, rules) ||
           contains(nativeName(code), text, rules);
}

QStringList sortedMatches(const QString& query, const QLocale& locale) {
    struct Row {
        QString code;
        icu::UnicodeString name;
    };
    std::vector<Row> rows;
    for (std::string_view code : codes) {
        const QString text = QString::fromLatin1(code.data(), static_cast<qsizetype>(code.size()));
        if (matches(text, query, locale))
            rows.push_back({text, toIcu(displayName(text, locale))});
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icuLocale(locale), status));
    if (U_SUCCESS(status) && collator) {
        // Collation follows the reader's language, not code points: in German, Dänisch comes
        // before Deutsch. Equal names keep the table's order, as do all rows if no collator can be
        // made.
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            UErrorCode compareStatus = U_ZERO_ERROR;
            return collator->compare(a.name, b.name, compareStatus) == UCOL_LESS;
        });
    }
    QStringList result;
    for (const Row& row : rows)
        result.push_back(row.code);
    return result;
}

} // namespace kivo::jobs::VideoLanguages
