// The local cloud's live video translation: its sessions and the task stream that answers the audio it
// receives with placeholder captions.

#include "LocalCloudCore.h"

#include <base/Uuid.h>

#include <opus.h>

#include <algorithm>

namespace kivo::test {

using namespace localcloud;

namespace {

// The audio of one binary stream message in samples at 16 kHz: framed Opus packets (length, pre-skip and
// padding as little-endian 16-bit numbers, then the packet). None when the framing does not add up.
std::optional<std::int64_t> framedSamples(const QByteArray& message) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.constData());
    const qsizetype size = message.size();
    std::int64_t samples = 0;
    qsizetype at = 0;
    // Reads two bytes with no bounds check, so the caller must first know that both lie inside the
    // message. The bytes 0x40 0x01 give 320.
    auto le16 = [&](qsizetype i) { return static_cast<int>(bytes[i] | (bytes[i + 1] << 8)); };
    while (at < size) {
        // The six header bytes must all be there before le16 touches them. An empty message never
        // enters the loop and counts as 0 samples, which is not the same as none.
        if (size - at < 6)
            return std::nullopt;
        const int length = le16(at);
        const int skip = le16(at + 2);
        const int padding = le16(at + 4);
        if (length < 1 || at + 6 + length > size)
            return std::nullopt;
        // Opus works this out from the packet's own header, without decoding audio: a 20 ms packet
        // gives 320 at 16 kHz. A negative result is an error code and discards the whole message,
        // including packets already counted.
        const int decoded = opus_packet_get_nb_samples(bytes + at + 6, length, 16000);
        if (decoded < 0)
            return std::nullopt;
        // Trimming can exceed a short packet, so it is held at zero: 320 samples with a skip of
        // 312 and padding of 100 add 0, not -92.
        samples += std::max(0, decoded - skip - padding);
        at += 6 + length;
    }
    return samples;
}

} // namespace

// --- live sessions

Json LocalCloud::Core::sessionRecordLocked(const SessionState& state) const {
    // Reads the session's state without locking, so the caller holds the mutex. The map is keyed
    // by slot, which puts the segments in time order whatever order they were streamed in.
    Json segments = Json::array();
    for (const auto& [slot, cue] : state.segments)
        segments.push_back(cue);
    Json coverage = Json::array();
    for (const auto& [start, end] : state.coverage)
        coverage.push_back(Json{{"start_ms", start}, {"end_ms", end}});
    return Json{{"id", state.session.id},
                {"stream_url", streamURL.toString(QUrl::FullyEncoded).toStdString()},
                {"connection_token", state.token},
                {"run_generation", 1},
                {"segments", segments},
                {"checkpoint", state.checkpoint},
                {"coverage_ranges", coverage}};
}

std::optional<Reply> LocalCloud::Core::sessionRoute(const FakeCloud::Request& request, const QString& path,
                                                    const std::optional<std::string>& user) {
    if (!user)
        return refusal(401, "TOKEN_EXPIRED");
    const QString base = QString::fromLatin1(sessionsPath);
    if (path == base) {
        if (request.method != "POST")
            return refusal(405, "METHOD_NOT_ALLOWED");
        // With exceptions turned off, malformed JSON yields a discarded value, which is not an
        // object and so gets the same 400 as a JSON array.
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object())
            return refusal(400, "INVALID_REQUEST");
        const auto key = text(body, "idempotency_key");
        const auto media = text(body, "media_id");
        const auto source = text(body, "source_language");
        const auto duration = number(body, "duration_ms");
        // The member has to be present, but may be null: null asks for a transcription without
        // translation, while leaving it out is refused.
        const bool targetValid = body.contains("target_language") &&
                                 (body["target_language"].is_null() || body["target_language"].is_string());
        if (!key || key->empty() || !media || !source || source->empty() || !duration || *duration <= 0 || !targetValid)
            return refusal(400, "INVALID_REQUEST");
        // Held from the search to the insertion, so that two simultaneous requests with one key
        // cannot both create a session.
        const std::lock_guard lock(mutex);
        // A repeated key from the same owner returns the existing session with its token and
        // progress, even if the other members differ this time. Keys of different owners do not
        // collide.
        for (const auto& [id, state] : sessions)
            if (state.session.owner == *user && state.key == *key)
                return envelope(sessionRecordLocked(state));
        SessionState state;
        state.key = *key;
        state.token = "ct_" + randomHex(24);
        state.session.id = base::Uuid::random().toString();
        state.session.owner = *user;
        state.session.mediaID = *media;
        state.session.sourceLanguage = *source;
        if (body["target_language"].is_string())
            state.session.targetLanguage = body["target_language"].get<std::string>();
        state.session.durationMs = *duration;
        // Built before the state is moved into the map, since the move leaves its strings and
        // containers unspecified.
        const Json record = sessionRecordLocked(state);
        sessions.emplace(state.session.id, std::move(state));
        return envelope(record);
    }
    const std::string id = QUrl::fromPercentEncoding(path.mid(base.size() + 1).toUtf8()).toStdString();
    const std::lock_guard lock(mutex);
    const auto found = sessions.find(id);
    // Another user's session gets the same answer as an unknown id, so the reply does not tell the
    // two apart.
    if (found == sessions.end() || found->second.session.owner != *user)
        return refusal(404, "SESSION_NOT_FOUND");
    if (request.method != "GET")
        return refusal(405, "METHOD_NOT_ALLOWED");
    return envelope(sessionRecordLocked(found->second));
}

