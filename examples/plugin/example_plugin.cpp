// An example plugin library: one object type serving every plugin name it
// is asked for. "updatePlugin" borrows "syncKitsPlugin" through the host
// interface for as long as it is initialised.
#include <string>

#include <spdlog/spdlog.h>

#include "talvern/plugin_interfaces.h"

namespace {

class ExamplePlugin final : public IServPlugin {
public:
    explicit ExamplePlugin(std::string name) : name_(std::move(name)) {}

    void* QueryInterface(const IID* iid) override {
        if (IidEqual(*iid, IID_IVhBaseInterface)) return static_cast<IVhBaseInterface*>(this);
        if (IidEqual(*iid, IID_IServPlugin)) return static_cast<IServPlugin*>(this);
        return nullptr;
    }

    int Init(IServMain* host) override {
        host_ = host;
        spdlog::info("example plugin '{}': init", name_);
        if (name_ == "updatePlugin") {
            const IID wanted = IID_IServPlugin;
            void* other = nullptr;
            const int result = host_->GetSrvComponentManager()->GetComponent(kBorrowed, &wanted, &other);
            borrowed_ = result == RESULT_OK;
            spdlog::info("example plugin '{}': borrowed '{}', result {}", name_, kBorrowed, result);
        }
        return RESULT_OK;
    }

    void Uninit() override {
        if (borrowed_) {
            host_->GetSrvComponentManager()->ReleaseComponent(kBorrowed);
            borrowed_ = false;
            spdlog::info("example plugin '{}': gave back '{}'", name_, kBorrowed);
        }
        spdlog::info("example plugin '{}': uninit", name_);
    }

    int Start() override {
        spdlog::info("example plugin '{}': start", name_);
        return RESULT_OK;
    }

    void Stop() override { spdlog::info("example plugin '{}': stop", name_); }

private:
    static constexpr const char* kBorrowed = "syncKitsPlugin";

    std::string name_;
    IServMain* host_ = nullptr;
    bool borrowed_ = false;
};

}  // namespace

#define EXAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

EXAMPLE_EXPORT int VhCreateObject(const char* name, const IID* iid, void** object) {
    if (!IidEqual(*iid, IID_IVhBaseInterface)) return RESULT_NO_INTERFACE;
    *object = static_cast<IVhBaseInterface*>(new ExamplePlugin(name));
    return RESULT_OK;
}

// Not logged: at process exit without a stop the logging library is gone
// by the time the objects are destroyed.
EXAMPLE_EXPORT void VhDestroyObject(const char*, void* object) {
    delete static_cast<ExamplePlugin*>(static_cast<IVhBaseInterface*>(object));
}
