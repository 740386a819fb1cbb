/*
 * Turns the project model into JSON in two forms: text streamed through a JsonWriter, and
 * JsonValue trees. Writers for outer records call those for the records inside them, and each
 * writes one complete value, so the caller must have written the member name beforehand. serialize
 * runs a writer on a fresh JsonWriter and returns the text; serialized_size runs the same project
 * and sources writers with a Drain as the hook, so it counts the same bytes without holding the
 * whole text. The tree builders repeat the member names by hand, so a member changed in one form
 * has to be changed in the other.
 */
#include "editor_core/model/Encode.h"

#include <functional>

namespace editor_core::model {
namespace {

using json::JsonValue;
using json::JsonWriter;

// Called after each map entry of a document or sources text; the size measurement drains the text there.
using EntryHook = std::function<void()>;

// The optional is handed over unopened, so the writer's own overload decides how an absent text is
// written.
void writeOptionalText(JsonWriter& writer, std::string_view name, const std::optional<std::string>& text) {
    writer.member(name, text);
}

// Gives the record a writer of its own, so the returned text holds this one value and nothing
// else. Write is deduced from the function passed by name, which works only while that name has a
// single overload.
template <class Record, class Write>
std::string textOf(const Record& record, Write&& write) {
    JsonWriter writer;
    write(writer, record);
    return writer.take();
}

// The hook runs after each cue rather than once per run, so a measurement holds about one cue's
// text at a time even when a run has very many cues.
void writeSourceRun(JsonWriter& writer, const SourceRun& run, const EntryHook& afterEntry) {
    writer.begin_object();
    writer.member("targetTrackIds", run.targetTrackIds);
    writer.member("generation", run.generation);
    writer.member("checkpoint", run.checkpoint);
    writer.name("cues");
    writer.begin_object();
    for (const auto& [cueId, cue] : run.cues) {
        writer.name(cueId);
        write_source_cue(writer, cue);
        // Calling an empty std::function throws std::bad_function_call, and the plain writers pass
        // an empty one, so this test must stay.
        if (afterEntry)
            afterEntry();
    }
    writer.end_object();
    writer.end_object();
}

// The hook is only passed down. A run without cues never triggers it, and its text waits in the
// writer until a later cue or the final total picks it up.
void writeSourcesMap(JsonWriter& writer, const SourcesMap& sources, const EntryHook& afterEntry) {
    writer.begin_object();
    for (const auto& [runId, run] : sources) {
        writer.name(runId);
        writeSourceRun(writer, run, afterEntry);
    }
    writer.end_object();
}

} // namespace

// The members before the clips, up to the opening of the clips object.
void write_project_head(JsonWriter& writer, const Project& project) {
    // Two objects are still open when this function returns: the document and its clips.
    // write_project_tail closes both, so the pair must be called on the same writer, with nothing
    // but id and clip pairs written in between.
    writer.begin_object();
    writer.member("format", project.format);
    writer.member("schemaVersion", project.schemaVersion);
    writer.member("minimumReaderVersion", project.minimumReaderVersion);
    writer.member("requiredCapabilities", project.requiredCapabilities);
    writer.member("projectId", project.projectId);
    writer.member("name", project.name);
    writer.name("media");
    write_media_asset(writer, project.media);
    writer.member("sequenceId", project.sequenceId);
    writer.name("tracks");
    writer.begin_object();
    for (const auto& [id, track] : project.tracks) {
        writer.name(id);
        write_track(writer, track);
    }
    writer.end_object();
    writer.member("trackOrder", project.trackOrder);
    writer.name("clips");
    writer.begin_object();
}

// From the closing of the clips object to the end of the document.
void write_project_tail(JsonWriter& writer, const Project& project, const std::function<void()>& afterEntry) {
    // Closes the clips object that write_project_head left open; the last end_object below closes
    // the document itself.
    writer.end_object();
    writer.member("linkTiming", project.linkTiming);
    writer.member("sourceTombstones", project.sourceTombstones);
    writer.name("metadata");
    writer.begin_object();
    for (const auto& [key, value] : project.metadata) {
        writer.member(key, value);
        // The closing braces come after the last hook call, so a measuring hook must add what is
        // left in the writer once the tail is done.
        if (afterEntry)
            afterEntry();
    }
    writer.end_object();
    writer.end_object();
}

namespace {

void writeProject(JsonWriter& writer, const Project& project, const EntryHook& afterEntry) {
    write_project_head(writer, project);
    // Drains the head before the first clip, so the text of the media and all tracks is not
    // carried along with the clips.
    if (afterEntry)
        afterEntry();
    for (const auto& [id, clip] : project.clips) {
        writer.name(id);
        write_clip(writer, clip);
        if (afterEntry)
            afterEntry();
    }
    write_project_tail(writer, project, afterEntry);
}

// Counts the bytes written so far and empties the writer's text; the writer keeps its separator state, so
// the rest of the text continues exactly as if nothing had been taken.
class Drain {
public:
    explicit Drain(JsonWriter& writer) : writer_(writer) {}
    // Adds only the bytes that are new since the last call. With 120 bytes in the writer and
    // carried_ at 0, counted_ grows by 120 and the text is taken. Had 5 bytes stayed behind,
    // carried_ would be 5, and a text of 45 bytes at the next call would add 40.
    void operator()() {
        counted_ += writer_.text().size() - carried_;
        std::string chunk = writer_.take();
        // A moved-from string is empty in practice; anything left is already counted.
        carried_ = writer_.text().size();
    }
    // Includes the text written since the last drain, such as closing braces, without changing any
    // state: 300 counted bytes plus 2 still in the writer give 302.
    std::size_t total() const { return counted_ + writer_.text().size() - carried_; }

private:
    // Held by reference, so the writer must outlive the drain; serialized_size declares the writer
    // first for that reason.
    JsonWriter& writer_;
    std::size_t counted_ = 0;
    // Bytes of the writer's present text that counted_ already includes. The subtraction cannot
    // wrap as long as the text only grows between two drains.
    std::size_t carried_ = 0;
};

} // namespace

void write_time_range(JsonWriter& writer, const TimeRange& range) {
    writer.begin_object();
    writer.member("startMs", range.startMs);
    writer.member("endMs", range.endMs);
    writer.end_object();
}

void write_style(JsonWriter& writer, const Style& style) {
    writer.begin_object();
    writer.member("fontSize", style.fontSize);
    writer.member("positionX", style.positionX);
    writer.member("positionY", style.positionY);
    writer.member("textColor", style.textColor);
    writer.member("outlineColor", style.outlineColor);
    writer.member("outlineWidth", style.outlineWidth);
    writer.member("darkBackground", style.darkBackground);
    writeOptionalText(writer, "fontFamily", style.fontFamily);
    writer.member("bold", style.bold);
    writer.end_object();
}

// Written as the role's name, from the same function the JsonValue form uses, so both forms spell
// a role alike.
void write_track_role(JsonWriter& writer, TrackRole role) { writer.write(track_role_name(role)); }

void write_track(JsonWriter& writer, const Track& track) {
    writer.begin_object();
    writer.member("name", track.name);
    writeOptionalText(writer, "language", track.language);
    writer.name("role");
    write_track_role(writer, track.role);
    writer.member("hidden", track.hidden);
    writer.member("locked", track.locked);
    writer.name("style");
    write_style(writer, track.style);
    writer.end_object();
}

void write_media_asset(JsonWriter& writer, const MediaAsset& media) {
    writer.begin_object();
    writer.member("id", media.id);
    writer.member("relativePath", media.relativePath);
    writer.member("fingerprint", media.fingerprint);
    writer.member("durationMs", media.durationMs);
    writer.end_object();
}

// Content has two shapes, told apart by the tag. The tag words must match the "kind" values in
// to_json_value for Content. If the variant gained a third alternative, std::get below would throw
// std::bad_variant_access for it until it had a branch of its own.
void write_content(JsonWriter& writer, const Content& content) {
    if (const auto* manual = std::get_if<ManualContent>(&content)) {
        writer.begin_tagged("manual");
        writer.member("text", manual->text);
        writer.name("range");
        write_time_range(writer, manual->range);
        writer.end_object();
        return;
    }
    const auto& source = std::get<SourceContent>(content);
    writer.begin_tagged("source");
    writer.member("runId", source.runId);
    writer.member("generation", source.generation);
    writer.member("cueId", source.cueId);
    writeOptionalText(writer, "textOverride", source.textOverride);
    // The name is already written at this point, so both branches must write a value: null stands
    // for no override, and the member is present either way.
    writer.name("timingOverride");
    if (source.timingOverride)
        write_time_range(writer, *source.timingOverride);
    else
        writer.write(nullptr);
    writer.end_object();
}

// The clip's id is not written here, because it is the key under which the clips object holds this
// value.
void write_clip(JsonWriter& writer, const Clip& clip) {
    writer.begin_object();
    writer.member("trackId", clip.trackId);
    writer.name("content");
    write_content(writer, clip.content);
    // A null style keeps "no style of its own" distinct from a style whose fields merely equal
    // some other style.
    writer.name("style");
    if (clip.style)
        write_style(writer, *clip.style);
    else
        writer.write(nullptr);
    writeOptionalText(writer, "timingGroup", clip.timingGroup);
    writer.end_object();
}

// The inner object maps track ids to texts, so one cue can carry a text for several tracks while
// all of them share its range.
void write_source_cue(JsonWriter& writer, const SourceCue& cue) {
    writer.begin_object();
    writer.name("range");
    write_time_range(writer, cue.range);
    writer.name("texts");
    writer.begin_object();
    for (const auto& [trackId, text] : cue.texts)
        writer.member(trackId, text);
    writer.end_object();
    writer.end_object();
}

// The empty hook makes this and the two other public writers below that pass {} produce plain text
// with no draining.
void write_source_run(JsonWriter& writer, const SourceRun& run) { writeSourceRun(writer, run, {}); }

void write_sources_map(JsonWriter& writer, const SourcesMap& sources) { writeSourcesMap(writer, sources, {}); }

// Unlike write_clip, this puts the id inside the object, so the value can stand without a map key.
// The style is a full object every time, while styleOverride may be null.
void write_resolved_clip(JsonWriter& writer, const ResolvedClip& clip) {
    writer.begin_object();
    writer.member("id", clip.id);
    writer.member("trackId", clip.trackId);
    writer.member("text", clip.text);
    writer.name("range");
    write_time_range(writer, clip.range);
    writer.name("style");
    write_style(writer, clip.style);
    writer.member("hidden", clip.hidden);
    writeOptionalText(writer, "timingGroup", clip.timingGroup);
    writer.name("styleOverride");
    if (clip.styleOverride)
        write_style(writer, *clip.styleOverride);
    else
        writer.write(nullptr);
    writer.end_object();
}

void write_project(JsonWriter& writer, const Project& project) { writeProject(writer, project, {}); }

std::string serialize(const Project& project) { return textOf(project, write_project); }
std::string serialize(const SourcesMap& sources) { return textOf(sources, write_sources_map); }
std::string serialize(const TimeRange& range) { return textOf(range, write_time_range); }
std::string serialize(const Style& style) { return textOf(style, write_style); }
std::string serialize(const Track& track) { return textOf(track, write_track); }
std::string serialize(const MediaAsset& media) { return textOf(media, write_media_asset); }
std::string serialize(const Content& content) { return textOf(content, write_content); }
std::string serialize(const Clip& clip) { return textOf(clip, write_clip); }
std::string serialize(const SourceCue& cue) { return textOf(cue, write_source_cue); }
std::string serialize(const SourceRun& run) { return textOf(run, write_source_run); }
std::string serialize(const ResolvedClip& clip) { return textOf(clip, write_resolved_clip); }

// The model:: qualifier is required. Inside a member named serialize, an unqualified call would
// find the member first and hide the namespace overloads.
std::string Project::serialize() const { return model::serialize(*this); }
std::string TimeRange::serialize() const { return model::serialize(*this); }
std::string Style::serialize() const { return model::serialize(*this); }
std::string Track::serialize() const { return model::serialize(*this); }
std::string MediaAsset::serialize() const { return model::serialize(*this); }
std::string Clip::serialize() const { return model::serialize(*this); }
std::string SourceCue::serialize() const { return model::serialize(*this); }
std::string SourceRun::serialize() const { return model::serialize(*this); }
// A static member, since SourcesMap is a map of runs and not one of the records that have a
// serialize of their own.
std::string SourceRun::serialize_map(const SourcesMap& sources) { return model::serialize(sources); }
std::string ResolvedClip::serialize() const { return model::serialize(*this); }

// std::ref matters because std::function stores a copy of its target. A copied Drain would empty
// the writer while the local one counted nothing: after three drains of 100 bytes and 2 closing
// bytes, total would return 2 in place of 302.
std::size_t serialized_size(const Project& project) {
    JsonWriter writer;
    Drain drain(writer);
    writeProject(writer, project, std::ref(drain));
    return drain.total();
}

// Counts by the same route as the project overload, but the hook fires after each cue, the
// smallest repeated unit of a sources text.
std::size_t serialized_size(const SourcesMap& sources) {
    JsonWriter writer;
    Drain drain(writer);
    writeSourcesMap(writer, sources, std::ref(drain));
    return drain.total();
}

JsonValue to_json_value(const TimeRange& range) {
    return JsonValue::Object{{"startMs", JsonValue::from_signed(range.startMs)},
                             {"endMs", JsonValue::from_signed(range.endMs)}};
}

namespace {
// An absent text becomes a default-constructed JsonValue, the same value that an absent style or
// timing override gets in the builders below.
JsonValue optionalText(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }
} // namespace

// Has to name the same members as write_style; nothing at compile time ties the two lists
// together.
JsonValue to_json_value(const Style& style) {
    return JsonValue::Object{
        {"fontSize", JsonValue::from_double(style.fontSize)},
        {"positionX", JsonValue::from_double(style.positionX)},
        {"positionY", JsonValue::from_double(style.positionY)},
        {"textColor", JsonValue(style.textColor)},
        {"outlineColor", JsonValue(style.outlineColor)},
        {"outlineWidth", JsonValue::from_double(style.outlineWidth)},
        {"darkBackground", JsonValue(style.darkBackground)},
        {"fontFamily", optionalText(style.fontFamily)},
        {"bold", JsonValue(style.bold)},
    };
}

JsonValue to_json_value(TrackRole role) { return JsonValue(track_role_name(role)); }

JsonValue to_json_value(const Track& track) {
    return JsonValue::Object{
        {"name", JsonValue(track.name)},
        {"language", optionalText(track.language)},
        {"role", to_json_value(track.role)},
        {"hidden", JsonValue(track.hidden)},
        {"locked", JsonValue(track.locked)},
        {"style", to_json_value(track.style)},
    };
}

JsonValue to_json_value(const MediaAsset& media) {
    return JsonValue::Object{
        {"id", JsonValue(media.id)},
        {"relativePath", JsonValue(media.relativePath)},
        {"fingerprint", JsonValue(media.fingerprint)},
        {"durationMs", JsonValue::from_signed(media.durationMs)},
    };
}

// Here the tag is an ordinary "kind" member. As in write_content, anything that is not manual is
// taken to be source content.
JsonValue to_json_value(const Content& content) {
    if (const auto* manual = std::get_if<ManualContent>(&content))
        return JsonValue::Object{
            {"kind", JsonValue("manual")},
            {"text", JsonValue(manual->text)},
            {"range", to_json_value(manual->range)},
        };
    const auto& source = std::get<SourceContent>(content);
    return JsonValue::Object{
        {"kind", JsonValue("source")},
        {"runId", JsonValue(source.runId)},
        {"generation", JsonValue::from_unsigned(source.generation)},
        {"cueId", JsonValue(source.cueId)},
        {"textOverride", optionalText(source.textOverride)},
        {"timingOverride", source.timingOverride ? to_json_value(*source.timingOverride) : JsonValue()},
    };
}

// The id is left out here too, so a caller that needs it must keep it beside the value, for
// instance as a key.
JsonValue to_json_value(const Clip& clip) {
    return JsonValue::Object{
        {"trackId", JsonValue(clip.trackId)},
        {"content", to_json_value(clip.content)},
        {"style", clip.style ? to_json_value(*clip.style) : JsonValue()},
        {"timingGroup", optionalText(clip.timingGroup)},
    };
}

} // namespace editor_core::model
