/*
 * Drives a real clip editor with key presses and clicks, and checks what it leaves in the session.
 * Typing text keeps a draft there; the save button turns the fields into commands, or sets an
 * error and queues nothing. Times are shown in seconds with two decimals but queued in whole
 * milliseconds, and several tests guard the difference between the two. The session, its document
 * and the queue helpers come from the shared view fixture, so a test opens a document first and
 * builds the editor after that.
 */
#include "ViewFixture.h"

#include "app/api/KivoFailure.h"
#include "app/editor/views/ClipEditor.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace kivo::editor {
namespace {

using namespace testing;

class ClipEditorTest : public ViewTest {
protected:
    // The clip is selected before the editor is built, as its commands act within the session's
    // selection. The id must exist in the open document, because the lookup is dereferenced
    // unchecked.
    std::unique_ptr<ClipEditor> make(const std::string& id) {
        session->select(id);
        auto editor = std::make_unique<ClipEditor>(session, *session->clip(id));
        // Lets show() run as usual without a window appearing on the screen.
        editor->setAttribute(Qt::WA_DontShowOnScreen);
        editor->show();
        return editor;
    }
    // Replaces the content of a line edit; in other widgets the text goes in at the cursor. An
    // empty text leaves a line edit empty, which the "end is no number" case uses.
    static void type(QWidget& field, const QString& text) {
        // Emptied the way a user does it, so the field reports the edit.
        if (auto* line = qobject_cast<QLineEdit*>(&field)) {
            line->selectAll();
            QTest::keyClick(line, Qt::Key_Backspace);
        }
        QTest::keyClicks(&field, text);
    }
};

// A draft exists just as long as the text differs from the clip's. Adding "x" creates it, and
// removing that letter makes the texts equal again and drops it.
TEST_F(ClipEditorTest, TypingSetsTheDraftAndTypingBackClearsIt) {
    open(threeTracks());
    auto editor = make("a1");
    EXPECT_FALSE(session->textDraft()) << "loading must not make a draft";
    auto* text = find<QPlainTextEdit>(*editor, "editor.clip.text");
    text->moveCursor(QTextCursor::End);
    QTest::keyClick(text, Qt::Key_X);
    ASSERT_TRUE(session->textDraft());
    EXPECT_EQ(session->textDraft()->id, "a1");
    EXPECT_EQ(session->textDraft()->text, "Hello therex");
    // The draft carries the clip's times along with the new text.
    EXPECT_EQ(session->textDraft()->startMs, 0);
    QTest::keyClick(text, Qt::Key_Backspace);
    EXPECT_FALSE(session->textDraft());
}

// setClip() is how a change from elsewhere reaches an open editor. It refreshes all fields, unless
// a text draft is pending: then it must not overwrite what the user has typed.
TEST_F(ClipEditorTest, AChangedClipReloadsUnlessADraftIsPending) {
    open(threeTracks());
    auto editor = make("a2");
    auto* text = find<QPlainTextEdit>(*editor, "editor.clip.text");
    auto* start = find<QLineEdit>(*editor, "editor.clip.start");
    // A copy. The session's own clip stays as it was, so the new values can come from setClip()
    // alone.
    auto changed = *session->clip("a2");
    changed.text = "Changed elsewhere";
    changed.startMs = 2500;
    editor->setClip(changed);
    EXPECT_EQ(text->toPlainText(), "Changed elsewhere");
    EXPECT_EQ(start->text(), "2.50");
    EXPECT_DOUBLE_EQ(editor->start(), 2.5);

    type(*start, "2.75");
    text->moveCursor(QTextCursor::End);
    // Typing in the text makes the draft that blocks the reload. The start field is protected with
    // it: it stays at 2.75 and does not become 2.60.
    QTest::keyClick(text, Qt::Key_Exclam);
    ASSERT_TRUE(session->textDraft());
    changed.text = "Changed again";
    changed.startMs = 2600;
    editor->setClip(changed);
    EXPECT_EQ(text->toPlainText(), "Changed elsewhere!");
    EXPECT_EQ(start->text(), "2.75");
    EXPECT_DOUBLE_EQ(editor->start(), 2.75);
}

// Seconds are cut to whole milliseconds, then checked: start not negative, start before end, end
// not past the duration. With 2007 ms, "2.007" is accepted and "2.012" refused; "1.2349" becomes
// 1234.
TEST_F(ClipEditorTest, SaveChecksWholeMillisecondsAgainstTheDuration) {
    struct Case {
        const char* name;
        QString start, end;
        std::optional<std::pair<std::int64_t, std::int64_t>> trim; // none: refused
    };
    const std::vector<Case> cases = {
        {"end exactly at the duration", "0", "2.007", std::pair<std::int64_t, std::int64_t>{0, 2007}},
        {"end 5 ms past the duration", "0", "2.012", std::nullopt},
        {"start equals end", "1", "1", std::nullopt},
        {"start truncated, not rounded", "1.2349", "1.5", std::pair<std::int64_t, std::int64_t>{1234, 1500}},
        {"negative start", "-0.5", "1", std::nullopt},
        {"start is no number", "soon", "1", std::nullopt},
        {"end is no number", "0", "", std::nullopt},
    };
    // Taken from the failure code, so a new wording of the message does not break the test.
    const QString refusal = api::KivoFailure("invalid_subtitles").userMessage();
    for (const auto& c : cases) {
        media::SubtitleDocument document;
        document.tracks = {makeTrack("T1")};
        // The clip's own times, 100 to 900, differ from all ranges in the table. A queued range
        // that matches must have been read from the fields.
        document.clips = {makeClip("x", "T1", 100, 900, "text")};
        // A fresh session for each case, so the queue starts empty and no error is left over from
        // the case before.
        open(document, 2007);
        auto editor = make("x");
        type(*find<QLineEdit>(*editor, "editor.clip.start"), c.start);
        type(*find<QLineEdit>(*editor, "editor.clip.end"), c.end);
        QTest::mouseClick(find<QPushButton>(*editor, "editor.clip.save"), Qt::LeftButton);
        if (c.trim) {
            ASSERT_EQ(session->pending().size(), 1u) << c.name;
            const auto edit = queued(0).at(0);
            EXPECT_EQ(edit["kind"], "trim") << c.name;
            EXPECT_EQ(edit["range"]["startMs"], c.trim->first) << c.name;
            EXPECT_EQ(edit["range"]["endMs"], c.trim->second) << c.name;
            EXPECT_FALSE(session->error()) << c.name;
        } else {
            EXPECT_TRUE(session->pending().empty()) << c.name;
            EXPECT_EQ(session->error(), refusal) << c.name;
            EXPECT_EQ(find<QLineEdit>(*editor, "editor.clip.start")->text(), c.start) << "fields keep their values";
        }
    }
}

// The fields show 1.23 and 2.00, and reading those back would give 1230 and 2000. A field the user
// has not touched must therefore deliver the clip's exact time, or each save would shift the clip
// a little.
TEST_F(ClipEditorTest, UntouchedSaveSendsTheClipsOwnTimes) {
    media::SubtitleDocument document;
    document.tracks = {makeTrack("T1")};
    document.clips = {makeClip("x", "T1", 1234, 1999, "text")};
    open(document);
    auto editor = make("x");
    EXPECT_EQ(find<QLineEdit>(*editor, "editor.clip.start")->text(), "1.23");
    EXPECT_EQ(find<QLineEdit>(*editor, "editor.clip.end")->text(), "2.00");
    QTest::mouseClick(find<QPushButton>(*editor, "editor.clip.save"), Qt::LeftButton);
    ASSERT_EQ(session->pending().size(), 1u);
    EXPECT_EQ(queued(0).at(0)["range"], (nlohmann::json{{"startMs", 1234}, {"endMs", 1999}}));
}

// Save first commits the pending text, then queues the trim, and it queues the trim even when the
// times are unchanged. Duplicate and delete add their commands behind these.
TEST_F(ClipEditorTest, SaveCommitsTheTextBeforeTheTrimAndButtonsQueueTheirCommands) {
    open(threeTracks());
    auto editor = make("a2");
    auto* text = find<QPlainTextEdit>(*editor, "editor.clip.text");
    text->moveCursor(QTextCursor::End);
    QTest::keyClick(text, Qt::Key_Exclam);
    QTest::mouseClick(find<QPushButton>(*editor, "editor.clip.save"), Qt::LeftButton);
    EXPECT_EQ(queuedKinds(), (std::vector<std::string>{"setText", "trim"}));
    QTest::mouseClick(find<QPushButton>(*editor, "editor.clip.duplicate"), Qt::LeftButton);
    QTest::mouseClick(find<QToolButton>(*editor, "editor.clip.delete"), Qt::LeftButton);
    EXPECT_EQ(queuedKinds(), (std::vector<std::string>{"setText", "trim", "duplicateClip", "deleteClip"}));
}

// The locale governs both directions. Changing it rewrites the field, and "2,25" is then read as
// 2.25; with a fixed decimal point that input would be no number.
TEST_F(ClipEditorTest, TimesFollowTheLocale) {
    open(threeTracks());
    auto editor = make("a2");
    auto* start = find<QLineEdit>(*editor, "editor.clip.start");
    EXPECT_EQ(start->text(), "2.00");
    editor->setLocale(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(start->text(), "2,00");
    type(*start, "2,25");
    EXPECT_DOUBLE_EQ(editor->start(), 2.25);
}

TEST_F(ClipEditorTest, ALockedTrackDisablesEveryControl) {
    auto document = threeTracks();
    document.tracks[0] = makeTrack("T1", false, true);
    open(document);
    auto editor = make("a1");
    ASSERT_TRUE(session->isSelectedTrackLocked());
    for (auto* control : editor->findChildren<QWidget*>()) {
        // Child widgets without an object name are skipped. The named ones include the controls
        // the tests look up.
        if (!control->objectName().isEmpty()) {
            EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
        }
    }
    // A click on the disabled button must have no effect, so nothing may arrive in the queue.
    QTest::mouseClick(find<QPushButton>(*editor, "editor.clip.save"), Qt::LeftButton);
    EXPECT_TRUE(session->pending().empty());
}

} // namespace
} // namespace kivo::editor
