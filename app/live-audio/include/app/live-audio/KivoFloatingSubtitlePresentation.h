#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "media/subtitles/SubtitleCue.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace kivo::live_audio {

// What the floating window shows of a cue, in the order of its segmented control.
enum class KivoFloatingSubtitleMode { bilingual, original, translation };

inline constexpr std::array<KivoFloatingSubtitleMode, 3> allFloatingSubtitleModes = {
    KivoFloatingSubtitleMode::bilingual, KivoFloatingSubtitleMode::original, KivoFloatingSubtitleMode::translation};

// The stored form: "bilingual", "original", "translation".
QString rawValue(KivoFloatingSubtitleMode mode);
// Exactly the three stored forms (case-sensitive), else none.
std::optional<KivoFloatingSubtitleMode> floatingSubtitleMode(const QString& raw);
// "Bilingual", "Original", "Translation", translated.
QString label(KivoFloatingSubtitleMode mode);

// One shown line; `original` marks the source-language text.
struct FloatingSubtitleLine {
    QString text;
    bool original = false;

    friend bool operator==(const FloatingSubtitleLine&, const FloatingSubtitleLine&) = default;
};

// The floating window's state: the cue it shows and the two user choices, which are read from the
// settings when it is created and written back on every change.
class KivoFloatingSubtitlePresentation : public QObject {
    Q_OBJECT

public:
    static constexpr const char* modeKey = "kivo.live.floating-subtitles.mode";
    static constexpr const char* fontSizeKey = "kivo.live.floating-subtitles.font-size";
    static constexpr double defaultFontSize = 24;
    static constexpr double minimumFontSize = 14;
    static constexpr double maximumFontSize = 40;

    explicit KivoFloatingSubtitlePresentation(std::optional<media::SubtitleCue> cue, QObject* parent = nullptr);

    const std::optional<media::SubtitleCue>& cue() const { return cue_; }
    KivoFloatingSubtitleMode mode() const { return mode_; }
    double fontSize() const { return fontSize_; }

    void setCue(std::optional<media::SubtitleCue> cue);
    void setMode(KivoFloatingSubtitleMode mode);
    // Non-finite becomes 24, anything else is clamped to 14...40.
    void setFontSize(double size);

    std::vector<FloatingSubtitleLine> lines() const;

    // 24 for non-finite, else clamped to 14...40.
    static double clampedFontSize(double size);
    // The stored size: its text as a finite C-locale number (the settings file keeps no number type),
    // clamped; anything else gives 24.
    static double storedFontSize(const QVariant& stored);

signals:
    void cueChanged();
    void modeChanged();
    void fontSizeChanged();

private:
    std::optional<media::SubtitleCue> cue_;
    KivoFloatingSubtitleMode mode_ = KivoFloatingSubtitleMode::bilingual;
    double fontSize_ = defaultFontSize;
};

} // namespace kivo::live_audio
