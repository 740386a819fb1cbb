#pragma once

// The written text of a document kept whole, with where each clip's entry lies in it (the members before
// the clips, one entry per clip in id order, the members after them), so that a change re-writes only the
// clips it touched and copies the rest in a few long runs instead of the whole document. Its text and size
// are always byte for byte those of serialize() of the document it was last brought up to date with.

#include "editor_core/json/JsonValue.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

    std::size_t size() const noexcept { return text_.size(); }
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
        // The size of the entry the draft holds for `id`, if any.
        std::optional<std::size_t> entrySize(const std::string& id) const;

        const WrittenProject* base_;
        std::string head_;
        std::optional<std::string> tail_; // none: the base's
        std::optional<TailMembers> tailMembers_;
        OrderedMap<std::optional<std::string>> clips_; // entries replaced (none: removed)
        std::size_t clipBytes_ = 0;
        std::size_t clipCount_ = 0;
    };

    // Takes over the draft, which must have been made from this object, and its text: `text` holds what
    // the draft's write() gave and is left with the text this object held (a buffer for the next one).
    void commit(Draft&& draft, std::string& text);

private:
    // The first position at or after `from` whose id is not less than `id`.
    std::size_t seek(std::size_t from, const std::string& id) const;

    std::string head_;
    std::string tail_;
    TailMembers tailMembers_;
    std::string text_; // head_, the entries separated by one comma each, tail_
    std::vector<std::string> ids_; // the clips' ids in order
    std::vector<std::size_t> sizes_; // the sizes of their entries, in the same order
    std::size_t clipBytes_ = 0;
};

} // namespace editor_core::model
