// Values the explorer's windows share.
#pragma once

#include "common/qivRecover.h"  // TOverwriteResult, the answer to a recovery conflict
