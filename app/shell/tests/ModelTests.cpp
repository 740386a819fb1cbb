/*
 * Drives a KivoModel built on fake services and checks it through its getters and signals, through
 * the hooks it sets in the fakes and the account, and through a shared log of service calls. Time
 * comes from fake clocks, so work that sleeps or waits at a gate goes on only after a test
 * advances the clock and spins the event loop. Tests that check later calls clear the log first,
 * because building the fixture already writes entries to it.
 */
#include "Fakes.h"
#include "TestSupport.h"

#include "app/async/TaskHandle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace kivo::shell;
using namespace kivo::shell::testing;
using kivo::async::TaskHandle;
using kivo::async::testing::spinRounds;
using kivo::async::testing::spinUntil;
using ::testing::ElementsAre;

namespace {

// The rounds let work whose wait has just ended run on and begin its next wait before the caller
// moves the clock again.
void advanceAndSpin(kivo::async::FakeClock& clock, std::chrono::seconds step) {
    clock.advance(step);
    spinRounds(10);
}

} // namespace

// ElementsAre matches the whole log, so a missing, extra or swapped call fails too. The library
// has to come before the tasks, the exports and live video, because each of these is made with it.
TEST(KivoModelCreation, MakesServicesInOrderBindsThemToTheLibraryAndStartsUpdatesLast) {
    ModelFixture f;
    EXPECT_THAT(f.factory.log.entries,
                ElementsAre("make.updates", "make.system", "make.library", "make.tasks(library)",
                            "make.exports(library)", "make.live(library)", "updates.start(true)"));
    EXPECT_EQ(f.factory.updates->configuration().restartingMessage, "Restarting Quorvia Video Translator…");
    EXPECT_EQ(f.factory.updates->configuration().busyMessage, "Finish your translation or export first.");
    EXPECT_EQ(f.factory.updates->configuration().errorDomain, "com.halvorine.kivomacos.update");
    // A fresh model is idle on the home page with nothing open, although its update service has
    // already been started.
    EXPECT_EQ(f.model->selection(), "home");
    EXPECT_FALSE(f.model->opened());
    EXPECT_EQ(f.model->importPurpose(), KivoImportPurpose::video);
    EXPECT_FALSE(f.model->isBusy());
}

// One condition and the way to bring it about. `set` is given a fresh fixture and may act on the
// model or flip a flag in a fake.
struct BusyCase {
    const char* name;
    std::function<void(ModelFixture&)> set;
    bool asksEditor; // the editor hook comes at position 9: earlier conditions decide without asking it
};

