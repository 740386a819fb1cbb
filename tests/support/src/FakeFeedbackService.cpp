/*
 * Plays the feedback backend for tests, entirely in memory: tickets with their messages, image
 * uploads, attachment links and read marks. API requests arrive through a handler registered with
 * the cloud; handle logs them, lets a scripted reply step in, checks the user and passes the rest
 * to route. Uploaded bytes go to a separate storage server and land in store, and the completion
 * step in route then looks for them. The remaining methods seed, script and inspect that same
 * state, which mutex_ guards; helpers ending in Locked expect the caller to hold it already.
 */
#include "kivo/test/FakeFeedbackService.h"

#include <base/Uuid.h>

#include <QNetworkRequest>
#include <QUrlQuery>

#include <algorithm>
#include <utility>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kivo::test {

namespace {

using Reply = LoopbackHttpsServer::Reply;
using Json = nlohmann::json;

constexpr const char* feedbackPrefix = "/v2/feedback";

Reply json(int status, const Json& body) {
    return Reply::with(status, QByteArray::fromStdString(body.dump()), {{"Content-Type", "application/json"}});
}

Reply envelope(const Json& data) { return json(200, Json{{"code", 0}, {"msg", "ok"}, {"data", data}}); }

// Refusals carry error_code alone, without the code, msg and data fields of a successful envelope.
Reply failure(int status, const char* code) { return json(status, Json{{"error_code", code}}); }

std::string upper(std::string text) {
    // std::toupper is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Turns a counter into a predictable time within one hour: tick 75 gives 10:01:15.123. Minutes
// wrap at 60, so tick 3600 yields the same text as tick 0.
std::string stamp(std::int64_t tick) {
    char text[40];
    std::snprintf(text, sizeof text, "2025-03-01T10:%02lld:%02lld.123Z", static_cast<long long>(tick / 60 % 60),
                  static_cast<long long>(tick % 60));
    return text;
}

// A missing key and a value that is not an integer both give nullopt, so callers fall back to
// their default: limit=abc lists tickets as if no limit had been sent.
std::optional<std::int64_t> number(const QUrlQuery& query, const char* key) {
    if (!query.hasQueryItem(QString::fromLatin1(key)))
        return std::nullopt;
    bool ok = false;
    const qlonglong value = query.queryItemValue(QString::fromLatin1(key)).toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

} // namespace

FakeFeedbackService::FakeFeedbackService(FakeCloud& cloud)
    : cloud_(cloud), storage_(TestCertificate::make({storageHost})), link_(std::make_shared<Link>()) {
    link_->self = this;
    // The cloud may outlive this fake: its handler then answers nothing.
    cloud_.addHandler([link = link_](const Request& request, const QString&) -> std::optional<Reply> {
        // Held for the whole call, so the destructor cannot clear self while a request is still
        // being handled. It also means that requests from the cloud pass through this fake one at
        // a time.
        const std::lock_guard lock(link->mutex);
        return link->self ? link->self->handle(request) : std::nullopt;
    });
    storage_.setHandler([this](const Request& request) { return store(request); });
}

// Detaches both entrances: storage gets an empty handler, and clearing self under the link's mutex
// waits for a running cloud request to finish. The handler left behind in the cloud keeps Link
// alive through its own shared pointer.
FakeFeedbackService::~FakeFeedbackService() {
    storage_.setHandler({});
    const std::lock_guard lock(link_->mutex);
    link_->self = nullptr;
}

// Returns what follows the prefix, with its leading slash and any query:
// /v2/feedback/tickets?limit=5 becomes /tickets?limit=5. Requiring the slash keeps a path such as
// /v2/feedbacks out, and an empty result means the request is not for this fake.
QString FakeFeedbackService::routeOf(const Request& request) {
    if (!request.target.startsWith(QByteArray(feedbackPrefix) + '/'))
        return {};
    return QString::fromUtf8(request.target.mid(static_cast<qsizetype>(std::strlen(feedbackPrefix))));
}

// Appends a message and brings the ticket's last_message and updated_at into line with it. The
// caller holds mutex_; the thread may still be a local one that is not yet in threads_.
Json FakeFeedbackService::addMessageLocked(Thread& thread, const std::string& sender, const std::string& text,
                                           const std::vector<std::string>& attachments) {
    Json files = Json::array();
    for (const std::string& id : attachments)
        files.push_back(Json{{"id", id}});
    // Sequences run 1, 2, 3 within a thread because messages are added at the end; route uses them
    // as paging cursors.
    const std::int64_t sequence = static_cast<std::int64_t>(thread.messages.size()) + 1;
    Json message{{"id", base::Uuid::random().toString()},
                 {"sequence", sequence},
                 {"sender", sender},
                 {"message", text},
                 {"created_at", stamp(++clock_)},
                 {"attachments", files}};
    thread.messages.push_back(message);
    thread.ticket["last_message"] = text;
    thread.ticket["updated_at"] = message["created_at"];
    return message;
}

std::string FakeFeedbackService::addTicket(const std::string& user, const std::string& subject,
                                           std::vector<MessageSeed> messages) {
    const std::lock_guard lock(mutex_);
    Thread thread;
    thread.user = user;
    const std::string id = base::Uuid::random().toString();
    // Braced initialisers are evaluated left to right, so updated_at reuses the tick that
    // created_at has just taken. With clock_ at 0 and two seeds, the ticket is created at tick 1
    // and the messages move updated_at on to tick 3.
    thread.ticket = Json{{"id", id},           {"ordinal", static_cast<std::int64_t>(threads_.size()) + 1},
                         {"subject", subject}, {"status", "open"},
                         {"last_message", ""}, {"unread", false},
                         {"created_at", stamp(++clock_)}, {"updated_at", stamp(clock_)}};
    for (const MessageSeed& seed : messages)
        addMessageLocked(thread, seed.sender, seed.text, seed.attachments);
    threads_.push_back(std::move(thread));
    return id;
}

// The argument is upper-cased before the comparison, so its letter case does not matter, but the
// stored id has to be upper case to match. The result is a copy and does not follow later changes.
std::optional<Json> FakeFeedbackService::ticket(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    for (const Thread& thread : threads_)
        if (thread.ticket["id"] == upper(id))
            return thread.ticket;
    return std::nullopt;
}

std::vector<Json> FakeFeedbackService::messages(const std::string& ticketID) const {
    const std::lock_guard lock(mutex_);
    for (const Thread& thread : threads_)
        if (thread.ticket["id"] == upper(ticketID))
            return thread.messages;
    return {};
}

std::size_t FakeFeedbackService::ticketCount(const std::string& user) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(threads_.begin(), threads_.end(), [&](const Thread& t) { return t.user == user; }));
}

