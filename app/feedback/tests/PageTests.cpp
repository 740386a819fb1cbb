/*
 * Drives the feedback widget against a fake HTTPS service, then checks both what the widget shows
 * and what requests the service received. A test usually seeds tickets first, shows the page,
 * works its child widgets by object name, and runs the event loop until the page's settled() task
 * is done before it checks results. To test the time while a request is under way, it holds the
 * service's reply, waits for the request to arrive, and releases the reply later; scripted replies
 * stand in for failures. The last two tests open the view in its dialog through openSheet(),
 * because closing and reopening are what they check.
 */
#include "FeedbackFixture.h"

#include "app/feedback/KivoFeedbackView.h"

#include <app/ui/KivoActionButton.h>
#include <app/ui/Theme.h>

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QImage>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTemporaryDir>

#include <set>

namespace kivo::feedback::testing {
namespace {

using Reply = test::LoopbackHttpsServer::Reply;
using Json = nlohmann::json;
using test::FakeFeedbackService;

// Gives each test one page, built on the base fixture's model parts but not yet shown. Tickets
// added before the page is shown are therefore in its first list load.
class FeedbackPageTest : public FeedbackFixture {
protected:
    // The base setup runs first because parts() comes from the base fixture. The size equals the
    // one DoneClosesTheSheet expects of the dialog, so the layout is tested at the size the sheet
    // opens with.
    void SetUp() override {
        FeedbackFixture::SetUp();
        KivoFeedbackView::Parts viewParts;
        viewParts.model = parts();
        // Links are recorded instead of being handed to the desktop, so a test can check which
        // ones the page would open.
        viewParts.openURL = [this](const QUrl& url) { opened.push_back(url); };
        page = std::make_unique<KivoFeedbackView>(std::move(viewParts));
        page->resize(720, 600);
    }
    // The page goes before the base fixture is torn down, the reverse of SetUp(), because its
    // model was built from the base fixture's parts.
    void TearDown() override {
        page.reset();
        FeedbackFixture::TearDown();
    }

    void showAndSettle() {
        page->show();
        settle();
    }
    void settle() { run(page->settled()); }

    // A missing widget is recorded as a failure, but null is still returned, since ASSERT cannot
    // be used in a function that returns a value. To check that a widget is absent, call
    // findChild() directly, as the loadMore checks do.
    template <typename T>
    T* child(const char* name) {
        T* found = page->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    // Collects the texts in the order findChildren() gives, and the tests compare that order with
    // the one expected on the page. Hidden labels are included, so visibility has to be checked
    // separately.
    QStringList texts(const char* name) {
        QStringList out;
        for (QLabel* label : page->findChildren<QLabel*>(QString::fromLatin1(name)))
            out << label->text();
        return out;
    }
    // Rows are named by ticket id: 32 hex digits and 4 hyphens make the 36 characters. The
    // anchored pattern keeps labels such as feedback.ticket.title out of the count.
    int ticketRows() {
        return static_cast<int>(page->findChildren<QWidget*>(QRegularExpression("^feedback\\.ticket\\.[0-9A-F-]{36}$")).size());
    }
    // Asks whether the widget would show if the page did, so the answer does not depend on the
    // page being on screen. A widget that does not exist counts as not visible.
    bool visible(const char* name) {
        QWidget* widget = page->findChild<QWidget*>(QString::fromLatin1(name));
        return widget && widget->isVisibleTo(page.get());
    }
    // Selects through the list, as a click would, by matching the id kept in the item's user data.
    // It does not wait for the thread to load; callers settle when they need the messages. The
    // ASSERT leaves only this helper, so after a failure the calling test carries on. An empty
    // selection is compared as a default Uuid rather than being dereferenced.
    void choose(const std::string& ticket) {
        QListWidget* list = child<QListWidget>("feedback.list");
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->data(Qt::UserRole).toString().toStdString() == ticket)
                list->setCurrentRow(i);
        ASSERT_EQ(page->selected().value_or(base::Uuid()).toString(), ticket);
    }
    // The QFile closes when the function returns, which flushes the bytes before the caller
    // imports the path.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    void importAndSettle(const QStringList& paths) {
        page->importImages(paths);
        settle();
    }
    void screenshot(const char* name) {
        QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
        // grab() renders the widget itself, so the picture does not depend on what covers the
        // window. KIVO_SCREENSHOT_DIR has to be a string literal, because it is joined to the
        // slash at compile time.
        EXPECT_TRUE(page->grab().save(QStringLiteral(KIVO_SCREENSHOT_DIR "/") + QString::fromLatin1(name)));
    }

