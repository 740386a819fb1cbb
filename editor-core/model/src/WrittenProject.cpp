#include "editor_core/model/WrittenProject.h"

#include "editor_core/json/Writer.h"
#include "editor_core/model/Encode.h"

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
    return writer.text().substr(1);
}

// Entries are separated by one comma each.
std::size_t clipsSize(std::size_t bytes, std::size_t count) noexcept { return bytes + (count > 0 ? count - 1 : 0); }

} // namespace

bool WrittenProject::TailMembers::same_as(const Project& project) const {
    return linkTiming == project.linkTiming && sourceTombstones == project.sourceTombstones &&
           metadata == project.metadata;
}

WrittenProject::WrittenProject(const Project& project)
    : head_(headOf(project)),
      tail_(tailOf(project)),
      tailMembers_{project.linkTiming, project.sourceTombstones, project.metadata} {
    for (const auto& [id, clip] : project.clips) {
        std::string entry = entryOf(id, clip);
        clipBytes_ += entry.size();
        clips_.emplace_hint(clips_.end(), id, std::move(entry));
    }
}

std::size_t WrittenProject::size() const noexcept {
    return head_.size() + clipsSize(clipBytes_, clips_.size()) + tail_.size();
}

void WrittenProject::write(std::string& out) const {
    out.clear();
    out.reserve(size());
    out += head_;
    bool first = true;
    for (const auto& [id, entry] : clips_) {
        if (!first)
            out += ',';
        first = false;
        out += entry;
    }
    out += tail_;
}

void WrittenProject::commit(Draft&& draft) {
    head_ = std::move(draft.head_);
    if (draft.tail_) {
        tail_ = std::move(*draft.tail_);
        tailMembers_ = std::move(*draft.tailMembers_);
    }
    for (auto& [id, entry] : draft.clips_) {
        if (entry)
            clips_.insert_or_assign(id, std::move(*entry));
        else
            clips_.erase(id);
    }
    clipBytes_ = draft.clipBytes_;
}

WrittenProject::Draft::Draft(const WrittenProject& base)
    : base_(&base), head_(base.head_), clipBytes_(base.clipBytes_), clipCount_(base.clips_.size()) {}

const std::string* WrittenProject::Draft::entry(const std::string& id) const {
    if (const auto replaced = clips_.find(id); replaced != clips_.end())
        return replaced->second ? &*replaced->second : nullptr;
    const auto kept = base_->clips_.find(id);
    return kept == base_->clips_.end() ? nullptr : &kept->second;
}

void WrittenProject::Draft::update(const Project& project, const TextSet& clipIds) {
    head_ = headOf(project);
    const TailMembers& members = tailMembers_ ? *tailMembers_ : base_->tailMembers_;
    if (!members.same_as(project)) {
        tail_ = tailOf(project);
        tailMembers_ = TailMembers{project.linkTiming, project.sourceTombstones, project.metadata};
    }
    for (const std::string& id : clipIds) {
        if (const std::string* old = entry(id)) {
            clipBytes_ -= old->size();
            --clipCount_;
        }
        const auto clip = project.clips.find(id);
        if (clip == project.clips.end()) {
            clips_.insert_or_assign(id, std::nullopt);
            continue;
        }
        std::string written = entryOf(id, clip->second);
        clipBytes_ += written.size();
        ++clipCount_;
        clips_.insert_or_assign(id, std::move(written));
    }
}

std::size_t WrittenProject::Draft::size() const noexcept {
    const std::size_t tail = tail_ ? tail_->size() : base_->tail_.size();
    return head_.size() + clipsSize(clipBytes_, clipCount_) + tail;
}

void WrittenProject::Draft::write(std::string& out) const {
    out.clear();
    out.reserve(size());
    out += head_;
    bool first = true;
    const auto put = [&](const std::string& entry) {
        if (!first)
            out += ',';
        first = false;
        out += entry;
    };
    // The base's entries and the replaced ones merged in id order.
    auto kept = base_->clips_.begin();
    auto replaced = clips_.begin();
    while (kept != base_->clips_.end() || replaced != clips_.end()) {
        if (replaced == clips_.end() || (kept != base_->clips_.end() && kept->first < replaced->first)) {
            put((kept++)->second);
            continue;
        }
        if (kept != base_->clips_.end() && kept->first == replaced->first)
            ++kept;
        if (replaced->second)
            put(*replaced->second);
        ++replaced;
    }
    out += tail_ ? *tail_ : base_->tail_;
}

} // namespace editor_core::model
