// The reference-counted lifecycle of one plugin (get, release) and of the
// whole registered set (start all, stop all).
//
// Nothing here catches: an exception out of a plugin passes to the caller,
// and the scoped locks give the record's mutex back on the way.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "components/guarded_string.h"
#include "components/plugin_constants.h"
#include "components/portable_cm.h"

namespace {

using RecordLock = std::lock_guard<std::recursive_mutex>;

std::vector<std::string> BasePlugins() {
    const auto base = g_featurePlugins.find("Base");
    return base == g_featurePlugins.end() ? std::vector<std::string>{} : base->second;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The key to look a plugin up by. A null name fails as it always has, with
// the standard library's own error, and is never read.
std::string_view NameKey(const char* name) {
    if (name == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
    return name;
}

}  // namespace

int PortableCM::GetComponent(const char* name, const IID* iid, void** out) {
    // The map is complete before the first plugin loads and only read after.
    const auto found = m_pluginMap.find(NameKey(name));
    if (found == m_pluginMap.end()) return RESULT_NOT_FOUND;
    PLUGININFO& record = *found->second;
    ISrvComponentManager* const self = this;

    RecordLock lock(record.mutex);
    if (record.loader.plugin() == nullptr) {
        vh::GuardedStackString path;
        path.Assign(record.dll.c_str());
        talvern::log::trace("loading '{}' from {}", name, path.c_str());
        const int loaded = record.loader.Load(path.c_str(), record.name.c_str());
        if (loaded != RESULT_OK) {
            talvern::log::error("couldn't initialize the '{}' loader ({}), error={}, msg='{}'", name,
                                path.c_str(), loaded, record.loader.failure());
            return loaded;
        }
    }
    IServPlugin* const plugin = record.loader.plugin();

    if (!record.initialized) {
        const int initResult = plugin->Init(static_cast<IServMain*>(this));
        if (initResult != RESULT_OK) {
            // Counted only so that the release below takes the unload path.
            ++record.refCount;
            self->ReleaseComponent(name);
            talvern::log::error("couldn't initialize '{}' error={}", name, initResult);
            return initResult;
        }
        record.initialized = true;
    }

    if (!record.started && !m_suspendStart) {
        const int startResult = plugin->Start();
        if (startResult == RESULT_OK) {
            record.started = true;
            talvern::log::debug("successfully started '{}'", name);
        } else {
            talvern::log::error("couldn't start '{}' error={}", name, startResult);
        }
    }

    const IID wanted = *iid;
    void* const answer = plugin->QueryInterface(&wanted);
    *out = answer;
    ++record.refCount;
    if (answer == nullptr) {
        self->ReleaseComponent(name);
        return RESULT_NO_INTERFACE;
    }
    return RESULT_OK;
}

int PortableCM::ReleaseComponent(const char* name) {
    const auto found = m_pluginMap.find(NameKey(name));
    if (found == m_pluginMap.end()) return 0;
    PLUGININFO& record = *found->second;

    RecordLock lock(record.mutex);
    IServPlugin* const plugin = record.loader.plugin();
    if (record.refCount <= 0 || plugin == nullptr) return 0;
    if (--record.refCount > 0) return 1;

    if (record.started) {
        plugin->Stop();
        record.started = false;
    }
    if (record.initialized) {
        record.initialized = false;
        plugin->Uninit();
        talvern::log::debug("successfully unloaded '{}'", name);
    }
    record.loader.Unload();
    return 1;
}

int PortableCM::StartPlugins() {
    const std::vector<std::string> basePlugins = BasePlugins();
    ISrvComponentManager* const self = this;
    const IID pluginId = IID_IServPlugin;
    void* unused = nullptr;

    // Everything is initialised before anything starts, so that plugins can
    // obtain one another during Init while none of them runs yet.
    m_suspendStart = true;
    for (const auto& record : m_pluginList) {
        if (record->startup != kStartupRun) continue;
        const int result = self->GetComponent(record->name.c_str(), &pluginId, &unused);
        record->heldByStartup = result == RESULT_OK;
        if (result != RESULT_OK && Contains(basePlugins, record->name)) return RESULT_NO_INTERFACE;
    }

    m_suspendStart = false;
    for (const auto& record : m_pluginList) {
        RecordLock lock(record->mutex);
        if (!record->initialized) continue;
        // The reference taken here only triggers Start; it goes back at once,
        // under the same lock, so the count never drops to zero in between.
        const int result = self->GetComponent(record->name.c_str(), &pluginId, &unused);
        if (result == RESULT_OK) {
            self->ReleaseComponent(record->name.c_str());
        } else if (Contains(basePlugins, record->name)) {
            return RESULT_NO_INTERFACE;
        }
    }
    return RESULT_OK;
}

void PortableCM::StopPlugins() {
    ISrvComponentManager* const self = this;

    m_suspendStart = true;
    for (const auto& record : m_pluginList) {
        RecordLock lock(record->mutex);
        if (record->started) {
            record->loader.plugin()->Stop();
            record->started = false;
        }
    }

    // A start reference is given back once: the flag goes with it, so a
    // second stop without a new start gives nothing back.
    for (const auto& record : m_pluginList) {
        if (!record->heldByStartup) continue;
        record->heldByStartup = false;
        self->ReleaseComponent(record->name.c_str());
    }
}
