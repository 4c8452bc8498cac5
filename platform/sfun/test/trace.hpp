// Test blocks report what the kit made them do through a host call named "trace", which the
// MEX stand-in records: one text per event, "<block path> <event>".
#pragma once

#include "platform/sfun/sfun.hpp"

#include <string>

inline void trace(pelidor::sfun::SimBlock* S, const std::string& event) {
    const std::string text = std::string(pelidor::sfun::block_path(S)) + " " + event;
    mxArray* arg = mxCreateString(text.c_str());
    mexCallMATLAB(0, nullptr, 1, &arg, "trace");
    mxDestroyArray(arg);
}

// A real scalar dialog parameter, or false.
inline bool real_scalar(const mxArray* a, double& value) {
    if (!mxIsNumeric(a) || mxIsComplex(a) || mxIsSparse(a) || mxGetNumberOfElements(a) != 1 ||
        mxGetPr(a) == nullptr)
        return false;
    value = mxGetPr(a)[0];
    return true;
}
