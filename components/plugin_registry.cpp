// Not built yet: reports failure.
#include "components/portable_cm.h"

int PortableCM::Init(const def_char*) { return RESULT_FUNCTION_FAILED; }
