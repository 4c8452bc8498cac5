// Inside the PELIDOR module: the formula trace behind the query table's step observer.
#pragma once

#include "monitor/block/pelidor_query.h"

namespace pelidor {

// Installs (null removes) the observer of the formula trace (pelidor_query.h, PelidorStep).
void formula_trace_set_observer(pelidor_step_fn fn, void* user);

} // namespace pelidor
