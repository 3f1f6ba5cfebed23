#include <stdexcept>
#include <string>
#include <vector>

#include "lifecycle_fixture.h"

namespace talvern::test {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::trace;
using Lines = std::vector<std::string>;

// An identifier the fixture plugin does not answer, so a get with it fails only after the plugin
// has loaded.
constexpr IID kUnknownId = {{0xee, 0xee, 0xee, 0xee, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

class ComponentLifecycle : public LifecycleTest {};

// Names are compared with case: "alpha" does not find "Alpha". Releasing an unknown name returns 0
// without an error, and neither call logs a line or loads a library.
TEST_F(ComponentLifecycle, UnknownNameIsNotFoundAndTouchesNothing) {
    add("Alpha");
    // Pointing out at itself gives a non-null marker: if it is unchanged after the call, nothing
    // was written, which a null start value could not tell from a null result.
    void* out = &out;
    EXPECT_EQ(get("alpha", &out), RESULT_NOT_FOUND);
    EXPECT_EQ(out, &out);
    EXPECT_EQ(get("Beta", &out), RESULT_NOT_FOUND);
    EXPECT_EQ(release("alpha"), 0);
    EXPECT_EQ(release("Beta"), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(journal().empty());
}

// A null name is refused with the standard library's error, as when the
// lookup built a string from it, and is never read.
TEST_F(ComponentLifecycle, ANullNameThrowsTheStandardLibrarysError) {
    add("Alpha");
    const IID plugin = IID_IServPlugin;
    void* out = nullptr;
    EXPECT_THROW(manager().GetComponent(nullptr, &plugin, &out), std::logic_error);
    EXPECT_THROW(manager().ReleaseComponent(nullptr), std::logic_error);
    EXPECT_TRUE(journal().empty());
}

// The fixture's manager begins with starting suspended, so the first get stops after init. Once
// the suspension is lifted, the next get finds the plugin initialised but not started: it calls
// start alone, without a second create or init, and raises the count to 2.
TEST_F(ComponentLifecycle, FirstGetWhileSuspendedInitialisesWithTheHostViewAndDoesNotStart) {
    auto a = add("A");
    void* out = nullptr;
    ASSERT_EQ(get("A", &out), RESULT_OK);
    EXPECT_EQ(out, a->loader.plugin());
    // The plugin sees the manager as an IServMain. The cast takes the address of that base part,
    // which need not equal the address of the whole object.
    EXPECT_EQ(probe::host_of("A"), static_cast<IServMain*>(&cm));
    EXPECT_EQ(a->refCount, 1);
    EXPECT_TRUE(a->initialized);
    EXPECT_FALSE(a->started);
    EXPECT_EQ(journal(), (Lines{"create A", "init A"}));
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{trace, "loading 'A' from " + std::string(kFixturePlugin)}}));

    suspend(false);
    ASSERT_EQ(get("A", &out), RESULT_OK);
    EXPECT_TRUE(a->started);
    EXPECT_EQ(a->refCount, 2);
    EXPECT_TRUE(log.contains(debug, "successfully started 'A'"));
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "start A"}));
}

// What release returns is not the remaining count. With two references held, the first release
// returns 1 and leaves one, the second also returns 1 although it takes the count to 0 and
// unloads, and the third returns 0 because there was nothing left to give up.
TEST_F(ComponentLifecycle, TheLastOfTwoReferencesStopsUninitialisesAndUnloads) {
    suspend(false);
    auto a = add("A");
    ASSERT_EQ(get("A"), RESULT_OK);
    ASSERT_EQ(get("A"), RESULT_OK);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "start A"}));

    EXPECT_EQ(release("A"), 1);
    EXPECT_TRUE(loaded(*a));
    EXPECT_TRUE(IsMapped(kFixtureFile));
    EXPECT_FALSE(log.contains(debug, "successfully unloaded 'A'"));

    EXPECT_EQ(release("A"), 1);
    EXPECT_EQ(release("A"), 0);
    EXPECT_FALSE(loaded(*a));
    EXPECT_FALSE(a->started || a->initialized);
    EXPECT_EQ(a->refCount, 0);
    EXPECT_FALSE(IsMapped(kFixtureFile));
    EXPECT_TRUE(log.contains(debug, "successfully unloaded 'A'"));
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "start A", "stop A", "uninit A", "destroy A"}));

    // The record stays and loads again from scratch.
    probe::clear_journal();
    ASSERT_EQ(get("A"), RESULT_OK);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "start A"}));
}

