// A manager with records of the fixture plugins, driven through its own
// table the way plugins and the host reach it, with its log captured.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm_inspector.h"
#include "fixture_paths.h"
#include "log_capture.h"
#include "maps.h"
#include "probe.h"

namespace talvern::test {

inline const std::string kFixtureFile = std::filesystem::path(kFixturePlugin).filename().string();

// True when another thread could take the mutex at this moment.
inline bool IsUnlocked(std::recursive_mutex& mutex) {
    bool free = false;
    std::thread([&] {
        free = mutex.try_lock();
        if (free) mutex.unlock();
    }).join();
    return free;
}

class LifecycleTest : public ::testing::Test {
protected:
    using Record = PortableCMInspector::Record;

    LifecycleTest() { probe::reset(); }

    std::shared_ptr<Record> add(const std::string& name, int startup = 2, const std::string& dll = kFixturePlugin) {
        return PortableCMInspector::addRecord(cm, name, dll, startup);
    }
    void behave(const std::string& name, const probe::Behaviour& behaviour) { probe::set_behaviour(name, behaviour); }
    void suspend(bool value) { PortableCMInspector::setSuspendStart(cm, value); }
    bool suspended() const { return PortableCMInspector::suspendStart(cm); }

    ISrvComponentManager& manager() { return cm; }
    int get(const std::string& name, void** out, const IID& iid = IID_IServPlugin) {
        const IID copy = iid;
        return manager().GetComponent(name.c_str(), &copy, out);
    }
    int get(const std::string& name) {
        void* out = nullptr;
        return get(name, &out);
    }
    int release(const std::string& name) { return manager().ReleaseComponent(name.c_str()); }

    static bool loaded(const Record& r) { return r.loader.plugin() != nullptr; }
    static std::vector<std::string> journal() { return probe::journal(); }

    LogCapture log;
    PortableCM cm;
};

}  // namespace talvern::test
