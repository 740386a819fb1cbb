/*
 * Gives the widget tests a ready session, a small document and ways to see what a widget did.
 * open() replaces the library and the session as a pair, after letting the earlier pair finish its
 * saves, and TearDown() does the same for the last one. Tests then build their widgets from the
 * session and player members, and seeks come back through recordSeeks(). saveScreenshots() stands
 * outside the fixture and switches the global theme while it works.
 */
#pragma once

// The real edit session on a scripted library, a position moved by hand and recorded seeks, for the
// editor's widget tests.

#include "FakeEditLibrary.h"
#include "TestSupport.h"

#include "app/async/FakeClock.h"
#include "app/editor/SubtitleEditSession.h"
#include "app/editor/views/PlaybackPosition.h"
#include "app/ui/Theme.h"

#include "app/editor-kit/EditorJSON.h"

#include <QAbstractButton>
#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

namespace kivo::editor::testing {

inline media::SubtitleDocument threeTracks() {
    media::SubtitleDocument document;
    document.tracks = {makeTrack("T1"), makeTrack("T2"), makeTrack("T3")};
    // b1 overlaps both clips of T1, whose gap runs from 1500 to 2000. The last clip ends at 6000,
    // inside the default duration of open().
    document.clips = {makeClip("a1", "T1", 0, 1500, "Hello there"), makeClip("a2", "T1", 2000, 3500, "General"),
                      makeClip("b1", "T2", 1000, 2500, "Bonjour"), makeClip("c1", "T3", 4000, 6000, "Hola")};
    return document;
}

class ViewTest : public ::testing::Test {
protected:
    // The theme is one global object, so each test sets it instead of relying on what an earlier
    // test left.
    void SetUp() override { shell::Theme::instance().setScheme(shell::ColorScheme::light); }
    void TearDown() override { EXPECT_TRUE(letSavesFinish(library.get(), session.get())); }

    // Opens the session; with `hold` every queued command stays pending so tests can read it.
    void open(media::SubtitleDocument document, std::int64_t durationMs = 10'000, bool hold = true) {
        EXPECT_TRUE(letSavesFinish(library.get(), session.get()));
        library = std::make_shared<FakeEditLibrary>(std::move(document));
        library->record.durationMs = durationMs;
        auto outcome = async::testing::observe(SubtitleEditSession::open(library->projectID, library, &clock));
        ASSERT_TRUE(async::testing::spinUntil([&] { return outcome->done; }));
        ASSERT_TRUE(outcome->succeeded());
        session = *outcome->value;
        // Holding begins only once the session is open, so the opening itself is not held up.
        library->held = hold;
    }

    // The edits of the queued command at `i`.
    nlohmann::json queued(std::size_t i) const { return nlohmann::json(records::write(session->pending().at(i).action))["edits"]; }
    std::vector<std::string> queuedKinds() const {
        std::vector<std::string> kinds;
        for (const auto& intent : session->pending()) {
            const nlohmann::json action = nlohmann::json(records::write(intent.action));
            // Edits of all pending commands go into one list in queue order, so the borders
            // between commands are lost. An edit without a kind adds an empty string.
            for (const auto& edit : action["edits"])
                kinds.push_back(edit.value("kind", ""));
        }
        return kinds;
    }

    std::function<void(double)> recordSeeks() {
        // The callback captures the fixture and must not be called after it is gone.
        return [this](double seconds) {
            seeks.push_back(seconds);
            events.push_back("seek");
        };
    }

    template <typename T = QWidget>
    static T* find(QWidget& root, const QString& name) {
        // A widget of that name but of another type counts as missing; the failure is reported and
        // null is returned.
        T* found = root.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    // Members are destroyed in reverse order, so the clock outlives the session that was given its
    // address.
    async::FakeClock clock;
    std::shared_ptr<FakeEditLibrary> library;
    std::shared_ptr<SubtitleEditSession> session;
    ManualPlaybackPosition player;
    std::vector<double> seeks;
    std::vector<std::string> events;
};

// Saves a picture of `widget` in light and dark under the build tree's screenshots folder; `make` builds
// the widget afresh for each scheme.
inline void saveScreenshots(const QString& name, const std::function<std::unique_ptr<QWidget>()>& make) {
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
    for (auto scheme : {shell::ColorScheme::light, shell::ColorScheme::dark}) {
        // Set before make(), so that the widget is built under the scheme it is pictured in.
        shell::Theme::instance().setScheme(scheme);
        auto widget = make();
        widget->setAttribute(Qt::WA_DontShowOnScreen);
        widget->show();
        async::testing::spinRounds(5);
        QPixmap picture(widget->size());
        picture.fill(shell::Theme::colors().canvas);
        // DrawChildren alone leaves out the window background, so the canvas colour filled in
        // above shows behind the widget.
        widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        const QString suffix = scheme == shell::ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(picture.save(QStringLiteral(KIVO_SCREENSHOT_DIR "/%1-%2.png").arg(name, suffix)));
    }
    shell::Theme::instance().setScheme(shell::ColorScheme::light);
}

} // namespace kivo::editor::testing
