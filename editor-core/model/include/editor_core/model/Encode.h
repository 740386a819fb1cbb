#pragma once

// The written form of the document records: compact, members in declaration order, every member every
// time (an absent optional as null), maps and sets in byte order of their keys, content with "kind" first,
// the track role as its bare string. One form per record: every path that writes a document produces the
// same bytes. The value form (to_json_value) has the same members, ordered by name as JsonValue objects are.

#include "editor_core/json/JsonValue.h"
#include "editor_core/json/Writer.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"

#include <cstddef>
#include <functional>
#include <string>

namespace editor_core::model {

// Member writers: each writes one record's value at the writer's position (after a member name, as an
// array element, or as the whole text).
void write_time_range(json::JsonWriter& writer, const TimeRange& range);
void write_style(json::JsonWriter& writer, const Style& style);
void write_track_role(json::JsonWriter& writer, TrackRole role);
void write_track(json::JsonWriter& writer, const Track& track);
void write_media_asset(json::JsonWriter& writer, const MediaAsset& media);
void write_content(json::JsonWriter& writer, const Content& content);
void write_clip(json::JsonWriter& writer, const Clip& clip);
void write_source_cue(json::JsonWriter& writer, const SourceCue& cue);
void write_source_run(json::JsonWriter& writer, const SourceRun& run);
void write_sources_map(json::JsonWriter& writer, const SourcesMap& sources);
void write_resolved_clip(json::JsonWriter& writer, const ResolvedClip& clip);
void write_project(json::JsonWriter& writer, const Project& project);

// The document's text in three pieces: the members before the clips up to the opening of the clips
// object, then one entry per clip ("id":{...}, comma-separated), then the rest from the closing of the
// clips object on. `afterEntry`, when set, is called after each metadata entry.
void write_project_head(json::JsonWriter& writer, const Project& project);
void write_project_tail(json::JsonWriter& writer, const Project& project, const std::function<void()>& afterEntry = {});

// Whole texts.
std::string serialize(const Project& project);
std::string serialize(const SourcesMap& sources);
std::string serialize(const TimeRange& range);
std::string serialize(const Style& style);
std::string serialize(const Track& track);
std::string serialize(const MediaAsset& media);
std::string serialize(const Content& content);
std::string serialize(const Clip& clip);
std::string serialize(const SourceCue& cue);
std::string serialize(const SourceRun& run);
std::string serialize(const ResolvedClip& clip);

// Byte length of the written text, measured while writing; the text is drained entry by entry, so no copy
// of a large document is ever held.
std::size_t serialized_size(const Project& project);
std::size_t serialized_size(const SourcesMap& sources);

// The value form.
json::JsonValue to_json_value(const TimeRange& range);
json::JsonValue to_json_value(const Style& style);
json::JsonValue to_json_value(TrackRole role);
json::JsonValue to_json_value(const Track& track);
json::JsonValue to_json_value(const MediaAsset& media);
json::JsonValue to_json_value(const Content& content);
json::JsonValue to_json_value(const Clip& clip);

} // namespace editor_core::model
