/*
 * Pins down, character by character, the ASS script that SubtitleScript::ass builds from cues, a
 * default style, per-cue overrides, an aspect ratio and a flag for independent layers. Expected
 * scripts are assembled from headerFor, textLine and boxLine, while dialogue() strips the header
 * so that most tests compare cue lines alone. The cases go from header and style values through
 * escaping and time formatting to the way overlapping cues are stacked or merged. Some also call
 * the script_text helpers directly, so a failure shows whether the helper or the assembly changed.
 */
#include "media/subtitles/SubtitleScript.h"

#include "SubtitleScriptText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace media {
namespace {

using Overrides = std::unordered_map<std::string, SubtitleStyle>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The part of the expected header that does not depend on the aspect ratio. dialogue() searches
// for this exact text to find where the cue lines begin, so a change to the generated header has
// to be repeated here or nearly every test fails.
const std::string stylesAndEvents =
    "ScaledBorderAndShadow: yes\n"
    "WrapStyle: 0\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,HelveticaNeue,52,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,2,0,2,54,54,0,1\n"
    "Style: Box,HelveticaNeue,52,&HFFFFFFFF,&HFFFFFFFF,&H80000000,&H80000000,-1,0,0,0,100,100,0,0,3,9,0,2,54,54,0,1\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The script's width is fixed at 1080 and only the height varies. It appears twice, as PlayResY
// and LayoutResY, and the two must agree.
std::string headerFor(int height) {
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: " + std::to_string(height) +
           "\nLayoutResX: 1080\nLayoutResY: " + std::to_string(height) + "\n" + stylesAndEvents;
}

// Position for the default style at 16:9: x is half of 1080, and y is 0.9 of the height 608, which
// is 547.2 and is cut to 547. Tests at another aspect ratio cannot use this prefix, because y
// changes with the height.
const std::string defaultPrefix = "\\an2\\pos(540,547)\\fnHelveticaNeue\\fs52\\b1\\shad0";
// ASS writes colours as blue, green, red. The text colour has a leading alpha byte, giving eight
// digits, while the outline colour has six.
const std::string defaultColours = "\\1c&H00FFFFFF&\\3c&H000000&\\bord2.00";

std::string textLine(int layer, const std::string& start, const std::string& end, const std::string& text,
                     const std::string& prefix = defaultPrefix, const std::string& colours = defaultColours) {
    return "Dialogue: " + std::to_string(layer) + "," + start + "," + end + ",Default,,54,54,0,,{" + prefix +
           colours + "}" + text + "\n";
}

// The box repeats the text with the same position and font, so that it is measured like the line
// it sits behind. Alpha FF hides the letters and alpha 80 leaves the box half transparent; the box
// shape itself comes from BorderStyle 3 in the Box style.
std::string boxLine(int layer, const std::string& start, const std::string& end, const std::string& text,
                    const std::string& prefix = defaultPrefix) {
    return "Dialogue: " + std::to_string(layer) + "," + start + "," + end + ",Box,,54,54,0,,{" + prefix +
           "\\1a&HFF&\\3c&H000000&\\3a&H80&\\bord9}" + text + "\n";
}

// The dialogue lines of a script: what follows the fixed header.
std::string dialogue(const std::string& script) {
    const auto at = script.find(stylesAndEvents);
    // This expectation does not stop the test, so the whole script is returned when the header is
    // not found and the caller's comparison then prints it.
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? script : script.substr(at + stylesAndEvents.size());
}

SubtitleCue cue(std::string id, std::int64_t start, std::int64_t end, std::string original,
                std::string translation = "") {
    return SubtitleCue{std::move(id), start, end, std::move(original), std::move(translation)};
}

// Six lines from headerFor and eight from stylesAndEvents make the fourteen.
TEST(SubtitleScript, NoCuesGiveTheFourteenHeaderLines) {
    const std::string script = SubtitleScript::ass({}, SubtitleStyle{}, {}, 16.0 / 9.0, false);
    EXPECT_EQ(script, headerFor(608));
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 14);
}