// An empty method matches any method, and route is a prefix with a leading slash: /tickets also
// matches /tickets/ID/read. Requests answered by a script are included, as handle logs them first.
std::vector<FakeFeedbackService::Request> FakeFeedbackService::requests(const QByteArray& method,
                                                                        const QString& route) const {
    const std::lock_guard lock(mutex_);
    std::vector<Request> matching;
    for (const Request& request : requests_)
        if ((method.isEmpty() || request.method == method) && routeOf(request).startsWith(route))
            matching.push_back(request);
    return matching;
}

std::vector<std::pair<std::string, std::int64_t>> FakeFeedbackService::readMarks() const {
    const std::lock_guard lock(mutex_);
    return readMarks_;
}

// handle matches the exact method and a route prefix, oldest entry first, so a second script for
// the same route takes over once the first has used up its times. An entry with times 0 is never
// picked.
void FakeFeedbackService::script(const QByteArray& method, const QString& route, Reply reply, int times) {
    const std::lock_guard lock(mutex_);
    scripts_.push_back({method, route, std::move(reply), times});
}

// Drops pending holds too, since hold uses the same list; replies queued with scriptStorage stay.
void FakeFeedbackService::forgetScripts() {
    const std::lock_guard lock(mutex_);
    scripts_.clear();
}

void FakeFeedbackService::hold(const QByteArray& method, const QString& route, int times) {
    const std::lock_guard lock(mutex_);
    // An empty reply marks "answer as usual, but held".
    Reply held;
    held.mode = Reply::Mode::hold;
    // Status 0 is how handle tells a hold from a real scripted reply, so a reply passed to script
    // needs a nonzero status to be sent as it is.
    held.status = 0;
    scripts_.push_back({method, route, held, times});
}

