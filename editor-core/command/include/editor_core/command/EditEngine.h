#pragma once

// The edit engine: applies the edits of one edit action to a working copy of a document, in place,
// validating the whole document after every edit. On failure the working copy may hold part of the batch;
// the caller discards it.

#include "editor_core/command/Edit.h"
#include "editor_core/model/Project.h"
#include "editor_core/model/Records.h"
#include "editor_core/model/WrittenProject.h"

#include <functional>
#include <string>
#include <vector>

namespace editor_core::command {

// Where new track, clip and timing-group identifiers come from: 36-character lower-case hyphenated texts.
using IdentifierSource = std::function<std::string()>;

// A random version-4 UUID from the system's cryptographic source.
std::string random_identifier();

// Applies `edits` in order; after each one the document is validated against `sources`. The first
// failing edit or validation is thrown as Error and nothing after it runs. An empty list changes and
// validates nothing.
void apply_edits(model::Project& project, const model::SourcesMap& sources, const std::vector<Edit>& edits,
                 const IdentifierSource& newIdentifier = random_identifier);

// The ids of the clips edits wrote, added or removed. Every clip that differs afterwards is named; a named
// clip may also have come out as it was.
using TouchedClips = model::TextSet;

// Edits applied to a document in place, with what it takes to undo them: the members outside the clips as
// they were and every touched clip as it was before its first change. before() is the document as it was
// with only those clips in it, which is all that the comparisons over touched clips read.
class InPlaceEdits {
public:
    explicit InPlaceEdits(model::Project& project);

    // apply_edits on the document itself, whose written text is kept in pieces: `written` is brought up to
    // date after every edit, and the validation takes the document's size from it and the size of the
    // unchanged sources from `sourcesBytes`. The ids of the clips touched are collected in touched(). The
    // document must be valid with `sources` to begin with (a store's head is): the validation after each
    // edit then checks again only what the edits can have made invalid.
    void apply(const model::SourcesMap& sources, std::size_t sourcesBytes, const std::vector<Edit>& edits,
               const IdentifierSource& newIdentifier, model::WrittenProject::Draft& written);

    const model::Project& before() const noexcept { return before_; }
    const TouchedClips& touched() const noexcept { return touched_; }

    // Puts the document back as it was, also after a failed edit.
    void roll_back();

private:
    model::Project& project_;
    model::Project before_;
    TouchedClips touched_;
};

// a == b, for documents whose clips differ at most at the ids in `touched`; either may hold only its
// touched clips.
bool same_document(const model::Project& a, const model::Project& b, const TouchedClips& touched);

// One edit, without the validation that apply_edits runs after it.
void apply_edit(model::Project& project, const model::SourcesMap& sources, const Edit& edit,
                const IdentifierSource& newIdentifier);

// --- Operations the edits share; none of them validates ---------------------------------------------

// invalid_project "track missing", or track_locked with the track id.
void require_unlocked_track(const model::Project& project, const std::string& trackId);
// Removes the clip (invalid_project "clip missing" when absent); a source-bound clip leaves its source
// identity in the tombstones.
void remove_clip(model::Project& project, const std::string& clipId);
// A manual copy of the clip showing what it resolves to: same track and own style, no timing group.
model::Clip detach_clip(const model::Clip& clip, const model::SourcesMap& sources);
// Every clip of the clip's timing group in identifier order when timing is linked, else the clip alone.
std::vector<std::string> linked_clip_ids(const model::Project& project, const std::string& clipId);
// The clip with the id, or invalid_project "clip missing".
const model::Clip& project_clip(const model::Project& project, const std::string& clipId);
model::Clip& project_clip(model::Project& project, const std::string& clipId);

// Every member the patch holds replaces the style's; none leaves it. A "system" font clears the family.
void apply_style_patch(const StylePatch& patch, model::Style& style);

} // namespace editor_core::command
