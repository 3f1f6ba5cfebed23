// The plugin component manager: the registry of plugins by name, their
// reference-counted lifecycle, and the host interface handed to plugins.
#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "components/exported_object.h"
#include "talvern/plugin_interfaces.h"

class PortableCMInspector;  // tests only

// Primary base ISrvComponentManager is the manager view (slots 0-13, then the
// four IServMain operations in slots 14-17); IServMain is the host view.
class PortableCM final : public ISrvComponentManager, public IServMain {
public:
    // One registered plugin. Shared by m_pluginList and (for the last record
    // of each name) m_pluginMap; it goes with the last of them.
    struct PLUGININFO {
        // Set by Init while the list is read, and never changed after.
        std::string dll;
        std::string name;
        int startup = 0;
        // Guards the fields below it but heldByStartup: every load, unload
        // and state change of the plugin, and every call into it. Recursive,
        // as a plugin may call back into the manager from inside those calls.
        std::recursive_mutex mutex;
        int refCount = 0;
        ExportedObject<IServPlugin> loader;
        bool started = false;
        bool initialized = false;
        // Not guarded: written and read on the host's thread only, by
        // StartPlugins and StopPlugins.
        bool heldByStartup = false;
    };

    PortableCM();
    ~PortableCM();
    PortableCM(const PortableCM&) = delete;
    PortableCM& operator=(const PortableCM&) = delete;

    // Manager slots 0-13.
    int GetComponent(const char* name, const IID* iid, void** out) override;
    int ReleaseComponent(const char* name) override;
    int Unsupported2() override;
    void* Unsupported3() override;
    int Unsupported4() override;
    void* Unsupported5() override;
    void* Unsupported6() override;
    void* Unsupported7() override;
    void Unsupported8() override;
    void Unsupported9() override;
    void* Unsupported10() override;
    int Init(const def_char* pluginListPath) override;
    int StartPlugins() override;
    void StopPlugins() override;

    // Manager slots 14-17, host slots 1, 2, 3 and 0. Declared in this order
    // so that they take these places in the manager table.
    IPlgComponentManager* GetPlgComponentManager() override;
    ISrvComponentManager* GetSrvComponentManager() override;
    void* GetReservedInterface() override;
    void* QueryInterface(const IID* iid) override;

    // Writes "talvern.xml" from "features.xml" and "allPlugins.xml".
    int GeneratePluginsList();
    int LoadFeaturesList(const std::filesystem::path& featuresPath);
    int ActivateRequiredPlugins(const std::filesystem::path& cataloguePath,
                                const std::filesystem::path& activeListPath);

private:
    friend class PortableCMInspector;

    // Written by the host's thread only, read by lookups on any thread.
    std::atomic<bool> m_suspendStart{true};
    // The containers below are filled on the host's thread during the start,
    // before the first plugin is loaded, and only read from then on, by any
    // thread and without a lock: no plugin runs while they change.
    // Searched by name as a string_view: a lookup builds no string.
    std::map<std::string, std::shared_ptr<PLUGININFO>, std::less<>> m_pluginMap;
    std::list<std::shared_ptr<PLUGININFO>> m_pluginList;
    std::set<std::string> m_enabledFeatures;
};
