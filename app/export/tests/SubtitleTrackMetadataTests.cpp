/*
 * Checks how the tracks and clips of a subtitle document turn into one language code and one
 * title, and what happens when a tag cannot be used. The tests build small documents and pass them
 * with a locale and a recognizer to subtitleTrackMetadata. A fake recognizer with fixed answers
 * keeps these rules apart from real detection and counts how often it is asked. The last test uses
 * the CLD2 recognizer instead, first alone and then through the same function. The limits on the
 * title and on the recognition sample are counted in graphemes, not bytes.
 */
#include "ExportTestSupport.h"

#include "app/export/Cld2LanguageRecognizer.h"
#include "app/export/SubtitleTrackMetadata.h"

#include "base/Unicode.h"

#include <gtest/gtest.h>

namespace kivo::exports {
namespace {

using testing::clip;
using testing::FakeRecognizer;
using testing::track;

// Takes both lists by value and moves them in, so a case can write its document inline. The second
// argument of a clip names the id of its track.
media::SubtitleDocument document(std::vector<media::SubtitleTrack> tracks, std::vector<media::SubtitleClip> clips) {
    media::SubtitleDocument made;
    made.tracks = std::move(tracks);
    made.clips = std::move(clips);
    return made;
}

TEST(SubtitleTrackMetadata, LanguagesFromTagsAndRecognition) {
    FakeRecognizer recognizer;
    // 0.7 and 0.69 lie on either side of the acceptance limit: French at 0.7 gives "fra", while
    // Italian at 0.69 stays "und" and the track keeps its own name.
    recognizer.answers = {{"Bonjour", {"fr", 0.7}}, {"Ciao", {"it", 0.69}}, {"Hola", {"es", 0.95}}};

    const struct {
        const char* name;
        media::SubtitleDocument document;
        std::string code;
        std::string title;
        // Expected calls to the recognizer: one for each visible track that has text but no usable
        // tag. A track tagged "en" costs 0 calls even when its text is French.
        int recognitions;
    } cases[] = {
        {"one tagged track", document({track("a", "A", "en")}, {clip("1", "a", 0, 1, "Hello")}), "eng", "English", 0},
        {"two languages in track order",
         document({track("a", "A", "en"), track("b", "B", "zh-Hans")},
                  {clip("1", "a", 0, 1, "Hello"), clip("2", "b", 0, 1, "你好")}),
         "mul", "English + Chinese", 0},
        {"the same language twice",
         document({track("a", "A", "en-GB"), track("b", "B", "en")},
                  {clip("1", "a", 0, 1, "Hi"), clip("2", "b", 0, 1, "Hey")}),
         "eng", "English", 0},
        {"recognised at 0.7", document({track("a", "A", "und")}, {clip("1", "a", 0, 1, "Bonjour")}), "fra", "French", 1},
        {"0.69 is undetermined", document({track("a", "Mine")}, {clip("1", "a", 0, 1, "Ciao")}), "und", "Mine", 1},
        {"nothing recognised", document({track("a", "Mine", "zz-Fake")}, {clip("1", "a", 0, 1, "???")}), "und", "Mine", 1},
        {"undetermined beside one language",
         document({track("a", "A", "en"), track("b", "Mine")}, {clip("1", "a", 0, 1, "Hi"), clip("2", "b", 0, 1, "??")}),
         "und", "English + Mine", 1},
        {"several languages win over undetermined",
         document({track("a", "A", "en"), track("b", "B"), track("c", "Mine")},
                  {clip("1", "a", 0, 1, "Hi"), clip("2", "b", 0, 1, "Hola"), clip("3", "c", 0, 1, "??")}),
         "mul", "English + Spanish + Mine", 2},
        {"a usable tag wins over the text", document({track("a", "A", "en")}, {clip("1", "a", 0, 1, "Bonjour")}), "eng",
         "English", 0},
        {"hidden and blank tracks are ignored",
         document({track("a", "A", "en", true), track("b", "B", "fr"), track("c", "C", "de")},
                  {clip("1", "a", 0, 1, "Hi"), clip("2", "b", 0, 1, " \n"), clip("3", "c", 0, 1, "Hallo")}),
         "deu", "German", 0},
        {"nothing contributes", document({track("a", "A", "en", true)}, {clip("1", "a", 0, 1, "Hi")}), "und", "Subtitles",
         0},
    };
    for (const auto& c : cases) {
        // The recognizer is shared by the whole table, so without this reset the calls of earlier
        // cases would add up.
        recognizer.calls = 0;
        const auto metadata = subtitleTrackMetadata(c.document, "en_US", recognizer);
        EXPECT_EQ(metadata.languageCode, c.code) << c.name;
        EXPECT_EQ(metadata.title, c.title) << c.name;
        // Also holds for the last case, where no track contributes and the title falls back to
        // "Subtitles".
        EXPECT_TRUE(metadata.initiallyVisible) << c.name;
        EXPECT_EQ(recognizer.calls, c.recognitions) << c.name;
    }
}

TEST(SubtitleTrackMetadata, DisplayNamesFollowTheLocale) {
    FakeRecognizer recognizer;
    const auto metadata =
        subtitleTrackMetadata(document({track("a", "A", "en")}, {clip("1", "a", 0, 1, "Hi")}), "de_DE", recognizer);
    EXPECT_EQ(metadata.title, "Englisch");
}

TEST(SubtitleTrackMetadata, TitleIsCutAndCleaned) {
    FakeRecognizer recognizer;
    const std::string longName(150, 'x');
    // The joined names would have 150 + 3 for " + " + 3 for "Nul" + 150 = 306 characters, so the
    // cut at 200 leaves 44 of the second run of x. The explicit length 4 keeps the NUL inside the
    // name; a plain literal would end at it.
    const auto cut = subtitleTrackMetadata(
        document({track("a", longName), track("b", std::string("N\0ul", 4) + longName)},
                 {clip("1", "a", 0, 1, "?"), clip("2", "b", 0, 1, "?")}),
        "en_US", recognizer);
    EXPECT_EQ(base::unicode::graphemeCount(cut.title), 200u);
    EXPECT_EQ(cut.title.find('\0'), std::string::npos);
    EXPECT_TRUE(cut.title.starts_with(longName + " + Nul"));
}

TEST(SubtitleTrackMetadata, RecognitionSampleStopsAt4000Characters) {
    const std::string long3000(3000, 'a');
    const std::string accented = "e\xCC\x81"; // one character, two scalars
    std::string twoThousand;
    for (int i = 0; i < 2000; ++i)
        twoThousand += accented;
    // The first clip and its line feed take 3001 of the 4000 characters, so 999 accented ones
    // still fit. The closing line feed comes on top, and the third clip adds nothing.
    const auto sample =
        recognitionSample({clip("1", "a", 0, 1, long3000), clip("2", "a", 1, 2, twoThousand), clip("3", "a", 2, 3, "never")});
    EXPECT_EQ(base::unicode::graphemeCount(sample), 4001u) << "4000 characters and the last clip's line feed";
    // Ending on the whole pair shows that the cut did not part the e from its combining accent.
    EXPECT_TRUE(sample.ends_with(accented + "\n"));
    EXPECT_EQ(sample.find("never"), std::string::npos);
    EXPECT_EQ(recognitionSample({clip("1", "a", 0, 1, "ab"), clip("2", "a", 1, 2, "cd")}), "ab\ncd\n");
}

TEST(Cld2LanguageRecognizer, ClearParagraphsAndNoise) {
    const Cld2LanguageRecognizer recognizer;
    const struct {
        const char* text;
        const char* language;
    } cases[] = {
        {"The committee met on Tuesday morning to discuss the new budget for the public library. After a long "
         "debate, the members agreed that the reading rooms should stay open later in the evening during winter.",
         "en"},
        {"Le comité s'est réuni mardi matin pour discuter du nouveau budget de la bibliothèque municipale. Après un "
         "long débat, les membres ont convenu que les salles de lecture resteraient ouvertes plus tard le soir.",
         "fr"},
        {"Der Ausschuss traf sich am Dienstagmorgen, um über den neuen Haushalt der Stadtbibliothek zu sprechen. "
         "Nach einer langen Debatte einigten sich die Mitglieder darauf, die Lesesäle abends länger zu öffnen.",
         "de"},
    };
    for (const auto& c : cases) {
        const auto found = recognizer.dominantLanguage(c.text);
        // ASSERT leaves the test when nothing was found, before the optional is dereferenced
        // below.
        ASSERT_TRUE(found) << c.language;
        EXPECT_EQ(found->identifier, c.language);
        // 0.7 is also the lowest probability the metadata accepts, so a clear paragraph has to
        // reach it.
        EXPECT_GE(found->probability, 0.7) << c.language;
        EXPECT_LE(found->probability, 1.0) << c.language;
    }
    EXPECT_FALSE(recognizer.dominantLanguage(""));
    EXPECT_FALSE(recognizer.dominantLanguage("12345 67890 !!! ???"));

    // Through the metadata: an untagged English track is recognised as English.
    const auto metadata = subtitleTrackMetadata(
        document({track("a", "Untitled")}, {clip("1", "a", 0, 1, cases[0].text)}), "en_US", recognizer);
    EXPECT_EQ(metadata.languageCode, "eng");
    EXPECT_EQ(metadata.title, "English");
}

} // namespace
} // namespace kivo::exports
