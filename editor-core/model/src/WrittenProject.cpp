/*
 * Keeps a project's serialized text together with the size of each clip entry, so an edit rewrites
 * the entries it touches and copies the rest. The text is a head, the clip entries joined by
 * commas, and a tail. A Draft gathers changes over an unchanged base: update records them, size
 * gives the resulting length, write produces the text, and commit takes draft and text into the
 * base. Both sides walk ids in ascending order, which the searches depend on.
 */
#include "editor_core/model/WrittenProject.h"

#include "editor_core/json/Writer.h"
#include "editor_core/model/Encode.h"

#include <algorithm>
#include <utility>

namespace editor_core::model {
namespace {

std::string headOf(const Project& project) {
    json::JsonWriter writer;
    write_project_head(writer, project);
    return writer.take();
}

// The tail needs the writer's state after the head (inside the document object, members written).
std::string tailOf(const Project& project) {
    json::JsonWriter writer;
    write_project_head(writer, project);
    // Only what is written from here on is kept; the head was needed just to bring the writer into
    // the right state.
    const std::size_t start = writer.text().size();
    write_project_tail(writer, project);
    return writer.text().substr(start);
}

// "id":{...}, exactly as the whole document writes the entry.
std::string entryOf(const std::string& id, const Clip& clip) {
    json::JsonWriter writer;
    writer.begin_object();
    writer.name(id);
    write_clip(writer, clip);
    // Drops the opening brace, which was written only so that a name could follow.
    return writer.text().substr(1);
}

// Entries are separated by one comma each.
std::size_t clipsSize(std::size_t bytes, std::size_t count) noexcept { return bytes + (count > 0 ? count - 1 : 0); }

} // namespace

// Compares the members kept beside the tail, to tell whether the tail must be written again.
bool WrittenProject::TailMembers::same_as(const Project& project) const {
    return linkTiming == project.linkTiming && sourceTombstones == project.sourceTombstones &&
           metadata == project.metadata;
}

// Relies on project.clips iterating in ascending id order, since seek searches ids_ by halves.
// ids_ and sizes_ stay parallel, and clipBytes_ leaves out the commas.
WrittenProject::WrittenProject(const Project& project)
    : head_(headOf(project)),
      tail_(tailOf(project)),
      tailMembers_{project.linkTiming, project.sourceTombstones, project.metadata} {
    ids_.reserve(project.clips.size());
    sizes_.reserve(project.clips.size());
    text_ = head_;
    for (const auto& [id, clip] : project.clips) {
        const std::string entry = entryOf(id, clip);
        if (!ids_.empty())
            text_ += ',';
        text_ += entry;
        clipBytes_ += entry.size();
        ids_.push_back(id);
        sizes_.push_back(entry.size());
    }
    text_ += tail_;
}

void WrittenProject::write(std::string& out) const { out.assign(text_); }

// Returns the first index at or after from whose id is not less than the given one, or
// ids_.size(). Entries before from are not looked at, so callers ask in ascending order. From 0 to
// a target at 6 it probes 0, 1, 2, 4 and 8, then searches 5 to 7.
std::size_t WrittenProject::seek(std::size_t from, const std::string& id) const {
    // Galloping: cheap for a few ids far apart and for many close together alike.
    std::size_t low = from;
    std::size_t high = from;
    std::size_t step = 1;
    while (high < ids_.size() && ids_[high] < id) {
        low = high + 1;
        high = from + step;
        step *= 2;
    }
    high = std::min(high, ids_.size());
    const auto begin = ids_.begin();
    return static_cast<std::size_t>(std::lower_bound(begin + static_cast<std::ptrdiff_t>(low),
                                                     begin + static_cast<std::ptrdiff_t>(high), id) -
                                    begin);
}

// The draft must be based on this object, and text must be what that draft wrote after its last
// update, or the sizes no longer fit text_. Afterwards text holds the former text and the draft is
// spent.
void WrittenProject::commit(Draft&& draft, std::string& text) {
    head_ = std::move(draft.head_);
    if (draft.tail_) {
        tail_ = std::move(*draft.tail_);
        tailMembers_ = std::move(*draft.tailMembers_);
    }
    // Entries replaced where they are; any added or removed one places them all anew.
    bool inPlace = true;
    std::size_t at = 0;
    for (const auto& [id, entry] : draft.clips_) {
        at = seek(at, id);
        if (!entry || at == ids_.size() || ids_[at] != id) {
            inPlace = false;
            break;
        }
    }
    if (inPlace) {
        at = 0;
        for (const auto& [id, entry] : draft.clips_) {
            at = seek(at, id);
            sizes_[at] = entry->size();
        }
    } else {
        std::vector<std::string> ids;
        std::vector<std::size_t> sizes;
        ids.reserve(draft.clipCount_);
        sizes.reserve(draft.clipCount_);
        std::size_t kept = 0;
        for (const auto& [id, entry] : draft.clips_) {
            // Ids before kept may have been moved from; the search starts at kept and does not
            // compare them.
            const std::size_t next = seek(kept, id);
            for (; kept < next; ++kept) {
                ids.push_back(std::move(ids_[kept]));
                sizes.push_back(sizes_[kept]);
            }
            if (kept < ids_.size() && ids_[kept] == id)
                ++kept;
            // An empty entry marks a removed clip, which is left out of the new lists.
            if (entry) {
                ids.push_back(id);
                sizes.push_back(entry->size());
            }
        }
        for (; kept < ids_.size(); ++kept) {
            ids.push_back(std::move(ids_[kept]));
            sizes.push_back(sizes_[kept]);
        }
        ids_ = std::move(ids);
        sizes_ = std::move(sizes);
    }
    clipBytes_ = draft.clipBytes_;
    text_.swap(text);
}

// Holds a pointer to the base, which must outlive the draft and stay unchanged while it is used.
WrittenProject::Draft::Draft(const WrittenProject& base)
    : base_(&base), head_(base.head_), clipBytes_(base.clipBytes_), clipCount_(base.ids_.size()) {}

// The draft's own entry hides the base's, and a clip removed in the draft has no size even if the
// base still has it.
std::optional<std::size_t> WrittenProject::Draft::entrySize(const std::string& id) const {
    if (const auto replaced = clips_.find(id); replaced != clips_.end())
        return replaced->second ? std::optional(replaced->second->size()) : std::nullopt;
    const std::size_t at = base_->seek(0, id);
    if (at == base_->ids_.size() || base_->ids_[at] != id)
        return std::nullopt;
    return base_->sizes_[at];
}

// clipIds must name each clip added, changed or removed since the last update; others keep their
// earlier entry. Head and tail are looked after here whatever the ids.
void WrittenProject::Draft::update(const Project& project, const TextSet& clipIds) {
    head_ = headOf(project);
    const TailMembers& members = tailMembers_ ? *tailMembers_ : base_->tailMembers_;
    if (!members.same_as(project)) {
        tail_ = tailOf(project);
        tailMembers_ = TailMembers{project.linkTiming, project.sourceTombstones, project.metadata};
    }
    for (const std::string& id : clipIds) {
        // The former size comes off first, so updating one id repeatedly counts it once.
        if (const auto old = entrySize(id)) {
            clipBytes_ -= *old;
            --clipCount_;
        }
        const auto clip = project.clips.find(id);
        if (clip == project.clips.end()) {
            // Stored as a mark instead of erased, or the base's entry would show through again.
            clips_.insert_or_assign(id, std::nullopt);
            continue;
        }
        std::string written = entryOf(id, clip->second);
        clipBytes_ += written.size();
        ++clipCount_;
        clips_.insert_or_assign(id, std::move(written));
    }
}

// Entries of 10, 20 and 30 bytes take 62, as two commas join them.
std::size_t WrittenProject::Draft::size() const noexcept {
    const std::size_t tail = tail_ ? tail_->size() : base_->tail_.size();
    return head_.size() + clipsSize(clipBytes_, clipCount_) + tail;
}

void WrittenProject::Draft::write(std::string& out) const {
    const WrittenProject& base = *base_;
    out.clear();
    out.reserve(size());
    out += head_;
    bool first = true;
    const auto separate = [&] {
        if (!first)
            out += ',';
        first = false;
    };
    // The base's entries between the replaced ones are copied as runs of its text, commas included.
    const char* const entries = base.text_.data() + base.head_.size();
    std::size_t kept = 0;   // the base's first entry not written yet
    std::size_t offset = 0; // where it starts among the entries
    for (const auto& [id, entry] : clips_) {
        const std::size_t next = base.seek(kept, id);
        if (next > kept) {
            // Each entry counts its following comma: sizes 10 and 20 make 32, of which 31 are
            // copied, while offset moves the full 32.
            std::size_t length = 0;
            for (std::size_t i = kept; i < next; ++i)
                length += base.sizes_[i] + 1;
            separate();
            out.append(entries + offset, length - 1);
            offset += length;
            kept = next;
        }
        if (kept < base.ids_.size() && base.ids_[kept] == id) {
            // Steps over the base's entry and its comma. After the last entry this goes one too
            // far, but then kept is at the end and offset is not used again.
            offset += base.sizes_[kept] + 1;
            ++kept;
        }
        if (entry) {
            separate();
            out += *entry;
        }
    }
    if (kept < base.ids_.size()) {
        separate();
        // The last run ends where the base's tail begins, so no comma trails it.
        const std::size_t end = base.text_.size() - base.tail_.size() - base.head_.size();
        out.append(entries + offset, end - offset);
    }
    out += tail_ ? *tail_ : base.tail_;
}

} // namespace editor_core::model