TEST(SubtitleScript, HeightFollowsTheAspectRatio) {
    // The height is 1080 divided by the aspect ratio, rounded: 16:9 gives 607.5 and so 608. Ratios
    // are held between 0.125 and 8, so 100 gives 1080 / 8 = 135, while 0 and -3 give 1080 / 0.125
    // = 8640. Values that are not finite are replaced by 16:9 before that limit applies, which is
    // why negative infinity gives 608 and not 8640.
    const struct {
        double aspect;
        int height;
    } cases[] = {{16.0 / 9.0, 608}, {1.7777777777777777, 608}, {4.0 / 3.0, 810}, {1, 1080}, {9.0 / 16.0, 1920},
                 {nan, 608}, {infinity, 608}, {-infinity, 608}, {100, 135}, {8, 135}, {0.01, 8640}, {0, 8640},
                 {-3, 8640}, {2.0, 540}};
    for (const auto& c : cases)
        EXPECT_EQ(SubtitleScript::ass({}, SubtitleStyle{}, {}, c.aspect, true), headerFor(c.height)) << c.aspect;
}

TEST(SubtitleScript, DefaultStyleLine) {
    const auto script = SubtitleScript::ass({cue("a", 0, 1500, "Hello")}, SubtitleStyle{}, {}, 16.0 / 9.0, false);
    EXPECT_EQ(script, headerFor(608) + textLine(1, "0:00:00.00", "0:00:01.50", "Hello"));
}

