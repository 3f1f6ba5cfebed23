// Not built yet: reports failure.
#include "components/portable_cm.h"

int PortableCM::GeneratePluginsList() { return RESULT_FUNCTION_FAILED; }
int PortableCM::LoadFeaturesList(const std::filesystem::path&) { return RESULT_FUNCTION_FAILED; }
int PortableCM::ActivateRequiredPlugins(const std::filesystem::path&, const std::filesystem::path&) {
    return RESULT_FUNCTION_FAILED;
}
