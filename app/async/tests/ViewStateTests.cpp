/*
 * Checks that a view state publishes real changes only, and how a keyed store shares, updates and
 * prunes the states it hands out. Most cases are rows of one table: a row arranges a Harness, has
 * its counts reset, performs one action and is compared with an Expected. A change is seen in a
 * fixed order: willChange while the old value is still readable, then the new value stored, then
 * the observers' redraw. Separate tests cover a plain ViewState, a WeakViewState and an observer
 * that calls back into the store during replaceAll.
 */
#include "app/async/ViewState.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kivo::async;

namespace {

constexpr int kFallback = 0;

// A keyed store with key "a" observed the way a view does it (a StateReader holding its state), key "b"
// held or released as a case needs, and counts of what "a"'s observers saw.
struct Harness {
    KeyedViewState<std::string, int> keyed{kFallback};
    std::shared_ptr<ViewState<int>> a;
    std::unique_ptr<StateReader<int>> reader;
    std::shared_ptr<ViewState<int>> b;
    int willChanges = 0;
    int draws = 0;
    // Starts at a value no case stores, so a missing first draw cannot pass for a correct one.
    int lastDrawn = -1;
    // Sticky, and left alone by resetCounts(), so a wrong order during the arrange step fails the
    // case too.
    bool staleAtWillChange = false;

    // The willChange handler captures a raw pointer: a shared_ptr there would keep the state alive
    // through its own connection, and releaseA() could no longer release it.
    void holdA() {
        a = keyed.state("a");
        // At will-change time the old value must still be in place: it is what was drawn last.
        QObject::connect(a.get(), &ViewStateSignals::willChange, a.get(), [this, state = a.get()] {
            ++willChanges;
            staleAtWillChange |= state->value() != lastDrawn;
        });
        // Building the reader draws once straight away, which is why rows that call holdA() as
        // their action expect one draw and no will-change.
        reader = std::make_unique<StateReader<int>>(a, [this](const int& value) {
            ++draws;
            lastDrawn = value;
        });
    }
    void releaseA() {
        // The reader holds the state as well, so resetting `a` alone would leave the state alive.
        reader.reset();
        a.reset();
    }
    void holdB() { b = keyed.state("b"); }
    void releaseB() { b.reset(); }
    // lastDrawn is kept on purpose: the next willChange compares the old value with it.
    void resetCounts() {
        willChanges = 0;
        draws = 0;
    }
};

// Rows fill this by position, so the order of the fields matters. {1, 1, 4, 4, 1, true} reads as
// one will-change, one draw, 4 shown, 4 stored, one observer entry and the same object.
struct Expected {
    int willChanges;
    int draws;
    std::optional<int> shown;  // what "a"'s held state shows; absent when nothing holds it
    std::optional<int> stored; // the stored value of "a"
    // Entries whose state has died count too, until a lookup prunes them.
    std::size_t observerEntries;
    bool sameObject; // "a" is held by the same object before and after the action
};

struct EdgeCase {
    // Becomes part of the GoogleTest name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    std::function<void(Harness&)> arrange;
    std::function<void(Harness&)> act;
    Expected expected;
};

class KeyedViewStateEdgeCases : public ::testing::TestWithParam<EdgeCase> {};

} // namespace

TEST_P(KeyedViewStateEdgeCases, Behaves) {
    const EdgeCase& edge = GetParam();
    Harness h;
    edge.arrange(h);
    h.resetCounts();
    // Taken between the two steps and kept weak, so that the test does not hold alive a state the
    // action is meant to release.
    const std::weak_ptr<ViewState<int>> before = h.a;

    edge.act(h);

    const Expected& want = edge.expected;
    EXPECT_EQ(h.willChanges, want.willChanges);
    EXPECT_EQ(h.draws, want.draws);
    EXPECT_FALSE(h.staleAtWillChange) << "observers must be told before the new value is stored";
    EXPECT_EQ(h.a ? std::optional<int>(h.a->value()) : std::nullopt, want.shown);
    if (h.a) {
        EXPECT_EQ(h.lastDrawn, h.a->value()) << "the reader shows the current value";
    }
    // Looks in the stored values and does not call state("a"), which could add or prune entries
    // and spoil the count checked below.
    const auto stored = h.keyed.values().find("a");
    EXPECT_EQ(stored == h.keyed.values().end() ? std::nullopt : std::optional<int>(stored->second), want.stored);
    EXPECT_EQ(h.keyed.observers().size(), want.observerEntries);
    const auto previous = before.lock();
    // The null check matters when "a" is held neither before nor after: two null pointers compare
    // equal, yet there is no shared object and such rows expect false.
    EXPECT_EQ(previous != nullptr && previous == h.a, want.sameObject);
}

