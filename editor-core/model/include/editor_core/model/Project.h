#pragma once

#include "editor_core/json/JsonValue.h"
#include "editor_core/model/Records.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace editor_core::model {

// The editor document. Members in declaration order, which is also their written and positional order.
struct Project {
    std::string format;
    std::uint32_t schemaVersion = 0;
    std::uint32_t minimumReaderVersion = 0;
    TextSet requiredCapabilities;
    std::string projectId;
    std::string name;
    MediaAsset media;
    std::string sequenceId;
    OrderedMap<Track> tracks;
    std::vector<std::string> trackOrder;
    OrderedMap<Clip> clips;
    bool linkTiming = true;
    TextSet sourceTombstones;
    OrderedMap<json::JsonValue> metadata;

    // A new empty document of the current format with a fresh random sequence id; validates nothing.
    // (The document model's "new".)
    static Project create(std::string projectId, std::string name, MediaAsset media);

    // Bounds the text, runs the strict pre-pass, reads and checks the header, then reads the whole
    // document. Does not validate it. Throws Error.
    static Project decode(std::string_view text);
    // The whole text read as a document, without the size bound, pre-pass or header check. Throws
    // json::DecodingError.
    static Project from_json(std::string_view bytes);

    // Every rule and limit of a document with its sources, in a fixed order; the first failure is thrown.
    void validate(const SourcesMap& sources) const;
    // The same, with the written sizes of the document and of the sources already known (kept by a cache),
    // so that neither is written again to be measured.
    void validate(const SourcesMap& sources, std::size_t documentBytes, std::size_t sourcesBytes) const;
    // The same for a document that passed it with the same sources and since changed only at the clips in
    // `touched`. `before` holds the members outside the clips as they were, and every touched clip as it was
    // (none for a clip added since). While the tracks, the media and the tombstones are as they were and no
    // touched clip takes a timing group on a track it did not have, every other clip still passes and only
    // the touched ones are checked; otherwise every clip is. Either way the first failure is the one
    // validate() throws.
    void validate_touched(const Project& before, const TextSet& touched, const SourcesMap& sources,
                          std::size_t documentBytes, std::size_t sourcesBytes) const;

    // The resolved form of every clip, keyed by clip id; the first failure is thrown.
    OrderedMap<ResolvedClip> resolved_clips(const SourcesMap& sources) const;

    // The document's written text.
    std::string serialize() const;

    friend bool operator==(const Project&, const Project&) = default;

private:
    void validate_members(const SourcesMap& sources) const;
    // validate_members with only the clips in `touched` checked, or nothing checked and false when that
    // would not be the same.
    bool validate_members_touched(const Project& before, const TextSet& touched,
                                  const SourcesMap& sources) const;
    // The rules before the clips', and those after them.
    void validate_frame() const;
    void validate_tail() const;
};

// The three members read from a document before the rest of it.
struct Header {
    std::string format;
    std::uint32_t schemaVersion = 0;
    std::uint32_t minimumReaderVersion = 0;

    // Reads only the three members and passes over every other member of the object. Throws
    // json::DecodingError.
    static Header from_json(std::string_view bytes);

    friend bool operator==(const Header&, const Header&) = default;
};

} // namespace editor_core::model