// Stop depends on the started flag and uninit on the initialized flag, so a plugin loaded under
// suspension goes straight from init to uninit.
TEST_F(ComponentLifecycle, ReleasingAPluginThatNeverStartedDoesNotStopIt) {
    add("A");
    ASSERT_EQ(get("A"), RESULT_OK);
    EXPECT_EQ(release("A"), 1);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "uninit A", "destroy A"}));
}

// The plugin's own init result, here 7, comes back from get unchanged. The initialized flag was
// never set, so the object is destroyed without uninit, the library is closed, and out keeps its
// marker. The record stays registered, and the next get creates a new object from the start.
TEST_F(ComponentLifecycle, RefusedInitUnloadsWithoutUninitAndIsTriedAfresh) {
    suspend(false);
    auto a = add("A");
    probe::Behaviour refuses;
    refuses.initResult = 7;
    behave("A", refuses);

    void* out = &out;
    EXPECT_EQ(get("A", &out), 7);
    EXPECT_EQ(out, &out);
    EXPECT_EQ(a->refCount, 0);
    EXPECT_FALSE(loaded(*a));
    EXPECT_FALSE(IsMapped(kFixtureFile));
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "destroy A"}));
    EXPECT_EQ(log.lines().back(), (LogLine{err, "couldn't initialize 'A' error=7"}));
    EXPECT_FALSE(log.contains(debug, "successfully unloaded 'A'"));

    behave("A", {});
    EXPECT_EQ(get("A"), RESULT_OK);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "destroy A", "create A", "init A", "start A"}));
}

// A start that fails does not fail the get: the caller still receives the plugin and a reference.
// Because started stays false, the second get calls start again, so two gets leave two "start A"
// entries and two error lines, and both references must be released before the plugin goes.
TEST_F(ComponentLifecycle, FailedStartStillCountsAndIsRetriedByEveryGet) {
    suspend(false);
    auto a = add("A");
    probe::Behaviour refuses;
    refuses.startResult = 5;
    behave("A", refuses);

    void* out = nullptr;
    ASSERT_EQ(get("A", &out), RESULT_OK);
    EXPECT_EQ(out, a->loader.plugin());
    EXPECT_EQ(a->refCount, 1);
    EXPECT_FALSE(a->started);
    ASSERT_EQ(get("A"), RESULT_OK);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "start A", "start A"}));
    const std::vector<LogLine> failures(2, {err, "couldn't start 'A' error=5"});
    std::vector<LogLine> errors;
    for (const LogLine& line : log.lines())
        if (line.level == err) errors.push_back(line);
    EXPECT_EQ(errors, failures);

    EXPECT_EQ(release("A"), 1);
    EXPECT_EQ(release("A"), 1);
    EXPECT_EQ(journal().back(), "destroy A");
    EXPECT_EQ(journal()[journal().size() - 2], "uninit A");  // never started: no stop
}