std::vector<Action> LocalCloud::Core::startTask(FakeTaskStream::Connection& connection, const Json& message) {
    const auto refuse = [](const QByteArray& code) {
        return std::vector<Action>{Action::text(FakeTaskStream::failed(code)), Action::close(1008)};
    };
    const auto authorization = connection.header("Authorization");
    if (!authorization || !authorization->startsWith("Bearer "))
        return refuse("unauthorized");
    const std::string token = authorization->mid(7).toStdString();
    const std::lock_guard lock(mutex);
    SessionState* session = nullptr;
    // The pointer stays good after the loop because map elements do not move and the lock is held
    // to the end of the method.
    for (auto& [id, state] : sessions)
        if (state.token == token)
            session = &state;
    if (!session)
        return refuse("unauthorized");
    const Json input = message.value("payload", Json::object()).value("input", Json::object());
    const auto position = number(input, "position");
    // A missing or non-text id is an empty optional, which equals no string, so it is refused too.
    // The position must lie in the range from 0 up to, but not including, the duration.
    if (text(input, "usage_session_id") != session->session.id || !position || *position < 0 ||
        *position >= session->session.durationMs)
        return refuse("invalid_video_configuration");
    // Taken only after the checks, so a refused start leaves the hold for the next valid one. With
    // no entry in `streams`, later audio on this connection is ignored.
    if (std::exchange(holdNextStart, false))
        return {}; // never acknowledged, never streamed to
    StreamState state;
    state.sessionID = session->session.id;
    state.positionMs = *position;
    // Rounds down to the slot that contains the position. If slots were 2000 ms long, position
    // 5000 would begin in slot 2, which starts at 4000.
    state.nextSlot = *position / cueSpacingMs;
    state.dropAfter = std::exchange(dropNext, std::nullopt);
    // A second run-task on the same connection replaces the entry, so samples and captions count
    // from zero again.
    streams[&connection] = state;
    ++session->session.streamConnections;
    return {Action::text(FakeTaskStream::started())};
}

