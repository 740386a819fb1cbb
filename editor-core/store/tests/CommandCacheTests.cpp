// The command transaction keeps the head's written text in pieces and lets the edit engine name the clips
// it touched, so that the stored text, the validation's size, the change set and the undo patch need not
// be computed over the whole document. Random command sequences check every one of them, after every
// step, against the computation over whole documents.

#include "StoreTestSupport.h"

#include "editor_core/command/Changes.h"
#include "editor_core/command/Command.h"
#include "editor_core/command/EditEngine.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/WrittenProject.h"
#include "editor_core/patch/Patch.h"
#include "editor_core/store/Execute.h"
#include "editor_core/store/Metadata.h"
#include "editor_core/store/ProjectStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace editor_core::store {
namespace {

using namespace testing;
using command::Command;
using command::Edit;
namespace edits = command::edits;
namespace actions = command::actions;

// Seeded, so a failing sequence can be replayed; the generator only picks test inputs.
class Picker {
public:
    explicit Picker(unsigned seed) : engine_(seed) {}

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
    bool chance(int percent) { return below(100) < percent; }
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
    }
    template <class Map>
    std::string keyOf(const Map& map, std::string fallback = "missing") {
        if (map.empty() || chance(4)) {
            return fallback;
        }
        auto it = map.begin();
        std::advance(it, below(static_cast<int>(map.size())));
        return it->first;
    }
    std::mt19937& engine() { return engine_; }

private:
    std::mt19937 engine_;
};

// Texts with the characters the writer escapes, so fragment sizes are not just their lengths.
std::string textFor(Picker& pick, int n) {
    static const std::array<std::string, 5> pieces{"Line", "quote \" and \\ slash", "tab\tnew\nline", "Grüße ✓",
                                                   "\x01 control"};
    return pieces[static_cast<std::size_t>(pick.below(5))] + " " + std::to_string(n);
}

model::Style styleFor(Picker& pick) {
    model::Style style;
    style.fontSize = static_cast<double>(pick.between(18, 120));
    style.positionY = pick.chance(50) ? 0.25 : 0.875;
    style.textColor = pick.chance(50) ? "FFEE00" : "FFFFFF";
    style.bold = pick.chance(50);
    if (pick.chance(30)) {
        style.fontFamily = "Serif";
    }
    return style;
}

// A clip of the track that starts right after `id` on it, by resolved start: a merge candidate.
std::string nextOnTrack(const Snapshot& head, const std::string& id) {
    const auto clip = head.project.clips.find(id);
    if (clip == head.project.clips.end()) {
        return "missing";
    }
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::string>> listing;
    for (const auto& [otherId, other] : head.project.clips) {
        if (other.trackId == clip->second.trackId) {
            try {
                const model::Resolution shown = other.resolve(head.sources);
                listing.push_back({{shown.range.startMs, shown.range.endMs}, otherId});
            } catch (const Error&) {
                return "missing";
            }
        }
    }
    std::sort(listing.begin(), listing.end());
    for (std::size_t i = 0; i + 1 < listing.size(); ++i) {
        if (listing[i].second == id) {
            return listing[i + 1].second;
        }
    }
    return "missing";
}

// A source-bound clip (with an override of the given kind, when asked) most of the time when there is one,
// so overrides are made and followed again.
enum class Override { any, text, timing };
std::string sourceClipOr(Picker& pick, const model::Project& p, const std::string& fallback,
                         Override wanted = Override::any) {
    std::vector<std::string> bound;
    for (const auto& [id, clip] : p.clips) {
        const auto* source = std::get_if<model::SourceContent>(&clip.content);
        if (source && (wanted == Override::any || (wanted == Override::text && source->textOverride) ||
                       (wanted == Override::timing && source->timingOverride))) {
            bound.push_back(id);
        }
    }
    if (bound.empty() || pick.chance(40)) {
        return fallback;
    }
    return bound[static_cast<std::size_t>(pick.below(static_cast<int>(bound.size())))];
}

