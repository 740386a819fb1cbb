#pragma once

// The written text of a document kept in pieces (the members before the clips, one entry per clip, the
// members after them), so that a change re-writes only the clips it touched instead of the whole
// document. Its text and size are always byte for byte those of serialize() of the document it was last
// brought up to date with.

#include "editor_core/json/JsonValue.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"

#include <cstddef>
#include <optional>
#include <string>

namespace editor_core::model {

class WrittenProject {
    // The members the tail is written from.
    struct TailMembers {
        bool linkTiming = true;
        TextSet sourceTombstones;
        OrderedMap<json::JsonValue> metadata;

        bool same_as(const Project& project) const;
    };

public:
    WrittenProject() = default;
    explicit WrittenProject(const Project& project);

    std::size_t size() const noexcept;
    // Replaces `out` with the whole text, keeping its allocation.
    void write(std::string& out) const;

    // The pieces of a changed copy of the document, kept beside this one, which stays as it is until the
    // draft is committed. A draft of a document that is not committed is simply dropped.
    class Draft {
    public:
        explicit Draft(const WrittenProject& base);

        // Brings the draft up to date with `project`, which may differ from the document last given only
        // in the clips named in `clipIds` (re-written, or dropped when `project` has none of that id) and
        // in the members outside the clips, which are compared and re-written when they differ.
        void update(const Project& project, const TextSet& clipIds);

        std::size_t size() const noexcept;
        void write(std::string& out) const;

    private:
        friend class WrittenProject;
        const std::string* entry(const std::string& id) const;

        const WrittenProject* base_;
        std::string head_;
        std::optional<std::string> tail_; // none: the base's
        std::optional<TailMembers> tailMembers_;
        OrderedMap<std::optional<std::string>> clips_; // entries replaced (none: removed)
        std::size_t clipBytes_ = 0;
        std::size_t clipCount_ = 0;
    };

    // Takes over the draft's pieces; the draft must have been made from this object.
    void commit(Draft&& draft);

private:
    std::string head_;
    std::string tail_;
    TailMembers tailMembers_;
    OrderedMap<std::string> clips_;
    std::size_t clipBytes_ = 0;
};

} // namespace editor_core::model
