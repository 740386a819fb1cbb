/*
 * These tests pin the names, numbers and order of the diagnostic vocabulary, and how a set of
 * fields stores its values. Levels, categories and processes are checked from text or number to
 * enum value and mostly back again, with unknown input giving an empty optional instead of a
 * default. The static assertions at the end are checked while compiling, so breaking them stops
 * the build.
 */
#include "diagnostics/DiagnosticCategory.h"
#include "diagnostics/DiagnosticLevel.h"
#include "diagnostics/DiagnosticProcess.h"
#include "diagnostics/DiagnosticValue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace diagnostics {
namespace {

TEST(DiagnosticLevelTest, ParsesNamesCaseInsensitivelyWithoutTrimming) {
    struct Case {
        std::string text;
        std::optional<DiagnosticLevel> expected;
    };
    // Letter case is ignored, but the whole text must match: a prefix such as "inf", a longer word
    // or a surrounding space is refused.
    const Case cases[] = {
        {"Info", DiagnosticLevel::info},       {"warning", DiagnosticLevel::warning},
        {"WARNING", DiagnosticLevel::warning}, {"Warning", DiagnosticLevel::warning},
        {"OFF", DiagnosticLevel::off},         {"debug", DiagnosticLevel::debug},
        {"ERROR", DiagnosticLevel::error},     {"information", std::nullopt},
        {"", std::nullopt},                    {" info", std::nullopt},
        {"info ", std::nullopt},               {"inf", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseDiagnosticLevel(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DiagnosticLevelTest, RawValuesNamesMasksAndOrder) {
    struct Case {
        int raw;
        std::optional<DiagnosticLevel> level;
    };
    // Numbers between or beyond the known levels, such as 25 and 50, are not rounded to a
    // neighbour.
    const Case cases[] = {{10, DiagnosticLevel::debug}, {20, DiagnosticLevel::info},   {30, DiagnosticLevel::warning},
                          {40, DiagnosticLevel::error}, {100, DiagnosticLevel::off},   {25, std::nullopt},
                          {0, std::nullopt},            {-10, std::nullopt},           {50, std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(diagnosticLevelFromRawValue(c.raw), c.level) << c.raw;

    EXPECT_EQ(name(DiagnosticLevel::warning), "warning");
    // Each level but off has one bit of its own, so masks can be combined with a bitwise or; off
    // adds nothing to such a set.
    EXPECT_EQ(severityMask(DiagnosticLevel::debug), 8u);
    EXPECT_EQ(severityMask(DiagnosticLevel::info), 4u);
    EXPECT_EQ(severityMask(DiagnosticLevel::warning), 2u);
    EXPECT_EQ(severityMask(DiagnosticLevel::error), 1u);
    EXPECT_EQ(severityMask(DiagnosticLevel::off), 0u);
    // Strictly rising raw values keep the list sorted by severity and rule out duplicates.
    for (std::size_t i = 1; i < allDiagnosticLevels.size(); ++i)
        EXPECT_LT(rawValue(allDiagnosticLevels[i - 1]), rawValue(allDiagnosticLevels[i]));
    EXPECT_EQ(allDiagnosticLevels.back(), DiagnosticLevel::off);
}

TEST(DiagnosticCategoryTest, RawValuesAreExactAndCaseSensitive) {
    EXPECT_EQ(diagnosticCategoryFromRawValue("media"), DiagnosticCategory::media);
    // The enumerator has a trailing underscore because export is a C++ keyword; the text form
    // stays without it.
    EXPECT_EQ(diagnosticCategoryFromRawValue("export"), DiagnosticCategory::export_);
    EXPECT_EQ(diagnosticCategoryFromRawValue("Media"), std::nullopt);
    EXPECT_EQ(diagnosticCategoryFromRawValue("App"), std::nullopt);
    EXPECT_EQ(diagnosticCategoryFromRawValue(""), std::nullopt);
    const char* names[] = {"app",     "auth",    "subscription", "network", "playback", "subtitles",
                           "upload",  "storage", "browser",      "export",  "media"};
    // Each name must survive the round trip from text to category and back.
    for (const char* n : names) {
        const auto category = diagnosticCategoryFromRawValue(n);
        ASSERT_TRUE(category) << n;
        EXPECT_EQ(rawValue(*category), n);
    }
}

TEST(DiagnosticProcessTest, RawValuesAndOrder) {
    // The size is asserted first, because the indexing below would be out of range on a shorter
    // list.
    ASSERT_EQ(allDiagnosticProcesses.size(), 3u);
    EXPECT_EQ(rawValue(allDiagnosticProcesses[0]), "app");
    EXPECT_EQ(rawValue(allDiagnosticProcesses[1]), "broadcast");
    EXPECT_EQ(rawValue(allDiagnosticProcesses[2]), "share");
    EXPECT_EQ(diagnosticProcessFromRawValue("share"), DiagnosticProcess::share);
    EXPECT_EQ(diagnosticProcessFromRawValue("App"), std::nullopt);
}

TEST(DiagnosticFieldsTest, SettingAnExistingKeyReplacesItsValueAlsoPastTheInlineRoom) {
    DiagnosticFields fields;
    // Fills the keys "a" to "t" with 0 to 19. Replacing "c" and "s" then changes both value and
    // kind while the size stays 20, and "t" must still hold 19.
    for (int i = 0; i < 20; ++i)
        fields.set(std::string(1, static_cast<char>('a' + i)), i);
    fields.set("c", true);
    fields.set("s", "label");
    ASSERT_EQ(fields.size(), 20u);
    EXPECT_EQ(*fields.find("c"), DiagnosticValue::flag(true));
    EXPECT_EQ(*fields.find("s"), DiagnosticValue::label("label"));
    EXPECT_EQ(*fields.find("t"), DiagnosticValue::number(19));

    // The move must carry over all 20 entries; only the new object is looked at afterwards.
    DiagnosticFields moved = std::move(fields);
    EXPECT_EQ(moved.size(), 20u);
    // A repeated key in the list follows the same rule as set: "x" ends as 2, and two entries
    // remain.
    DiagnosticFields small{{"x", 1}, {"y", false}, {"x", 2}};
    DiagnosticFields copy = small;
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(*copy.find("x"), DiagnosticValue::number(2));
    // A missing key gives a null pointer, so callers must test the result before they dereference
    // it.
    EXPECT_EQ(copy.find("z"), nullptr);
}

} // namespace
} // namespace diagnostics

namespace diagnostics {
namespace {

// Labels are program text only: nothing built at run time converts to one.
static_assert(std::is_constructible_v<DiagnosticValue, decltype("literal")>);
// A literal keeps its array type and is accepted, while a pointer has lost it. Pointers also
// convert implicitly to bool, so this guards against text quietly becoming a flag.
static_assert(!std::is_constructible_v<DiagnosticValue, const char*>);
static_assert(!std::is_constructible_v<DiagnosticValue, std::string>);
static_assert(!std::is_constructible_v<DiagnosticValue, std::string_view>);
static_assert(!std::is_convertible_v<const char*, StaticText>);
static_assert(!std::is_convertible_v<std::string, StaticText>);

} // namespace
} // namespace diagnostics
