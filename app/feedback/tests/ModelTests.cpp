/*
 * Tests the tickets model against a fake feedback service: paging, sending tickets and replies,
 * photo uploads, retries and destruction in mid-request. Most tests use the fixture's model,
 * started afresh for each test, and judge it by two things: its own state and the requests the
 * service recorded. API requests and storage PUTs are recorded separately, so their counts are
 * checked separately too. Scripted replies stand in for the service's own answers, and held
 * replies keep a request open while the test does something else.
 */
#include "FeedbackFixture.h"

#include "app/feedback/FeedbackFailure.h"

#include <base/Digest.h>

#include <QSysInfo>

#include <set>

namespace kivo::feedback::testing {
namespace {

using test::FakeFeedbackService;
using Reply = test::LoopbackHttpsServer::Reply;
using Json = nlohmann::json;

// The texts tell the stages apart: a refused ticket post shows submitText, while a failed list
// load or a failed photo upload shows loadText.
const QString loadText = QStringLiteral("Couldn't load feedback. Please try again.");
const QString submitText = QStringLiteral("Couldn't submit. Please try again.");

Json bodyOf(const test::LoopbackHttpsServer::Request& request) { return Json::parse(request.body.toStdString()); }

// Gives method and route with its query, in the order received, such as "GET /tickets?limit=20",
// so one comparison checks order, count and parameters.
QStringList routes(const std::vector<test::LoopbackHttpsServer::Request>& requests) {
    QStringList out;
    for (const auto& request : requests)
        out << QString::fromLatin1(request.method) + u' ' + FakeFeedbackService::routeOf(request);
    return out;
}

// The caller supplies the whole envelope, code and data included; the status is 200 in each case.
Reply answer(const Json& body) { return Reply::with(200, QByteArray::fromStdString(body.dump())); }

class FeedbackModelTest : public FeedbackFixture {
protected:
    void SetUp() override {
        // The base goes first, because parts() needs the API client and the storage access it
        // creates.
        FeedbackFixture::SetUp();
        model = std::make_unique<FeedbackTicketsModel>(parts());
    }
    void TearDown() override {
        // The model holds a raw pointer to the storage access, so it has to go before the base
        // releases that.
        model.reset();
        FeedbackFixture::TearDown();
    }

    std::optional<FeedbackDetail> send(const QString& message, std::optional<base::Uuid> ticket = {},
                                       const QString& subject = QStringLiteral("Other")) {
        // A refused send is still a completed task: it yields an empty optional and sets the
        // model's error. The expectation below fails just when the task itself ends with an
        // exception, so callers check the returned detail themselves.
        auto outcome = run(model->send(subject, message, QStringLiteral("a@example.com"), ticket));
        EXPECT_TRUE(outcome->succeeded());
        return outcome->value ? *outcome->value : std::nullopt;
    }

    // The returned copy lets a test compare id and bytes after a successful send has emptied the
    // model's photo list.
    FeedbackPhoto addPhoto(QByteArray bytes = jpegBytes()) {
        FeedbackPhoto photo(std::move(bytes));
        model->appendPhoto(photo);
        return photo;
    }

    // The request ids of the posts so far, new tickets and replies.
    std::vector<std::string> requestIDs() const {
        // The path filter also matches longer paths, so replies to "/tickets/<id>/messages" are
        // counted along with new tickets, in the order sent.
        std::vector<std::string> ids;
        for (const auto& request : service.requests("POST", QStringLiteral("/tickets")))
            ids.push_back(bodyOf(request)["request_id"].get<std::string>());
        return ids;
    }