TEST(SubtitleScript, OverrideValuesFromTheStyle) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; nan and infinity
        // are constants at namespace scope.
        void (*change)(SubtitleStyle&);
        // With a ratio of 1 the height is 1080, so y can be checked against the same scale as x.
        double aspect;
        // Most fragments run on to the next tag or the closing brace, so a longer number cannot
        // match by accident: "\fs18\" is not found in "\fs180\".
        std::string expected; // part of the text line
    };
    // Numbers are limited first and then cut, not rounded: x 0.333 gives 359.64 and so 359, and y
    // 1.0 is held at 0.97, giving 1047.6 and so 1047. Without a y, the position is one minus the
    // bottom margin. NaN and infinity select the default instead of a limit. Colour names are
    // case-sensitive and work for the text only, so "yellow" as an outline falls back to black.
    // Hex input is reordered: ff8800 becomes 0088FF.
    const Case cases[] = {
        {"x 0.97", [](SubtitleStyle& s) { s.positionX = 0.97; }, 16.0 / 9.0, "\\pos(1026,547)"},
        {"x 0.01", [](SubtitleStyle& s) { s.positionX = 0.01; }, 16.0 / 9.0, "\\pos(54,547)"},
        {"x 0.05", [](SubtitleStyle& s) { s.positionX = 0.05; }, 16.0 / 9.0, "\\pos(54,547)"},
        {"x 0.333", [](SubtitleStyle& s) { s.positionX = 0.333; }, 16.0 / 9.0, "\\pos(359,547)"},
        {"x NaN", [](SubtitleStyle& s) { s.positionX = nan; }, 16.0 / 9.0, "\\pos(540,547)"},
        {"x infinite", [](SubtitleStyle& s) { s.positionX = infinity; }, 16.0 / 9.0, "\\pos(540,547)"},
        {"y 1.0", [](SubtitleStyle& s) { s.positionY = 1.0; }, 1, "\\pos(540,1047)"},
        {"y 0.01", [](SubtitleStyle& s) { s.positionY = 0.01; }, 1, "\\pos(540,86)"},
        {"y NaN", [](SubtitleStyle& s) { s.positionY = nan; }, 1, "\\pos(540,972)"},
        {"y from margin", [](SubtitleStyle& s) { s.bottomMargin = 0.25; }, 1, "\\pos(540,810)"},
        {"y margin too big", [](SubtitleStyle& s) { s.bottomMargin = 0.99; }, 1, "\\pos(540,86)"},
        {"size 10", [](SubtitleStyle& s) { s.fontSize = 10; }, 1, "\\fs18\\"},
        {"size 200", [](SubtitleStyle& s) { s.fontSize = 200; }, 1, "\\fs120\\"},
        {"size 33.9", [](SubtitleStyle& s) { s.fontSize = 33.9; }, 1, "\\fs33\\"},
        {"size NaN", [](SubtitleStyle& s) { s.fontSize = nan; }, 1, "\\fs52\\"},
        {"not bold", [](SubtitleStyle& s) { s.bold = false; }, 1, "\\b0\\shad0"},
        {"bold", [](SubtitleStyle& s) { s.bold = true; }, 1, "\\b1\\shad0"},
        {"serif", [](SubtitleStyle& s) { s.fontFamily = "serif"; }, 1, "\\fnGeorgia\\"},
        {"rounded", [](SubtitleStyle& s) { s.fontFamily = "rounded"; }, 1, "\\fnAvenir Next\\"},
        {"mono", [](SubtitleStyle& s) { s.fontFamily = "mono"; }, 1, "\\fnMenlo\\"},
        {"Serif", [](SubtitleStyle& s) { s.fontFamily = "Serif"; }, 1, "\\fnHelveticaNeue\\"},
        {"outline 7.5", [](SubtitleStyle& s) { s.outlineWidth = 7.5; }, 1, "\\bord6.00}"},
        {"outline -3", [](SubtitleStyle& s) { s.outlineWidth = -3; }, 1, "\\bord0.00}"},
        {"outline 1.5", [](SubtitleStyle& s) { s.outlineWidth = 1.5; }, 1, "\\bord1.50}"},
        {"outline 0.125", [](SubtitleStyle& s) { s.outlineWidth = 0.125; }, 1, "\\bord0.12}"},
        {"outline NaN", [](SubtitleStyle& s) { s.outlineWidth = nan; }, 1, "\\bord2.00}"},
        {"text #ff8800", [](SubtitleStyle& s) { s.textColor = "#ff8800"; }, 1, "\\1c&H000088FF&\\"},
        {"text ##00ff00#", [](SubtitleStyle& s) { s.textColor = "##00ff00#"; }, 1, "\\1c&H0000FF00&\\"},
        {"text yellow", [](SubtitleStyle& s) { s.textColor = "yellow"; }, 1, "\\1c&H0059DFFF&\\"},
        {"text Yellow", [](SubtitleStyle& s) { s.textColor = "Yellow"; }, 1, "\\1c&H00FFFFFF&\\"},
        {"text cyan", [](SubtitleStyle& s) { s.textColor = "cyan"; }, 1, "\\1c&H00F4DE59&\\"},
        {"text black", [](SubtitleStyle& s) { s.textColor = "black"; }, 1, "\\1c&H00121212&\\"},
        {"text 000000", [](SubtitleStyle& s) { s.textColor = "000000"; }, 1, "\\1c&H00000000&\\"},
        {"text +12345", [](SubtitleStyle& s) { s.textColor = "+12345"; }, 1, "\\1c&H00452301&\\"},
        {"text -00000", [](SubtitleStyle& s) { s.textColor = "-00000"; }, 1, "\\1c&H00000000&\\"},
        {"text -00001", [](SubtitleStyle& s) { s.textColor = "-00001"; }, 1, "\\1c&H00FFFFFF&\\"},
        {"text #fff", [](SubtitleStyle& s) { s.textColor = "#fff"; }, 1, "\\1c&H00FFFFFF&\\"},
        {"text GGGGGG", [](SubtitleStyle& s) { s.textColor = "GGGGGG"; }, 1, "\\1c&H00FFFFFF&\\"},
        {"outline #102030", [](SubtitleStyle& s) { s.outlineColor = "#102030"; }, 1, "\\3c&H302010&\\"},
        {"outline yellow", [](SubtitleStyle& s) { s.outlineColor = "yellow"; }, 1, "\\3c&H000000&\\"},
    };
    for (const auto& c : cases) {
        SubtitleStyle style;
        // Each case changes one field of a fresh default style, so cases cannot influence one
        // another.
        c.change(style);
        const auto lines = dialogue(SubtitleScript::ass({cue("a", 0, 1000, "x")}, style, {}, c.aspect, false));
        EXPECT_NE(lines.find(c.expected), std::string::npos) << c.name << ": " << lines;
        // Without a dark background a cue yields one line, the text, and no box.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << c.name;
    }
}

