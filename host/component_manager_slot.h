// The process-wide holder of the installed component manager: empty while
// the service is not started.
#pragma once

#include <memory>

#include "components/portable_cm.h"

extern std::unique_ptr<PortableCM> g_componentManager;