    std::unique_ptr<FeedbackTicketsModel> model;
};

// The 45 tickets arrive as pages of 20, 20 and 5, with cursors 20, 40 and none. The other user's
// ticket must not show up in the total.
TEST_F(FeedbackModelTest, PagesLoadByCursorAppendOnlyNewTicketsAndStopWhenNoMoreAreLeft) {
    for (int i = 0; i < 45; ++i)
        service.addTicket(alice, "Other");
    service.addTicket(bob, "Slow translation");

    run(model->load(true)); // an empty list loads even though nothing said more exist
    EXPECT_EQ(model->tickets().size(), 20u);
    run(model->load(true));
    run(model->load(true));
    EXPECT_EQ(model->tickets().size(), 45u) << model->error().value_or("").toStdString();
    EXPECT_FALSE(model->hasMore());
    EXPECT_FALSE(model->cursor());
    run(model->load(true)); // nothing more: nothing sent
    // Unlike a more-load, a first-page load is sent even when the model knows that nothing more is
    // left.
    run(model->load(false));
    // Five loads, four requests: the more-load after the last page is the one missing.
    EXPECT_EQ(routes(service.requests()),
              (QStringList{"GET /tickets?limit=20", "GET /tickets?limit=20&cursor=20", "GET /tickets?limit=20&cursor=40",
                           "GET /tickets?limit=20"}));
    EXPECT_EQ(model->tickets().size(), 20u) << "a first page replaces the list";
    EXPECT_TRUE(model->hasMore());
    EXPECT_EQ(model->cursor(), 20);
    std::set<base::Uuid> ids;
    for (const auto& ticket : model->tickets())
        ids.insert(ticket.id);
    // The set would be smaller than the list if the reload had left a ticket in twice.
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_FALSE(model->error());
}

// The same ticket comes back with another last message, first in a fresh page and then in a
// more-load. The fresh page replaces the text; the more-load must leave it alone.
TEST_F(FeedbackModelTest, AMoreLoadSkipsTicketsAlreadyListedAndKeepsThem) {
    const std::string first = service.addTicket(alice, "Other", {{"user", "first text"}});
    run(model->load(false));
    ASSERT_EQ(model->tickets().size(), 1u);

    Json repeated = *service.ticket(first);
    repeated["last_message"] = "changed meanwhile";
    Json fresh = repeated;
    // A new id is the one difference from the repeated ticket, so the model has to tell the two
    // apart by id.
    fresh["id"] = base::Uuid::random().toString();
    Json again = repeated;
    again["last_message"] = "from the more-load";
    // Scripted replies are used up in order: this one answers the fresh load, the next one the
    // more-load.
    service.script("GET", "/tickets", answer({{"code", 0}, {"data", {{"items", {repeated, fresh}}, {"next_cursor", 5}, {"has_more", true}}}}));
    service.script("GET", "/tickets", answer({{"code", 0}, {"data", {{"items", {again}}, {"has_more", true}, {"next_cursor", nullptr}}}}));
    run(model->load(false));
    run(model->load(true));
    ASSERT_EQ(model->tickets().size(), 2u);
    EXPECT_EQ(model->tickets()[0].lastMessage, "changed meanwhile") << "the listed ticket stays as it was";
    EXPECT_EQ(model->tickets()[1].id.toString(), fresh["id"].get<std::string>());
    // The second reply says has_more but carries a null cursor, and the model takes over that null
    // instead of keeping 5.
    EXPECT_FALSE(model->cursor());
    EXPECT_EQ(FakeFeedbackService::routeOf(service.requests().back()), QStringLiteral("/tickets?limit=20&cursor=5"));
}

TEST_F(FeedbackModelTest, ALoadFailureKeepsTheListAndALoadDuringALoadSendsNothing) {
    service.addTicket(alice, "Other");
    run(model->load(false));
    ASSERT_EQ(model->tickets().size(), 1u);

    service.script("GET", "/tickets", Reply::with(500, R"({"error_code":"BOOM"})"));
    run(model->load(false));
    EXPECT_EQ(model->error(), loadText);
    EXPECT_EQ(model->tickets().size(), 1u);
    EXPECT_FALSE(model->isLoading());

    service.hold("GET", "/tickets");
    auto held = async::testing::observe(model->load(false));
    // Waiting until the request has reached the server makes sure that the two loads below really
    // overlap with it.
    ASSERT_TRUE(async::testing::spinUntil([&] { return cloud.inFlight() == 1; }));
    EXPECT_TRUE(model->isLoading());
    run(model->load(false));
    run(model->load(true));
    cloud.releaseHeld();
    ASSERT_TRUE(async::testing::spinUntil([&] { return held->done; }));
    // The first load, the failed one and the held one; the two made during the hold add nothing.
    EXPECT_EQ(service.requests().size(), 3u);
    EXPECT_FALSE(model->error()) << "a successful load clears the error";
}

// The keychain holds the first user's credentials, so a model for another owner, or for none, must
// fail before anything goes out. The user still sees the ordinary text of the action that failed.
TEST_F(FeedbackModelTest, ARequestForAnotherAccountFailsWithoutBeingSent) {
    FeedbackTicketsModel forBob(parts(std::string(bob)));
    run(forBob.load(false));
    EXPECT_EQ(forBob.error(), loadText);
    FeedbackTicketsModel nobody(parts(std::nullopt));
    const auto sent = run(nobody.send("Other", "hello", "a@example.com", {}));
    // The outer value says that the task finished; the inner optional is empty because no ticket
    // was made.
    EXPECT_FALSE(*sent->value);
    EXPECT_EQ(nobody.error(), submitText);
    EXPECT_TRUE(service.requests().empty());
}

// Follows one photo through the whole send: slot, PUT to storage, completion, ticket, then a
// reload of the list.
TEST_F(FeedbackModelTest, ANewTicketPostsTheSevenKeysWithUploadedImagesThenReloadsTheList) {
    const FeedbackPhoto photo = addPhoto(pngBytes(16));
    const auto detail = send(QStringLiteral("It crashes"), {}, QStringLiteral("Slow translation, Other"));
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->ticket.subject, "Slow translation, Other");
    EXPECT_EQ(detail->messages.items.at(0).message, "It crashes");