// Replaces the default upload address. route calls the function with the request id while mutex_
// is held; an empty function brings the default back.
void FakeFeedbackService::setUploadLink(std::function<std::string(const std::string&)> link) {
    const std::lock_guard lock(mutex_);
    uploadLink_ = std::move(link);
}

// Makes an upload count as present without any bytes: route then reports uploaded as true and lets
// the completion through.
void FakeFeedbackService::markUploaded(const std::string& requestID) {
    const std::lock_guard lock(mutex_);
    markedUploaded_[upper(requestID)] = true;
}

void FakeFeedbackService::setAttachmentLink(const std::string& attachmentID, const std::string& url) {
    const std::lock_guard lock(mutex_);
    attachmentLinks_[upper(attachmentID)] = url;
}

// Queues one copy per time, so replies play back in the order they were scripted and store can
// simply drop the front one.
void FakeFeedbackService::scriptStorage(Reply reply, int times) {
    const std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i)
        storageScripts_.push_back(reply);
}

std::map<std::string, QByteArray> FakeFeedbackService::objects() const {
    const std::lock_guard lock(mutex_);
    return objects_;
}

// Hands over the stored objects and leaves the map empty. Completion looks in that same map, so an
// upload taken before it completes gets 409 unless it was also marked as uploaded.
std::map<std::string, QByteArray> FakeFeedbackService::takeObjects() {
    const std::lock_guard lock(mutex_);
    return std::exchange(objects_, {});
}

// Gives null both for an unknown id and for another user's ticket, so route answers 404 either
// way. The pointer leads into threads_ and is meant for use under mutex_.
FakeFeedbackService::Thread* FakeFeedbackService::findLocked(const std::string& id, const std::string& user) {
    for (Thread& thread : threads_)
        if (thread.ticket["id"] == upper(id) && thread.user == user)
            return &thread;
    return nullptr;
}

// Nullopt leaves a request outside the feedback prefix to the cloud. Otherwise the request is
// logged before anything answers it, and a scripted reply wins over the user check, so it is sent
// even when userOf finds no user.
std::optional<Reply> FakeFeedbackService::handle(const Request& request) {
    const QString path = routeOf(request);
    if (path.isEmpty())
        return std::nullopt;
    std::optional<Reply> scripted;
    {
        // The inner scope frees mutex_ before route is called, which locks it again itself.
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        const auto script = std::find_if(scripts_.begin(), scripts_.end(), [&](const Scripted& s) {
            return s.remaining > 0 && s.method == request.method && path.startsWith(s.route);
        });
        if (script != scripts_.end()) {
            --script->remaining;
            scripted = script->reply;
        }
    }
    if (scripted && scripted->status != 0)
        return scripted;
    const std::optional<std::string> user = cloud_.userOf(request);
    Reply reply = user ? route(request, path, *user) : failure(401, "TOKEN_EXPIRED");
    if (scripted)
        reply.mode = scripted->mode; // held: the usual answer, later
    return reply;
}

