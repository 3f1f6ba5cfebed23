/*
 * Covers the manager's construction and teardown, its fixed answers for unsupported slots, and the
 * conversions between its two interface views. Plugins receive the host view and reach the manager
 * view through GetSrvComponentManager.
 */
#include "components/portable_cm.h"

#include <iterator>

PortableCM::PortableCM() = default;

// Records go with the list front to back, then with the map in descending
// key order; a record still loaded is disposed without Stop or Uninit.
PortableCM::~PortableCM() {
    m_enabledFeatures.clear();
    while (!m_pluginList.empty()) m_pluginList.pop_front();
    while (!m_pluginMap.empty()) m_pluginMap.erase(std::prev(m_pluginMap.end()));
}

int PortableCM::Unsupported2() { return RESULT_FAILURE; }
void* PortableCM::Unsupported3() { return nullptr; }
int PortableCM::Unsupported4() { return RESULT_FAILURE; }
void* PortableCM::Unsupported5() { return nullptr; }
void* PortableCM::Unsupported6() { return nullptr; }
void* PortableCM::Unsupported7() { return nullptr; }
void PortableCM::Unsupported8() {}
void PortableCM::Unsupported9() {}
void* PortableCM::Unsupported10() { return nullptr; }

IPlgComponentManager* PortableCM::GetPlgComponentManager() { return static_cast<ISrvComponentManager*>(this); }
ISrvComponentManager* PortableCM::GetSrvComponentManager() { return static_cast<ISrvComponentManager*>(this); }
void* PortableCM::GetReservedInterface() { return nullptr; }

// The result is a void pointer, so the caller's cast back adjusts nothing. It must already point
// at the IServMain base, whose address differs from that of the primary base. Unknown identifiers,
// including a match in one half only, give null.
void* PortableCM::QueryInterface(const IID* iid) {
    IServMain* host = this;
    if (IidHigh(*iid) == IidHigh(IID_IVhBaseInterface)) {
        return IidLow(*iid) == IidLow(IID_IVhBaseInterface) ? host : nullptr;
    }
    if (IidHigh(*iid) == IidHigh(IID_IServMain) && IidLow(*iid) == IidLow(IID_IServMain)) return host;
    return nullptr;
}