    const QString photoID = QString::fromStdString(photo.id.toString());
    // The PUT is missing from this list because it goes to storage, whose requests are recorded
    // apart.
    EXPECT_EQ(routes(service.requests()),
              (QStringList{"POST /uploads", "POST /uploads/" + photoID + "/complete", "POST /tickets",
                           "GET /tickets?limit=20"}));
    const Json slot = bodyOf(service.requests("POST", "/uploads").at(0));
    // The photo's own id serves as the slot's request_id. Size and digest are those of the
    // unchanged bytes.
    EXPECT_EQ(slot, (Json{{"request_id", photo.id.toString()},
                          {"file_name", photo.fileName.toStdString()},
                          {"content_type", "image/png"},
                          {"byte_size", photo.data.size()},
                          {"sha256", base::sha256Hex(photo.data.toStdString())}}));
    EXPECT_EQ(service.objects().at("/feedback/" + photo.id.toString()), photo.data);
    const auto put = service.storageRequests().at(0);
    EXPECT_FALSE(put.header("Authorization")) << "no bearer token goes to storage";
    EXPECT_FALSE(put.header("X-Client-ID"));
    EXPECT_EQ(put.header("Content-Type"), QByteArray("image/png"));

    const Json body = bodyOf(service.requests("POST", "/tickets").at(0));
    std::set<std::string> keys;
    for (const auto& [key, value] : body.items())
        keys.insert(key);
    // Comparing the whole set catches an extra key as well as a missing one.
    EXPECT_EQ(keys, (std::set<std::string>{"request_id", "subject", "message", "contact_email", "images",
                                           "app_version", "device_info"}));
    EXPECT_EQ(body["subject"], "Slow translation, Other");
    EXPECT_EQ(body["contact_email"], "a@example.com");
    EXPECT_EQ(body["app_version"], "2.4.1");
    ASSERT_EQ(body["images"].size(), 1u);
    EXPECT_TRUE(base::Uuid::parse(body["images"][0].get<std::string>()));
    const std::string image = body["images"][0].get<std::string>();
    // Upper-casing changes nothing, which shows that the image id was already sent in upper case.
    EXPECT_EQ(image, QString::fromStdString(image).toUpper().toStdString());
    const std::string device = body["device_info"].get<std::string>();
    EXPECT_TRUE(device.starts_with("app=kivo; client=kivo-macos; ")) << device;
    EXPECT_NE(device.find(QSysInfo::prettyProductName().toStdString()), std::string::npos) << device;

