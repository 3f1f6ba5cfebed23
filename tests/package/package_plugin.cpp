// A plugin that appends every call it receives to the file named by
// TALVERN_PACKAGE_TRACE, so that the test sees what the installed host did.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "talvern/plugin_interfaces.h"

#define PACKAGE_EXPORT __attribute__((visibility("default")))

// Exported on purpose: without -fno-gnu-unique its inline member would be a
// unique symbol, which keeps the library mapped after it is closed.
struct PACKAGE_EXPORT ObjectCount {
    static inline int live = 0;
};

namespace package {

// External linkage, but hidden: must not be in the dynamic symbol table.
void Trace(const std::string& name, const char* what) {
    const char* path = std::getenv("TALVERN_PACKAGE_TRACE");
    if (path == nullptr) return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s %s\n", name.c_str(), what);
        std::fclose(file);
    }
}

class Plugin final : public IServPlugin {
public:
    explicit Plugin(const char* name) : name_(name) { ++ObjectCount::live; }
    ~Plugin() { --ObjectCount::live; }

    void* QueryInterface(const IID* iid) override {
        if (IidEqual(*iid, IID_IVhBaseInterface)) return static_cast<IVhBaseInterface*>(this);
        if (IidEqual(*iid, IID_IServPlugin)) return static_cast<IServPlugin*>(this);
        return nullptr;
    }

    int Init(IServMain* host) override {
        const IID mainId = IID_IServMain;
        if (host == nullptr || host->QueryInterface(&mainId) != host || host->GetSrvComponentManager() == nullptr) {
            Trace(name_, "init-bad-host");
            return 9;
        }
        Trace(name_, "init");
        return RESULT_OK;
    }
    void Uninit() override { Trace(name_, "uninit"); }
    int Start() override {
        Trace(name_, "start");
        return RESULT_OK;
    }
    void Stop() override { Trace(name_, "stop"); }

private:
    std::string name_;
};

}  // namespace package

extern "C" PACKAGE_EXPORT int VhCreateObject(const char* name, const IID* iid, void** object) {
    if (!IidEqual(*iid, IID_IVhBaseInterface)) return RESULT_NO_INTERFACE;
    *object = static_cast<IVhBaseInterface*>(new package::Plugin(name));
    return RESULT_OK;
}

extern "C" PACKAGE_EXPORT void VhDestroyObject(const char* name, void* object) {
    package::Trace(name, "destroy");
    delete static_cast<package::Plugin*>(static_cast<IVhBaseInterface*>(object));
}
