#include <fstream>
#include <memory>
#include <string>

#include "common/install_root.h"
#include "common/log.h"
#include "common/xml.h"
#include "components/plugin_constants.h"
#include "components/plugin_elements.h"
#include "components/plugin_path.h"
#include "components/portable_cm.h"

int PortableCM::Init(const def_char* path) {
    // A FIFO or a device is refused before the open, which could wait.
    const bool special = path != nullptr && talvern::xml::IsSpecialFile(path);
    std::ifstream stream;
    if (path != nullptr && !special) stream.open(path, std::ios::in);
    if (path == nullptr || special || stream.fail()) {
        talvern::log::error("couldn't open the settings file: {}", path != nullptr ? path : "");
        return RESULT_FUNCTION_FAILED;
    }
    const std::filesystem::path root = install_root();
    boost::property_tree::ptree tree;
    try {
        talvern::xml::ReadStream(stream, tree, talvern::xml::kReadFlags);
        talvern::ForEachPlugin(tree, [this, &root](const boost::property_tree::ptree& entry) {
            const boost::optional<int> startup = entry.get_optional<int>("<xmlattr>.startup");
            if (!startup || *startup == kStartupSkip) return;
            const boost::optional<std::string> name = entry.get_optional<std::string>("<xmlattr>.name");
            if (!name) return;
            const std::string dll = entry.get("<xmlattr>.dll", std::string());
            if (dll.empty()) return;

            auto record = std::make_shared<PLUGININFO>();
            record->dll = RelocatePluginPath(dll, root.native());
            record->name = *name;
            record->startup = *startup;
            m_pluginList.push_back(record);
            m_pluginMap[*name] = std::move(record);
        });
    } catch (...) {
        talvern::log::current_exception("virtual int PortableCM::Init(const def_char*)");
        return RESULT_FUNCTION_FAILED;
    }
    return RESULT_OK;
}
