// Not built yet: every operation reports failure.
#include "components/portable_cm.h"

int PortableCM::GetComponent(const char*, const IID*, void**) { return RESULT_FUNCTION_FAILED; }
int PortableCM::ReleaseComponent(const char*) { return 0; }
int PortableCM::StartPlugins() { return RESULT_FUNCTION_FAILED; }
void PortableCM::StopPlugins() {}
