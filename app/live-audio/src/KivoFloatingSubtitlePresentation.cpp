/*
 * Keeps what the floating subtitles show: a cue, the choice of its two texts and a font size. Mode
 * and size are read from QSettings on construction and written back by their setters, while the
 * cue lives in memory alone. lines() combines cue and mode on demand, so views re-read it after a
 * change signal.
 */
#include "app/live-audio/KivoFloatingSubtitlePresentation.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace kivo::live_audio {

// These strings are the stored form of the mode. Renaming one makes floatingSubtitleMode() reject
// settings saved earlier, and the constructor then falls back to bilingual.
QString rawValue(KivoFloatingSubtitleMode mode) {
    switch (mode) {
    case KivoFloatingSubtitleMode::original:
        return QStringLiteral("original");
    case KivoFloatingSubtitleMode::translation:
        return QStringLiteral("translation");
    case KivoFloatingSubtitleMode::bilingual:
        break;
    }
    return QStringLiteral("bilingual");
}

std::optional<KivoFloatingSubtitleMode> floatingSubtitleMode(const QString& raw) {
    for (const auto mode : allFloatingSubtitleModes) {
        if (raw == rawValue(mode))
            return mode;
    }
    return std::nullopt;
}

QString label(KivoFloatingSubtitleMode mode) {
    switch (mode) {
    case KivoFloatingSubtitleMode::original:
        return QCoreApplication::translate("KivoFloatingSubtitleMode", "Original");
    case KivoFloatingSubtitleMode::translation:
        return QCoreApplication::translate("KivoFloatingSubtitleMode", "Translation");
    case KivoFloatingSubtitleMode::bilingual:
        break;
    }
    return QCoreApplication::translate("KivoFloatingSubtitleMode", "Bilingual");
}

KivoFloatingSubtitlePresentation::KivoFloatingSubtitlePresentation(std::optional<media::SubtitleCue> cue,
                                                                   QObject* parent)
    : QObject(parent), cue_(std::move(cue)) {
    const QSettings settings;
    // A missing key reads as an empty string, which matches no mode and so ends up as bilingual.
    mode_ = floatingSubtitleMode(settings.value(QString::fromLatin1(modeKey)).toString())
                .value_or(KivoFloatingSubtitleMode::bilingual);
    fontSize_ = storedFontSize(settings.value(QString::fromLatin1(fontSizeKey)));
}

void KivoFloatingSubtitlePresentation::setCue(std::optional<media::SubtitleCue> cue) {
    cue_ = std::move(cue);
    emit cueChanged();
}

void KivoFloatingSubtitlePresentation::setMode(KivoFloatingSubtitleMode mode) {
    mode_ = mode;
    QSettings().setValue(QString::fromLatin1(modeKey), rawValue(mode));
    emit modeChanged();
}

void KivoFloatingSubtitlePresentation::setFontSize(double size) {
    fontSize_ = clampedFontSize(size);
    QSettings().setValue(QString::fromLatin1(fontSizeKey), fontSize_);
    emit fontSizeChanged();
}

// The original comes first, flagged true. An empty text is dropped without a substitute: in
// translation mode, a cue not yet translated gives no lines.
std::vector<FloatingSubtitleLine> KivoFloatingSubtitlePresentation::lines() const {
    std::vector<FloatingSubtitleLine> out;
    if (!cue_)
        return out;
    if (mode_ != KivoFloatingSubtitleMode::translation && !cue_->original.empty())
        out.push_back({QString::fromStdString(cue_->original), true});
    if (mode_ != KivoFloatingSubtitleMode::original && !cue_->translation.empty())
        out.push_back({QString::fromStdString(cue_->translation), false});
    return out;
}

double KivoFloatingSubtitlePresentation::clampedFontSize(double size) {
    // Must come before the clamp: NaN compares false with both bounds and would pass through
    // std::clamp unchanged.
    if (!std::isfinite(size))
        return defaultFontSize;
    return std::clamp(size, minimumFontSize, maximumFontSize);
}

double KivoFloatingSubtitlePresentation::storedFontSize(const QVariant& stored) {
    if (!stored.isValid())
        return defaultFontSize;
    bool ok = false;
    // The C locale reads "18.5" the same way whatever the user's decimal separator is.
    const double value = QLocale::c().toDouble(stored.toString().trimmed(), &ok);
    if (!ok)
        return defaultFontSize;
    return clampedFontSize(value);
}

} // namespace kivo::live_audio
