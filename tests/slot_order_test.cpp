// The host and manager tables as a plugin built apart from the server sees
// them: every slot is reached by its index only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "cm_inspector.h"
#include "fixture_paths.h"
#include "slot_caller.h"
#include "talvern/plugin_interfaces.h"

// Objects go back to the library that made them: nothing can be deleted
// through an interface pointer, and no destructor takes a slot.
static_assert(!std::is_destructible_v<IVhBaseInterface>);
static_assert(!std::is_destructible_v<IServMain>);
static_assert(!std::is_destructible_v<IPlgComponentManager>);
static_assert(!std::is_destructible_v<ISrvComponentManager>);
static_assert(!std::is_destructible_v<IServPlugin>);
static_assert(!std::has_virtual_destructor_v<IVhBaseInterface>);
static_assert(!std::has_virtual_destructor_v<IServMain>);
static_assert(!std::has_virtual_destructor_v<IPlgComponentManager>);
static_assert(!std::has_virtual_destructor_v<ISrvComponentManager>);
static_assert(!std::has_virtual_destructor_v<IServPlugin>);
static_assert(std::is_destructible_v<PortableCM> && !std::has_virtual_destructor_v<PortableCM>);

namespace {

TEST(SlotOrder, EveryBuiltSlotAnswersFromItsPlace) {
    void* caller = dlopen(talvern::test::kSlotCaller, RTLD_NOW);
    ASSERT_NE(caller, nullptr) << dlerror();
    auto callSlots = reinterpret_cast<CallSlotsFn>(dlsym(caller, "CallSlots"));
    ASSERT_NE(callSlots, nullptr) << dlerror();

    PortableCM cm;
    IServMain* host = &cm;
    void* manager = static_cast<ISrvComponentManager*>(&cm);
    ASSERT_NE(static_cast<void*>(host), manager);

    SlotAnswers a{};
    callSlots(host, &a);

    EXPECT_EQ(a.hostQueryBase, host);
    EXPECT_EQ(a.hostQueryMain, host);
    EXPECT_EQ(a.hostQueryPlugin, nullptr);
    EXPECT_EQ(a.hostPlgManager, manager);
    EXPECT_EQ(a.hostSrvManager, manager);
    EXPECT_EQ(a.hostReserved, nullptr);

    EXPECT_EQ(a.slot2, -1);
    EXPECT_EQ(a.slot3, nullptr);
    EXPECT_EQ(a.slot4, -1);
    EXPECT_EQ(a.slot5, nullptr);
    EXPECT_EQ(a.slot6, nullptr);
    EXPECT_EQ(a.slot7, nullptr);
    EXPECT_TRUE(a.slots8And9Returned);
    EXPECT_EQ(a.slot10, nullptr);
    EXPECT_EQ(a.slot14, manager);
    EXPECT_EQ(a.slot15, manager);
    EXPECT_EQ(a.slot16, nullptr);
    EXPECT_EQ(a.slot17Base, host);
    EXPECT_EQ(a.slot17Main, host);
    EXPECT_EQ(a.slot17Plugin, nullptr);

    // Slots 8 and 9 leave the manager as it was.
    EXPECT_TRUE(PortableCMInspector::suspendStart(cm));
    EXPECT_TRUE(PortableCMInspector::map(cm).empty());
    EXPECT_TRUE(PortableCMInspector::list(cm).empty());
    EXPECT_TRUE(PortableCMInspector::features(cm).empty());

    dlclose(caller);
}

}  // namespace