// A bilingual style puts the original above the translation and leaves out whichever is empty.
// Otherwise the translation is shown alone, and the original only when there is no translation.
// The one-millisecond cues start and end at the same centisecond and must still be written.
TEST(SubtitleScript, DisplayTextFollowsTheBilingualChoice) {
    SubtitleStyle bilingual;
    SubtitleStyle single;
    single.bilingual = false;
    const struct {
        SubtitleCue cue;
        // A reference to one of the two styles above, which outlive the table.
        const SubtitleStyle& style;
        std::string text;
    } cases[] = {
        {cue("a", 0, 1, "Hello", "你好"), bilingual, "Hello\\N你好"},
        {cue("a", 0, 1, "Hello", ""), bilingual, "Hello"},
        {cue("a", 0, 1, "", "你好"), bilingual, "你好"},
        {cue("a", 0, 1, "Hello", "你好"), single, "你好"},
        {cue("a", 0, 1, "Hello", ""), single, "Hello"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dialogue(SubtitleScript::ass({c.cue}, c.style, {}, 16.0 / 9.0, false)),
                  textLine(1, "0:00:00.00", "0:00:00.00", c.text))
            << c.text;
}

TEST(SubtitleScript, TextCannotOpenOverrideBlocksOrBreakTheLine) {
    // Braces are escaped, and a word joiner (U+2060) after each backslash keeps it from forming a
    // tag or a break with the next letter. A newline becomes \N, so text that looks like a
    // Dialogue line stays inside its own entry; carriage returns and NUL bytes are dropped. Commas
    // stay, since Text is the last field of the line. The NUL case passes its length of 8, because
    // the string would otherwise end at the NUL.
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"a{b}\\c\nd", "a\\{b\\}\\\u2060c\\Nd"},
        {"{\\fs300\\pos(0,0)}big", "\\{\\\u2060fs300\\\u2060pos(0,0)\\}big"},
        {"\\N\\n\\h", "\\\u2060N\\\u2060n\\\u2060h"},
        {"one\r\ntwo\rthree", "one\\Ntwothree"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"[Events]\nDialogue: 9,x", "[Events]\\NDialogue: 9,x"},
        {"a,b,,c", "a,b,,c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(script_text::escapedDialogue(c.text), c.written);
        // Repeats the check through the whole script, so that skipping the escaping there would
        // also be noticed.
        EXPECT_EQ(dialogue(SubtitleScript::ass({cue("a", 0, 10, c.text)}, SubtitleStyle{}, {}, 16.0 / 9.0, false)),
                  textLine(1, "0:00:00.00", "0:00:00.01", c.written));
    }
}

TEST(SubtitleScript, FontNamesCannotBreakAStyleLineOrATag) {
    EXPECT_EQ(script_text::safeFontName("Avenir Next"), "Avenir Next");
    // A comma separates the fields of a Style line, so one inside a name would shift all the
    // fields after it.
    EXPECT_EQ(script_text::safeFontName("Noto,Sans"), "NotoSans");
    // Without the backslash and braces, what looked like a tag is left as ordinary letters of the
    // name.
    EXPECT_EQ(script_text::safeFontName("A\\fs300{B}"), "Afs300B");
    // Control characters go, but the colon and the space stay: on the same line they start nothing
    // new.
    EXPECT_EQ(script_text::safeFontName("Line\nStyle: Evil\r\t"), "LineStyle: Evil");
    EXPECT_EQ(script_text::safeFontName("思源黑体"), "思源黑体");
}

