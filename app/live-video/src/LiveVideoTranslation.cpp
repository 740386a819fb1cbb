/*
 * Captions one library project at a time from a live server stream and merges the results into its
 * cues. A start takes a new generation ticket and runs one coroutine that loads or creates the
 * server session, merges what the server already holds, then drives one stream attempt whose
 * events come back to be merged too. After waits, the ticket, the library context and the owner
 * are compared with the values taken earlier, because a stop, a newer start or a change of account
 * can happen while a coroutine is suspended. Cancellation ends the work without a message; another
 * failure of the current start becomes the error text.
 */
#include "app/live-video/LiveVideoTranslation.h"

#include <app/api/KivoAPI.h>
#include <app/api/UserMessage.h>
#include <app/api/KivoConfiguration.h>
#include <app/api/KivoFailure.h>
#include <app/library/MediaLibrary.h>
#include <diagnostics/Diagnostics.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#define LIVE_SOURCE "Kivo/LiveVideoTranslation"

namespace kivo::live {

using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;
using library::LocalProject;

namespace {

// An empty text counts as blank, since all_of holds for no elements. The unsigned char parameter
// matters: bytes of non-ASCII UTF-8 text can be negative as char, which isspace must not receive.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Everything blank: such a cue would fail the library's validation and end the attempt.
bool isBlankCue(const media::SubtitleCue& cue) { return isBlank(cue.original) && isBlank(cue.translation); }

// Maps each cue id to its position. With duplicate ids emplace keeps the first, so later changes
// go to the earliest cue. Both merges only replace in place or append, which keeps these positions
// valid.
std::unordered_map<std::string, std::size_t> indexOf(const std::vector<media::SubtitleCue>& cues) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < cues.size(); ++i)
        index.emplace(cues[i].id, i);
    return index;
}

} // namespace

// The stream is built from the member parts_, because the parameter has been moved from by then;
// this relies on parts_ being declared before stream_.
LiveVideoTranslation::LiveVideoTranslation(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), stream_(std::make_unique<VideoTranslationStream>(parts_.stream)) {
    connect(stream_.get(), &VideoTranslationStream::acknowledgementWaitChanged, this,
            &LiveVideoTranslation::acknowledgementWaitChanged);
    // A loader that was passed in wins. The default one copies parts_.api as it is now, possibly
    // null, and then looks for the shared client on each call.
    if (!parts_.loadSession)
        parts_.loadSession = defaultLoader(parts_.api);
}

std::optional<double> LiveVideoTranslation::acknowledgementWait() const { return stream_->acknowledgementWait(); }

// The ticket is made stale first, so a coroutine woken by the cancellation or by the stream's end
// no longer passes as current. Unlike stop(), this emits no activeChanged from an object being
// destroyed.
LiveVideoTranslation::~LiveVideoTranslation() {
    generation_.advance();
    operation_.cancel();
    stream_->stop();
}

LiveVideoTranslation::SessionLoader LiveVideoTranslation::defaultLoader(std::shared_ptr<api::KivoAPI> api) {
    return [api](std::string sessionID, std::optional<std::string> owner) -> QCoro::Task<api::LiveSession> {
        // The process's client is made on first use, not when the application starts.
        const std::shared_ptr<api::KivoAPI> client = api ? api : api::KivoAPI::shared();
        // The id is one path segment whatever it holds; empty, "." and ".." are refused before sending.
        api::ApiPath path = api::ApiPath("kivo/video-translation-sessions") / sessionID;
        api::KivoAPI::RequestOptions options;
        options.method = "GET";
        // The session is requested for the project's owner, who need not be the account signed in
        // when the call runs.
        options.expectedAccount = std::move(owner);
        co_return co_await client->request<api::LiveSession>(std::move(path), std::move(options));
    };
}

// Signals real changes only. Restarting while active still gives false and then true, because
// start() goes through stop().
void LiveVideoTranslation::setActive(bool value) {
    if (active_ == value)
        return;
    active_ = value;
    emit activeChanged(value);
}

void LiveVideoTranslation::setError(std::optional<QString> value) {
    if (error_ == value)
        return;
    error_ = std::move(value);
    emit errorChanged();
}