std::vector<Action> LocalCloud::Core::captions(StreamState& stream, SessionState& session, const QString& taskID,
                                               bool final) {
    std::vector<Action> actions;
    const std::int64_t duration = session.session.durationMs;
    // 16 samples make one millisecond: 32000 samples from position 5000 cover up to 7000. Audio
    // beyond the end of the video adds nothing.
    const std::int64_t covered = std::min(duration, stream.positionMs + stream.samples / 16);
    while (!stream.cut) {
        const std::int64_t slotStart = stream.nextSlot * cueSpacingMs;
        const std::int64_t slotEnd = std::min(slotStart + cueSpacingMs, duration);
        const std::int64_t start = std::max(slotStart, stream.positionMs);
        if (slotStart >= duration)
            break;
        const bool whole = slotEnd <= covered;
        // An incomplete slot waits for more audio, unless the task is finishing and some of the
        // slot was heard; a cue of zero length is never made.
        if (!whole && !(final && covered > start))
            break;
        const std::int64_t end = whole ? slotEnd : covered;
        const std::int64_t n = stream.nextSlot + 1;
        const std::string id = "live-placeholder-" + std::to_string(n);
        const std::string original = phrase(session.session.sourceLanguage, n, true);
        const std::optional<std::string> translation =
            session.session.targetLanguage ? std::optional(phrase(*session.session.targetLanguage, n, true)) : std::nullopt;

        // A new slot starts as null, hence the is_object checks. A slot streamed before is
        // widened, not replaced: 4000–5000 followed by 5000–6000 becomes 4000–6000.
        Json& stored = session.segments[stream.nextSlot];
        const std::int64_t storedStart = stored.is_object() ? std::min(stored.value("start_ms", start), start) : start;
        const std::int64_t storedEnd = stored.is_object() ? std::max(stored.value("end_ms", end), end) : end;
        stored = Json{{"id", id}, {"start_ms", storedStart}, {"end_ms", storedEnd}, {"original", original},
                      {"translation", translation.value_or("")}};
        // Ranges are sorted, then joined where they overlap or touch: 0–4000 and 4000–6000 become
        // 0–6000, while a gap keeps them apart.
        session.coverage.emplace_back(stream.positionMs, end);
        std::sort(session.coverage.begin(), session.coverage.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const auto& range : session.coverage) {
            if (!merged.empty() && range.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, range.second);
            else
                merged.push_back(range);
        }
        session.coverage = std::move(merged);

        // Times sent on the stream count from its starting position, unlike the stored segment's,
        // which count from the start of the video. A cue at 6000–8000 on a stream begun at 5000 is
        // sent as 1000–3000.
        const auto entry = [&](const std::string& words) {
            return Json{{"text", words}, {"begin_time", start - stream.positionMs},
                        {"end_time", end - stream.positionMs}, {"sentence_end", true}};
        };
        Json output{{"transcription", entry(original)}};
        if (translation)
            output["translation"] = entry(*translation);
        // The checkpoint belongs to the session, so it keeps rising across reconnections.
        const Json result{{"header", {{"task_id", taskID.toStdString()},
                                      {"event", "result-generated"},
                                      {"attributes", {{"kivo_segment_id", id}, {"checkpoint", ++session.checkpoint}}}}},
                          {"payload", {{"output", output}}}};
        actions.push_back(Action::text(QByteArray::fromStdString(result.dump())));
        ++stream.captions;
        ++session.session.captionsSent;
        if (stream.dropAfter && stream.captions >= *stream.dropAfter) {
            stream.cut = true;
            session.session.dropped = true;
            // A close frame rather than a reset, so that the caption before it is surely delivered.
            actions.push_back(Action::close(1011));
        }
        // The slot number has not advanced, so going round again would produce the same partial
        // cue without end.
        if (!whole)
            break;
        ++stream.nextSlot;
    }
    return actions;
}

std::vector<Action> LocalCloud::Core::respond(FakeTaskStream::Connection& connection,
                                              const FakeTaskStream::Received& message) {
    if (message.binary) {
        const auto samples = framedSamples(message.data);
        const std::lock_guard lock(mutex);
        const auto found = streams.find(&connection);
        if (!samples || found == streams.end() || found->second.cut)
            return {};
        StreamState& stream = found->second;
        // The total is kept in samples, so fractions of a millisecond carry over from one message
        // to the next.
        stream.samples += *samples;
        return captions(stream, sessions.at(stream.sessionID), connection.taskID, false);
    }
    const Json parsed = Json::parse(message.data.toStdString(), nullptr, false);
    if (!parsed.is_object())
        return {};
    const std::string action = parsed.value("header", Json::object()).value("action", "");
    // Called without the lock, because startTask takes the same non-recursive mutex itself.
    if (action == "run-task")
        return startTask(connection, parsed);
    if (action == "finish-task") {
        const std::lock_guard lock(mutex);
        const auto found = streams.find(&connection);
        if (found == streams.end() || found->second.cut)
            return {};
        std::vector<Action> actions = captions(found->second, sessions.at(found->second.sessionID), connection.taskID, true);
        // The last captions can themselves trigger the drop; the close is then the final action
        // and no finish is reported.
        if (!found->second.cut)
            actions.push_back(Action::text(FakeTaskStream::finished()));
        return actions;
    }
    return {};
}

} // namespace kivo::test