// The order of the conditions is read from what was asked. isBusy stops at the first condition
// that holds, so a hook further down is left unasked. With "live" set, the editor hook is not
// called; with "exports" set, the editor is asked and says no, and the job controller is not
// reached.
TEST(KivoModelBusy, EachConditionAloneMakesItBusyAndTheyAreAskedInOrder) {
    // The importing and switching rows gate the library on a clock that is not advanced here, so
    // their work is still under way when isBusy is read.
    const std::vector<BusyCase> cases = {
        {"importing", [](ModelFixture& f) { f.factory.library->gate = &f.clock; f.keep(f.model->importFile("/v.mp4", KivoImportPurpose::video)); }, false},
        {"playing", [](ModelFixture& f) { f.model->setPlaying(true); }, false},
        {"savingFile", [](ModelFixture& f) { f.model->setSavingFile(true); }, false},
        {"switchingAccount", [](ModelFixture& f) { f.factory.library->gate = &f.clock; f.keep(f.model->switchAccount(QStringLiteral("alice"), {})); }, false},
        {"live", [](ModelFixture& f) { f.factory.live->activeFlag = true; }, false},
        {"system.active", [](ModelFixture& f) { f.factory.system->activeFlag = true; }, false},
        {"system.connecting", [](ModelFixture& f) { f.factory.system->connectingFlag = true; }, false},
        {"system.stopping", [](ModelFixture& f) { f.factory.system->stoppingFlag = true; }, false},
        {"editor", [](ModelFixture& f) { f.model->editorBusy = [] { return true; }; }, true},
        {"exports", [](ModelFixture& f) { f.factory.exports->exporting = true; }, true},
        {"tasks", [](ModelFixture& f) { f.factory.tasks->busy = true; }, true},
        {"uploading", [](ModelFixture& f) { f.factory.library->uploading = true; }, true},
        {"account loading", [](ModelFixture& f) { f.account.loading = true; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row keeps the conditions apart; with a shared one, a flag left
        // over from an earlier row would make every later row pass.
        ModelFixture f;
        int editorAsked = 0;
        const bool editorBusy = std::string(c.name) == "editor";
        f.model->editorBusy = [&editorAsked, editorBusy] {
            ++editorAsked;
            return editorBusy;
        };
        // In the editor row the counting hook above is itself the condition. Running the row's
        // `set` would replace it with a hook that does not count, and editorAsked would stay 0
        // where the row expects a question.
        if (!editorBusy)
            c.set(f);
        EXPECT_TRUE(f.model->isBusy());
        EXPECT_EQ(editorAsked > 0, c.asksEditor);
        // The job controller is asked only after the exports.
        const bool tasksAsked = f.factory.tasks->busyAsked > 0;
        // The job controller is reached when it is the busy one itself or when the busy condition
        // comes after it, as uploading and account loading do. In the editor and exports rows the
        // answer is already known before its turn.
        EXPECT_EQ(tasksAsked, std::string(c.name) == "tasks" || std::string(c.name) == "uploading" ||
                                  std::string(c.name) == "account loading");
    }
}

// The question is put in three places: to the model, and to the hooks it set in the account and in
// system audio. Each flag is put back before the next is raised, so each effect is seen alone.
TEST(KivoModelBusy, CanBeginWorkAndTheHooksFollowInstallingSwitchingAndLiveVideo) {
    ModelFixture f;
    auto& system = *f.factory.system;
    EXPECT_TRUE(f.model->canBeginWork());
    EXPECT_TRUE(f.account.canBeginWork());
    EXPECT_TRUE(system.canBeginWork());

    f.factory.live->activeFlag = true; // live video blocks only system audio
    EXPECT_TRUE(f.model->canBeginWork());
    EXPECT_TRUE(f.account.canBeginWork());
    EXPECT_FALSE(system.canBeginWork());
    f.factory.live->activeFlag = false;

    // Unlike live video, an update being installed holds back all three.
    f.factory.updates->setInstalling(true);
    EXPECT_FALSE(f.model->canBeginWork());
    EXPECT_FALSE(f.account.canBeginWork());
    EXPECT_FALSE(system.canBeginWork());
    f.factory.updates->setInstalling(false);

    // The busy hook of the update service answers the model's isBusy.
    EXPECT_FALSE(f.factory.updates->busy());
    // The same hook says false before this line and true after it, so it reads the model when it
    // is called and not a value taken when it was set.
    f.model->setPlaying(true);
    EXPECT_TRUE(f.factory.updates->busy());
}

TEST(KivoModelHooks, AnswerSafelyOnceTheModelIsGone) {
    ModelFixture f;
    f.model->setPlaying(true);
    // The services die with the model; take their hooks out first, as a service still running would hold them.
    auto busy = f.factory.updates->busy;
    auto reveal = f.factory.updates->reveal;
    auto systemMayBegin = f.factory.system->canBeginWork;
    // Playback makes the answer true while the model lives, so the false after the reset comes
    // from the missing model and not from an idle one.
    ASSERT_TRUE(busy());
    f.model.reset();
    // Without a model both kinds of hook say false: nothing is busy, and no new work may begin
    // either.
    EXPECT_FALSE(busy());
    EXPECT_FALSE(systemMayBegin());
    // The account belongs to the fixture and outlives the model, so its hook can be called in
    // place, without a copy.
    EXPECT_FALSE(f.account.canBeginWork());
    reveal(); // does nothing, and does not crash
}

// While the model is busy, reveal only emits activationRequested and leaves the page and the open
// project alone. When idle it also moves to the account page and closes the project.
TEST(KivoModelReveal, ShowsTheAccountPageOnlyWhenIdleAndAlwaysAsksForTheFront) {
    ModelFixture f;
    int activations = 0;
    QObject::connect(f.model.get(), &KivoModel::activationRequested, [&] { ++activations; });
    const auto project = base::Uuid::random();

    f.model->setOpened(project);
    f.model->setPlaying(true);
    f.factory.updates->reveal();
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(f.model->selection(), "home");
    EXPECT_EQ(f.model->opened(), project);

    f.model->setPlaying(false);
    f.factory.updates->reveal();
    EXPECT_EQ(activations, 2);
    EXPECT_EQ(f.model->selection(), "account");
    EXPECT_FALSE(f.model->opened());
}

TEST(KivoModelOpened, ADifferentProjectResetsThePurposeAndTheSameOneKeepsIt) {
    ModelFixture f;
    const auto a = base::Uuid::random();
    f.model->setOpened(a);
    f.model->setImportPurpose(KivoImportPurpose::subtitles);
    // Setting the id that is already open must not count as a change, or the purpose chosen for
    // that project would be lost.
    f.model->setOpened(a);
    EXPECT_EQ(f.model->importPurpose(), KivoImportPurpose::subtitles);
    f.model->setOpened(base::Uuid::random());
    EXPECT_EQ(f.model->importPurpose(), KivoImportPurpose::video);
    // The step before put the purpose back to video, so it is set to subtitles again; otherwise
    // the last check would hold even if closing reset nothing.
    f.model->setImportPurpose(KivoImportPurpose::subtitles);
    f.model->setOpened(std::nullopt);
    EXPECT_EQ(f.model->importPurpose(), KivoImportPurpose::video);
}

TEST(KivoModelSwitch, RebindsEveryServiceInOrderAndClearsTheFlag) {
    ModelFixture f;
    f.model->setOpened(base::Uuid::random());
    f.factory.log.entries.clear();
    std::vector<bool> flags;
    QObject::connect(f.model.get(), &KivoModel::switchingAccountChanged, [&](bool on) { flags.push_back(on); });
    const auto epoch = f.model->ownerEpoch();
    auto task = TaskHandle<>::start([&](base::CancellationToken t) { return f.model->switchAccount(QStringLiteral("alice"), t); });
    ASSERT_TRUE(spinUntil([&] { return task.isFinished(); }));
    // Live video and system audio end first, then exports and library are taken off the old owner.
    // The library passes through an empty load before alice's, and the exports get their new owner
    // only once her load is done.
    EXPECT_THAT(f.factory.log.entries,
                ElementsAre("live.stop", "system.reset", "exports.setOwner(none)", "library.load(none)",
                            "library.loaded(none)", "library.load(alice)", "library.loaded(alice)",
                            "exports.setOwner(alice)"));
    // One signal when the switch begins and one when it ends, with none between the two loads.
    EXPECT_THAT(flags, ElementsAre(true, false));
    // The new epoch is how a switch that is still waiting can tell that a later one has begun.
    EXPECT_NE(f.model->ownerEpoch(), epoch);
    EXPECT_FALSE(f.model->opened());
}

TEST(KivoModelSwitch, AMismatchedIdOrACancelledTaskChangesNothing) {
    // Bob is the signed-in user, so a switch to alice names an account that is not the current one
    // and must end before it touches any service.
    ModelFixture f(QStringLiteral("bob"));
    f.factory.log.entries.clear();
    const auto epoch = f.model->ownerEpoch();
    auto mismatched = TaskHandle<>::start([&](base::CancellationToken t) { return f.model->switchAccount(QStringLiteral("alice"), t); });
    ASSERT_TRUE(spinUntil([&] { return mismatched.isFinished(); }));

    // Here the id does match, so only the cancel can keep the log empty and the epoch unchanged.
    auto cancelled = TaskHandle<>::start([&](base::CancellationToken t) { return f.model->switchAccount(QStringLiteral("bob"), t); });
    cancelled.cancel();
    ASSERT_TRUE(spinUntil([&] { return cancelled.isFinished(); }));

    EXPECT_TRUE(f.factory.log.entries.empty());
    EXPECT_EQ(f.model->ownerEpoch(), epoch);
    EXPECT_FALSE(f.model->switchingAccount());
}

TEST(KivoModelSwitch, AnOvertakenSwitchStopsAtItsNextGuardAndNeverClearsTheFlag) {
    ModelFixture f;
    // The gate has its own clock, apart from the fixture's, so advancing it releases library loads
    // and nothing else.
    kivo::async::FakeClock gate;
    f.factory.library->gate = &gate;
    f.factory.log.entries.clear();
    std::vector<bool> flags;
    QObject::connect(f.model.get(), &KivoModel::switchingAccountChanged, [&](bool on) { flags.push_back(on); });

    auto first = TaskHandle<>::start([&](base::CancellationToken t) { return f.model->switchAccount(QStringLiteral("alice"), t); });
    // Hold alice's switch inside the load of her projects.
    ASSERT_TRUE(spinUntil([&] { return f.factory.log.last() == "library.load(none)"; }));
    // Each advance lets go the load that waits at that moment: this one ends the empty load, and
    // alice's switch goes on to her own load and waits there.
    gate.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return f.factory.log.last() == "library.load(alice)"; }));

    // Bob signs in; his switch starts while alice's still waits (the window would also cancel hers).
    f.account.user = QStringLiteral("bob");
    auto second = TaskHandle<>::start([&](base::CancellationToken t) { return f.model->switchAccount(QStringLiteral("bob"), t); });
    // Bob's switch also begins with the empty load, so this entry shows that it has started and is
    // now waiting beside alice's.
    ASSERT_TRUE(spinUntil([&] { return f.factory.log.last() == "library.load(none)"; }));

    // Release both loads: alice's switch finds a newer epoch and ends without touching the flag.
    gate.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return first.isFinished(); }));
    // Had alice's switch cleared the flag on its way out, the model would look idle in the middle
    // of bob's switch.
    EXPECT_TRUE(f.model->switchingAccount());
    ASSERT_TRUE(spinUntil([&] { return f.factory.log.last() == "library.load(bob)"; }));
    gate.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return second.isFinished(); }));

    EXPECT_FALSE(f.model->switchingAccount());
    // Bob's start signals true again although the flag is already up. The single false comes from
    // his switch, the last one.
    EXPECT_THAT(flags, ElementsAre(true, true, false));
    const auto& log = f.factory.log.entries;
    // Alice's load did finish, but the guard after it stops her switch before the exports are
    // given to her.
    EXPECT_EQ(std::count(log.begin(), log.end(), "exports.setOwner(alice)"), 0);
    EXPECT_EQ(log.back(), "exports.setOwner(bob)");
}

