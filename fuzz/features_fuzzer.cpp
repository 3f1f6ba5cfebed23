// "features.xml" as the start reads it.
#include "components/portable_cm.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvern::fuzz::DropLogging();
    static const talvern::fuzz::ScratchFile features("features");
    features.write(data, size);
    PortableCM cm;
    const int result = cm.LoadFeaturesList(features.path());
    // Both codes are ordinary answers to arbitrary bytes. Anything else ends the process through
    // the trap, which the fuzzer records as a crash.
    if (result != RESULT_OK && result != RESULT_FUNCTION_FAILED) __builtin_trap();
    return 0;
}
