// The dosalias module: its only exported symbol is mexFunction.
#include "pathutil/path_functions.hpp"

#ifndef PELIDOR_MODULE_EXPORT
#define PELIDOR_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" PELIDOR_MODULE_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                  const mxArray* prhs[]) {
    pelidor::dosalias(nlhs, plhs, nrhs, prhs);
}
