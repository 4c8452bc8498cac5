// The host side of the MEX stand-in: calling a module's mexFunction the way the host does
// (call scope, error capture, release of what the call left behind), owning arrays from C++,
// observing mexCallMATLAB, and live counts that let tests prove nothing leaked.
#pragma once

#include "mex.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelidor::mex {

// What mexErrMsgTxt throws; caught by call_mex (and by any host that calls modules itself).
class PELIDOR_MEX_API MexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ArrayDeleter {
    void operator()(mxArray* array) const noexcept { mxDestroyArray(array); }
};
using ArrayPtr = std::unique_ptr<mxArray, ArrayDeleter>;

using mex_function = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Outcome of one module call. `failed` tells whether the call ended in mexErrMsgTxt (or
// another exception, whose text is reported the same way); `outputs` has nlhs slots, null
// where the module left a result unassigned. Outputs of a failed call are released.
struct MexCall {
    bool failed = false;
    std::string error;
    std::vector<ArrayPtr> outputs;
};

// Calls fn with nlhs requested results and the given inputs, inside a call scope: arrays and
// blocks the module created but did not return are released when the call ends.
PELIDOR_MEX_API MexCall call_mex(mex_function fn, int nlhs,
                                 const std::vector<const mxArray*>& inputs = {});

// Runs body as a module call scope without a module (for hosts such as the block kit that
// dispatch several methods). Rethrows nothing: returns the error text, or "" when body
// finished (an empty message from mexErrMsgTxt is reported as "(empty error message)").
PELIDOR_MEX_API std::string run_in_call_scope(void (*body)(void*), void* context);

// Convenience constructors and readers for hosts and tests.
PELIDOR_MEX_API ArrayPtr make_string(const std::string& text);
PELIDOR_MEX_API ArrayPtr make_scalar(double value);
PELIDOR_MEX_API ArrayPtr make_row(const std::vector<double>& values);
// Characters of a text array (column-major); "" for anything else.
PELIDOR_MEX_API std::string text_of(const mxArray* array);

// One recorded mexCallMATLAB: the function name and the text of each text argument
// ("" for the others).
struct HostCall {
    std::string name;
    std::vector<std::string> text_args;
};
// Handler for mexCallMATLAB; returns the status mexCallMATLAB returns. Without a handler,
// "errordlg" succeeds (the dialog is only recorded) and every other name fails with 1.
using host_function = int (*)(const char* name, int nlhs, mxArray* plhs[], int nrhs,
                              mxArray* prhs[]);
PELIDOR_MEX_API void set_host_function(host_function handler); // nullptr restores the default
PELIDOR_MEX_API const std::vector<HostCall>& host_calls();
PELIDOR_MEX_API void clear_host_calls();

// Arrays and mxCalloc blocks currently alive (created and not yet released).
PELIDOR_MEX_API std::size_t live_arrays();
PELIDOR_MEX_API std::size_t live_blocks();

} // namespace pelidor::mex
