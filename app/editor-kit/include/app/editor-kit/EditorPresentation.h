#pragma once

// The application's view of an open document at one revision, moved forward by each command's changes.

#include "app/editor-kit/EditorResults.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivo::editor {

struct EditorPresentation {
    std::string revision;
    std::int64_t sequence = 0;
    std::string projectId;
    std::string name;
    EditorMedia media;
    std::map<std::string, EditorTrack> tracks;
    std::vector<std::string> trackOrder;
    std::map<std::string, EditorRenderedClip> clips;
    bool linkTiming = false;
    bool canUndo = false;
    bool canRedo = false;

    // Renders every clip of the snapshot; throws EditorFailure invalidProjection when one cannot be.
    static EditorPresentation fromSnapshot(const EditorSnapshot& snapshot);

    // Moves to the receipt's revision when the changes start from this one; else throws EditorFailure
    // conflict with nothing changed.
    void apply(const EditorApplied& applied);

    friend bool operator==(const EditorPresentation&, const EditorPresentation&) = default;
};

// Whether the store's history allows an undo and a redo at its current revision.
struct EditorHistory {
    bool canUndo = false;
    bool canRedo = false;
    friend bool operator==(const EditorHistory&, const EditorHistory&) = default;
};

struct EditorCommit {
    EditorApplied result;
    // The store's presentation at the commit's revision, shared rather than copied: at tens of thousands of
    // clips a copy costs as much as the command. Never null in a commit the store made.
    std::shared_ptr<const EditorPresentation> presentation;
};

} // namespace kivo::editor
