// The smallest plugin there is: every operation succeeds at once, so that a
// measurement sees the manager and the dynamic loader, not the plugin.
#include "talvern/plugin_interfaces.h"

namespace {

class BenchPlugin final : public IServPlugin {
public:
    void* QueryInterface(const IID* iid) override {
        if (IidEqual(*iid, IID_IServPlugin)) return static_cast<IServPlugin*>(this);
        if (IidEqual(*iid, IID_IVhBaseInterface)) return static_cast<IVhBaseInterface*>(this);
        return nullptr;
    }
    int Init(IServMain*) override { return RESULT_OK; }
    void Uninit() override {}
    int Start() override { return RESULT_OK; }
    void Stop() override {}
};

}  // namespace

#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

BENCH_EXPORT int VhCreateObject(const char*, const IID*, void** object) {
    *object = static_cast<IVhBaseInterface*>(new BenchPlugin);
    return RESULT_OK;
}

BENCH_EXPORT void VhDestroyObject(const char*, void* object) {
    delete static_cast<BenchPlugin*>(static_cast<IVhBaseInterface*>(object));
}
