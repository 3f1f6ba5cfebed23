/*
 * Checks the manager object itself: which interfaces it hands out, how it starts empty, and in
 * what order it disposes of its plugin records. The interface tests call through both base class
 * views of one object and compare the addresses they get. The disposal test loads a fixture
 * library once per record and reads the order of destruction from the probe's journal. That
 * journal is shared by all tests here, so it is reset before each test and again before each
 * disposal case.
 */
#include "components/portable_cm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cm_inspector.h"
#include "fixture_paths.h"
#include "maps.h"
#include "probe.h"

namespace {

using Journal = std::vector<std::string>;

class PortableCMTest : public ::testing::Test {
protected:
    void SetUp() override { probe::reset(); }
};

// Bytes 0 to 7 come from the first identifier and 8 to 15 from the second. Such mixtures expose a
// comparison that looks at one half only.
IID WithHalves(const IID& low, const IID& high) {
    IID iid;
    std::memcpy(iid.bytes, low.bytes, 8);
    std::memcpy(iid.bytes + 8, high.bytes + 8, 8);
    return iid;
}

TEST_F(PortableCMTest, QueryInterfaceKnowsTheBaseAndHostIdentifiersOnly) {
    const IID zero{};
    struct Case {
        const char* label;
        IID iid;
        bool answersHost;
    };
    const std::vector<Case> cases = {
        {"base", IID_IVhBaseInterface, true},
        {"host", IID_IServMain, true},
        {"plugin", IID_IServPlugin, false},
        {"base high half, other low half", WithHalves(IID_IServMain, IID_IVhBaseInterface), false},
        {"host low half, other high half", WithHalves(IID_IServMain, IID_IServPlugin), false},
        {"base low half, host high half", WithHalves(IID_IVhBaseInterface, IID_IServMain), false},
        {"all zero", zero, false},
        {"unknown", IID_ITestService, false},
    };
    PortableCM cm;
    IServMain* host = &cm;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The base identifier too is answered with the host view, whichever view the question is
        // asked through. The cast to void* keeps the address of that view, which is not the
        // address of the whole object.
        void* expected = c.answersHost ? static_cast<void*>(host) : nullptr;
        // A local copy, so a match has to come from the bytes and cannot come from the address of
        // a known constant.
        const IID copy = c.iid;
        EXPECT_EQ(host->QueryInterface(&copy), expected);
        EXPECT_EQ(cm.QueryInterface(&copy), expected);
    }
}

TEST_F(PortableCMTest, GettersGiveTheManagerViewFromEitherTable) {
    PortableCM cm;
    IServMain* host = &cm;
    ISrvComponentManager* manager = &cm;
    // The manager view lies at the start of the object and the host view elsewhere. Calls through
    // the host pointer therefore need an adjusted object pointer, and the getters must still
    // return the manager's address.
    ASSERT_EQ(static_cast<void*>(manager), static_cast<void*>(&cm));
    ASSERT_NE(static_cast<void*>(host), static_cast<void*>(manager));

    EXPECT_EQ(host->GetPlgComponentManager(), manager);
    EXPECT_EQ(host->GetSrvComponentManager(), manager);
    EXPECT_EQ(cm.GetPlgComponentManager(), manager);
    EXPECT_EQ(cm.GetSrvComponentManager(), manager);
    EXPECT_EQ(host->GetReservedInterface(), nullptr);
    EXPECT_EQ(cm.GetReservedInterface(), nullptr);
}

TEST_F(PortableCMTest, UnsupportedSlotsAnswerFixedValues) {
    PortableCM cm;
    IPlgComponentManager* m = cm.GetPlgComponentManager();
    EXPECT_EQ(m->Unsupported2(), -1);
    EXPECT_EQ(m->Unsupported3(), nullptr);
    EXPECT_EQ(m->Unsupported4(), -1);
    EXPECT_EQ(m->Unsupported5(), nullptr);
    EXPECT_EQ(m->Unsupported6(), nullptr);
    EXPECT_EQ(m->Unsupported7(), nullptr);
    m->Unsupported8();
    m->Unsupported9();
    EXPECT_EQ(m->Unsupported10(), nullptr);
    // The calls above must have no effect on the object: start is still suspended and the list is
    // still empty.
    EXPECT_TRUE(PortableCMInspector::suspendStart(cm));
    EXPECT_TRUE(PortableCMInspector::list(cm).empty());
}

TEST_F(PortableCMTest, FreshManagerSuspendsStartAndHoldsNothing) {
    {
        PortableCM cm;
        EXPECT_TRUE(PortableCMInspector::suspendStart(cm));
        EXPECT_TRUE(PortableCMInspector::map(cm).empty());
        EXPECT_TRUE(PortableCMInspector::list(cm).empty());
        EXPECT_TRUE(PortableCMInspector::features(cm).empty());
    }
    // Checked after the inner block, so it covers the destructor as well: a manager without
    // records leaves no trace in the journal.
    EXPECT_TRUE(probe::journal().empty());
}

// Each record is loaded under its name and its place in the plugin list
// ("A#1"), so that the journal tells records of one name apart.
struct DisposalCase {
    const char* label;
    std::vector<std::string> names;
    Journal disposal;
};

// A later record takes the map entry of an earlier one with the same name, which then remains in
// the list alone. With A, B, A, B, C the list-only records A#1 and B#2 go first, then the map from
// the highest name down: C#5, B#4, A#3.
TEST_F(PortableCMTest, DestructionDisposesListOnlyRecordsThenTheMapInDescendingOrder) {
    const std::vector<DisposalCase> cases = {
        {"A, B, A", {"A", "B", "A"}, {"destroy A#1", "destroy B#2", "destroy A#3"}},
        {"A, B, A, B, C",
         {"A", "B", "A", "B", "C"},
         {"destroy A#1", "destroy B#2", "destroy C#5", "destroy B#4", "destroy A#3"}},
    };
    for (const DisposalCase& c : cases) {
        SCOPED_TRACE(c.label);
        probe::reset();
        auto cm = std::make_unique<PortableCM>();
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            auto record = PortableCMInspector::addRecord(*cm, c.names[i], talvern::test::kFixturePlugin);
            const std::string label = c.names[i] + "#" + std::to_string(i + 1);
            ASSERT_EQ(record->loader.Load(record->dll.c_str(), label.c_str()), RESULT_OK);
            // Still running: destruction must not stop or uninitialise it.
            record->initialized = true;
            record->started = true;
            record->refCount = 1;
        }
        EXPECT_EQ(PortableCMInspector::list(*cm).size(), c.names.size());
        // Loading writes to the journal too, so the comparison below starts after the entries made
        // up to here.
        const std::size_t created = probe::journal().size();

        cm.reset();
        const Journal all = probe::journal();
        EXPECT_EQ(Journal(all.begin() + static_cast<long>(created), all.end()), c.disposal);
        EXPECT_EQ(probe::live_objects(), 0);
        // The same library was loaded once per record, so it is unmapped only if every one of
        // those loads was released.
        EXPECT_FALSE(talvern::test::IsMapped(talvern::test::kFixturePlugin));
    }
}

}  // namespace
