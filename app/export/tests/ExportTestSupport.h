/*
 * Builders and a stub that give export code fixed input. track() and clip() make single subtitle
 * entries, bilingualDocument() joins them through matching track ids, and project() wraps a
 * document in a record with a set owner, revision and fingerprint. FakeRecognizer stands in where
 * a LanguageRecognizer is wanted: a test fills its answers beforehand and reads the call count and
 * samples afterwards.
 */
#pragma once

// Small projects and documents shared by the export tests.

#include "app/export/LanguageRecognizer.h"

#include "app/library/LocalProject.h"

#include "media/subtitles/SubtitleDocument.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::exports::testing {

inline media::SubtitleTrack track(std::string id, std::string name, std::optional<std::string> language = std::nullopt,
                                  bool hidden = false) {
    media::SubtitleTrack made(std::move(id), std::move(name), std::move(language), media::SubtitleTrackRole::custom, {});
    made.hidden = hidden;
    return made;
}

inline media::SubtitleClip clip(std::string id, std::string trackID, std::int64_t startMs, std::int64_t endMs,
                                std::string text) {
    media::SubtitleClip made;
    made.id = std::move(id);
    made.trackID = std::move(trackID);
    made.startMs = startMs;
    made.endMs = endMs;
    made.text = std::move(text);
    return made;
}

// Two visible tracks of two clips each, over a 60 s video.
inline media::SubtitleDocument bilingualDocument() {
    media::SubtitleDocument document;
    document.tracks = {track("source", "Original", "en"), track("translation", "Translation", "de")};
    // The translation clips repeat the source times exactly: s1 and t1 share 1000 to 2000 ms, s2
    // and t2 share 3000 to 4000 ms.
    document.clips = {clip("s1", "source", 1000, 2000, "Hello there"), clip("s2", "source", 3000, 4000, "Good bye"),
                      clip("t1", "translation", 1000, 2000, "Hallo"), clip("t2", "translation", 3000, 4000, "Tschüss")};
    return document;
}

inline library::LocalProject project(media::SubtitleDocument document, std::string name = "Clip") {
    library::LocalProject made = library::LocalProject::initial("de");
    made.owner = "user-1";
    made.name = std::move(name);
    made.videoFilename = "original.mp4";
    made.fingerprint = std::string(64, 'a');
    made.durationMs = 60'000;
    made.coreRevision = "rev-1";
    made.revision = 7;
    made.subtitleDocument = std::move(document);
    return made;
}

// Answers with a fixed language per sample prefix, and counts its calls.
class FakeRecognizer final : public LanguageRecognizer {
public:
    std::optional<RecognizedLanguage> dominantLanguage(std::string_view text) const override {
        ++calls;
        samples.emplace_back(text);
        // The map is walked in key order and the first prefix that fits wins, so with both "He"
        // and "Hello" stored, "Hello there" gets the answer for "He".
        for (const auto& [prefix, answer] : answers) {
            if (text.starts_with(prefix))
                return answer;
        }
        return std::nullopt;
    }

    std::map<std::string, RecognizedLanguage> answers;
    // Mutable because dominantLanguage() is const. Neither this nor samples is locked, so read
    // them while no recognition is running.
    mutable int calls = 0;
    mutable std::vector<std::string> samples;
};

} // namespace kivo::exports::testing
