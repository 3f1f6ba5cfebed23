// The calling contract between the server and separately built plugins.
// Abstract classes without data and without virtual destructors: the slot
// order of every table below is fixed. Their destructors are protected, so
// that nothing is ever deleted through an interface pointer; objects go
// back to the library that made them (VhDestroyObject).
#pragma once

#include "talvern/plugin_types.h"

class IVhBaseInterface {
public:
    virtual void* QueryInterface(const IID* iid) = 0;  // slot 0

protected:
    ~IVhBaseInterface() = default;
};

class IPlgComponentManager;
class ISrvComponentManager;

// The host interface, handed to every plugin in IServPlugin::Init.
class IServMain : public IVhBaseInterface {
public:
    virtual IPlgComponentManager* GetPlgComponentManager() = 0;  // slot 1
    virtual ISrvComponentManager* GetSrvComponentManager() = 0;  // slot 2
    virtual void* GetReservedInterface() = 0;                    // slot 3, always null

protected:
    ~IServMain() = default;
};

// Component manager, slots 0 to 10.
class IPlgComponentManager {
public:
    // Lends the plugin `name` for interface `iid`; one reference per success.
    virtual int GetComponent(const char* name, const IID* iid, void** out) = 0;  // slot 0
    // Gives one reference back: 1 when one was given back, 0 otherwise.
    virtual int ReleaseComponent(const char* name) = 0;  // slot 1
    // Slots 2 to 10 are not supported; they ignore their arguments.
    virtual int Unsupported2() = 0;     // answers -1
    virtual void* Unsupported3() = 0;   // answers 0
    virtual int Unsupported4() = 0;     // answers -1
    virtual void* Unsupported5() = 0;   // answers 0
    virtual void* Unsupported6() = 0;   // answers 0
    virtual void* Unsupported7() = 0;   // answers 0
    virtual void Unsupported8() = 0;    // does nothing
    virtual void Unsupported9() = 0;    // does nothing
    virtual void* Unsupported10() = 0;  // answers 0

protected:
    ~IPlgComponentManager() = default;
};

// Component manager, slots 11 to 13: what the server itself drives.
class ISrvComponentManager : public IPlgComponentManager {
public:
    virtual int Init(const def_char* pluginListPath) = 0;  // slot 11
    virtual int StartPlugins() = 0;                        // slot 12
    virtual void StopPlugins() = 0;                        // slot 13

protected:
    ~ISrvComponentManager() = default;
};

// Implemented by every plugin object, given for IID_IServPlugin.
class IServPlugin : public IVhBaseInterface {
public:
    virtual int Init(IServMain* host) = 0;  // slot 1
    virtual void Uninit() = 0;              // slot 2
    virtual int Start() = 0;                // slot 3
    virtual void Stop() = 0;                // slot 4

protected:
    ~IServPlugin() = default;
};

// Entry points every plugin library exports with C linkage:
//   int  VhCreateObject(const char* name, const IID* iid, void** object);
//   void VhDestroyObject(const char* name, void* object);
// The server always passes IID_IVhBaseInterface to VhCreateObject.
extern "C" {
typedef int (*VhCreateObjectFn)(const char* name, const IID* iid, void** object);
typedef void (*VhDestroyObjectFn)(const char* name, void* object);
}
