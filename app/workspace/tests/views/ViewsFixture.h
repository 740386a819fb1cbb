#pragma once

// The workspace fixture (real library and controller, recording player) with what the view tests add:
// projects that carry subtitles, pictures of widgets and the screenshots folder.

#include "WorkspaceFixture.h"

#include "app/ui/Theme.h"

#include <QDir>
#include <QImage>
#include <QWidget>

#include <string>
#include <vector>

namespace kivo::workspace::testing {

// A document with one visible track holding `clips` (id, start, end, text).
inline media::SubtitleDocument subtitleDocument(
    const std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::string>>& clips) {
    media::SubtitleDocument document;
    media::SubtitleTrack track;
    track.id = "T1";
    track.name = "Track 1";
    track.role = media::SubtitleTrackRole::custom;
    track.style.bilingual = false;
    document.tracks = {track};
    for (const auto& [id, start, end, text] : clips) {
        media::SubtitleClip clip;
        clip.id = id;
        clip.trackID = "T1";
        clip.startMs = start;
        clip.endMs = end;
        clip.text = text;
        document.clips.push_back(clip);
    }
    return document;
}

// The widget as it shows, on a background of `fill` where it paints nothing.
inline QImage picture(QWidget& widget, QColor fill = QColor(255, 0, 255)) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(fill);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

inline void saveScreenshot(const QImage& image, const QString& name) {
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
    EXPECT_TRUE(image.save(QStringLiteral(KIVO_SCREENSHOT_DIR "/%1.png").arg(name)));
}

struct ViewsFixture : WorkspaceFixture {
    ViewsFixture() { shell::Theme::instance().setScheme(shell::ColorScheme::dark); }
    ~ViewsFixture() override { shell::Theme::instance().setScheme(shell::ColorScheme::light); }

    // A project whose editor document holds the given clips.
    library::LocalProject createWithSubtitles(
        const std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::string>>& clips,
        std::function<void(library::LocalProject&)> change = {}) {
        return create("Clip", [&](library::LocalProject& record) {
            record.subtitleDocument = library::SharedValue<media::SubtitleDocument>(subtitleDocument(clips));
            record.coreClipCount = static_cast<std::int64_t>(clips.size());
            if (change)
                change(record);
        });
    }
};

} // namespace kivo::workspace::testing
