/*
 * Runs the component manager's StartPlugins and StopPlugins against scripted probe plugins. Tests
 * register records, may script a behaviour under a plugin's name, make the calls and compare the
 * journal of plugin callbacks with the exact sequence expected. References leave no trace in the
 * journal, so refCount, heldByStartup and started are checked on the records themselves. The
 * journal and the behaviours are shared probe state: a test that looks at one step alone clears
 * the journal first, and tests that loop over cases reset the probe before building each new
 * manager.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "lifecycle_fixture.h"

namespace talvern::test {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using Lines = std::vector<std::string>;

// Names that the feature table lists for "Base".
const std::string kBase = "dispatcherPlugin";
const std::string kOtherBase = "serverPlugin";

class StartStopPlugins : public LifecycleTest {
protected:
    // With the default Phase::None the plugin never gives `other` back, so the reference it took
    // outlives its own Uninit.
    static probe::Behaviour Asks(const std::string& other, probe::Phase in, probe::Phase giveBackIn = probe::Phase::None) {
        probe::Behaviour b;
        b.acquire = other;
        b.acquireIn = in;
        b.releaseIn = giveBackIn;
        return b;
    }
};

TEST_F(StartStopPlugins, AnEmptyRegistryOnlyMovesTheSuspendFlag) {
    EXPECT_EQ(manager().StartPlugins(), RESULT_OK);
    EXPECT_FALSE(suspended());
    manager().StopPlugins();
    EXPECT_TRUE(suspended());
    EXPECT_TRUE(journal().empty());
}

// Modes 0 and 1 are passed over in both phases: no object is created and no start reference is
// taken, yet the call succeeds.
TEST_F(StartStopPlugins, OnlyStartModeTwoIsBroughtUp) {
    auto zero = add("Zero", 0);
    auto one = add("One", 1);
    EXPECT_EQ(manager().StartPlugins(), RESULT_OK);
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(loaded(*zero) || loaded(*one));
    EXPECT_FALSE(zero->heldByStartup || one->heldByStartup);
}

TEST_F(StartStopPlugins, AllAreInitialisedBeforeAnyStartsAndStoppedBeforeAnyIsReleased) {
    auto a = add("A");
    auto b = add("B");
    auto c = add("C");
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);
    // Two walks in registration order: the first creates and initialises each plugin, the second
    // starts them, so no Start runs before the last Init.
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "create B", "init B", "create C", "init C", "start A", "start B",
                                "start C"}));
    for (const auto& r : {a, b, c}) {
        EXPECT_EQ(r->refCount, 1);
        EXPECT_TRUE(r->heldByStartup && r->started);
        EXPECT_TRUE(log.contains(debug, "successfully started '" + r->name + "'"));
    }
    EXPECT_FALSE(suspended());

    probe::clear_journal();
    manager().StopPlugins();
    // Stopping also takes two walks. The first only calls Stop; the second gives back each start
    // reference, and as that takes the count from 1 to 0, Uninit and destruction follow at once,
    // plugin by plugin.
    EXPECT_EQ(journal(), (Lines{"stop A", "stop B", "stop C", "uninit A", "destroy A", "uninit B", "destroy B",
                                "uninit C", "destroy C"}));
    for (const auto& r : {a, b, c}) {
        EXPECT_EQ(r->refCount, 0);
        EXPECT_FALSE(loaded(*r));
        EXPECT_TRUE(log.contains(debug, "successfully unloaded '" + r->name + "'"));
    }
    EXPECT_TRUE(suspended());
    EXPECT_FALSE(IsMapped(kFixtureFile));
}

// B has mode 0, so only A's request in Init loads it. Starting is still suspended then, so B is
// merely initialised; the second phase starts it before A because B was registered first.
TEST_F(StartStopPlugins, APluginAskedForDuringInitStartsAtItsOwnPlace) {
    auto b = add("B", 0);
    auto a = add("A");
    behave("A", Asks("B", probe::Phase::Init, probe::Phase::Uninit));
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "create B", "init B", "start B", "start A"}));
    EXPECT_EQ(b->refCount, 1);
    EXPECT_FALSE(b->heldByStartup);

    probe::clear_journal();
    manager().StopPlugins();
    // B holds no start reference, only A's. A gives it back inside its own Uninit, so B's whole
    // teardown is nested between "uninit A" and "destroy A".
    EXPECT_EQ(journal(), (Lines{"stop B", "stop A", "uninit A", "uninit B", "destroy B", "destroy A"}));
    EXPECT_FALSE(IsMapped(kFixtureFile));
}

TEST_F(StartStopPlugins, AFailingPluginOutsideBaseIsPassedOver) {
    const std::string missing = std::filesystem::path(kBinaryDir) / "no-such-plugin.so";
    auto a = add("A", 2, missing);
    auto b = add("B");
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);
    EXPECT_FALSE(a->heldByStartup);
    EXPECT_TRUE(b->heldByStartup && b->started);
    // The path appears twice: once as the record's file and once at the head of the loader's own
    // error text.
    EXPECT_TRUE(log.contains(err, "couldn't initialize the 'A' loader (" + missing + "), error=1627, msg='" + missing +
                                      ": cannot open shared object file: No such file or directory'"));
    // A took no start reference, so the stop must leave its count at 0 and not go below.
    manager().StopPlugins();
    EXPECT_EQ(a->refCount, 0);
    EXPECT_FALSE(IsMapped(kFixtureFile));
}

TEST_F(StartStopPlugins, ABasePluginThatFailsFailsTheStart) {
    probe::Behaviour refusesInit;
    refusesInit.initResult = 9;
    probe::Behaviour noPluginLater;
    noPluginLater.pluginInterfaceAnswers = 2;  // the load and phase 1 get it, phase 2 does not
    struct Case {
        const char* title;
        probe::Behaviour behaviour;
        bool suspendedAfter;
        Lines journal;
    };
    // In phase 1 the refused Init destroys the plugin without Uninit, C is never created, and the
    // flag stays set because phase 2 is not reached. In phase 2 the flag is already cleared and
    // the base plugin's Start does run, but the walk ends there and C stays initialised only.
    const Case cases[] = {
        {"in phase 1", refusesInit, true, {"create A", "init A", "create " + kBase, "init " + kBase, "destroy " + kBase}},
        {"in phase 2",
         noPluginLater,
         false,
         {"create A", "init A", "create " + kBase, "init " + kBase, "create C", "init C", "start A", "start " + kBase}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        probe::reset();
        PortableCM local;
        auto a = PortableCMInspector::addRecord(local, "A", kFixturePlugin);
        auto base = PortableCMInspector::addRecord(local, kBase, kFixturePlugin);
        auto after = PortableCMInspector::addRecord(local, "C", kFixturePlugin);
        probe::set_behaviour(kBase, c.behaviour);
        ISrvComponentManager& m = local;

        // The plugin's own result, 9 in the first case, is not passed on; both cases report the
        // same code.
        EXPECT_EQ(m.StartPlugins(), RESULT_NO_INTERFACE);
        EXPECT_EQ(PortableCMInspector::suspendStart(local), c.suspendedAfter);
        EXPECT_EQ(journal(), c.journal);
        // A failed start undoes nothing: what came up before the failure keeps its reference until
        // StopPlugins.
        EXPECT_TRUE(a->heldByStartup);
        EXPECT_EQ(a->refCount, 1);
        EXPECT_FALSE(after->started);

        // The caller stops what runs and gives every start reference back.
        m.StopPlugins();
        for (const auto& r : {a, base, after}) {
            EXPECT_EQ(r->refCount, 0) << r->name;
            EXPECT_FALSE(loaded(*r)) << r->name;
        }
        EXPECT_EQ(probe::live_objects(), 0);
    }
}

// A refused Start is only logged, even for a base plugin. It stays loaded with its start
// reference, and started remains false, unlike a refused Init, which ends the whole start.
TEST_F(StartStopPlugins, ABasePluginWhoseStartFailsDoesNotFailTheStart) {
    auto base = add(kOtherBase);
    probe::Behaviour refusesStart;
    refusesStart.startResult = 4;
    behave(kOtherBase, refusesStart);
    EXPECT_EQ(manager().StartPlugins(), RESULT_OK);
    EXPECT_TRUE(log.contains(err, "couldn't start '" + kOtherBase + "' error=4"));
    EXPECT_FALSE(base->started);
    EXPECT_EQ(base->refCount, 1);
}

TEST_F(StartStopPlugins, APluginHeldByAnotherAtStopStaysLoadedUntilItsHolderLetsGo) {
    struct Case {
        const char* title;
        probe::Phase giveBackIn;
        Lines journal;
    };
    const Case cases[] = {
        {"kept", probe::Phase::None, {"stop A", "stop B", "uninit A", "destroy A"}},
        {"given back in Uninit",
         probe::Phase::Uninit,
         {"stop A", "stop B", "uninit A", "destroy A", "uninit B", "destroy B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        probe::reset();
        // Held by pointer so that the manager can be destroyed inside the loop, before the journal
        // and the mapping are checked.
        auto local = std::make_unique<PortableCM>();
        auto a = PortableCMInspector::addRecord(*local, "A", kFixturePlugin);
        auto b = PortableCMInspector::addRecord(*local, "B", kFixturePlugin);
        const probe::Behaviour asks = Asks("B", probe::Phase::Init, c.giveBackIn);
        probe::set_behaviour("A", asks);
        ISrvComponentManager& m = *local;
        ASSERT_EQ(m.StartPlugins(), RESULT_OK);
        // One reference comes from the startup and one from A's request in Init.
        EXPECT_EQ(b->refCount, 2);

        probe::clear_journal();
        m.StopPlugins();
        // B is stopped in both cases. If A keeps its reference, the stop takes B from 2 to 1 and B
        // stays initialised. If A returns it in Uninit, B is at 1 when its own turn comes, and
        // reaches 0 only after A is destroyed.
        EXPECT_EQ(journal(), c.journal);
        const bool kept = c.giveBackIn == probe::Phase::None;
        EXPECT_EQ(b->refCount, kept ? 1 : 0);
        EXPECT_EQ(loaded(*b), kept);
        EXPECT_EQ(b->initialized, kept);
        EXPECT_FALSE(b->started);

        // The manager disposes a plugin still held without Stop or Uninit.
        probe::clear_journal();
        // The test's own record pointers go first, so that they cannot keep a record alive past
        // the manager.
        a.reset();
        b.reset();
        local.reset();
        EXPECT_EQ(journal(), kept ? Lines{"destroy B"} : Lines{});
        EXPECT_FALSE(IsMapped(kFixtureFile));
    }
}

// Both records sit in the list, but the name map holds only the later one. The start walks the
// list and looks up by name, so it reaches the second record twice: two references there, and both
// list entries marked as held.
TEST_F(StartStopPlugins, ANameRegisteredTwiceHoldsTwoStartReferencesOnTheLaterRecord) {
    const std::string missing = std::filesystem::path(kBinaryDir) / "no-such-plugin.so";
    auto first = add("A", 2, missing);  // never loaded: the name finds the later record
    auto second = add("A");
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);
    EXPECT_TRUE(first->heldByStartup && second->heldByStartup);
    EXPECT_EQ(second->refCount, 2);
    EXPECT_FALSE(loaded(*first));
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "start A"}));

    manager().StopPlugins();
    // Each marked list entry gives back one reference by name, 2 to 1 to 0, so the plugin is
    // unloaded once.
    EXPECT_EQ(second->refCount, 0);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "start A", "stop A", "uninit A", "destroy A"}));
    // An error line here would mean that the missing file of the first record had been tried.
    for (const LogLine& line : log.lines()) EXPECT_NE(line.level, err) << line.text;
}

// StopPlugins sets the suspend flag again, so a later request goes through create and init but
// leaves out Start.
TEST_F(StartStopPlugins, AfterTheStopAPluginAskedForIsLoadedButNotStarted) {
    add("A");
    auto late = add("Late", 0);
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);
    manager().StopPlugins();
    probe::clear_journal();
    ASSERT_EQ(get("Late"), RESULT_OK);
    EXPECT_EQ(journal(), (Lines{"create Late", "init Late"}));
    EXPECT_FALSE(late->started);
}

TEST_F(StartStopPlugins, ASecondStopGivesBackNothingMore) {
    auto a = add("A");
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);
    ASSERT_EQ(get("A"), RESULT_OK);  // a reference of someone else's
    // The count goes from 2 to 1 and heldByStartup is cleared. That mark is what keeps the second
    // stop from taking the reference that belongs to someone else.
    manager().StopPlugins();
    EXPECT_EQ(a->refCount, 1);
    EXPECT_FALSE(a->heldByStartup);
    manager().StopPlugins();
    EXPECT_EQ(a->refCount, 1);
    EXPECT_TRUE(loaded(*a));
    EXPECT_EQ(release("A"), 1);
    EXPECT_FALSE(loaded(*a));
}

TEST_F(StartStopPlugins, AStartAfterAStopBringsTheSetUpAgain) {
    auto a = add("A");
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);
    manager().StopPlugins();
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);
    EXPECT_TRUE(a->heldByStartup && a->started);
    // The count is 1 and not 2, because the stop in between returned the first start reference.
    EXPECT_EQ(a->refCount, 1);
    manager().StopPlugins();
    EXPECT_FALSE(loaded(*a));
}

// The exception leaves through StopPlugins during the first walk: A is already stopped, B keeps
// started because its Stop did not finish, and C is not reached. The releasing walk never begins,
// so the counts stay at 1.
TEST_F(StartStopPlugins, AnExceptionEndsTheWalkWithTheRecordUnlocked) {
    auto a = add("A");
    auto b = add("B");
    auto c = add("C");
    probe::Behaviour throws;
    throws.throwIn = probe::Phase::Stop;
    behave("B", throws);
    ASSERT_EQ(manager().StartPlugins(), RESULT_OK);

    EXPECT_THROW(manager().StopPlugins(), std::runtime_error);
    // A record mutex left locked would block the next call that needs this record.
    EXPECT_TRUE(IsUnlocked(b->mutex));
    EXPECT_FALSE(a->started);
    EXPECT_TRUE(b->started);
    EXPECT_TRUE(c->started);
    for (const auto& r : {a, b, c}) EXPECT_EQ(r->refCount, 1) << r->name;  // no start reference given back
}

// The flag is cleared only once phase 1 is complete, so a throwing Init leaves it set. A,
// initialised earlier, keeps its start reference but is never started.
TEST_F(StartStopPlugins, AnExceptionInPhaseOneLeavesStartingSuspended) {
    auto a = add("A");
    auto b = add("B");
    probe::Behaviour throws;
    throws.throwIn = probe::Phase::Init;
    behave("B", throws);
    EXPECT_THROW(manager().StartPlugins(), std::runtime_error);
    EXPECT_TRUE(suspended());
    EXPECT_TRUE(IsUnlocked(b->mutex));
    EXPECT_TRUE(a->heldByStartup);
    EXPECT_FALSE(a->started);
}

}  // namespace
}  // namespace talvern::test
