// The catalogue rewritten as the active list. The first byte chooses the
// enabled features (one bit per table row, and one feature without a row);
// the rest is the catalogue.
#include <fstream>
#include <iterator>
#include <string>

#include "cm_inspector.h"
#include "common/xml.h"
#include "components/plugin_elements.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvern::fuzz::DropLogging();
    static const talvern::fuzz::ScratchFile catalogue("catalogue");
    static const talvern::fuzz::ScratchFile active("active");
    static const char* const kFeatures[] = {"Base", "UpdateServer", "Relay", "PatchManagerServer", "relay"};

    const uint8_t choice = size > 0 ? data[0] : 0;
    catalogue.write(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    PortableCM cm;
    auto& features = PortableCMInspector::features(cm);
    for (unsigned bit = 0; bit < 5; ++bit) {
        if (choice & (1u << bit)) features.insert(kFeatures[bit]);
    }
    if (cm.ActivateRequiredPlugins(catalogue.path(), active.path()) != RESULT_OK) return 0;

    // What was written must read back, and every plugin element must carry
    // a start mode of 2 or 4. The one exception: the reader turns a
    // character reference without digits ("&#;") into a zero byte, which
    // the writer writes as it stands and which ends the text for the reader.
    std::ifstream written(active.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    if (bytes.find('\0') != std::string::npos) return 0;
    const auto tree = talvern::xml::ReadDocument(active.path());
    talvern::ForEachPlugin(tree, [](const boost::property_tree::ptree& element) {
        const std::string startup = element.get<std::string>("<xmlattr>.startup");
        if (startup != "2" && startup != "4") __builtin_trap();
    });
    return 0;
}