    EXPECT_TRUE(model->photos().empty());
    EXPECT_EQ(model->tickets().size(), 1u);
    EXPECT_FALSE(model->isSending());
    EXPECT_FALSE(model->error());
}

// A reply differs from a new ticket in its path, yet its body keeps all seven keys, even those
// with nothing to say.
TEST_F(FeedbackModelTest, AReplyGoesToTheUpperCaseTicketPathWithEmptyImagesAndAnEmptyVersion) {
    FeedbackTicketsModel::Parts withoutVersion = parts();
    withoutVersion.appVersion = QString();
    FeedbackTicketsModel replying(withoutVersion);
    const std::string ticket = service.addTicket(alice, "Other", {{"user", "first"}, {"agent", "answer"}});
    const auto detail = run(replying.send("Other", "thanks", "", base::Uuid::parse(ticket)));
    ASSERT_TRUE(*detail->value);
    // Two messages were there before, and the reply is the third.
    EXPECT_EQ((*detail->value)->messages.items.size(), 3u);
    const auto posts = service.requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(FakeFeedbackService::routeOf(posts[0]), QString::fromStdString("/tickets/" + ticket + "/messages"));
    const Json body = bodyOf(posts[0]);
    EXPECT_EQ(body["images"], Json::array());
    EXPECT_EQ(body["app_version"], "");
    // An empty version or image list is sent as an empty value; the key isn't left out.
    EXPECT_EQ(body.size(), 7u);
    EXPECT_TRUE(service.requests("POST", "/uploads").empty());
}

// Seven sends are refused in turn, each showing whether a given change makes a new request id. An
// unchanged retry has to keep its id, so that both attempts count as the same request.
TEST_F(FeedbackModelTest, TheRequestIDLastsWhileTheContentIsUnchangedAndEachPhotoUploadsOnce) {
    const FeedbackPhoto first = addPhoto();
    addPhoto(pngBytes());
    const auto ticket = base::Uuid::parse(service.addTicket(alice, "Other"));
    // Twenty refusals are more than the seven sends use up, so none of them gets through.
    service.script("POST", "/tickets", Reply::with(500), 20);

    EXPECT_FALSE(send("hello"));
    EXPECT_EQ(model->error(), submitText);
    EXPECT_FALSE(send("hello"));             // unchanged: same id
    EXPECT_FALSE(send("hello!"));            // one character more
    model->removePhoto(first.id);
    EXPECT_FALSE(send("hello!"));            // a photo fewer
    EXPECT_FALSE(send("hello!", ticket));    // a reply instead of a new ticket
    // Joined with a plain "|", subject "a|b" with message "c" and subject "a" with message "b|c"
    // would both read "a|b|c". The model has to keep the fields apart.
    EXPECT_FALSE(send("c", {}, "a|b"));      // "|" moved from the subject ...
    EXPECT_FALSE(send("b|c", {}, "a"));      // ... into the message
    const std::vector<std::string> ids = requestIDs();
    ASSERT_EQ(ids.size(), 7u);
    // Index 4 is the fifth send, the one made as a reply.
    EXPECT_EQ(FakeFeedbackService::routeOf(service.requests("POST", "/tickets").at(4)),
              QString::fromStdString("/tickets/" + ticket->toString() + "/messages"));
    EXPECT_EQ(ids[0], ids[1]);
    // The first id is left out because it equals the second; the remaining six must all differ.
    EXPECT_EQ(std::set<std::string>(ids.begin() + 1, ids.end()).size(), 6u) << "every change makes a new id";
    EXPECT_EQ(service.requests("POST", "/uploads").size(), 4u) << "two photos, each slot and completion once";
    EXPECT_EQ(service.storageRequests().size(), 2u);
    EXPECT_EQ(model->photos().size(), 1u) << "a failed send keeps its photos";
}

TEST_F(FeedbackModelTest, ASuccessfulSendStartsANewRequestIDEvenForTheSameContent) {
    // One refusal is scripted, so the first send fails and the second, with the same content, goes
    // through under the same id.
    service.script("POST", "/tickets", Reply::with(500));
    EXPECT_FALSE(send("same"));
    EXPECT_TRUE(send("same"));
    EXPECT_TRUE(send("same"));
    const auto ids = requestIDs();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    // The third send has the same text but a new id, and so it makes a second ticket.
    EXPECT_EQ(service.ticketCount(alice), 2u);
}

// When the slot reports the photo as uploaded, the PUT is skipped but the completion is still
// posted.
TEST_F(FeedbackModelTest, ASlotSayingUploadedGoesStraightToTheCompletion) {
    const FeedbackPhoto photo = addPhoto();
    service.markUploaded(photo.id.toString());
    ASSERT_TRUE(send("hi"));
    EXPECT_TRUE(network->requested().empty());
    EXPECT_TRUE(service.storageRequests().empty());
    EXPECT_EQ(service.requests("POST", QString::fromStdString("/uploads/" + photo.id.toString() + "/complete")).size(), 1u);
}

// Each case tries one link or storage reply that must stop the send. Links that fail the check
// cause no PUT; for the last two the PUT is made once and its answer is refused.
TEST_F(FeedbackModelTest, UnusableLinksAndRefusedPutsEndWithTheUnavailableTextAndNothingSentElsewhere) {
    struct Case {
        const char* name;
        std::string link; // "%" is replaced by the photo's request id
        std::optional<Reply> storage;
        int puts; // requests that reached the network access
    };
    const std::string good = "https://bucket.storage.kivo.test/feedback/%?sig=1";
    // "evilstorage.kivo.test" ends in the right letters but lacks the dot before "storage", and
    // 99999 is above the highest port, 65535. The capitals case shows that the scheme is compared
    // as received.
    const Case cases[] = {
        {"plain http", "http://bucket.storage.kivo.test/feedback/%", {}, 0},
        {"scheme in capitals", "HTTPS://bucket.storage.kivo.test/feedback/%", {}, 0},
        {"foreign host", "https://uploads.example.com/feedback/%", {}, 0},
        {"suffix without its dot", "https://evilstorage.kivo.test/feedback/%", {}, 0},
        {"suffix inside a longer host", "https://bucket.storage.kivo.test.example.com/%", {}, 0},
        {"not a link", "https://bucket.storage.kivo.test:99999/%", {}, 0},
        {"redirect", good, Reply::with(307, {}, {{"Location", "https://other.storage.kivo.test/x"}}), 1},
        {"forbidden", good, Reply::with(403, "<Error/>"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate access for each case starts its request count at zero. It is declared before
        // the model that points to it, so it is destroyed after it.
        LoopbackStorageAccess access(service);
        FeedbackTicketsModel::Parts own = parts();
        own.network = &access;
        FeedbackTicketsModel tried(own);
        const FeedbackPhoto photo(jpegBytes());
        tried.appendPhoto(photo);
        service.setUploadLink([link = c.link](const std::string& id) {
            std::string text = link;
            if (const auto at = text.find('%'); at != std::string::npos)
                text.replace(at, 1, id);
            return text;
        });
        if (c.storage)
            service.scriptStorage(*c.storage);
        // The service is shared by all cases, so the totals are compared with those from before
        // the send.
        const std::size_t objectsBefore = service.objects().size();
        const std::size_t postsBefore = service.requests("POST", "/tickets").size();
        const auto outcome = run(tried.send("Other", "x", "a@example.com", {}));
        EXPECT_FALSE(*outcome->value);
        EXPECT_EQ(tried.error(), loadText);
        // For the redirect, a count of 1 also shows that the new location wasn't followed, which
        // would have made a second request.
        EXPECT_EQ(static_cast<int>(access.requested().size()), c.puts);
        EXPECT_EQ(service.objects().size(), objectsBefore);
        EXPECT_EQ(service.requests("POST", "/tickets").size(), postsBefore);
        EXPECT_EQ(tried.photos().size(), 1u);
    }
}

TEST_F(FeedbackModelTest, SlotHeadersGoOnThePutExceptTransportOnesAndLineBreaksAreRefused) {
    // Builds a slot reply with the given headers and a link that the model accepts, so that the
    // headers alone decide the outcome.
    auto slot = [](const std::string& id, Json headers) {
        return answer({{"code", 0},
                       {"data", {{"id", base::Uuid::random().toString()},
                                 {"upload_url", "https://bucket.storage.kivo.test/feedback/" + id},
                                 {"uploaded", false},
                                 {"headers", headers}}}});
    };
    const FeedbackPhoto photo = addPhoto();
    service.script("POST", "/uploads",
                   slot(photo.id.toString(), {{"Content-Type", "image/jpeg"}, {"X-Meta-Owner", "kivo"},
                                              {"Host", "elsewhere.example"}, {"Content-Length", "1"},
                                              {"Transfer-Encoding", "chunked"}, {"Connection", "close"}}));
    ASSERT_TRUE(send("with headers")) << model->error().value_or(QString()).toStdString();
    const auto put = service.storageRequests().at(0);
    EXPECT_EQ(put.header("X-Meta-Owner"), QByteArray("kivo"));
    // The slot's Host and its Content-Length of 1 must not replace the real ones; the length sent
    // is that of the photo, 64 bytes here.
    EXPECT_NE(put.header("Host").value_or(QByteArray()), QByteArray("elsewhere.example"));
    EXPECT_EQ(put.header("Content-Length"), QByteArray::number(photo.data.size()));
    EXPECT_FALSE(put.header("Transfer-Encoding"));
    EXPECT_EQ(service.objects().at("/feedback/" + photo.id.toString()), photo.data);

    const FeedbackPhoto second = addPhoto();
    // Sent as it stands, the line break would turn one value into two headers.
    service.script("POST", "/uploads", slot(second.id.toString(), {{"X-Meta", "a\r\nX-Injected: 1"}}));
    EXPECT_FALSE(send("with a broken header"));
    EXPECT_EQ(model->error(), loadText);
    // The count is still that of the first send: the second photo was refused before its PUT.
    EXPECT_EQ(service.storageRequests().size(), 1u);
}

// A photo whose upload was completed stays recorded across failed sends, so a retry repeats only
// what is still missing.
TEST_F(FeedbackModelTest, AFailedPutIsRetriedWithoutRepeatingRecordedUploads) {
    addPhoto();
    service.script("POST", "/tickets", Reply::with(500));
    EXPECT_FALSE(send("two photos")); // the first photo is uploaded and recorded
    addPhoto(pngBytes());
    // The first photo is already recorded, so this refusal meets the PUT of the new one.
    service.scriptStorage(Reply::with(403));
    EXPECT_FALSE(send("two photos"));
    EXPECT_EQ(model->error(), loadText);
    EXPECT_TRUE(send("two photos"));
    // The first send makes 2 requests, the second gets 1 slot but no completion after the refused
    // PUT, and the third makes 2 again: 5 in all.
    EXPECT_EQ(service.requests("POST", "/uploads").size(), 5u) << "slot+complete, slot, then slot+complete";
    EXPECT_EQ(service.storageRequests().size(), 3u);
    const auto posts = service.requests("POST", "/tickets");
    // The second send stopped at the upload and posted no ticket, so three sends leave two posts.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(bodyOf(posts[1])["images"].size(), 2u);
}

TEST_F(FeedbackModelTest, PhotosGoUpSideBySideAndOnlyARefusedOneIsSentAgain) {
    addPhoto();
    addPhoto(pngBytes());
    // The first PUT to arrive is held, then refused.
    service.scriptStorage(Reply::with(403, "<Error/>").as(Reply::Mode::hold));
    auto sending = async::testing::observe(model->send("Other", "two photos", "a@example.com", {}));
    // Uploads made one after the other would stay at one request here, since the first is held,
    // and the wait would fail.
    ASSERT_TRUE(async::testing::spinUntil([&] { return service.storageRequests().size() == 2; }))
        << "the second photo's PUT goes while the first one waits";
    EXPECT_TRUE(service.requests("POST", "/tickets").empty());
    service.storage().releaseHeld();
    ASSERT_TRUE(async::testing::spinUntil([&] { return sending->done; }));
    EXPECT_FALSE(*sending->value);
    EXPECT_EQ(model->error(), loadText);
    EXPECT_TRUE(service.requests("POST", "/tickets").empty()) << "no ticket without every photo";
    // The other photo was stored although its neighbour was refused, and the retry below relies on
    // that.
    EXPECT_EQ(service.objects().size(), 1u);

    ASSERT_TRUE(send("two photos")) << model->error().value_or(QString()).toStdString();
    EXPECT_EQ(service.storageRequests().size(), 3u) << "only the refused photo is put again";
    EXPECT_EQ(service.objects().size(), 2u);
    ASSERT_EQ(service.requests("POST", "/tickets").size(), 1u);
    EXPECT_EQ(bodyOf(service.requests("POST", "/tickets").at(0))["images"].size(), 2u);
}

TEST_F(FeedbackModelTest, APhotoAddedDuringASendStaysForTheNextMessage) {
    addPhoto();
    // Holding the ticket post keeps the send open after its photo has been uploaded.
    service.hold("POST", "/tickets");
    auto sending = async::testing::observe(model->send("Other", "first", "a@example.com", {}));
    ASSERT_TRUE(async::testing::spinUntil([&] { return service.requests("POST", "/tickets").size() == 1; }));
    EXPECT_TRUE(model->isSending());
    const auto second = run(model->send("Other", "again", "a@example.com", {}));
    EXPECT_FALSE(*second->value) << "a send during a send does nothing";
    const FeedbackPhoto late = addPhoto(pngBytes());
    cloud.releaseHeld();
    ASSERT_TRUE(async::testing::spinUntil([&] { return sending->done; }));
    ASSERT_TRUE(*sending->value) << model->error().value_or("").toStdString();
    // A successful send takes away the photos it sent, not those added in the meantime.
    ASSERT_EQ(model->photos().size(), 1u);
    EXPECT_EQ(model->photos()[0].id, late.id);
    EXPECT_EQ(bodyOf(service.requests("POST", "/tickets").at(0))["images"].size(), 1u);

    ASSERT_TRUE(send("second"));
    EXPECT_EQ(bodyOf(service.requests("POST", "/tickets").at(1))["images"].size(), 1u);
    EXPECT_TRUE(model->photos().empty());
}

// The model is destroyed while a send and a load both wait for their answers; both tasks must
// still come to an end.
TEST_F(FeedbackModelTest, AModelDestroyedDuringASendOrLoadIsNotTouchedAfterwards) {
    addPhoto();
    service.hold("POST", "/tickets");
    service.hold("GET", "/tickets");
    auto sending = async::testing::observe(model->send("Other", "bye", "a@example.com", {}));
    auto loading = async::testing::observe(model->load(false));
    // Both requests must have reached the server first, so that both tasks are suspended when the
    // model goes.
    ASSERT_TRUE(async::testing::spinUntil([&] {
        return service.requests("POST", "/tickets").size() == 1 && service.requests("GET", "/tickets").size() == 1;
    }));
    model.reset();
    // Two replies are held, one for each request, and both have to be released for the tasks to
    // finish.
    cloud.releaseHeld(2);
    ASSERT_TRUE(async::testing::spinUntil([&] { return sending->done && loading->done; }));
    // The send may end without a value or with an empty detail, but it must not report a ticket.
    EXPECT_TRUE(!sending->value || !*sending->value);
}

} // namespace
} // namespace kivo::feedback::testing
