// Inside the PELIDOR module: the formula trace behind the query table's step observer.
#pragma once

#include "monitor/block/pelidor_query.h"

namespace pelidor {

// Installs (null removes) the observer of the formula trace (pelidor_query.h, PelidorStep).
void formula_trace_set_observer(pelidor_step_fn fn, void* user);
// The same, called only after the passes that change what a reader keeps
// (set_sparse_step_observer).
void formula_trace_set_sparse_observer(pelidor_step_fn fn, void* user);
void formula_trace_set_observer(pelidor_step_fn fn, void* user, bool sparse);

} // namespace pelidor
