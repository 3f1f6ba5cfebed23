// The smallest plugin there is: every operation succeeds at once, so that a
// measurement sees the manager and the dynamic loader, not the plugin.
#include <atomic>

#include "talvern/plugin_interfaces.h"

namespace {

// The host interface of the last Init, for a benchmark that calls the
// manager the way a plugin does.
std::atomic<IServMain*> g_host{nullptr};

class BenchPlugin final : public IServPlugin {
public:
    void* QueryInterface(const IID* iid) override {
        if (IidEqual(*iid, IID_IServPlugin)) return static_cast<IServPlugin*>(this);
        if (IidEqual(*iid, IID_IVhBaseInterface)) return static_cast<IVhBaseInterface*>(this);
        return nullptr;
    }
    int Init(IServMain* host) override {
        g_host.store(host, std::memory_order_relaxed);
        return RESULT_OK;
    }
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

BENCH_EXPORT IServMain* BenchPluginHost() { return g_host.load(std::memory_order_relaxed); }
