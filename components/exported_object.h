// Owns one plugin library and the object that its VhCreateObject made.
#pragma once

#include <dlfcn.h>

#include <string>

#include "common/log.h"
#include "components/library_file.h"
#include "talvern/plugin_interfaces.h"

// What the loader needs to know of the interface that it asks the object
// for: its identifier, and the name of its own instantiation for the log.
template <typename Interface>
struct ExportedInterface;

template <>
struct ExportedInterface<IServPlugin> {
    static constexpr const IID& id = IID_IServPlugin;
    static constexpr const char* destructorSignature = "ExportedObject<IServPlugin>::~ExportedObject()";
};

// The loader of one plugin library. Load, Unload and QueryInterface are
// virtual although the class is final and nothing calls them through a
// pointer: they are the loader's table slots 0, 1 and 2, a layout that stays
// as it is. Being final, its own calls to them are direct calls.
template <typename Interface>
class ExportedObject final {
public:
    ExportedObject() = default;
    ~ExportedObject() {
        // A throwing VhDestroyObject has already been forgotten by Unload;
        // letting its exception out of a destructor would end the process,
        // so it is logged instead.
        try {
            ExportedObject::Unload();
        } catch (...) {
            talvern::log::current_exception(ExportedInterface<Interface>::destructorSignature);
        }
    }
    ExportedObject(const ExportedObject&) = delete;
    ExportedObject& operator=(const ExportedObject&) = delete;

    // Opens `path`, creates the object `name` and asks it for Interface.
    // 0, 1627 (library refused, or it or an entry point missing), 0x80070278
    // (no interface) or VhCreateObject's own failure code. A failed load
    // leaves it empty; failure() then says why the library or an entry point
    // could not be had.
    virtual int Load(const char* path, const char* name) {
        Unload();
        m_failure.clear();
        m_name = name;
        int result = Open(path);
        if (result == RESULT_OK) {
            // Each call gets a copy of the identifier that lives for the
            // call: the plugin receives an address, never the constant's own.
            const IID base = IID_IVhBaseInterface;
            void* created = nullptr;
            result = m_createObject(name, &base, &created);
            // Kept even on failure, so that Unload hands it to VhDestroyObject.
            m_object = static_cast<IVhBaseInterface*>(created);
            if (result == RESULT_OK) {
                const IID wanted = ExportedInterface<Interface>::id;
                // A factory that reports success without an object is a failed
                // creation, never a call through null.
                m_plugin = m_object != nullptr
                               ? static_cast<Interface*>(m_object->QueryInterface(&wanted))
                               : nullptr;
                if (m_plugin != nullptr) return RESULT_OK;
                result = RESULT_NO_INTERFACE;
            }
        }
        Unload();
        return result;
    }

    // Destroys the object through the library, then closes the library.
    // The object is forgotten before VhDestroyObject sees it, so it is never
    // handed over twice. If VhDestroyObject throws, the exception goes on and
    // the library stays mapped (the exception's type may live in it): its
    // handle is forgotten, not closed.
    virtual void Unload() {
        IVhBaseInterface* const object = m_object;
        m_object = nullptr;
        m_plugin = nullptr;
        if (object != nullptr && m_destroyObject != nullptr) {
            try {
                m_destroyObject(m_name.c_str(), object);
            } catch (...) {
                m_handle = nullptr;
                Forget();
                throw;
            }
        }
        if (m_handle != nullptr) {
            dlclose(m_handle);
            m_handle = nullptr;
        }
        Forget();
    }

    virtual void* QueryInterface(const IID* iid) {
        if (m_object == nullptr) return nullptr;
        // The object gets the address of a copy that lives for the call,
        // as with every identifier handed to a plugin.
        const IID copy = *iid;
        return m_object->QueryInterface(&copy);
    }

    Interface* plugin() const noexcept { return m_plugin; }
    const std::string& name() const noexcept { return m_name; }
    // Why the last Load could not open the library or find an entry point;
    // empty after a load that got that far.
    const std::string& failure() const noexcept { return m_failure; }

private:
    // The dynamic loader's text is taken at once: closing the library on the
    // way out of a failed load would clear it.
    int Open(const char* path) {
        m_failure = talvern::LibraryFileProblem(path);
        if (!m_failure.empty()) return RESULT_FUNCTION_FAILED;
        m_handle = dlopen(path, RTLD_NOW);
        if (m_handle == nullptr) return Failed();
        dlerror();
        m_createObject = reinterpret_cast<VhCreateObjectFn>(dlsym(m_handle, "VhCreateObject"));
        if (m_createObject == nullptr) return Failed();
        m_destroyObject = reinterpret_cast<VhDestroyObjectFn>(dlsym(m_handle, "VhDestroyObject"));
        if (m_destroyObject == nullptr) return Failed();
        return RESULT_OK;
    }

    void Forget() noexcept {
        m_destroyObject = nullptr;
        m_createObject = nullptr;
        m_name.clear();
    }

    int Failed() {
        const char* text = dlerror();
        m_failure = text != nullptr ? text : "";
        return RESULT_FUNCTION_FAILED;
    }

    void* m_handle = nullptr;
    IVhBaseInterface* m_object = nullptr;
    Interface* m_plugin = nullptr;
    VhDestroyObjectFn m_destroyObject = nullptr;
    VhCreateObjectFn m_createObject = nullptr;
    std::string m_name;
    std::string m_failure;
};
