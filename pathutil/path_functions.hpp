// The two path functions as MEX function bodies: each module's mexFunction forwards to one of
// them, and tests call them directly through the stand-in host.
#pragma once

#include "mex.h"

namespace pelidor {

// d = folderpick([title]): the folder chosen in the browser, or the empty text when the user
// cancels or the choice is not a file-system folder. Title "Choose directory" by default.
void folderpick(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// [p, n] = dosalias(path): the short form of path (the path itself when it cannot be
// converted) and the length the conversion reported, 0 when it failed.
void dosalias(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

} // namespace pelidor