// One edit of the given kind (its position in Edit), aimed at the head's clips and tracks most of the time.
Edit editOfKind(Picker& pick, const Snapshot& head, std::size_t kind, int n) {
    const model::Project& p = head.project;
    const std::string clip = pick.keyOf(p.clips);
    const std::string track = pick.keyOf(p.tracks);
    const std::int64_t start = pick.between(0, 80'000);
    const model::TimeRange range{start, start + pick.between(200, 8'000)};
    switch (kind) {
    case 0: {
        edits::ReplaceSubtitles edit;
        edit.tracks.emplace("r" + std::to_string(n), model::Track{"Replaced", "en", model::TrackRole::source, false, false, {}});
        edit.order = {"r" + std::to_string(n)};
        for (int i = 0; i < pick.below(4); ++i) {
            edit.clips.emplace("rc" + std::to_string(n) + "-" + std::to_string(i),
                               model::Clip{"r" + std::to_string(n),
                                           model::ManualContent{textFor(pick, i), {i * 1'000, i * 1'000 + 900}},
                                           std::nullopt, std::nullopt});
        }
        return edit;
    }
    case 1: return edits::SetTrackLanguage{track, pick.chance(50) ? std::optional<std::string>("fr") : std::nullopt};
    case 2: return edits::Rename{textFor(pick, n)};
    case 3:
        return edits::AddTrack{"t" + std::to_string(n),
                               model::Track{"Track " + std::to_string(n), std::nullopt, model::TrackRole::custom,
                                            pick.chance(20), false, styleFor(pick)}};
    case 4: return edits::RenameTrack{track, textFor(pick, n)};
    case 5: return edits::SetTrackHidden{track, pick.chance(50)};
    case 6: return edits::SetTrackLocked{track, pick.chance(25)};
    case 7: {
        std::vector<std::string> order = p.trackOrder;
        std::shuffle(order.begin(), order.end(), pick.engine());
        return edits::ReorderTracks{order};
    }
    case 8: return edits::DeleteTrack{track};
    case 9: return edits::DuplicateTrack{track, "Copy " + std::to_string(n)};
    case 10: return edits::AddClip{"k" + std::to_string(n), track, textFor(pick, n), range};
    case 11: return edits::DeleteClip{clip};
    case 12: return edits::DuplicateClip{clip, "Clip copy " + std::to_string(n)};
    case 13: return edits::SetText{sourceClipOr(pick, p, clip), textFor(pick, n)};
    case 14: return edits::FollowSourceText{sourceClipOr(pick, p, clip, Override::text)};
    case 15: return edits::FollowSourceTiming{sourceClipOr(pick, p, clip, Override::timing)};
    case 16: return edits::Trim{sourceClipOr(pick, p, clip), range};
    case 17: {
        std::int64_t at = start;
        if (const auto found = p.clips.find(clip); found != p.clips.end()) {
            try {
                const model::Resolution shown = found->second.resolve(head.sources);
                at = (shown.range.startMs + shown.range.endMs) / 2;
            } catch (const Error&) {
            }
        }
        return edits::Split{clip, at};
    }
    case 18: return edits::Merge{clip, nextOnTrack(head, clip)};
    case 19: return edits::SetLinkTiming{pick.chance(50)};
    case 20: return edits::SetClipStyle{clip, pick.chance(70) ? std::optional<model::Style>(styleFor(pick)) : std::nullopt};
    case 21: return edits::SetTrackStyle{track, styleFor(pick)};
    default: {
        command::StylePatch patch;
        patch.fontSize = static_cast<double>(pick.between(18, 120));
        if (pick.chance(50)) {
            patch.bold = pick.chance(50);
        }
        if (pick.chance(30)) {
            patch.fontFamily = command::fonts::System{};
        }
        command::StyleScope scope = command::scopes::All{};
        if (pick.chance(40)) {
            scope = command::scopes::Clip{clip};
        } else if (pick.chance(50)) {
            scope = command::scopes::Track{track};
        }
        return edits::PatchStyle{scope, patch};
    }
    }
}

model::OrderedMap<model::SourceCue> cuesFor(Picker& pick, const Snapshot& head, int n) {
    model::OrderedMap<model::SourceCue> cues;
    for (int i = 0; i < 1 + pick.below(4); ++i) {
        model::SourceCue cue;
        const std::int64_t start = pick.between(0, 60'000);
        cue.range = {start, start + 1'000};
        for (const auto& [trackId, track] : head.project.tracks) {
            if (pick.chance(60)) {
                cue.texts.emplace(trackId, pick.chance(10) ? std::string() : textFor(pick, n + i));
            }
        }
        cues.emplace("q" + std::to_string(pick.below(6)), std::move(cue));
    }
    return cues;
}

command::Action actionFor(Picker& pick, const Snapshot& head, int n, std::size_t& nextKind,
                          std::map<std::string, std::uint64_t>& checkpoints) {
    const int roll = pick.below(100);
    if (roll < 8) {
        return actions::Undo{};
    }
    if (roll < 13) {
        return actions::Redo{};
    }
    if (roll < 20) {
        const std::string runId = "run" + std::to_string(pick.below(3));
        const std::uint64_t checkpoint = ++checkpoints[runId];
        if (pick.chance(30)) {
            return actions::ReplaceSource{runId, 1, checkpoint, cuesFor(pick, head, n)};
        }
        return actions::ImportSource{runId, 1, checkpoint, cuesFor(pick, head, n)};
    }
    actions::Edit edit;
    // Kinds in turn, so every one of them runs many times in every sequence; sometimes a batch.
    const int count = pick.chance(20) ? 2 + pick.below(3) : 1;
    for (int i = 0; i < count; ++i) {
        edit.edits.push_back(editOfKind(pick, head, nextKind++ % command::edit_kind_count, n * 10 + i));
    }
    return edit;
}

std::string storedText(RawDb& db, const char* column) {
    return db.value(std::string("SELECT ") + column + " FROM project_head WHERE singleton=1");
}

model::Project startingDocument() {
    model::Project project = sampleProject();
    project.tracks.emplace("c", model::Track{"Notes", std::nullopt, model::TrackRole::custom, false, false, {}});
    project.trackOrder.push_back("c");
    project.clips.at("c2").style = model::Style{};
    return project;
}

// Runs one seeded sequence, checking every step; adds the edit kinds that took part in a change.
void runSequence(unsigned seed, std::set<std::size_t>& changedKinds, std::set<std::size_t>& changedActions) {
    TempDir dir;
    const std::string path = dir.file("cache.kivoproj");
    ProjectStore store = ProjectStore::create_with_metadata(path, startingDocument(), std::nullopt);
    // Now and then a command runs on a second connection, so the other one finds its caches stale.
    ProjectStore other = ProjectStore::open(path);
    RawDb db(path, SQLITE_OPEN_READONLY);
    const std::atomic<bool> valid{true};
    Picker pick(seed);
    std::size_t nextKind = 0;
    std::map<std::string, std::uint64_t> checkpoints;
    int applied = 0;

    for (int n = 0; n < 400; ++n) {
        ProjectStore& target = pick.chance(6) ? other : store;
        const Snapshot before = target.snapshot();
        const std::size_t firstKind = nextKind;
        Command command;
        command.commandId = "cmd-" + std::to_string(n);
        command.expectedRevision = before.revision;
        command.action = actionFor(pick, before, n, nextKind, checkpoints);
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(n) + ": " + command.serialize());

        // The whole-document path: a copy, the plain engine and its full validation after every edit.
        std::optional<model::Project> expected;
        std::optional<ErrorKind> expectedError;
        if (const auto* edit = std::get_if<actions::Edit>(&command.action)) {
            model::Project copy = before.project;
            try {
                // Fresh ids as long as the engine's own, so the document sizes agree.
                int made = 0;
                const command::IdentifierSource ids = [&made] {
                    std::string id = "id-" + std::to_string(++made);
                    id.resize(36, '0');
                    return id;
                };
                command::apply_edits(copy, before.sources, edit->edits, ids);
                expected = std::move(copy);
            } catch (const Error& error) {
                expectedError = error.kind();
            }
        }

        std::optional<Applied> result;
        try {
            result = execute(target, command, std::nullopt, valid);
        } catch (const Error& error) {
            if (expectedError) {
                ASSERT_EQ(error.kind(), *expectedError);
            }
            ASSERT_FALSE(expected.has_value()) << "refused, but the whole-document path accepts it";
            // A refused command leaves the head, its text and the kept written form as they were.
            ASSERT_EQ(target.snapshot(), before);
            ASSERT_EQ(storedText(db, "document"), model::serialize(before.project));
            continue;
        }
        ASSERT_FALSE(expectedError.has_value()) << "accepted, but the whole-document path refuses it";
        ++applied;
        const Snapshot after = target.snapshot();
        ASSERT_TRUE(result->changes.has_value());

        // The stored text, the kept written form and its size are those of the whole document written.
        const std::string whole = model::serialize(after.project);
        ASSERT_EQ(storedText(db, "document"), whole);
        ASSERT_EQ(storedText(db, "sources"), model::serialize(after.sources));
        ASSERT_EQ(model::Project::decode(whole), after.project);
        ASSERT_TRUE(target.written_cache().has_value());
        ASSERT_EQ(target.written_cache()->revision, after.revision);
        ASSERT_EQ(target.written_cache()->document.size(), model::serialized_size(after.project));
        std::string kept;
        target.written_cache()->document.write(kept);
        ASSERT_EQ(kept, whole);
        ASSERT_EQ(target.written_cache()->sources, model::serialize(after.sources));

        // Changed exactly when the documents differ; the change set is the one of the whole documents.
        const bool differs = !(before.project == after.project) || !(before.sources == after.sources);
        ASSERT_EQ(result->receipt.changed, differs);
        if (differs) {
            changedActions.insert(command.action.index());
        }
        const command::Changes full = command::Changes::between(before.project, before.sources, after.project,
                                                                after.sources, before.revision, after.revision);
        ASSERT_EQ(result->changes->serialize(), full.serialize());

        // A new edit's undo patch is the patch between the whole documents.
        if (std::holds_alternative<actions::Edit>(command.action) && differs) {
            const std::string newest = db.value("SELECT patch FROM history WHERE stack=0 ORDER BY id DESC LIMIT 1");
            ASSERT_EQ(newest, patch::serialize(patch::diff(before.project, after.project)));
            for (std::size_t k = firstKind; k < nextKind; ++k) {
                changedKinds.insert(k % command::edit_kind_count);
            }
        }
    }
    // The sequence did real work: most commands ran.
    EXPECT_GT(applied, 150) << "seed " << seed;
}

TEST(CommandCaches, EveryStepOfRandomSequencesMatchesTheWholeDocumentComputation) {
    std::set<std::size_t> changedKinds;
    std::set<std::size_t> changedActions;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        runSequence(seed, changedKinds, changedActions);
        if (HasFatalFailure()) {
            return;
        }
    }
    // Every edit kind was part of a change somewhere.
    for (std::size_t kind = 0; kind < command::edit_kind_count; ++kind) {
        EXPECT_TRUE(changedKinds.contains(kind)) << "edit kind " << kind << " never changed the document";
    }
    // So did every action: edits, imports, replacements, undo and redo.
    for (std::size_t action = 0; action < std::variant_size_v<command::Action>; ++action) {
        EXPECT_TRUE(changedActions.contains(action)) << "action " << action << " never changed the document";
    }
}

// Edits applied in place name the clips they touched and keep those clips as they were: the comparisons over
// them equal the whole ones, and taking the edits back restores the document exactly.
TEST(InPlaceEdits, TouchedComparisonsEqualTheWholeOnesAndRollBackRestores) {
    for (unsigned seed = 11; seed < 15; ++seed) {
        Picker pick(seed);
        Snapshot head;
        head.project = startingDocument();
        std::size_t nextKind = 0;
        for (int n = 0; n < 300; ++n) {
            std::vector<Edit> batch;
            for (int i = 0; i < 1 + pick.below(3); ++i) {
                batch.push_back(editOfKind(pick, head, nextKind++ % command::edit_kind_count, n * 10 + i));
            }
            model::Project document = head.project;
            const model::WrittenProject written(head.project);
            model::WrittenProject::Draft draft(written);
            command::InPlaceEdits inPlace(document);
            try {
                inPlace.apply(head.sources, model::serialized_size(head.sources), batch, command::random_identifier,
                              draft);
            } catch (const Error&) {
                // A refused batch is taken back whole, however far it got.
                inPlace.roll_back();
                ASSERT_EQ(document, head.project);
                continue;
            }
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(n));
            // before() holds the touched clips only; the comparisons over them equal the whole ones.
            const model::Project& before = inPlace.before();
            const command::TouchedClips& touched = inPlace.touched();
            ASSERT_EQ(command::same_document(before, document, touched), head.project == document);
            ASSERT_EQ(patch::serialize(patch::diff(before, document, touched)),
                      patch::serialize(patch::diff(head.project, document)));
            ASSERT_EQ(command::Changes::between_touched(before, document, head.sources, touched, "a", "b"),
                      command::Changes::between(head.project, head.sources, document, head.sources, "a", "b"));
            std::string text;
            draft.write(text);
            ASSERT_EQ(text, model::serialize(document));
            ASSERT_EQ(draft.size(), text.size());
            // An applied batch is taken back whole too.
            model::Project applied = document;
            inPlace.roll_back();
            ASSERT_EQ(document, head.project);
            document = std::move(applied);
            head.project = std::move(document);
        }
    }
}

// Every statement of a command stays prepared from one command to the next, history trimming included:
// none is evicted from the connection's statement cache and prepared again. The application sends its
// record entry with each command and reads the entry back right after it, on the same connection; undo
// and redo move patches with statements of their own.
TEST(CommandStatements, AllStayPreparedAcrossCommands) {
    struct Case {
        const char* name;
        bool withEntry;         // each command writes an entry, read back after it
        bool undoAndRedo;       // the measured commands alternate undo and redo instead of edits
        std::size_t statements; // at least this many run in each measured command
    };
    const std::array<Case, 3> cases{{
        {"edits", false, false, 16},
        {"edits with an entry read back", true, false, 18},
        {"undo and redo with an entry read back", true, true, 18},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("statements.kivoproj");
        ProjectStore store = ProjectStore::create_with_metadata(path, startingDocument(), std::nullopt);
        const std::atomic<bool> valid{true};
        std::int64_t entryVersion = 0;
        int sent = 0;
        const auto send = [&](command::Action action) {
            Command command;
            command.commandId = "command-" + std::to_string(sent);
            command.expectedRevision = store.snapshot().revision;
            command.action = std::move(action);
            std::optional<MetadataWrite> entry;
            if (c.withEntry) {
                const std::string json = "{\"name\":\"" + std::to_string(sent) + "\"}";
                entry = MetadataWrite{"app.record", entryVersion, json};
            }
            execute(store, command, entry, valid);
            if (c.withEntry)
                entryVersion = select_metadata(store.connection(), "app.record").value().version;
            ++sent;
        };
        const auto setText = [&] {
            send(actions::Edit{{edits::SetText{"c1", "Text " + std::to_string(sent)}}});
        };
        const auto measuredKind = [&](int n) {
            if (!c.undoAndRedo)
                setText();
            else if (n % 2 == 0)
                send(actions::Undo{});
            else
                send(actions::Redo{});
        };
        // Past the history's bound, so each edit also drops the oldest patch; then the measured kind alone
        // for as long, so that statements only other kinds use have left the cache.
        constexpr int warmUp = 80;
        constexpr int measured = 10;
        for (int n = 0; n < warmUp; ++n)
            setText();
        for (int n = 0; n < warmUp; ++n)
            measuredKind(n);
        const auto runs = [&] {
            std::map<std::string, int> counts;
            sqlite3* db = store.connection().handle();
            for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
                 statement = sqlite3_next_stmt(db, statement)) {
                counts[sqlite3_sql(statement)] = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0);
            }
            return counts;
        };
        const std::map<std::string, int> before = runs();
        for (int n = 0; n < measured; ++n)
            measuredKind(n);
        const std::map<std::string, int> after = runs();
        std::size_t ranEveryTime = 0;
        for (const auto& [sql, count] : after) {
            const auto earlier = before.find(sql);
            ASSERT_NE(earlier, before.end()) << "prepared again: " << sql;
            if (count == earlier->second)
                continue; // left from opening the store or from the other kind of command
            // The others run in every command; one evicted and prepared again would count from zero.
            EXPECT_GE(count, earlier->second + measured) << sql;
            ++ranEveryTime;
        }
        EXPECT_GE(ranEveryTime, c.statements);
    }
}

} // namespace
} // namespace editor_core::store