// Advancing the generation comes before the cancellations, so whatever they wake already sees a
// stale ticket. The error text is left alone: session() sets it just before calling this.
// session() calls this from inside the very operation being cancelled and does no further work
// afterwards.
void LiveVideoTranslation::stop() {
    generation_.advance();
    operation_.cancel();
    operation_ = {};
    stream_->stop();
    setActive(false);
}

// The ticket must be captured after stop(), which advances the generation; one taken earlier would
// be stale at once. The error of the previous run is cleared here, not in stop().
void LiveVideoTranslation::start(base::Uuid project, PlayerClock clock) {
    stop();
    async::Generation::Ticket ticket = generation_.capture();
    const base::Uuid context = library().contextID();
    LUMORA_RECORD(DiagnosticLevel::info, DiagnosticCategory::subtitles, "live.session_start", LIVE_SOURCE,
                  {"project", project});
    startedProject_ = project;
    setActive(true);
    setError(std::nullopt);
    auto body = [this, project, ticket, context, clock = std::move(clock)](base::CancellationToken token) {
        return session(project, ticket, context, clock, token);
    };
    operation_ = async::TaskHandle<void>::start(std::move(body));
}

// Turns the player's seconds into a start inside the video. For 10000 ms the limit is 9999: 2.5 s
// gives 2500, 9.9995 s gives 9999 and then 0 through the end rule, and a negative or non-finite
// time gives 0. A duration of 0 makes the limit -1 and the result -1, which lies outside the range
// a stream request accepts.
std::int64_t LiveVideoTranslation::startPosition(double seconds, std::int64_t durationMs) {
    const double limit = static_cast<double>(durationMs) - 1.0;
    if (!std::isfinite(seconds) || seconds * 1000.0 < 0)
        return static_cast<std::int64_t>(std::trunc(std::min(0.0, limit)));
    // A player at the end plays from the beginning again; so does the translation, instead of sending the
    // last millisecond alone.
    if (limit > 0 && seconds * 1000.0 >= limit)
        return 0;
    return static_cast<std::int64_t>(std::trunc(std::min(seconds * 1000.0, limit)));
}

// Rethrowing is how the type behind an exception_ptr is found. A stream failure carries only a raw
// code, so it is wrapped in a KivoFailure to get its text; everything else goes to the general
// message function.
QString LiveVideoTranslation::messageFor(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VideoStreamFailure& failure) {
        return api::KivoFailure(failure.code(), 0).userMessage();
    } catch (...) {
    }
    return api::userMessage(error);
}

// Asks the server for a new session for this project. The snapshot is taken by value, so the
// request body does not depend on the library record staying unchanged.
QCoro::Task<api::LiveSession> LiveVideoTranslation::createSession(LocalProject snapshot, base::CancellationToken token) {
    if (!parts_.api)
        parts_.api = api::KivoAPI::shared();
    const std::optional<std::string> target = snapshot.effectiveTargetLanguage();
    api::Json body = api::Json::object();
    // The key comes from the project record and is not made here, so starting again with the same
    // record repeats the same key.
    body["idempotency_key"] = snapshot.liveRequestID.toString();
    body["media_id"] = snapshot.liveMediaID.toString();
    body["source_language"] = snapshot.sourceLanguage;
    // Without a target language the field is sent as an explicit null instead of being left out.
    body["target_language"] = target ? api::Json(*target) : api::Json(nullptr);
    body["duration_ms"] = snapshot.durationMs;
    api::KivoAPI::RequestOptions options;
    options.method = "POST";
    options.body = std::move(body);
    options.expectedAccount = snapshot.owner;
    options.token = std::move(token);
    // The local copy keeps the client alive for the whole request, whatever happens to parts_
    // meanwhile.
    const std::shared_ptr<api::KivoAPI> client = parts_.api;
    co_return co_await client->request<api::LiveSession>("kivo/video-translation-sessions", std::move(options));
}

