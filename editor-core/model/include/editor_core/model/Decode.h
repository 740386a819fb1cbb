#pragma once

// Strict decoders of the document records in their three forms:
//  - direct: straight from the token stream of a Reader (document bytes, or text read back from the store);
//  - buffered: from a BufferedValue held by a tagged record (everything inside a command's action);
//  - parsed value: from a JsonValue (the before and after values of a stored history patch).
// Each record's member rules are written once and shared by the three forms; they differ only where the
// format says so (surplus array elements, kinds given by number, the shapes a track role may take, and
// positions). Every failure is a json::DecodingError.

#include "editor_core/json/JsonValue.h"
#include "editor_core/json/Reader.h"
#include "editor_core/model/BufferedValue.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"

#include <string_view>

namespace editor_core::model {

// Direct form: the record at the reader's next non-blank byte.
TimeRange read_time_range(json::Reader& reader);
Style read_style(json::Reader& reader);
TrackRole read_track_role(json::Reader& reader);
Track read_track(json::Reader& reader);
MediaAsset read_media_asset(json::Reader& reader);
Content read_content(json::Reader& reader);
Clip read_clip(json::Reader& reader);
SourceCue read_source_cue(json::Reader& reader);
SourceRun read_source_run(json::Reader& reader);
Header read_header(json::Reader& reader);
Project read_project(json::Reader& reader);

// Buffered form: consumes the held value.
TimeRange time_range_from_buffered(BufferedValue& value);
Style style_from_buffered(BufferedValue& value);
TrackRole track_role_from_buffered(BufferedValue& value);
Track track_from_buffered(BufferedValue& value);
Content content_from_buffered(BufferedValue& value);
Clip clip_from_buffered(BufferedValue& value);
SourceCue source_cue_from_buffered(BufferedValue& value);

// Parsed-value form: no reader messages and never a position.
TimeRange time_range_from_json_value(json::JsonValue value);
Style style_from_json_value(json::JsonValue value);
TrackRole track_role_from_json_value(json::JsonValue value);
Track track_from_json_value(json::JsonValue value);
MediaAsset media_asset_from_json_value(json::JsonValue value);
Content content_from_json_value(json::JsonValue value);
Clip clip_from_json_value(json::JsonValue value);

// The variant a clip content's kind names when read from a parsed value: "manual" 0, "source" 1.
int read_content_kind_from_value(const json::JsonValue& value);

// Whole texts. Documents and headers are outside bytes (UTF-8 checked); the sources text is the store's.
Project project_from_json(std::string_view bytes);
Header header_from_json(std::string_view bytes);
SourcesMap sources_map_from_json(std::string_view text);

} // namespace editor_core::model
