#include "components/exported_object.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_paths.h"
#include "maps.h"
#include "probe.h"

namespace {

using talvern::test::IsMapped;
using Journal = std::vector<std::string>;

class ExportedObjectTest : public ::testing::Test {
protected:
    void SetUp() override { probe::reset(); }

    static void ExpectEmpty(const ExportedObject<IServPlugin>& loader) {
        EXPECT_EQ(loader.plugin(), nullptr);
        EXPECT_EQ(loader.name(), "");
    }
};

struct FailedLoad {
    const char* label;
    std::string path;
    probe::Behaviour behaviour;
    int expected;
    Journal journal;
};

probe::Behaviour Creating(int result, bool storesObject) {
    probe::Behaviour b;
    b.createResult = result;
    b.createStoresObject = storesObject;
    return b;
}

probe::Behaviour WithoutPluginInterface() {
    probe::Behaviour b;
    b.nullPluginInterface = true;
    return b;
}

TEST_F(ExportedObjectTest, EveryFailedLoadGivesItsCodeAndLeavesNothingBehind) {
    using namespace talvern::test;
    const std::vector<FailedLoad> cases = {
        {"missing file", "/nonexistent/libnothing.so", {}, RESULT_FUNCTION_FAILED, {}},
        {"empty path", "", {}, RESULT_FUNCTION_FAILED, {}},
        {"not a library", std::string(kSourceDir) + "/tests/CMakeLists.txt", {}, RESULT_FUNCTION_FAILED, {}},
        {"unresolved symbol", kFixturePluginUnresolved, {}, RESULT_FUNCTION_FAILED, {}},
        {"no VhCreateObject", kFixturePluginNoCreate, {}, RESULT_FUNCTION_FAILED, {}},
        {"no VhDestroyObject", kFixturePluginNoDestroy, {}, RESULT_FUNCTION_FAILED, {}},
        {"creation refused, object stored", kFixturePlugin, Creating(5, true), 5, {"create A", "destroy A"}},
        {"creation refused, nothing stored", kFixturePlugin, Creating(5, false), 5, {"create A"}},
        {"negative code passed through", kFixturePlugin, Creating(-7, true), -7, {"create A", "destroy A"}},
        {"success without an object", kFixturePlugin, Creating(0, false), RESULT_NO_INTERFACE, {"create A"}},
        {"no IServPlugin", kFixturePlugin, WithoutPluginInterface(), RESULT_NO_INTERFACE,
         {"create A", "destroy A"}},
    };
    for (const FailedLoad& c : cases) {
        SCOPED_TRACE(c.label);
        probe::reset();
        probe::set_behaviour("A", c.behaviour);
        {
            ExportedObject<IServPlugin> loader;
            EXPECT_EQ(loader.Load(c.path.c_str(), "A"), c.expected);
            ExpectEmpty(loader);
            EXPECT_EQ(loader.QueryInterface(&IID_IServPlugin), nullptr);
            if (!c.path.empty()) {
                EXPECT_FALSE(IsMapped(c.path));
            }
        }
        EXPECT_EQ(probe::journal(), c.journal);
        EXPECT_EQ(probe::live_objects(), 0);
    }
}

TEST_F(ExportedObjectTest, LoadKeepsTheLibraryAndUnloadDestroysThroughIt) {
    ExportedObject<IServPlugin> loader;
    std::string name = "A";
    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, name.c_str()), RESULT_OK);
    // The loader keeps its own copy of the name for VhDestroyObject.
    name = "changed";
    EXPECT_NE(loader.plugin(), nullptr);
    EXPECT_EQ(loader.name(), "A");
    EXPECT_TRUE(IsMapped(talvern::test::kFixturePlugin));
    EXPECT_EQ(probe::live_objects(), 1);
    EXPECT_EQ(probe::journal(), (Journal{"create A"}));

    loader.Unload();
    ExpectEmpty(loader);
    EXPECT_FALSE(IsMapped(talvern::test::kFixturePlugin));
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A"}));
    EXPECT_EQ(probe::live_objects(), 0);

    loader.Unload();
    EXPECT_EQ(probe::journal().size(), 2u);
}

TEST_F(ExportedObjectTest, DestructorUnloads) {
    {
        ExportedObject<IServPlugin> loader;
        ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "A"), RESULT_OK);
    }
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A"}));
    EXPECT_FALSE(IsMapped(talvern::test::kFixturePlugin));
}

TEST_F(ExportedObjectTest, LoadOnALoadedLoaderUnloadsFirst) {
    ExportedObject<IServPlugin> loader;
    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "A"), RESULT_OK);
    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "B"), RESULT_OK);
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A", "create B"}));
    EXPECT_EQ(loader.name(), "B");

    // A failing load of another library still disposes of the loaded one.
    EXPECT_EQ(loader.Load(talvern::test::kFixturePluginNoCreate, "C"), RESULT_FUNCTION_FAILED);
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A", "create B", "destroy B"}));
    EXPECT_FALSE(IsMapped(talvern::test::kFixturePlugin));
    ExpectEmpty(loader);

    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "A"), RESULT_OK);
    EXPECT_TRUE(IsMapped(talvern::test::kFixturePlugin));
}

TEST_F(ExportedObjectTest, QueryInterfaceAsksTheCreatedObject) {
    ExportedObject<IServPlugin> loader;
    EXPECT_EQ(loader.QueryInterface(&IID_IVhBaseInterface), nullptr);
    loader.Unload();
    EXPECT_TRUE(probe::journal().empty());

    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "A"), RESULT_OK);
    void* plugin = loader.plugin();
    EXPECT_EQ(loader.QueryInterface(&IID_IServPlugin), plugin);
    EXPECT_EQ(loader.QueryInterface(&IID_IVhBaseInterface), plugin);
    EXPECT_EQ(loader.QueryInterface(&IID_ITestService), plugin);
    EXPECT_EQ(loader.QueryInterface(&IID_IServMain), nullptr);
    EXPECT_EQ(probe::journal(), (Journal{"create A"}));
}

// The fixture plugin holds an exported inline static and is built so that
// it does not pin the library: once closed, the library leaves the address
// space, which the tests above rely on.
TEST(FixturePluginLibrary, ClosedLibraryIsUnmapped) {
    for (int round = 0; round < 2; ++round) {
        void* handle = dlopen(talvern::test::kFixturePlugin, RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_TRUE(IsMapped(talvern::test::kFixturePlugin));
        EXPECT_EQ(dlclose(handle), 0);
        EXPECT_FALSE(IsMapped(talvern::test::kFixturePlugin));
    }
}

}  // namespace