// The plugin is loaded and started before the identifier is found to be unanswered. With no other
// holder, the count ends at 0 and the plugin is taken down again; with one holder, the count stays
// at 1 and the plugin runs on untouched.
TEST_F(ComponentLifecycle, NoInterfaceForTheIdentifierGivesTheReferenceBack) {
    struct Case {
        const char* title;
        bool heldElsewhere;
        Lines journalAfter;
    };
    const Case cases[] = {
        {"alone", false, {"create A", "init A", "start A", "stop A", "uninit A", "destroy A"}},
        {"held by another reference", true, {"create A", "init A", "start A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        probe::reset();
        PortableCM local;
        PortableCMInspector::setSuspendStart(local, false);
        auto a = PortableCMInspector::addRecord(local, "A", kFixturePlugin);
        ISrvComponentManager& m = local;
        void* out = nullptr;
        const IID plugin = IID_IServPlugin;
        if (c.heldElsewhere) {
            ASSERT_EQ(m.GetComponent("A", &plugin, &out), RESULT_OK);
        }

        // The earlier get may have left a plugin pointer here; the marker makes the null below
        // proof that this call wrote it.
        out = &out;
        const IID unknown = kUnknownId;
        EXPECT_EQ(m.GetComponent("A", &unknown, &out), RESULT_NO_INTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(a->refCount, c.heldElsewhere ? 1 : 0);
        EXPECT_EQ(loaded(*a), c.heldElsewhere);
        EXPECT_EQ(a->started, c.heldElsewhere);
        EXPECT_EQ(IsMapped(kFixtureFile), c.heldElsewhere);
        EXPECT_EQ(journal(), c.journalAfter);
        EXPECT_EQ(log.contains(debug, "successfully unloaded 'A'"), !c.heldElsewhere);
        // The log belongs to the fixture and outlives the local manager. Without this, the
        // "successfully unloaded" line of the first case would still be found in the second, which
        // requires it to be absent.
        log.clear();
    }
}

TEST_F(ComponentLifecycle, AnotherIdentifierThatThePluginAnswersIsHandedOut) {
    auto a = add("A");
    void* out = nullptr;
    ASSERT_EQ(get("A", &out, IID_ITestService), RESULT_OK);
    EXPECT_EQ(out, a->loader.plugin());
    EXPECT_EQ(a->refCount, 1);
}

// Two kinds of failure share one log format. A library or entry point that cannot be had gives
// RESULT_FUNCTION_FAILED with the loader's text, while a plugin that refuses gives its own code
// with an empty msg. In both, out is left alone, unlike a get whose identifier goes unanswered,
// which sets it to null.
TEST_F(ComponentLifecycle, LoaderFailuresAreLoggedWithTheLoadersText) {
    const std::string missing = std::filesystem::path(kBinaryDir) / "no-such-plugin.so";
    probe::Behaviour noInterface;
    noInterface.createResult = RESULT_NO_INTERFACE;
    probe::Behaviour refusesPlugin;
    refusesPlugin.nullPluginInterface = true;
    struct Case {
        const char* name;
        std::string dll;
        probe::Behaviour behaviour;
        int result;
        // The result is logged as a signed decimal, so RESULT_NO_INTERFACE appears as a negative
        // number.
        const char* code;  // as the line prints it
        std::string msg;
    };
    const Case cases[] = {
        {"Missing", missing, {}, RESULT_FUNCTION_FAILED, "1627", missing + ": cannot open shared object file: No such file or directory"},
        // The text of a failed lookup outlives the closing of the library.
        {"NoCreate", kFixturePluginNoCreate, {}, RESULT_FUNCTION_FAILED, "1627",
         std::string(kFixturePluginNoCreate) + ": undefined symbol: VhCreateObject"},
        {"NoDestroy", kFixturePluginNoDestroy, {}, RESULT_FUNCTION_FAILED, "1627",
         std::string(kFixturePluginNoDestroy) + ": undefined symbol: VhDestroyObject"},
        {"Device", "/dev/null", {}, RESULT_FUNCTION_FAILED, "1627", "/dev/null: not a regular file"},
        {"Refused", kFixturePlugin, noInterface, RESULT_NO_INTERFACE, "-2147024264", ""},
        {"NoPlugin", kFixturePlugin, refusesPlugin, RESULT_NO_INTERFACE, "-2147024264", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = add(c.name, 2, c.dll);
        behave(c.name, c.behaviour);
        void* out = &out;
        for (int attempt = 0; attempt < 2; ++attempt) {  // every get tries to load again
            log.clear();
            EXPECT_EQ(get(c.name, &out), c.result);
            EXPECT_EQ(out, &out);
            EXPECT_EQ(r->refCount, 0);
            EXPECT_FALSE(loaded(*r));
            const std::string error = "couldn't initialize the '" + std::string(c.name) + "' loader (" + c.dll +
                                      "), error=" + c.code + ", msg='" + c.msg + "'";
            EXPECT_EQ(log.lines(), (std::vector<LogLine>{{trace, "loading '" + std::string(c.name) + "' from " + c.dll},
                                                         {err, error}}));
        }
        // The "NoPlugin" case creates an object before the interface is refused, so this also
        // shows that the object was destroyed.
        EXPECT_EQ(probe::live_objects(), 0);
    }
    EXPECT_FALSE(IsMapped(kFixtureFile));
}

TEST_F(ComponentLifecycle, APathLongerThanTheInlineCopyLoads) {
    const std::filesystem::path plugin(kFixturePlugin);
    // Each "./" names the same directory, so the path grows without leading elsewhere. A prefix of
    // 60 characters grows by two at a time to 302, the first size above 300.
    std::string dll = plugin.parent_path().string() + "/";
    while (dll.size() <= 300) dll += "./";
    dll += plugin.filename().string();
    ASSERT_GT(dll.size(), 300u);
    auto a = add("A", 2, dll);

    ASSERT_EQ(get("A"), RESULT_OK);
    EXPECT_TRUE(loaded(*a));
    EXPECT_TRUE(log.contains(trace, "loading 'A' from " + dll));
    EXPECT_EQ(release("A"), 1);
    EXPECT_FALSE(IsMapped(kFixtureFile));
}

// Exceptions out of plugin calls pass through; the lock is given back and
// the flags and count stay where they had got to.
TEST_F(ComponentLifecycle, ExceptionsFromThePluginPassThroughUnlocked) {
    struct Case {
        probe::Phase phase;
        const char* what;
        bool heldBefore;  // one reference taken before the throwing call
        // Expected state after the throw. A get counts its reference last, so a throw in init or
        // start leaves 0 and one in a query leaves the earlier 1. A release counts down first, so
        // stop and uninit leave 0. The started flag falls only after stop returns, hence it is
        // still true when stop throws, while initialized is cleared before uninit is called and is
        // false when uninit throws.
        bool initialized, started;
        int refCount;
    };
    const Case cases[] = {
        {probe::Phase::Init, "init A", false, false, false, 0},
        {probe::Phase::Start, "start A", false, true, false, 0},
        {probe::Phase::Query, "query A", true, true, true, 1},  // the load asks too
        {probe::Phase::Stop, "stop A", true, true, true, 0},
        {probe::Phase::Uninit, "uninit A", true, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        probe::reset();
        PortableCM local;
        PortableCMInspector::setSuspendStart(local, false);
        auto a = PortableCMInspector::addRecord(local, "A", kFixturePlugin);
        ISrvComponentManager& m = local;
        const IID plugin = IID_IServPlugin;
        void* out = nullptr;
        probe::Behaviour throws;
        throws.throwIn = c.phase;
        const bool inRelease = c.phase == probe::Phase::Stop || c.phase == probe::Phase::Uninit;
        if (c.heldBefore) {
            ASSERT_EQ(m.GetComponent("A", &plugin, &out), RESULT_OK);
        }
        // Set only after the holding get, which must load and start normally.
        probe::set_behaviour("A", throws);
        try {
            if (inRelease) {
                m.ReleaseComponent("A");
            } else {
                m.GetComponent("A", &plugin, &out);
            }
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_TRUE(IsUnlocked(a->mutex));
        EXPECT_TRUE(loaded(*a));
        EXPECT_EQ(a->refCount, c.refCount);
        EXPECT_EQ(a->initialized, c.initialized);
        EXPECT_EQ(a->started, c.started);
        if (c.refCount == 0) {  // left loaded with no reference: a release changes nothing
            EXPECT_EQ(m.ReleaseComponent("A"), 0);
            EXPECT_TRUE(loaded(*a));
        }
    }
}

// A VhDestroyObject that throws during the last release: the record is left
// registered, and neither a later load nor the manager's end hands the
// destroyed object over again.
TEST_F(ComponentLifecycle, AThrowingDestroyIsNeverRepeated) {
    probe::reset();
    {
        PortableCM local;
        PortableCMInspector::setSuspendStart(local, false);
        auto a = PortableCMInspector::addRecord(local, "A", kFixturePluginDestroyThrows);
        auto b = PortableCMInspector::addRecord(local, "B", kFixturePluginDestroyThrows);
        ISrvComponentManager& m = local;
        const IID plugin = IID_IServPlugin;
        void* out = nullptr;
        ASSERT_EQ(m.GetComponent("A", &plugin, &out), RESULT_OK);
        ASSERT_EQ(m.GetComponent("B", &plugin, &out), RESULT_OK);

        EXPECT_THROW(m.ReleaseComponent("A"), std::runtime_error);
        EXPECT_TRUE(IsUnlocked(a->mutex));
        EXPECT_FALSE(loaded(*a));
        EXPECT_EQ(a->refCount, 0);
        EXPECT_FALSE(a->started || a->initialized);
        EXPECT_EQ(m.ReleaseComponent("A"), 0);

        ASSERT_EQ(m.GetComponent("A", &plugin, &out), RESULT_OK);
        EXPECT_THROW(m.ReleaseComponent("A"), std::runtime_error);
        // B is still held: the manager's end destroys it, once, and logs
        // what its VhDestroyObject throws.
        log.clear();
    }
    EXPECT_TRUE(log.contains(err, "ExportedObject<IServPlugin>::~ExportedObject(): destroy B")) << log.lines().size();
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "start A", "create B", "init B", "start B", "stop A", "uninit A",
                                "destroy A", "create A", "init A", "start A", "stop A", "uninit A", "destroy A",
                                "destroy B"}));
    EXPECT_EQ(probe::live_objects(), 0);
}

// Unlike an init that returns an error, one that throws leaves the object loaded. The second get
// therefore calls init on that same object, and the journal shows one create but two inits; start
// is missing because the fixture is still suspended.
TEST_F(ComponentLifecycle, AGetAfterAThrowingInitCallsInitAgain) {
    auto a = add("A");
    probe::Behaviour throws;
    throws.throwIn = probe::Phase::Init;
    behave("A", throws);
    EXPECT_THROW(get("A"), std::runtime_error);
    behave("A", {});
    EXPECT_EQ(get("A"), RESULT_OK);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "init A"}));
    EXPECT_EQ(a->refCount, 1);
}

