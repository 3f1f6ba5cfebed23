// "talvern.xml" read into the registry.
#include "cm_inspector.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvern::fuzz::DropLogging();
    static const talvern::fuzz::ScratchFile list("list");
    list.write(data, size);
    PortableCM cm;
    const int result = cm.Init(list.path().c_str());
    if (result != RESULT_OK && result != RESULT_FUNCTION_FAILED) __builtin_trap();
    // Checked after a failed Init too: whatever the input held, an entry with startup 4 or without
    // a dll must not be in the list.
    for (const auto& record : PortableCMInspector::list(cm)) {
        if (record->startup == 4 || record->dll.empty()) __builtin_trap();
    }
    // The map may be smaller than the list, so only a surplus in the map traps.
    if (PortableCMInspector::map(cm).size() > PortableCMInspector::list(cm).size()) __builtin_trap();
    return 0;
}
