/*
 * Checks the list of video languages, the default target chosen from a user's preferred languages,
 * and the naming, searching and sorting of the list in a given locale. Most expectations are
 * tables run through stateless functions with fixed locales, so the machine's settings do not
 * matter. The provider test is different: it changes shared import services and puts them back.
 * The last test covers the parsing of transcript display modes.
 */
#include "app/jobs/VideoLanguages.h"

#include "app/library/TranscriptDisplayMode.h"
#include "app/library/VideoImport.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace VideoLanguages = kivo::jobs::VideoLanguages;
using kivo::library::TranscriptDisplayMode;

TEST(VideoLanguages, ListHoldsSixtyTwoDistinctCodesWithoutTheSpecialValues) {
    const std::set<std::string_view> distinct(VideoLanguages::codes.begin(), VideoLanguages::codes.end());
    // The set drops duplicates, so equal sizes mean that no code occurs twice. The number 62
    // itself is checked in the sorting test.
    EXPECT_EQ(distinct.size(), VideoLanguages::codes.size());
    EXPECT_EQ(VideoLanguages::codes.front(), "en");
    EXPECT_EQ(VideoLanguages::codes.back(), "ka");
    EXPECT_FALSE(VideoLanguages::isSupported("auto"));
    EXPECT_FALSE(VideoLanguages::isSupported("original"));
    // The default target cases count on this: "nb-NO" is skipped and the next preference is used.
    EXPECT_FALSE(VideoLanguages::isSupported("nb"));
}

// The first preference with a supported code wins, and "en" is the answer when there is none. Case
// and underscores do not matter, so "PT_br" gives "pt-BR", while "pt-PT" has no entry of its own
// and falls back to "pt". Chinese is decided by script or region: TW, HK and MO give "zh-Hant", CN
// gives "zh".
TEST(VideoLanguages, DefaultTargetFromPreferredLanguages) {
    struct Case {
        QStringList preferred;
        const char* expected;
    };
    const std::vector<Case> cases{
        {{"zh-Hant-TW"}, "zh-Hant"},
        {{"zh_TW"}, "zh-Hant"},
        {{"zh-HK"}, "zh-Hant"},
        {{"zh-MO"}, "zh-Hant"},
        {{"zh-Hans-CN"}, "zh"},
        {{"zh-CN"}, "zh"},
        {{"PT_br"}, "pt-BR"},
        {{"pt-PT"}, "pt"},
        {{"en-GB"}, "en"},
        {{"fil-PH"}, "fil"},
        {{"nb-NO", "de-DE"}, "de"},
        {{}, "en"},
        {{"xx-YY", "tlh"}, "en"},
        {{"not a tag!", "ja-JP"}, "ja"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoLanguages::defaultTarget(c.preferred).toStdString(), c.expected) << c.preferred.join(',').toStdString();
}

TEST(VideoLanguages, NewProjectsTakeTheDefaultTarget) {
    // A reference to shared state, so the previous provider is saved here and restored at the end
    // for other tests.
    auto& services = kivo::library::importServices();
    const auto saved = services.targetLanguage;
    VideoLanguages::installDefaultTargetProvider();
    ASSERT_TRUE(services.targetLanguage);
    // Both sides use the machine's own preferences, so the test holds whatever language it runs
    // under.
    EXPECT_EQ(services.targetLanguage(), VideoLanguages::defaultTarget().toStdString());
    EXPECT_TRUE(VideoLanguages::isSupported(QString::fromStdString(services.targetLanguage())));
    services.targetLanguage = saved;
}

TEST(VideoLanguages, NamesComeFromTheGivenLocale) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(VideoLanguages::displayName("fr", english), "French");
    EXPECT_EQ(VideoLanguages::displayName("fr", german), "Französisch");
    EXPECT_EQ(VideoLanguages::nativeName("fr"), "français");
    // The native name of English is its name in an English locale, which ties the two functions
    // together.
    EXPECT_EQ(VideoLanguages::nativeName("en"), VideoLanguages::displayName("en", english));
    // A code ICU does not know stands for itself.
    EXPECT_EQ(VideoLanguages::displayName("qqq", english), "qqq");
}

// A query may match the code, the name in the given locale or the native name, and part of a name
// is enough: "brazil" finds "pt-BR". A query that is blank after trimming matches every language.
TEST(VideoLanguages, SearchIgnoresCaseAccentsAndSurroundingSpace) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    struct Case {
        const char* code;
        QString query;
        QLocale locale;
        bool expected;
    };
    const std::vector<Case> cases{
        {"fr", "  fr \n", english, true},
        {"fr", "FRENCH", english, true},
        {"fr", "francais", english, true},        // native name "français" without the accent
        {"fr", "franzosisch", german, true},      // German name without the umlaut
        {"pt-BR", "pt-BR", english, true},        // the code itself
        {"pt-BR", "brazil", english, true},
        {"de", "French", english, false},
        {"ja", "   ", english, true},             // nothing left after trimming
        {"ja", "", english, true},
        {"ko", "xyzzy", english, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoLanguages::matches(c.code, c.query, c.locale), c.expected)
            << c.code << " / " << c.query.toStdString();
}

TEST(VideoLanguages, RowsAreSortedByNameWithTheLocaleCollation) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QStringList all = VideoLanguages::sortedMatches("", english);
    // An empty query filters nothing out, so this is the length of the whole list.
    EXPECT_EQ(all.size(), 62);
    EXPECT_EQ(all.front(), "af"); // Afrikaans
    // By code "id" would come before "is"; the opposite order shows that names are compared.
    EXPECT_LT(all.indexOf("is"), all.indexOf("id")); // Icelandic before Indonesian
    // The collation, not code-point order: "télougou" sorts before "thaï" in French.
    const QLocale french(QLocale::French, QLocale::France);
    const QStringList inFrench = VideoLanguages::sortedMatches("", french);
    // By code point "é" comes after "h", which would put "télougou" behind "thaï".
    EXPECT_LT(inFrench.indexOf("te"), inFrench.indexOf("th"));
    EXPECT_LT(inFrench.indexOf("th"), inFrench.indexOf("tr"));
    EXPECT_TRUE(VideoLanguages::sortedMatches("xyzzy", english).isEmpty());
}

// Space around the text and its case are ignored, and "transcription" is accepted for the original
// mode. Unknown, empty or absent text falls back to bilingual, so parsing does not fail.
TEST(TranscriptDisplayMode, LenientParse) {
    struct Case {
        std::optional<std::string_view> text;
        TranscriptDisplayMode expected;
    };
    const std::vector<Case> cases{{" Translation\n", TranscriptDisplayMode::translation},
                                  {"TRANSCRIPTION", TranscriptDisplayMode::original},
                                  {"original", TranscriptDisplayMode::original},
                                  {"bi-lingual", TranscriptDisplayMode::bilingual},
                                  {"", TranscriptDisplayMode::bilingual},
                                  {std::nullopt, TranscriptDisplayMode::bilingual}};
    for (const Case& c : cases)
        EXPECT_EQ(kivo::library::parseTranscriptDisplayMode(c.text), c.expected) << c.text.value_or("<none>");
    // Each mode's raw value has to parse back to the same mode, or a stored choice would change
    // when it is read.
    for (auto mode : {TranscriptDisplayMode::bilingual, TranscriptDisplayMode::original, TranscriptDisplayMode::translation})
        EXPECT_EQ(kivo::library::parseTranscriptDisplayMode(kivo::library::rawValue(mode)), mode);
}

} // namespace