// The manager must accept a get for B while it is still inside A's init. B is created, initialised
// and started before A's init returns, and A starts afterwards. On the way down, A's uninit
// releases B, so B is gone completely before A is destroyed.
TEST_F(ComponentLifecycle, APluginObtainedDuringAnotherPluginsInitIsLoadedThereAndThen) {
    suspend(false);
    auto a = add("A");
    auto b = add("B");
    probe::Behaviour asks;
    asks.acquire = "B";
    asks.acquireIn = probe::Phase::Init;
    asks.releaseIn = probe::Phase::Uninit;
    behave("A", asks);

    ASSERT_EQ(get("A"), RESULT_OK);
    EXPECT_EQ(probe::acquire_result("A"), RESULT_OK);
    EXPECT_EQ(b->refCount, 1);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "create B", "init B", "start B", "start A"}));

    EXPECT_EQ(release("A"), 1);
    EXPECT_EQ(journal(), (Lines{"create A", "init A", "create B", "init B", "start B", "start A", "stop A", "uninit A",
                                "stop B", "uninit B", "destroy B", "destroy A"}));
    EXPECT_EQ(b->refCount, 0);
    // Both records load the same file, so it leaves memory only when both loaders have closed it.
    EXPECT_FALSE(IsMapped(kFixtureFile));
}

}  // namespace
}  // namespace talvern::test