// The entry counts follow from pruning on a missed lookup. With "b" held and released, one dead
// entry is left; asking for "a" misses, removes it and adds "a", giving 1. If "a" is already held,
// asking again hits, prunes nothing and leaves 2. set() and replaceAll() add no entries either:
// replacing with "a" and "c" stores both but still leaves 1. Clearing a stored 0 publishes
// nothing, since the fallback is also 0.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyedViewStateEdgeCases,
    ::testing::Values(
        EdgeCase{"EqualWriteNotifiesNobodyAndLeavesTheReaderUndrawn",
                 [](Harness& h) { h.holdA(); h.keyed.set(3, "a"); },
                 [](Harness& h) { h.keyed.set(3, "a"); },
                 {0, 0, 3, 3, 1, true}},
        EdgeCase{"DifferentWriteNotifiesBeforeStoringAndRedrawsOnce",
                 [](Harness& h) { h.holdA(); h.keyed.set(3, "a"); },
                 [](Harness& h) { h.keyed.set(4, "a"); },
                 {1, 1, 4, 4, 1, true}},
        EdgeCase{"NeverSetKeyShowsTheFallbackAndPublishesNothingAtCreation",
                 [](Harness&) {},
                 [](Harness& h) { h.holdA(); },
                 {0, 1, kFallback, std::nullopt, 1, false}},
        EdgeCase{"AskingAgainWhileHeldGivesTheSameObject",
                 [](Harness& h) { h.holdA(); h.keyed.set(5, "a"); },
                 [](Harness& h) { h.a = h.keyed.state("a"); },
                 {0, 0, 5, 5, 1, true}},
        EdgeCase{"SetOnAReleasedKeyOnlyStoresAndKeepsTheDeadEntry",
                 [](Harness& h) { h.holdA(); h.releaseA(); },
                 [](Harness& h) { h.keyed.set(7, "a"); },
                 {0, 0, std::nullopt, 7, 1, false}},
        EdgeCase{"NextStateAfterReleaseIsANewObjectHoldingTheStoredValue",
                 [](Harness& h) { h.holdA(); h.releaseA(); h.keyed.set(7, "a"); },
                 [](Harness& h) { h.holdA(); },
                 {0, 1, 7, 7, 1, false}},
        EdgeCase{"SetAbsentOnAnObservedKeyRemovesTheValueAndShowsTheFallback",
                 [](Harness& h) { h.holdA(); h.keyed.set(5, "a"); },
                 [](Harness& h) { h.keyed.set(std::nullopt, "a"); },
                 {1, 1, kFallback, std::nullopt, 1, true}},
        EdgeCase{"SetAbsentWhileAlreadyShowingTheFallbackPublishesNothing",
                 [](Harness& h) { h.holdA(); h.keyed.set(kFallback, "a"); },
                 [](Harness& h) { h.keyed.set(std::nullopt, "a"); },
                 {0, 0, kFallback, std::nullopt, 1, true}},
        EdgeCase{"ReplaceAllWithNothingTurnsLiveObserversToTheFallbackAndKeepsDeadEntries",
                 [](Harness& h) { h.holdA(); h.keyed.set(5, "a"); h.holdB(); h.keyed.set(6, "b"); h.releaseB(); },
                 [](Harness& h) { h.keyed.replaceAll({}); },
                 {1, 1, kFallback, std::nullopt, 2, true}},
        EdgeCase{"ReplaceAllShowsEachLiveKeysNewValue",
                 [](Harness& h) { h.holdA(); h.keyed.set(1, "a"); },
                 [](Harness& h) { h.keyed.replaceAll({{"a", 2}, {"c", 3}}); },
                 {1, 1, 2, 2, 1, true}},
        EdgeCase{"ReplaceAllWithAnEqualValuePublishesNothing",
                 [](Harness& h) { h.holdA(); h.keyed.set(1, "a"); },
                 [](Harness& h) { h.keyed.replaceAll({{"a", 1}}); },
                 {0, 0, 1, 1, 1, true}},
        EdgeCase{"AMissingLookupPrunesTheDeadEntryOfAnotherKey",
                 [](Harness& h) { h.holdB(); h.releaseB(); },
                 [](Harness& h) { h.holdA(); },
                 {0, 1, kFallback, std::nullopt, 1, false}},
        EdgeCase{"AHittingLookupPrunesNothing",
                 [](Harness& h) { h.holdA(); h.holdB(); h.releaseB(); },
                 [](Harness& h) { h.a = h.keyed.state("a"); },
                 {0, 0, kFallback, std::nullopt, 2, true}},
        EdgeCase{"SetOnAnotherKeyPrunesNothing",
                 [](Harness& h) { h.holdA(); h.holdB(); h.releaseB(); },
                 [](Harness& h) { h.keyed.set(9, "b"); },
                 {0, 0, kFallback, std::nullopt, 2, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewState, PublishesOnlyRealChangesAndNothingAtCreation) {
    ViewState<QString> state(QStringLiteral("idle"));
    std::vector<std::pair<QString, QString>> seen; // (value at will-change, value at changed)
    QString atWillChange;
    // Keeps the value readable at this moment, so the changed handler can pair the old value with
    // the new one.
    QObject::connect(&state, &ViewStateSignals::willChange, [&] { atWillChange = state.value(); });
    QObject::connect(&state, &ViewStateSignals::changed, [&] { seen.emplace_back(atWillChange, state.value()); });

    // Five writes make three changes: the first "idle" equals the starting value and the second
    // "loading" equals the one before it.
    for (const char* value : {"idle", "loading", "loading", "loaded", "idle"})
        state.setValue(QString::fromLatin1(value));

    const std::vector<std::pair<QString, QString>> expected{{"idle", "loading"}, {"loading", "loaded"}, {"loaded", "idle"}};
    EXPECT_EQ(seen, expected);
}

TEST(WeakViewState, ReadsAbsentOnceNobodyElseHoldsTheState) {
    auto state = ViewState<int>::create(1);
    WeakViewState<int> weak(state);
    EXPECT_EQ(weak.value(), state);
    // Drops the one lasting owner. Were the weak holder an owner too, the state would survive
    // this.
    state.reset();
    EXPECT_EQ(weak.value(), nullptr);
}

TEST(KeyedViewState, AnObserverThatOpensAnotherRowDuringReplaceAllDoesNotDisturbIt) {
    // Per-project progress keyed by id, as a list shows it; showing one row's change opens another row,
    // whose lookup misses and prunes while replaceAll is still updating observers.
    KeyedViewState<QUuid, double> progress(0.0);
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    const QUuid opened = QUuid::createUuid();
    (void)progress.state(QUuid::createUuid()); // a dead entry for the pruning to remove
    auto firstRow = progress.state(first);
    auto secondRow = progress.state(second);
    std::shared_ptr<ViewState<double>> openedRow;
    const auto openRow = [&] {
        // Both rows call this, since random ids leave open which is updated first. The check lets
        // the first call open the row and makes later ones do nothing.
        if (!openedRow)
            openedRow = progress.state(opened);
    };
    QObject::connect(firstRow.get(), &ViewStateSignals::changed, openRow);
    QObject::connect(secondRow.get(), &ViewStateSignals::changed, openRow);

    progress.replaceAll({{first, 0.5}, {second, 0.25}, {opened, 1.0}});

    // Exact comparison is fine here: 0.5 and 0.25 have exact binary forms and nothing is computed
    // from them.
    EXPECT_EQ(firstRow->value(), 0.5);
    EXPECT_EQ(secondRow->value(), 0.25);
    ASSERT_TRUE(openedRow);
    // Showing the fallback 0.0 here would mean that a lookup made in the middle of replaceAll had
    // missed the new values.
    EXPECT_EQ(openedRow->value(), 1.0) << "a row opened meanwhile starts from the new values";
    // The three are first, second and opened; the entry that was dead from the start is gone.
    EXPECT_EQ(progress.observers().size(), 3u);
}
