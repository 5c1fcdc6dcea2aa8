// The routine table the engine hands to modules.
#pragma once

#include "host/tabulon3_host.h"

namespace tabulon {

// One table for the whole process; reserved slots are null.
const HostRoutines *host_routines();

}  // namespace tabulon