// With a refresh of 3 s the first pass runs from 0 to 3 s and the loop then sleeps until 8 s, when
// the second pass starts.
TEST(KivoModelLoop, ASlowRefreshMakesPassesEightSecondsApartAndACancelInTheSleepEndsIt) {
    ModelFixture f;
    f.factory.tasks->duration = 3s;
    auto loop = TaskHandle<>::start([&](base::CancellationToken t) { return f.model->refreshLoop(t); });
    // The first pass must have started before the clock moves, so that its start is at 0 s.
    ASSERT_TRUE(spinUntil([&] { return f.factory.tasks->starts.size() == 1; }));
    EXPECT_EQ(f.account.refreshes, 1);
    for (int second = 0; second < 24; ++second)
        advanceAndSpin(f.clock, 1s);
    // This is a reference, so the last check of the test also sees passes that start after the
    // cancel.
    const auto& starts = f.factory.tasks->starts;
    ASSERT_EQ(starts.size(), 4u); // at 0, 8, 16 and 24 s
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_EQ(starts[i] - starts[i - 1], std::chrono::steady_clock::duration(8s));
    EXPECT_EQ(f.account.refreshes, 1) << "the account is refreshed once per loop";

    // Inside the sleep after the fourth pass (3 s of refresh, then up to 5 s of sleep).
    advanceAndSpin(f.clock, 4s);
    // The clock now stands at 28 s. The fourth refresh, begun at 24 s, took its 3 s, and the next
    // pass is not yet due.
    loop.cancel();
    ASSERT_TRUE(spinUntil([&] { return loop.isFinished(); }));
    // Twenty seconds would hold at least two more passes if the loop were still alive.
    for (int second = 0; second < 20; ++second)
        advanceAndSpin(f.clock, 1s);
    EXPECT_EQ(starts.size(), 4u);
}