// One start from beginning to end: get the server session, store its id, merge its captions,
// stream, then stop. Failures are kept in an exception_ptr and handled after the try block, where
// cancelled, outdated and real failures are told apart.
QCoro::Task<void> LiveVideoTranslation::session(base::Uuid project, async::Generation::Ticket generation,
                                                base::Uuid context, PlayerClock clock, base::CancellationToken token) {
    std::exception_ptr failure;
    try {
        const LocalProject* found = library().project(project);
        if (!found) {
            // Nothing to translate: end the start instead of staying "active" with nothing running.
            if (generation.isCurrent())
                stop();
            co_return;
        }
        // Work across the waits uses this copy, not the pointer, since the project can be changed
        // or removed while the coroutine is suspended.
        const LocalProject snapshot = *found;
        // Remembered for later: it decides whether the id still has to be stored and which attempt
        // reason is sent.
        const bool loaded = snapshot.liveSessionID.has_value();
        api::LiveSession live;
        if (loaded) {
            auto load = parts_.loadSession(*snapshot.liveSessionID, snapshot.owner);
            live = co_await async::guarded(this, std::move(load));
        } else {
            auto create = createSession(snapshot, token);
            live = co_await async::guarded(this, std::move(create));
        }
        generation.check();
        // The answer belongs to the library and account that asked for it. If either changed
        // during the request, nothing of it may be written, and ending as cancelled shows no
        // error.
        if (library().contextID() != context || library().owner() != std::optional<std::string>(snapshot.owner))
            throw base::Cancelled();

        // The new id is stored before the session's contents are checked. Should a later step
        // fail, the next start loads this session instead of creating another.
        if (!loaded) {
            const std::string sessionID = live.id;
            std::function<void(LocalProject&)> store = [sessionID](LocalProject& record) {
                record.liveSessionID = sessionID;
            };
            auto write = library().update(project, std::move(store));
            co_await async::guarded(this, std::move(write));
        }
        if (!live.streamUrl || !live.connectionToken)
            throw api::KivoFailure("kivo_access_unavailable", 0);

        // Captions the server already has are merged before streaming starts. The session is
        // passed as a copy because its address, token and id are still needed below.
        auto merge = applySession(live, project, snapshot.liveMediaID);
        co_await async::guarded(this, std::move(merge));

        // The player is read only now, after the requests and the merge, so the attempt begins
        // where playback is at this moment and not where it was when start() was called. Without a
        // clock it begins at 0.
        const double seconds = clock ? clock() : 0.0;
        VideoStreamRequest request;
        // The scheme must be "wss" exactly as the service sent it (QUrl would lower-case it).
        const QString address = QString::fromStdString(live.streamUrl->text);
        // With any other prefix, even an upper-case one, the url stays empty, and such a request
        // does not meet the wss rule of VideoStreamRequest.
        if (address.startsWith(QLatin1String("wss:")))
            request.url = QUrl(address, QUrl::StrictMode);
        request.token = QString::fromStdString(*live.connectionToken);
        request.source = library().videoURL(snapshot);
        request.clientID = QString::fromLatin1(api::KivoConfiguration::clientID);
        request.sessionID = QString::fromStdString(live.id);
        request.mediaID = snapshot.liveMediaID;
        request.sourceLanguage = QString::fromStdString(snapshot.sourceLanguage);
        if (const auto target = snapshot.effectiveTargetLanguage())
            request.targetLanguage = QString::fromStdString(*target);
        request.durationMs = snapshot.durationMs;
        request.positionMs = startPosition(seconds, snapshot.durationMs);
        if (snapshot.audioStreamIndex)
            request.audioStreamIndex = static_cast<int>(*snapshot.audioStreamIndex);
        request.attemptReason = loaded ? QStringLiteral("manual_retry") : QStringLiteral("initial");

        // The handler carries the ticket, context and snapshot of this start, and holds the
        // controller through a QPointer, so an event arriving late can be recognised and refused.
        EventContext captured{generation, context, snapshot, project};
        VideoTranslationStream::EventHandler handler = [self = QPointer<LiveVideoTranslation>(this),
                                                        captured](VideoStreamEvent event) {
            return handleEvent(self, captured, std::move(event));
        };
        auto attempt = stream_->run(std::move(request), clock, std::move(handler), token);
        co_await async::guarded(this, std::move(attempt));
        // Stopping on a stale ticket would end the newer start that replaced this one.
        if (generation.isCurrent())
            stop();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    try {
        std::rethrow_exception(failure);
    } catch (const base::Cancelled&) {
        co_return;
    } catch (...) {
    }
    // A failure of a replaced start must not overwrite the error or the active state of the newer
    // one.
    if (!generation.isCurrent())
        co_return;
    LUMORA_FAILURE(DiagnosticCategory::subtitles, "live.session_failed", failure, LIVE_SOURCE, {"project", project});
    setError(messageFor(failure));
    stop();
}

// --- Captions into the project

std::vector<media::SubtitleCue> LiveVideoTranslation::mergeSegments(std::vector<media::SubtitleCue> cues,
                                                                    const std::vector<media::SubtitleCue>& segments,
                                                                    std::int64_t durationMs) {
    // A segment from the session is a whole cue: a known id has its cue replaced, text and times
    // alike, and an unknown id is appended. With a duration of 60000, a segment from 59000 to
    // 61000 ends at 60000, and one starting at 60000 is dropped.
    auto index = indexOf(cues);
    for (media::SubtitleCue segment : segments) {
        // What lies past the video's end is cut off there; what starts there or later is dropped, so one late
        // segment cannot fail every later start of the project.
        if (segment.startMs >= durationMs || isBlankCue(segment))
            continue;
        segment.endMs = std::min(segment.endMs, durationMs);
        if (auto found = index.find(segment.id); found != index.end()) {
            cues[found->second] = std::move(segment);
        } else {
            // The id is indexed before the push, while size() is still the new cue's position and
            // the segment has not been moved from.
            index.emplace(segment.id, cues.size());
            cues.push_back(std::move(segment));
        }
    }
    return cues;
}

// An update may carry just one language, so the texts of one id add up: an original from 0 to 1200
// creates a cue with an empty translation, and a later update with the same id fills the
// translation in. New cues are appended in order of arrival, not sorted by time.
std::vector<media::SubtitleCue> LiveVideoTranslation::mergeUpdates(std::vector<media::SubtitleCue> cues,
                                                                   const std::vector<VideoCaptionUpdate>& updates,
                                                                   std::int64_t durationMs) {
    auto index = indexOf(cues);
    for (const VideoCaptionUpdate& update : updates) {
        // An update is skipped only when neither text says anything; a missing text counts as
        // blank here.
        const bool blank = (!update.original || isBlank(*update.original)) &&
                           (!update.translation || isBlank(*update.translation));
        if (blank)
            continue;
        // For a known id only the texts that are present change. The cue keeps its times, and the
        // update's own times are not looked at.
        if (auto found = index.find(update.id); found != index.end()) {
            media::SubtitleCue& cue = cues[found->second];
            if (update.original)
                cue.original = *update.original;
            if (update.translation)
                cue.translation = *update.translation;
            continue;
        }
        if (update.startMs >= durationMs)
            continue; // a caption past the video's end
        media::SubtitleCue cue;
        cue.id = update.id;
        cue.startMs = update.startMs;
        cue.endMs = std::min(update.endMs, durationMs);
        cue.original = update.original.value_or("");
        cue.translation = update.translation.value_or("");
        index.emplace(cue.id, cues.size());
        cues.push_back(std::move(cue));
    }
    return cues;
}

// Merges a server session into the project if the project still exists and still has the same live
// media id.
QCoro::Task<void> LiveVideoTranslation::applySession(api::LiveSession session, base::Uuid project, base::Uuid mediaID) {
    const LocalProject* record = library().project(project);
    if (!record || record->liveMediaID != mediaID)
        co_return;
    // An answer older than the stored progress is ignored: with 30000 stored, a checkpoint of
    // 20000 changes nothing. A session without a checkpoint goes on.
    if (session.checkpoint && *session.checkpoint < record->liveCheckpoint.value_or(0))
        co_return;
    // With no segments the cues stay untouched and only the progress is written. The checkpoint
    // takes the larger value, so it cannot move back, and coverage is replaced only when the
    // session has some.
    if (!session.segments || session.segments->empty()) {
        const std::optional<std::int64_t> checkpoint = session.checkpoint;
        const std::optional<std::vector<api::MediaRange>> coverage = session.coverageRanges;
        std::function<void(LocalProject&)> change = [mediaID, checkpoint, coverage](LocalProject& target) {
            // Checked again inside the change, against the record as it is when the change is
            // applied.
            if (target.liveMediaID != mediaID)
                return;
            target.liveCheckpoint = std::max(target.liveCheckpoint.value_or(0), checkpoint.value_or(0));
            if (coverage)
                target.liveCoverageRanges = coverage;
        };
        auto write = library().update(project, std::move(change));
        co_await async::guarded(this, std::move(write));
        co_return;
    }
    library::SubtitleSourceRequest request;
    request.projectID = project;
    request.cues = mergeSegments(record->cues, *session.segments, record->durationMs);
    request.checkpoint = session.checkpoint;
    request.coverage = session.coverageRanges;
    request.expectedLiveMediaID = mediaID;
    auto apply = library().applySource(std::move(request));
    co_await async::guarded(this, std::move(apply));
}

// Loads the stored session again and merges it. If the start, library, account or session id
// changed during the load it returns quietly instead of throwing, so a caller that goes on must
// check its own ticket.
QCoro::Task<void> LiveVideoTranslation::refreshSession(base::Uuid project) {
    const LocalProject* record = library().project(project);
    if (!record || !record->liveSessionID)
        co_return;
    const std::string sessionID = *record->liveSessionID;
    const std::string owner = record->owner;
    const base::Uuid mediaID = record->liveMediaID;
    const async::Generation::Ticket generation = generation_.capture();
    const base::Uuid context = library().contextID();

    auto load = parts_.loadSession(sessionID, owner);
    api::LiveSession live = co_await async::guarded(this, std::move(load));

    if (!generation.isCurrent() || library().contextID() != context ||
        library().owner() != std::optional<std::string>(owner))
        co_return;
    // The record is looked up afresh, as the earlier pointer may not have outlived the wait.
    const LocalProject* current = library().project(project);
    if (!current || current->liveSessionID != std::optional<std::string>(sessionID))
        co_return;
    auto merge = applySession(std::move(live), project, mediaID);
    co_await async::guarded(this, std::move(merge));
}

// Handles one stream event. The stream waits for it before reading on, so the caption merges of
// one attempt, each a read of the cues followed by a write, do not overlap. Throwing Cancelled
// ends the attempt.
QCoro::Task<void> LiveVideoTranslation::handleEvent(QPointer<LiveVideoTranslation> controller, EventContext captured,
                                                    VideoStreamEvent event) {
    if (!controller || !captured.generation.isCurrent() || controller->library().contextID() != captured.context ||
        controller->library().owner() != std::optional<std::string>(captured.snapshot.owner))
        throw base::Cancelled();
    LiveVideoTranslation* self = controller.data();

    switch (event.kind) {
    case VideoStreamEvent::Kind::started: {
        auto refresh = self->refreshSession(captured.project);
        co_await async::guarded(self, std::move(refresh));
        break;
    }
    case VideoStreamEvent::Kind::finished: {
        auto refresh = self->refreshSession(captured.project);
        co_await async::guarded(self, std::move(refresh));
        // refreshSession() returns normally on a stale ticket, so it has to be tested here before
        // the benefits are reloaded.
        if (!captured.generation.isCurrent())
            throw base::Cancelled();
        if (self->parts_.refreshBenefits) {
            // The remaining time is only shown elsewhere: a failed reload does not end the attempt.
            try {
                auto benefits = self->parts_.refreshBenefits();
                co_await async::guarded(self, std::move(benefits));
            } catch (const base::Cancelled&) {
                // Cancellation must still end the attempt, so it is kept apart from the failures
                // swallowed below.
                throw;
            } catch (...) {
            }
        }
        break;
    }
    case VideoStreamEvent::Kind::captions: {
        // The cues are read anew for each event, so edits made since the last one are kept. If the
        // project is gone, the merge runs on an empty list with the snapshot's duration.
        const LocalProject* record = self->library().project(captured.project);
        std::vector<media::SubtitleCue> base = record ? record->cues : std::vector<media::SubtitleCue>{};
        const std::int64_t durationMs = record ? record->durationMs : captured.snapshot.durationMs;
        library::SubtitleSourceRequest request;
        request.projectID = captured.project;
        request.cues = mergeUpdates(std::move(base), event.captions, durationMs);
        request.checkpoint = event.checkpoint;
        request.expectedLiveMediaID = captured.snapshot.liveMediaID;
        auto apply = self->library().applySource(std::move(request));
        co_await async::guarded(self, std::move(apply));
        break;
    }
    }
}

} // namespace kivo::live
