// Reaches into a PortableCM for tests: its fields, and records set up the
// way the registry loader creates them.
#pragma once

#include <memory>
#include <string>

#include "components/portable_cm.h"

// Works directly on the manager's fields, without its methods and without taking a lock. The map,
// list and features come back as references, so a change made through them changes the manager.
class PortableCMInspector {
public:
    using Record = PortableCM::PLUGININFO;

    static bool suspendStart(const PortableCM& cm) { return cm.m_suspendStart; }
    static void setSuspendStart(PortableCM& cm, bool value) { cm.m_suspendStart = value; }
    static auto& map(PortableCM& cm) { return cm.m_pluginMap; }
    static auto& list(PortableCM& cm) { return cm.m_pluginList; }
    static auto& features(PortableCM& cm) { return cm.m_enabledFeatures; }

    // The list and the map share one record. Adding a name again appends a second list entry but
    // replaces the map entry, so lookups by name find the later record.
    static std::shared_ptr<Record> addRecord(PortableCM& cm, const std::string& name, const std::string& dll,
                                             int startup = 2) {
        auto record = std::make_shared<Record>();
        record->dll = dll;
        record->name = name;
        record->startup = startup;
        cm.m_pluginList.push_back(record);
        cm.m_pluginMap[name] = record;
        return record;
    }

    // Returns null for an unknown name and, unlike operator[], adds no entry.
    static std::shared_ptr<Record> find(PortableCM& cm, const std::string& name) {
        auto it = cm.m_pluginMap.find(name);
        return it == cm.m_pluginMap.end() ? nullptr : it->second;
    }
};