TEST(KivoModelLoop, DoesNothingWhileSignedOut) {
    ModelFixture f(std::nullopt);
    // The clock is not advanced, so the loop can finish only by returning at once; one that went
    // to sleep would time out below.
    auto loop = TaskHandle<>::start([&](base::CancellationToken t) { return f.model->refreshLoop(t); });
    ASSERT_TRUE(spinUntil([&] { return loop.isFinished(); }));
    EXPECT_EQ(f.account.refreshes, 0);
    EXPECT_TRUE(f.factory.tasks->starts.empty());
}

// An import can begin in two ways, through the chooser with beginImport or directly with
// importFile. Each case tries both and expects no service call from either.
TEST(KivoModelImport, GuardsBothEntries) {
    struct Case {
        const char* name;
        std::function<void(ModelFixture&)> set;
    };
    const std::vector<Case> cases = {
        {"signed out", [](ModelFixture& f) { f.account.user.reset(); }},
        {"installing", [](ModelFixture& f) { f.factory.updates->setInstalling(true); }},
        {"switching", [](ModelFixture& f) { f.factory.library->gate = &f.clock; f.keep(f.model->switchAccount(QStringLiteral("alice"), {})); }},
        {"importing", [](ModelFixture& f) { f.factory.library->gate = &f.clock; f.keep(f.model->importFile("/first.mp4", KivoImportPurpose::video)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        int chooserShown = 0;
        // The chooser answers at once with a path, so a beginImport that got this far would go
        // straight on to an import.
        f.model->setFileChooser([&](auto done) {
            ++chooserShown;
            done(QStringLiteral("/chosen.mp4"));
        });
        c.set(f);
        // Lets the work started by the case reach its gate and write its own entries. They are
        // then cleared, and whatever is logged afterwards comes from the two attempts below.
        spinRounds();
        f.factory.log.entries.clear();
        f.model->beginImport(KivoImportPurpose::video);
        f.keep(f.model->importFile("/direct.mp4", KivoImportPurpose::video));
        spinRounds();
        // Signed out the chooser may show (the menu item is disabled), but nothing is imported.
        if (std::string(c.name) != "signed out") {
            EXPECT_EQ(chooserShown, 0);
        }
        // The message is built only when the check fails, so front() is not called on an empty
        // log.
        EXPECT_TRUE(f.factory.log.entries.empty()) << f.factory.log.entries.front();
    }
}

TEST(KivoModelImport, OpensTheNewProjectWithItsPurposeAndKeepsSelection) {
    ModelFixture f;
    // A page other than the starting one, so that a reset to home would show.
    f.model->setSelection(QStringLiteral("videos"));
    // The chooser holds this by reference, so emptying it further down turns the same chooser into
    // one that was cancelled.
    std::optional<QString> chosen = QStringLiteral("/videos/talk.mp4");
    f.model->setFileChooser([&](auto done) { done(chosen); });
    f.model->beginImport(KivoImportPurpose::subtitles);
    ASSERT_TRUE(spinUntil([&] { return f.model->opened().has_value(); }));
    EXPECT_EQ(f.model->opened(), f.factory.library->importResult);
    EXPECT_EQ(f.model->importPurpose(), KivoImportPurpose::subtitles);
    EXPECT_FALSE(f.model->importing());
    EXPECT_EQ(f.model->selection(), "videos");
    EXPECT_THAT(f.factory.log.entries, ::testing::Contains("library.import(/videos/talk.mp4)"));

    // Closing the project puts the purpose back to video.
    f.model->setOpened(std::nullopt);
    EXPECT_EQ(f.model->importPurpose(), KivoImportPurpose::video);

    // A cancelled chooser imports nothing.
    chosen.reset();
    f.factory.log.entries.clear();
    f.model->beginImport(KivoImportPurpose::video);
    spinRounds();
    EXPECT_TRUE(f.factory.log.entries.empty());
}

TEST(KivoModelImport, AFailureSetsTheErrorAndLeavesTheOpenProject) {
    ModelFixture f;
    const auto open = base::Uuid::random();
    f.model->setOpened(open);
    f.model->setImportPurpose(KivoImportPurpose::subtitles);
    f.factory.library->importFailure = QStringLiteral("This video could not be read.");
    // The failing import asks for video while the open project has subtitles, so a purpose applied
    // too early, before the import succeeded, would show below.
    f.keep(f.model->importFile("/notes.txt", KivoImportPurpose::video));
    ASSERT_TRUE(spinUntil([&] { return !f.model->importing(); }));
    EXPECT_EQ(f.model->error(), "This video could not be read.");
    EXPECT_EQ(f.model->opened(), open);
    EXPECT_EQ(f.model->importPurpose(), KivoImportPurpose::subtitles);
}

TEST(KivoModelImport, TheChoosersAnswerAfterTheModelIsGoneStartsNothing) {
    ModelFixture f;
    std::function<void(std::optional<QString>)> pending;
    // Keeps the answer callback in the test, where it outlives the model, as a file dialog left
    // open would.
    f.model->setFileChooser([&](auto done) { pending = std::move(done); });
    f.model->beginImport(KivoImportPurpose::video);
    ASSERT_TRUE(pending);
    f.model.reset();
    // Cleared after the reset, so entries written while the model goes away do not count.
    f.factory.log.entries.clear();
    pending(QStringLiteral("/late.mp4"));
    spinRounds();
    EXPECT_TRUE(f.factory.log.entries.empty());
}