    // Removed with the fixture object, which is after TearDown() has destroyed the page that may
    // be using the files.
    QTemporaryDir files;
    std::vector<QUrl> opened;
    std::unique_ptr<KivoFeedbackView> page;
};

TEST_F(FeedbackPageTest, AFreshPageComposesANewTicketAndListsTicketsWhenTheyArrive) {
    service.addTicket(alice, "Slow translation, Other", {{"user", "Subtitles lag\nbehind the video\nby seconds"}});
    service.addTicket(alice, "Other", {{"user", "<b>not bold</b>"}});
    service.hold("GET", "/tickets?");
    // The page is shown without settling: the list reply is held, and the checks that follow are
    // about the page before any ticket has arrived. The wait for one request in flight proves that
    // the load has really begun.
    page->show();
    ASSERT_TRUE(async::testing::spinUntil([&] { return cloud.inFlight() == 1; }));
    EXPECT_EQ(ticketRows(), 0);
    EXPECT_TRUE(child<QPushButton>("feedback.new"));
    EXPECT_FALSE(page->findChild<QPushButton*>("feedback.loadMore"));
    EXPECT_TRUE(visible("feedback.compose"));
    EXPECT_FALSE(visible("feedback.thread"));
    EXPECT_EQ(child<QLabel>("feedback.title")->text(), QStringLiteral("Feedback"));
    EXPECT_EQ(child<QComboBox>("feedback.topic")->currentData().toString(), QStringLiteral("Other"));
    EXPECT_EQ(child<QComboBox>("feedback.topic")->count(), 6);
    EXPECT_TRUE(child<QLineEdit>("feedback.email")->text().isEmpty());
    EXPECT_TRUE(child<QPlainTextEdit>("feedback.message")->toPlainText().isEmpty());
    EXPECT_FALSE(child<QAbstractButton>("feedback.send")->isEnabled());
    EXPECT_FALSE(visible("feedback.error"));

    cloud.releaseHeld();
    settle();
    EXPECT_EQ(ticketRows(), 2);
    // The ticket added last is listed first.
    EXPECT_EQ(texts("feedback.ticket.title"), (QStringList{"Other", "Slow translation, Other"}));
    // QLabel guesses the format by default and would render tags found in a message. Plain text
    // has to be set on the label for the user's markup to appear as typed.
    for (QLabel* label : page->findChildren<QLabel*>("feedback.ticket.lastMessage"))
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(texts("feedback.ticket.lastMessage").contains("<b>not bold</b>"));
    child<QLineEdit>("feedback.email")->setText("me@example.com");
    child<QPlainTextEdit>("feedback.message")->setPlainText("The subtitles drift.");
    screenshot("feedback-compose.png");
}

TEST_F(FeedbackPageTest, TheMessageBoxFollowsTheFieldsWhenComposingAndTheThreadTakesTheRoomWhenReading) {
    const std::string ticket = service.addTicket(alice, "Other", {{"user", "Hello"}, {"support", "Hi"}});
    page->resize(720, 700);
    showAndSettle();
    auto* email = child<QLineEdit>("feedback.email");
    auto* message = child<QPlainTextEdit>("feedback.message");
    // The widgets may have different parents, so their tops are mapped into page coordinates
    // before they are compared. The gap checked next runs from the bottom edge of the address
    // field to the top of the message box.
    auto top = [&](QWidget* widget) { return widget->mapTo(page.get(), QPoint()).y(); };
    // Composing: the message box right under the address, taking the height left.
    EXPECT_LE(top(message) - (top(email) + email->height()), 24) << "a band of empty space above the message";
    EXPECT_GT(message->height(), 300);

    choose(ticket);
    settle();
    auto* thread = child<QWidget>("feedback.thread");
    EXPECT_TRUE(thread->isVisibleTo(page.get()));
    EXPECT_LE(message->height(), 180);
    EXPECT_GT(thread->height(), message->height()) << "reading, the thread has the room";
}

TEST_F(FeedbackPageTest, LoadMoreShowsWhileMorePagesExist) {
    for (int i = 0; i < 25; ++i)
        service.addTicket(alice, "Other");
    showAndSettle();
    // The first page holds 20 of the 25 tickets. Loading the remaining 5 reaches the end, and the
    // button must then be gone altogether, not just hidden.
    EXPECT_EQ(ticketRows(), 20);
    child<QPushButton>("feedback.loadMore")->click();
    settle();
    EXPECT_EQ(ticketRows(), 25);
    EXPECT_FALSE(page->findChild<QPushButton*>("feedback.loadMore"));
}

TEST_F(FeedbackPageTest, TheSendRuleCountsGraphemesIgnoresBlankTextAndAsksForAnAddressOnlyWhenComposing) {
    const std::string ticket = service.addTicket(alice, "Other", {{"user", "first"}});
    showAndSettle();
    auto* editor = child<QPlainTextEdit>("feedback.message");
    auto* email = child<QLineEdit>("feedback.email");
    auto* sendButton = child<QAbstractButton>("feedback.send");
    // One visible character made of two UTF-16 units. Repeated 4000 times it is 8000 units but
    // 4000 graphemes, so a limit based on QString::size() would wrongly refuse the first case.
    const QString combining = QStringLiteral("e\u0301");
    struct Case {
        const char* name;
        QString message;
        QString email;
        bool reply;
        bool enabled;
    };
    // The limit is 4000 graphemes of the text as typed: 4000 letters and a trailing space make
    // 4001 and are refused, though trimming would have let them through. Blank text is refused at
    // any length. The address needs no more than an @ in it, and a reply needs no address at all.
    const Case cases[] = {
        {"4000 graphemes with combining marks", combining.repeated(4000), "a@b", false, true},
        {"4001 graphemes", combining.repeated(4001), "a@b", false, false},
        {"4000 plain characters", QString(4000, u'x'), "a@b", false, true},
        {"4001 with a trailing space counted as typed", QString(4000, u'x') + u' ', "a@b", false, false},
        {"blank", QStringLiteral("  \n\t \n"), "a@b", false, false},
        {"no @ when composing", QStringLiteral("hello"), "ab", false, false},
        {"only @", QStringLiteral("hello"), "@", false, true},
        {"empty address in a reply", QStringLiteral("hello"), "", true, true},
        {"blank reply", QStringLiteral(" "), "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply)
            choose(ticket);
        else
            page->startNewFeedback();
        // The fields are filled after the switch between replying and composing, so the case's own
        // values are judged and not what an earlier case left behind.
        editor->setPlainText(c.message);
        email->setText(c.email);
        // Checks the rule and the button separately, since the button could fall out of step if it
        // were not refreshed after a change of text, address or selection.
        EXPECT_EQ(page->canSend(), c.enabled);
        EXPECT_EQ(sendButton->isEnabled(), c.enabled);
    }
}

TEST_F(FeedbackPageTest, SendingCreatesTheTicketShowsItAndKeepsTextTypedMeanwhile) {
    showAndSettle();
    child<QComboBox>("feedback.topic")->setCurrentIndex(1);
    child<QLineEdit>("feedback.email")->setText("me@example.com");
    auto* editor = child<QPlainTextEdit>("feedback.message");
    editor->setPlainText("first message");
    service.hold("POST", "/tickets");
    child<QAbstractButton>("feedback.send")->click();
    // Waits for the request to reach the service, because the Sending state and the edit below
    // belong to the time before the reply.
    ASSERT_TRUE(async::testing::spinUntil([&] { return service.requests("POST", "/tickets").size() == 1; }));
    EXPECT_EQ(child<shell::KivoActionButton>("feedback.send")->text(), QStringLiteral("Sending…"));
    EXPECT_FALSE(child<QAbstractButton>("feedback.send")->isEnabled());
    // Changes the editor while the send is under way. The request must carry the text as it was at
    // the click, and success must not wipe the editor, because its text is no longer what was
    // sent. The reply further down covers the other side: unchanged text is cleared.
    editor->setPlainText("first message, and more");
    cloud.releaseHeld();
    settle();

    const auto posted = Json::parse(service.requests("POST", "/tickets").at(0).body.toStdString());
    EXPECT_EQ(posted["subject"], "Slow translation");
    EXPECT_EQ(posted["message"], "first message");
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("first message, and more")) << "typed during the send";
    ASSERT_TRUE(page->selected());
    ASSERT_EQ(service.ticketCount(alice), 1u);
    EXPECT_EQ(service.ticket(page->selected()->toString()).value_or(Json())["subject"], "Slow translation");
    EXPECT_TRUE(visible("feedback.thread"));
    EXPECT_EQ(texts("feedback.card.text"), (QStringList{"first message"}));
    EXPECT_EQ(child<QLabel>("feedback.title")->text(), QStringLiteral("Slow translation"));
    EXPECT_EQ(ticketRows(), 1);
    // The new ticket's thread opens straight after the send, and that marks it read once.
    EXPECT_EQ(service.readMarks().size(), 1u);

    // A reply with nothing typed meanwhile empties the editor; topic and address stay.
    editor->setPlainText("a reply");
    child<QAbstractButton>("feedback.send")->click();
    settle();
    EXPECT_TRUE(editor->toPlainText().isEmpty());
    EXPECT_EQ(texts("feedback.card.text"), (QStringList{"first message", "a reply"}));
    page->startNewFeedback();
    EXPECT_EQ(child<QComboBox>("feedback.topic")->currentData().toString(), QStringLiteral("Slow translation"));
    EXPECT_EQ(child<QLineEdit>("feedback.email")->text(), QStringLiteral("me@example.com"));
}

TEST_F(FeedbackPageTest, ImagesImportIntoTheRoomLeftAndStopAtTheFirstBadFile) {
    showAndSettle();
    const QString good = writeFile("a.png", pngBytes());
    const QString text = writeFile("notes.txt", "just some words here");
    // Each file gets a different size argument so that its bytes tell which file a photo came
    // from.
    QStringList five;
    for (int i = 0; i < 5; ++i)
        five << writeFile(QStringLiteral("p%1.png").arg(i), pngBytes(4 + i));

    importAndSettle({good});
    ASSERT_EQ(page->model().photos().size(), 1u);
    importAndSettle(five);
    EXPECT_EQ(page->model().photos().size(), 3u) << "one photo and five chosen: the first two are taken";
    // With room for three photos and one taken, only p0 and p1 fit. The third photo is p1, made
    // with 4 + 1 = 5.
    EXPECT_EQ(page->model().photos()[2].data, pngBytes(5));
    EXPECT_FALSE(child<QAbstractButton>("feedback.addImages")->isEnabled());
    EXPECT_EQ(page->findChildren<QWidget*>("feedback.photo").size(), 3);

    // Removing a photo moves the later ones down, so index 0 is a different photo each time and
    // three calls empty the list.
    page->removePhoto(page->model().photos()[0].id);
    page->removePhoto(page->model().photos()[0].id);
    page->removePhoto(page->model().photos()[0].id);
    EXPECT_TRUE(child<QAbstractButton>("feedback.addImages")->isEnabled());
    // The good file is kept, the text file stops the import, and five[0] is not reached: one photo
    // results although there was room for three.
    importAndSettle({good, text, five[0]});
    EXPECT_EQ(page->model().photos().size(), 1u);
    EXPECT_EQ(page->model().error(), QStringLiteral("This image format is not supported."));
    EXPECT_EQ(child<QLabel>("feedback.error")->text(), QStringLiteral("This image format is not supported."));
    EXPECT_TRUE(visible("feedback.error"));

    // Too large: refused by its size without being read; unreadable: a message of its own.
    const QString huge = files.filePath("huge.jpg");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(20'000'001));
    }
    importAndSettle({huge});
    EXPECT_EQ(page->model().error(), QStringLiteral("Each image must be 20 MB or smaller."));
    importAndSettle({files.filePath("missing.png")});
    EXPECT_EQ(page->model().error(), QStringLiteral("The file couldn't be read."));
    EXPECT_EQ(page->model().photos().size(), 1u);

    // Bytes that pass the check but do not decode: listed, without a thumbnail. WebP decodes.
    importAndSettle({writeFile("broken.jpg", jpegBytes())});
    // The model and the thumbnails are counted separately here: two photos are attached, but one
    // of them has no picture to show.
    EXPECT_EQ(page->model().photos().size(), 2u);
    EXPECT_EQ(page->findChildren<QWidget*>("feedback.photo").size(), 1);
    // The image is encoded during the test, so the Qt WebP plugin must be installed; the assertion
    // on save() names that cause if it is not.
    QByteArray webp;
    {
        QImage image(12, 12, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QBuffer buffer(&webp);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(image.save(&buffer, "WEBP")) << "the WebP image plugin is missing";
    }
    importAndSettle({writeFile("photo.webp", webp)});
    ASSERT_EQ(page->model().photos().size(), 3u);
    EXPECT_EQ(page->model().photos()[2].contentType, QStringLiteral("image/webp"));
    EXPECT_EQ(page->findChildren<QWidget*>("feedback.photo").size(), 2);
    // Makes room again: with three photos the add button is disabled, and the click below would do
    // nothing.
    page->removePhoto(page->model().photos()[2].id);

    child<QAbstractButton>("feedback.addImages")->click();
    auto* dialog = page->findChild<QFileDialog*>("feedback.imageDialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    // The dialog must not be modal, so the click returns at once and the rest of the application
    // stays usable while files are chosen.
    EXPECT_FALSE(dialog->isModal());
    dialog->close();
}

TEST_F(FeedbackPageTest, ALateReplyForAnEarlierSelectionChangesNothing) {
    const std::string a = service.addTicket(alice, "Other", {{"user", "about A"}});
    const std::string b = service.addTicket(alice, "Difficult to use", {{"user", "about B"}});
    showAndSettle();
    service.hold("GET", QString::fromStdString("/tickets/" + a));
    choose(a);
    // Ticket A's request must be under way before B is chosen; otherwise there would be no late
    // reply to test.
    ASSERT_TRUE(async::testing::spinUntil([&] { return cloud.inFlight() == 1; }));
    choose(b);
    settle();
    EXPECT_EQ(texts("feedback.card.text"), (QStringList{"about B"}));
    cloud.releaseHeld();
    // The reply for A no longer belongs to the current selection, so settling alone might not wait
    // for it. The extra rounds give it time to arrive and do harm if it can.
    async::testing::spinRounds(20);
    settle();
    EXPECT_EQ(page->selected()->toString(), b);
    EXPECT_EQ(texts("feedback.card.text"), (QStringList{"about B"}));
    EXPECT_EQ(child<QLabel>("feedback.title")->text(), QStringLiteral("Difficult to use"));
    // A thread that was left before it loaded must not be marked as read.
    for (const auto& mark : service.readMarks())
        EXPECT_EQ(mark.first, b);

    // A thread that fails to load leaves the one on screen and says why.
    service.script("GET", QString::fromStdString("/tickets/" + a), Reply::with(503, R"({"error_code":"busy"})"));
    choose(a);
    settle();
    EXPECT_EQ(texts("feedback.card.text"), (QStringList{"about B"}));
    EXPECT_EQ(page->model().error(), QStringLiteral("The request could not be completed. Please try again."));
    choose(b);
    settle();

    // Back to composing: the message and photos stay.
    child<QPlainTextEdit>("feedback.message")->setPlainText("draft");
    // The photo goes straight into the model, since the import path is not what is tested here.
    page->model().appendPhoto(FeedbackPhoto(pngBytes()));
    child<QPushButton>("feedback.new")->click();
    settle();
    EXPECT_FALSE(page->selected());
    EXPECT_TRUE(visible("feedback.compose"));
    EXPECT_EQ(child<QPlainTextEdit>("feedback.message")->toPlainText(), QStringLiteral("draft"));
    EXPECT_EQ(page->model().photos().size(), 1u);
    EXPECT_TRUE(texts("feedback.card.text").isEmpty());

    // The ticket read just before can be chosen again.
    choose(b);
    // The cards come back only if composing also cleared the list's current row: setting a row
    // that is already current signals no change, and the thread would stay empty.
    settle();
    EXPECT_EQ(texts("feedback.card.text"), (QStringList{"about B"}));
}

TEST_F(FeedbackPageTest, EarlierRepliesGoInFrontAndTheReadMarkNamesTheLastMessage) {
    std::vector<FakeFeedbackService::MessageSeed> seeds;
    // Odd numbers come from the user and even ones from the agent, and the number in the text
    // shows which part of the thread is loaded.
    for (int i = 1; i <= 60; ++i)
        seeds.push_back({i % 2 ? "user" : "agent", "message " + std::to_string(i), {}});
    const std::string ticket = service.addTicket(alice, "Other", seeds);
    const std::string empty = service.addTicket(alice, "Other");
    showAndSettle();
    choose(ticket);
    settle();
    QStringList shown = texts("feedback.card.text");
    ASSERT_EQ(shown.size(), 50);
    // The newest 50 of 60 messages load first, so the oldest one shown is 60 - 50 + 1 = 11.
    EXPECT_EQ(shown.front(), QStringLiteral("message 11"));
    ASSERT_TRUE(visible("feedback.loadEarlier"));
    screenshot("feedback-thread.png");

    child<QPushButton>("feedback.loadEarlier")->click();
    settle();
    shown = texts("feedback.card.text");
    ASSERT_EQ(shown.size(), 60);
    EXPECT_EQ(shown.front(), QStringLiteral("message 1"));
    EXPECT_EQ(shown.back(), QStringLiteral("message 60"));
    EXPECT_FALSE(page->findChild<QPushButton*>("feedback.loadEarlier"));
    // The first load has no cursor. The second passes 11, the oldest message already shown, and
    // brings messages 1 to 10, which go in front.
    const auto threadLoads = service.requests("GET", QString::fromStdString("/tickets/" + ticket));
    ASSERT_EQ(threadLoads.size(), 2u);
    EXPECT_EQ(FakeFeedbackService::routeOf(threadLoads[0]), QString::fromStdString("/tickets/" + ticket + "?limit=50"));
    EXPECT_EQ(FakeFeedbackService::routeOf(threadLoads[1]),
              QString::fromStdString("/tickets/" + ticket + "?cursor=11&limit=50"));

    choose(empty);
    settle();
    EXPECT_TRUE(texts("feedback.card.text").isEmpty());
    const auto marks = service.readMarks();
    ASSERT_EQ(marks.size(), 2u) << "none for the thread without messages";
    // Both loads of this thread send a mark, and both name message 60. Loading earlier messages
    // must not move the mark back to the end of the older batch, message 10.
    EXPECT_EQ(marks[0], std::make_pair(ticket, std::int64_t{60}));
    EXPECT_EQ(marks[1], std::make_pair(ticket, std::int64_t{60}));

    service.script("POST", "/tickets/", Reply::with(500), 5);
    choose(ticket);
    settle();
    EXPECT_FALSE(page->model().error()) << "a failed read mark shows nothing";
}

TEST_F(FeedbackPageTest, SendersAreYouOrSupportAndAttachmentsOpenOnlyOverHttps) {
    const std::string ticket = service.addTicket(alice, "Other",
                                                 {{"user", "mine", {}},
                                                  {"agent", "<i>support</i>", {"1E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E"}},
                                                  {"", "nameless", {}}});
    showAndSettle();
    choose(ticket);
    settle();
    // Only the role user is shown as You. Any other role here, even an empty one, is shown as
    // support.
    EXPECT_EQ(texts("feedback.card.sender"), (QStringList{"You", "Quorvia Support", "Quorvia Support"}));
    EXPECT_TRUE(texts("feedback.card.text").contains("<i>support</i>"));
    for (QLabel* label : page->findChildren<QLabel*>("feedback.card.text"))
        EXPECT_EQ(label->textFormat(), Qt::PlainText);

    struct Case {
        const char* link;
        bool opens;
    };
    const Case cases[] = {
        {"http://files.example.com/a.png", false},
        {"HTTPS://files.example.com/a.png", false},
        {"files.example.com/a.png", false},
        {"https://files.example.com/a.png?sig=1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // Clears what the previous case left, so a recorded link or an error can only come from
        // this click.
        opened.clear();
        page->model().setError(std::nullopt);
        // The link changes while the thread stays loaded, so this works only because the page asks
        // the service for the link at each click. The request checked after the loop names the
        // attachment by its id.
        service.setAttachmentLink("1E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E", c.link);
        auto* view = child<QPushButton>("feedback.card.attachment");
        ASSERT_TRUE(view);
        view->click();
        settle();
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
        if (c.opens) {
            EXPECT_EQ(opened[0].toString(), QString::fromLatin1(c.link));
        } else {
            EXPECT_EQ(page->model().error(), QStringLiteral("Couldn't load feedback. Please try again."));
        }
    }
    EXPECT_EQ(FakeFeedbackService::routeOf(service.requests("GET", "/attachments").at(0)),
              QStringLiteral("/attachments/1E2F3A4B-5C6D-4A5B-9C7D-6F1C2B8A0D3E"));
}

// The page takes the appearance in force: switched while shown, the list, the compose side and a ticket's
// thread look as they do on a page made fresh in that appearance.
TEST_F(FeedbackPageTest, ASwitchWhileShownLooksLikeThePageMadeFreshInThatScheme) {
    const std::string ticket =
        service.addTicket(alice, "Other", {{"user", "Subtitles lag behind", {}}, {"agent", "We are on it.", {}}});
    service.addTicket(alice, "Slow translation", {{"user", "Still slow", {}}});
    // Builds a new page in the scheme in force at the moment of the call, so setScheme() must come
    // before it.
    auto make = [&](bool thread) {
        page.reset();
        KivoFeedbackView::Parts viewParts;
        viewParts.model = parts();
        viewParts.openURL = [this](const QUrl& url) { opened.push_back(url); };
        page = std::make_unique<KivoFeedbackView>(std::move(viewParts));
        page->resize(720, 600);
        showAndSettle();
        if (thread) {
            choose(ticket);
            settle();
        }
    };
    auto picture = [&] {
        // A blinking caret would differ between two pictures.
        if (QWidget* focused = QApplication::focusWidget())
            focused->clearFocus();
        // Lets pending style changes and repaints run before the page is grabbed.
        async::testing::spinRounds(3);
        // Both images are brought to one format without alpha, so comparing them compares the
        // pixels' colours.
        return page->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    for (const bool thread : {false, true}) {
        for (auto [from, to] : {std::pair{shell::ColorScheme::light, shell::ColorScheme::dark},
                                std::pair{shell::ColorScheme::dark, shell::ColorScheme::light}}) {
            SCOPED_TRACE(std::string(thread ? "thread" : "compose") + (to == shell::ColorScheme::dark ? ", to dark" : ", to light"));
            // The reference picture comes first, from a page that has never known another scheme.
            // Then a page made in the opposite scheme is switched and must match it pixel for
            // pixel.
            shell::Theme::instance().setScheme(to);
            make(thread);
            const QImage fresh = picture();
            shell::Theme::instance().setScheme(from);
            // The picture taken next is thrown away. It makes the page paint in the old scheme
            // first, so colours or icons kept from that painting would show up as a difference
            // after the switch.
            make(thread);
            (void)picture();
            shell::Theme::instance().setScheme(to);
            EXPECT_EQ(picture(), fresh);
        }
    }
    // The theme is shared by the whole process, so it is set back to light for the tests that
    // follow.
    shell::Theme::instance().setScheme(shell::ColorScheme::light);
}

TEST_F(FeedbackPageTest, DoneClosesTheSheet) {
    QWidget host;
    host.show();
    KivoFeedbackView::Parts sheetParts;
    sheetParts.model = parts();
    // QPointer turns null when the dialog is destroyed, so the wait at the end proves that Done
    // deletes the sheet and does not merely hide it.
    QPointer<QDialog> sheet = KivoFeedbackView::openSheet(&host, std::move(sheetParts));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->size(), QSize(720, 600));
    auto* view = sheet->findChild<KivoFeedbackView*>();
    ASSERT_TRUE(view);
    auto* done = view->findChild<QPushButton*>("feedback.done");
    ASSERT_TRUE(done);
    done->click();
    EXPECT_TRUE(async::testing::spinUntil([&] { return sheet.isNull(); }));
}

// A message the service never got (the server out of reach, or the sheet closed while it was on its way)
// is in the next sheet of the same account, said to be unsent, and goes as the same submission.
TEST_F(FeedbackPageTest, AMessageThatWasNotSentIsInTheNextSheetAndGoesAsTheSameSubmission) {
    QWidget host;
    host.show();
    // Opens a sheet for the given account and waits for its first load. The view belongs to the
    // sheet, so the returned pointer must not be used after closeSheet().
    auto openPage = [&](const std::string& owner) {
        KivoFeedbackView::Parts sheetParts;
        sheetParts.model = parts(owner);
        QDialog* sheet = KivoFeedbackView::openSheet(&host, std::move(sheetParts));
        auto* view = sheet->findChild<KivoFeedbackView*>();
        EXPECT_TRUE(view);
        run(view->settled());
        return view;
    };
    auto closeSheet = [&](KivoFeedbackView* view) {
        // The window is looked up before the click, because the view is destroyed along with it.
        QPointer<QWidget> sheet(view->window());
        view->findChild<QPushButton*>("feedback.done")->click();
        EXPECT_TRUE(async::testing::spinUntil([&] { return sheet.isNull(); }));
    };
    auto errorLine = [](KivoFeedbackView* view) {
        auto* label = view->findChild<QLabel*>("feedback.error");
        return label->isVisibleTo(view) ? label->text() : QString();
    };
    // Collects the distinct request ids of all ticket creations so far. A resend under the same id
    // leaves the size of the set unchanged.
    auto requestIDs = [&] {
        std::set<std::string> ids;
        for (const auto& request : service.requests("POST", "/tickets")) {
            // requests() also returns longer paths that begin with /tickets, such as replies and
            // read marks, so only the exact route counts as creating a ticket.
            if (FakeFeedbackService::routeOf(request) == QStringLiteral("/tickets"))
                ids.insert(Json::parse(request.body.toStdString())["request_id"].get<std::string>());
        }
        return ids;
    };

    struct Case {
        const char* name;
        bool sheetClosedDuringTheSend; // else the server cannot be reached
    };
    for (const Case c : {Case{"unreachable", false}, Case{"closed while sending", true}}) {
        SCOPED_TRACE(c.name);
        // Both cases share one service, so every later check is made against the counts taken
        // here.
        const std::size_t ticketsBefore = service.ticketCount(alice);
        const std::size_t idsBefore = requestIDs().size();
        const std::size_t uploadsBefore = service.requests("POST", "/uploads").size();
        KivoFeedbackView* first = openPage(alice);
        first->findChild<QComboBox*>("feedback.topic")->setCurrentIndex(1);
        first->findChild<QLineEdit*>("feedback.email")->setText("me@example.com");
        first->findChild<QPlainTextEdit*>("feedback.message")->setPlainText(QString::fromLatin1(c.name) + " report");
        first->importImages({writeFile("shot.png", pngBytes())});
        run(first->settled());
        if (c.sheetClosedDuringTheSend) {
            service.hold("POST", "/tickets");
            first->findChild<QAbstractButton*>("feedback.send")->click();
            // The sheet may close only once the request has arrived; closed earlier, the message
            // might not have left at all.
            ASSERT_TRUE(async::testing::spinUntil([&] { return requestIDs().size() == idsBefore + 1; }));
            closeSheet(first);
            cloud.releaseHeld(); // the service takes it after all
            ASSERT_TRUE(async::testing::spinUntil([&] { return service.ticketCount(alice) == ticketsBefore + 1; }));
        } else {
            // The connection is dropped without a reply, so the page cannot know whether the
            // ticket was created.
            service.script("POST", "/tickets", Reply::with(200).as(Reply::Mode::drop), 100);
            first->findChild<QAbstractButton*>("feedback.send")->click();
            run(first->settled());
            ASSERT_FALSE(errorLine(first).isEmpty()) << "the failed send says so";
            closeSheet(first);
            // Without this the resend from the second sheet would be dropped as well.
            service.forgetScripts();
        }

        // Another account's sheet does not show it.
        signIn(bob);
        KivoFeedbackView* other = openPage(bob);
        EXPECT_TRUE(other->message().isEmpty());
        closeSheet(other);
        signIn(alice);

        KivoFeedbackView* second = openPage(alice);
        EXPECT_EQ(second->message(), QString::fromLatin1(c.name) + " report");
        EXPECT_EQ(second->email(), QStringLiteral("me@example.com"));
        EXPECT_EQ(second->subject(), KivoFeedbackView::topics().at(1));
        EXPECT_EQ(second->model().photos().size(), 1u);
        EXPECT_EQ(errorLine(second), QStringLiteral("This message was not sent. Please try again."));
        second->findChild<QAbstractButton*>("feedback.send")->click();
        run(second->settled());
        EXPECT_TRUE(second->message().isEmpty()) << "sent";
        EXPECT_TRUE(errorLine(second).isEmpty());
        // In the closed sheet case the service had already created the ticket, so the resend must
        // be recognised by its request id and add none. In the unreachable case the resend creates
        // it.
        EXPECT_EQ(service.ticketCount(alice), ticketsBefore + 1) << "one ticket, however often it went";
        EXPECT_EQ(requestIDs().size(), idsBefore + 1) << "every attempt carried the same request id";
        // One photo takes two posts under /uploads. A second upload for the resend would make it
        // four, so the kept message must also remember that its photo is already uploaded.
        EXPECT_EQ(service.requests("POST", "/uploads").size(), uploadsBefore + 2) << "the photo went up once";
        closeSheet(second);

        // Sent: the next sheet starts empty.
        KivoFeedbackView* third = openPage(alice);
        EXPECT_TRUE(third->message().isEmpty());
        EXPECT_TRUE(third->model().photos().empty());
        EXPECT_TRUE(errorLine(third).isEmpty());
        closeSheet(third);
    }
}

} // namespace
} // namespace kivo::feedback::testing