Reply FakeFeedbackService::route(const Request& request, const QString& route, const std::string& user) {
    const qsizetype queryAt = route.indexOf(u'?');
    const QString path = queryAt < 0 ? route : route.left(queryAt);
    const QUrlQuery query(queryAt < 0 ? QString() : route.mid(queryAt + 1));
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    // An empty body counts as an empty object, so requests without one pass. With exceptions
    // turned off, malformed JSON comes back as a discarded value instead of throwing.
    Json body = request.body.isEmpty() ? Json::object() : Json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_discarded())
        return failure(400, "INVALID_JSON");

    const std::lock_guard lock(mutex_);
    // Puts the whole thread into one page, for the answers to posts; the GET of a single ticket
    // does its own paging.
    auto detailOf = [](const Thread& thread) {
        return Json{{"ticket", thread.ticket},
                    {"messages", Json{{"items", thread.messages}, {"next_cursor", nullptr}, {"has_more", false}}}};
    };
    auto postedText = [&](const char* key) { return body.value(key, std::string()); };
    auto hasSevenKeys = [&] {
        for (const char* key : {"request_id", "subject", "message", "contact_email", "images", "app_version",
                                "device_info"})
            if (!body.contains(key))
                return false;
        // All seven keys present and a size of seven together mean that no extra key got in.
        return body.size() == 7 && body["images"].is_array();
    };

    if (parts.size() == 1 && parts[0] == "tickets" && request.method == "GET") {
        std::vector<const Thread*> mine;
        // threads_ grows at the end, so walking it backwards lists the newest ticket first.
        for (auto thread = threads_.rbegin(); thread != threads_.rend(); ++thread)
            if (thread->user == user)
                mine.push_back(&*thread);
        const std::int64_t limit = number(query, "limit").value_or(20);
        // The cursor is an offset into the user's own list. With 25 tickets and the default limit
        // of 20, the first page holds indexes 0 to 19 and gives next_cursor 20; the second holds
        // the last five, and as 20 + 20 exceeds 25 its next_cursor is null.
        const std::int64_t from = std::max<std::int64_t>(0, number(query, "cursor").value_or(0));
        Json items = Json::array();
        for (std::int64_t i = from; i < from + limit && i < static_cast<std::int64_t>(mine.size()); ++i)
            items.push_back(mine[static_cast<std::size_t>(i)]->ticket);
        const bool more = from + limit < static_cast<std::int64_t>(mine.size());
        return envelope(Json{{"items", items}, {"next_cursor", more ? Json(from + limit) : Json(nullptr)},
                             {"has_more", more}});
    }
    if (parts.size() == 1 && parts[0] == "tickets" && request.method == "POST") {
        if (!hasSevenKeys())
            return failure(400, "INVALID_BODY");
        const std::string requestID = postedText("request_id");
        // A repeated request_id gets the stored answer and creates nothing, so a client can retry.
        // The answer is the one built the first time, even if the ticket has changed since, and
        // message posts share the same map.
        if (const auto known = createdByRequest_.find(requestID); known != createdByRequest_.end())
            return envelope(known->second);
        Thread thread;
        thread.user = user;
        thread.ticket = Json{{"id", base::Uuid::random().toString()},
                             {"ordinal", static_cast<std::int64_t>(threads_.size()) + 1},
                             {"subject", postedText("subject")},
                             {"status", "open"},
                             {"last_message", ""},
                             {"unread", false},
                             {"created_at", stamp(++clock_)},
                             {"updated_at", stamp(clock_)}};
        std::vector<std::string> images;
        for (const Json& image : body["images"])
            images.push_back(image.get<std::string>());
        // Has to come before the push: threads_ receives a copy, and a message added to the local
        // thread later would not reach it.
        addMessageLocked(thread, "user", postedText("message"), images);
        threads_.push_back(thread);
        const Json detail = detailOf(thread);
        createdByRequest_[requestID] = detail;
        return envelope(detail);
    }
    if (parts.size() >= 2 && parts[0] == "tickets") {
        Thread* thread = findLocked(parts[1].toStdString(), user);
        if (!thread)
            return failure(404, "TICKET_NOT_FOUND");
        if (parts.size() == 2 && request.method == "GET") {
            const std::int64_t limit = number(query, "limit").value_or(50);
            // The cursor is an exclusive upper bound on sequence. With 120 messages and the
            // default limit of 50, the first page holds 71 to 120, cursor 71 gives 21 to 70, and
            // cursor 21 gives 1 to 20 with a null next_cursor.
            const std::optional<std::int64_t> before = number(query, "cursor");
            std::vector<Json> eligible;
            for (const Json& message : thread->messages)
                if (!before || message["sequence"].get<std::int64_t>() < *before)
                    eligible.push_back(message);
            const std::size_t take = std::min<std::size_t>(eligible.size(), static_cast<std::size_t>(limit));
            // Taking the tail gives the newest eligible messages, still listed oldest first, so
            // the sequence at the front becomes the next cursor.
            const std::vector<Json> page(eligible.end() - static_cast<std::ptrdiff_t>(take), eligible.end());
            const bool more = eligible.size() > take;
            return envelope(Json{
                {"ticket", thread->ticket},
                {"messages", Json{{"items", page},
                                  {"next_cursor", more ? page.front()["sequence"] : Json(nullptr)},
                                  {"has_more", more}}}});
        }
        if (parts.size() == 3 && parts[2] == "messages" && request.method == "POST") {
            if (!hasSevenKeys())
                return failure(400, "INVALID_BODY");
            const std::string requestID = postedText("request_id");
            // Checked before appending, so a retried post does not add its message twice.
            if (const auto known = createdByRequest_.find(requestID); known != createdByRequest_.end())
                return envelope(known->second);
            std::vector<std::string> images;
            for (const Json& image : body["images"])
                images.push_back(image.get<std::string>());
            addMessageLocked(*thread, "user", postedText("message"), images);
            const Json detail = detailOf(*thread);
            createdByRequest_[requestID] = detail;
            return envelope(detail);
        }
        if (parts.size() == 3 && parts[2] == "read" && request.method == "POST") {
            if (!body.contains("sequence") || !body["sequence"].is_number_integer())
                return failure(400, "INVALID_BODY");
            // The mark is just recorded for readMarks, with the id as spelled in the path; the
            // ticket's unread flag stays as it is.
            readMarks_.emplace_back(parts[1].toStdString(), body["sequence"].get<std::int64_t>());
            return envelope(true);
        }
    }
    if (parts.size() == 1 && parts[0] == "uploads" && request.method == "POST") {
        const std::string requestID = postedText("request_id");
        if (requestID.empty() || !body.contains("sha256") || !body.contains("byte_size"))
            return failure(400, "INVALID_BODY");
        // The default path has to stay /feedback/ plus the request id: store files the bytes under
        // it, and completion looks them up by it.
        const std::string link = uploadLink_ ? uploadLink_(requestID)
                                             : "https://" + std::string(storageHost) + "/feedback/" + requestID +
                                                   "?X-Signature=" + base::Uuid::random().toString();
        // The uploaded flag follows markUploaded alone; bytes already in objects_ do not set it.
        return envelope(Json{{"id", base::Uuid::random().toString()},
                             {"upload_url", link},
                             {"uploaded", markedUploaded_.contains(upper(requestID))},
                             {"headers", Json{{"Content-Type", postedText("content_type")}}}});
    }
    if (parts.size() == 3 && parts[0] == "uploads" && parts[2] == "complete" && request.method == "POST") {
        const std::string requestID = parts[1].toStdString();
        // Marks are compared in upper case, while the object path must match the spelling used in
        // the PUT.
        const bool held = markedUploaded_.contains(upper(requestID)) || objects_.contains("/feedback/" + requestID);
        if (!held)
            return failure(409, "UPLOAD_MISSING");
        // operator[] adds an empty string on the first completion, which is filled at once; later
        // completions return that same id.
        auto& id = completed_[requestID];
        if (id.empty())
            id = base::Uuid::random().toString();
        return envelope(id);
    }
    if (parts.size() == 2 && parts[0] == "attachments" && request.method == "GET") {
        // setAttachmentLink upper-cases its key as well, so the id matches in any letter case.
        const auto link = attachmentLinks_.find(upper(parts[1].toStdString()));
        if (link == attachmentLinks_.end())
            return failure(404, "ATTACHMENT_NOT_FOUND");
        return envelope(Json{{"url", link->second}});
    }
    // A known path with a method it does not serve ends up here too.
    return failure(404, "NOT_FOUND");
}

// Receives the PUT that follows an upload link. A queued reply is used up by the next request
// whatever its method, and the body of that request is not kept.
Reply FakeFeedbackService::store(const Request& request) {
    const std::lock_guard lock(mutex_);
    if (!storageScripts_.empty()) {
        Reply reply = storageScripts_.front();
        storageScripts_.erase(storageScripts_.begin());
        return reply;
    }
    if (request.method != "PUT")
        return Reply::with(405);
    // The query is cut off so that the key is the bare path, which completion can rebuild from the
    // request id. A second PUT to the same path replaces the bytes.
    QByteArray path = request.target;
    if (const auto query = path.indexOf('?'); query >= 0)
        path.truncate(query);
    objects_[path.toStdString()] = request.body;
    return Reply::with(200);
}

} // namespace kivo::test
