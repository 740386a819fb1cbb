#include "editor_core/json/DecodingError.h"
#include "editor_core/json/UniqueValue.h"
#include "editor_core/model/Decode.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/Validate.h"

namespace editor_core::model {

Project Project::from_json(std::string_view bytes) { return project_from_json(bytes); }
Header Header::from_json(std::string_view bytes) { return header_from_json(bytes); }
SourcesMap SourceRun::map_from_json(std::string_view text) { return sources_map_from_json(text); }

Project Project::decode(std::string_view text) {
    // Bounds all further work: nothing of an oversized text is read.
    if (text.size() > max_document_bytes)
        throw Error::resource_limit("document bytes");
    try {
        json::UniqueValue::from_json(text);
        const Header header = Header::from_json(text);
        // Checked before the rest is read, so a document of another version fails here even when its
        // other members do not fit this version's records.
        if (header.format != format_identifier || header.schemaVersion != schema_version ||
            header.minimumReaderVersion != minimum_reader_version)
            throw Error::unsupported_format("document version or format");
        return Project::from_json(text);
    } catch (const json::DecodingError& error) {
        throw Error::invalid_project_json(error.text());
    }
}

} // namespace editor_core::model