TEST(SubtitleScript, TimesAreTruncatedToCentiseconds) {
    // Each field is the total in its unit minus what the larger unit already covers. For 3,723,456
    // ms that is 1 hour, 62 - 60 = 2 minutes, 3723 - 3720 = 3 seconds and 372345 - 372300 = 45
    // centiseconds. Division cuts toward zero, so a negative time carries its sign in every field
    // that is not zero. Ten thousand hours does not fit in 32 bits.
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {{0, "0:00:00.00"},       {9, "0:00:00.00"},        {3'723'456, "1:02:03.45"},
                 {59'999, "0:00:59.99"},  {3'600'000, "1:00:00.00"}, {36'000'000'000, "10000:00:00.00"},
                 {-1'500, "0:00:-1.-50"}, {-7'384'567, "-2:-3:-4.-56"}};
    for (const auto& c : cases) {
        EXPECT_EQ(script_text::time(c.ms), c.text);
        // The same as the C library's formatting of the same fields.
        const long long ms = c.ms;
        char expected[80];
        std::snprintf(expected, sizeof expected, "%lld:%02lld:%02lld.%02lld", ms / 3600000,
                      ms / 60000 - (ms / 3600000) * 60, ms / 1000 - (ms / 60000) * 60, ms / 10 - (ms / 1000) * 100);
        EXPECT_EQ(script_text::time(c.ms), expected);
    }
}

// The box is on layer 0 and the text on layer 1, since higher layers are drawn on top. Both lines
// carry the same escaped text.
TEST(SubtitleScript, DarkBackgroundAddsABoxLineUnderTheText) {
    SubtitleStyle style;
    style.darkBackground = true;
    EXPECT_EQ(dialogue(SubtitleScript::ass({cue("a", 1000, 2000, "a{b")}, style, {}, 16.0 / 9.0, false)),
              boxLine(0, "0:00:01.00", "0:00:02.00", "a\\{b") + textLine(1, "0:00:01.00", "0:00:02.00", "a\\{b"));
}

// With independent layers, the cue at index i takes layer 2i for its box and 2i + 1 for its text,
// even where nothing overlaps. Times stay whole: B runs inside A, and neither is split or merged.
TEST(SubtitleScript, IndependentLayersStackEveryCueInOrder) {
    SubtitleStyle style;
    style.darkBackground = true;
    const std::vector<SubtitleCue> cues{cue("a", 0, 3000, "A"), cue("b", 1000, 2000, "B"), cue("c", 5000, 6000, "C")};
    EXPECT_EQ(dialogue(SubtitleScript::ass(cues, style, {}, 16.0 / 9.0, true)),
              boxLine(0, "0:00:00.00", "0:00:03.00", "A") + textLine(1, "0:00:00.00", "0:00:03.00", "A") +
                  boxLine(2, "0:00:01.00", "0:00:02.00", "B") + textLine(3, "0:00:01.00", "0:00:02.00", "B") +
                  boxLine(4, "0:00:05.00", "0:00:06.00", "C") + textLine(5, "0:00:05.00", "0:00:06.00", "C"));
}

TEST(SubtitleScript, OverlappingCuesMergePerSpanAndStyle) {
    // B is listed first but starts later. The starts and ends cut the time at 0, 1, 2 and 3
    // seconds, and in the shared second the texts are joined by start time, a before b.
    const std::vector<SubtitleCue> cues{cue("B", 1000, 3000, "b"), cue("A", 0, 2000, "a")};
    EXPECT_EQ(dialogue(SubtitleScript::ass(cues, SubtitleStyle{}, {}, 16.0 / 9.0, false)),
              textLine(1, "0:00:00.00", "0:00:01.00", "a") + textLine(1, "0:00:01.00", "0:00:02.00", "a\\Nb") +
                  textLine(1, "0:00:02.00", "0:00:03.00", "b"));

    // Another style for B splits the shared span into one entry per style, in the order the cues start.
    SubtitleStyle yellow;
    // The named yellow is FFDF59, written in reverse byte order as 59DFFF below.
    yellow.textColor = "yellow";
    const std::string yellowColours = "\\1c&H0059DFFF&\\3c&H000000&\\bord2.00";
    EXPECT_EQ(dialogue(SubtitleScript::ass(cues, SubtitleStyle{}, Overrides{{"B", yellow}}, 16.0 / 9.0, false)),
              textLine(1, "0:00:00.00", "0:00:01.00", "a") + textLine(1, "0:00:01.00", "0:00:02.00", "a") +
                  textLine(1, "0:00:01.00", "0:00:02.00", "b", defaultPrefix, yellowColours) +
                  textLine(1, "0:00:02.00", "0:00:03.00", "b", defaultPrefix, yellowColours));
}

TEST(SubtitleScript, MergedTextsUseEachCuesDisplayTextAndSkipGaps) {
    SubtitleStyle style;
    style.darkBackground = true;
    // Nothing is shown between 2000 and 3000 ms, so that span must produce no line at all. Each
    // remaining span reuses layers 0 and 1, with one box around the whole merged text.
    const std::vector<SubtitleCue> cues{cue("1", 0, 2000, "one", "一"), cue("2", 1000, 2000, "two", "二"),
                                        cue("3", 3000, 4000, "three", "")};
    EXPECT_EQ(dialogue(SubtitleScript::ass(cues, style, {}, 16.0 / 9.0, false)),
              boxLine(0, "0:00:00.00", "0:00:01.00", "one\\N一") + textLine(1, "0:00:00.00", "0:00:01.00", "one\\N一") +
                  boxLine(0, "0:00:01.00", "0:00:02.00", "one\\N一\\Ntwo\\N二") +
                  textLine(1, "0:00:01.00", "0:00:02.00", "one\\N一\\Ntwo\\N二") +
                  boxLine(0, "0:00:03.00", "0:00:04.00", "three") + textLine(1, "0:00:03.00", "0:00:04.00", "three"));
}

TEST(SubtitleScript, CuesThatDoNotOverlapKeepTheirOrder) {
    // Each cue ends exactly where another begins, which does not count as overlapping. The cues
    // are therefore written as listed, C first, and not sorted by time.
    const std::vector<SubtitleCue> cues{cue("c", 4000, 5000, "C"), cue("a", 0, 2000, "A"), cue("b", 2000, 4000, "B")};
    EXPECT_EQ(dialogue(SubtitleScript::ass(cues, SubtitleStyle{}, {}, 16.0 / 9.0, false)),
              textLine(1, "0:00:04.00", "0:00:05.00", "C") + textLine(1, "0:00:00.00", "0:00:02.00", "A") +
                  textLine(1, "0:00:02.00", "0:00:04.00", "B"));
}

TEST(SubtitleScript, OverridesMatchCanonicallyEqualIds) {
    SubtitleStyle serif;
    serif.fontFamily = "serif";
    // Both strings show the same word, but é is one code point here and an e with a combining
    // accent below. Their bytes differ, so a direct lookup in the map would miss the override.
    const std::string composed = "caf\u00e9";
    const std::string decomposed = "cafe\u0301";
    const auto lines = dialogue(
        SubtitleScript::ass({cue(decomposed, 0, 10, "x"), cue("other", 20, 30, "y")}, SubtitleStyle{},
                            Overrides{{composed, serif}}, 16.0 / 9.0, false));
    // The first cue takes the serif font from the override, and the second, whose id matches
    // nothing, keeps the default style.
    EXPECT_EQ(lines, textLine(1, "0:00:00.00", "0:00:00.01", "x", "\\an2\\pos(540,547)\\fnGeorgia\\fs52\\b1\\shad0") +
                         textLine(1, "0:00:00.02", "0:00:00.03", "y"));
}

} // namespace
} // namespace media
