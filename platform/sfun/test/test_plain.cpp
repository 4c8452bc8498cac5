// A plain MEX function, not built on the block kit: a host must notice it cannot drive it.
#include "mex.h"

extern "C" __attribute__((visibility("default"))) void mexFunction(int, mxArray*[], int,
                                                                   const mxArray*[]) {
    mexErrMsgTxt("plain function");
}
