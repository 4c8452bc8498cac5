// Our stand-in for the MEX interface that function modules and block modules are written
// against: arrays (mxArray), module memory (mxCalloc/mxFree), errors (mexErrMsgTxt) and calls
// back into the host (mexCallMATLAB). Module sources include it as "mex.h" so that the same
// source also compiles against a real host's interface.
//
// Ownership: arrays and blocks created while a module call runs (see mex_host.hpp) belong to
// that call and are released when it ends, except the arrays it hands back in plhs and those
// made persistent; everything created outside a call lives until mxDestroyArray/mxFree.
// mexErrMsgTxt never returns: it throws pelidor::mex::MexError, which the host's call helper
// catches. This is the one exception allowed through the C entry points, by design.
#ifndef PELIDOR_PLATFORM_MEX_H
#define PELIDOR_PLATFORM_MEX_H

#include <cstddef>

#define PELIDOR_MEX_API __attribute__((visibility("default")))

typedef std::size_t mwSize;
typedef std::size_t mwIndex;

// Opaque array: every element count, class and flag is reached through the calls below.
typedef struct mxArray_tag mxArray;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCHAR_CLASS,
    mxLOGICAL_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
} mxClassID;

extern "C" {

// The one entry every module exports.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// --- creation and destruction ----------------------------------------------------------------
// m-by-n double matrix, zero-filled; complex ones carry a zeroed imaginary part.
PELIDOR_MEX_API mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);
PELIDOR_MEX_API mxArray* mxCreateDoubleScalar(double value);
// m-by-n zero-filled numeric matrix of any numeric class (mxDOUBLE_CLASS .. mxUINT64_CLASS).
PELIDOR_MEX_API mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls,
                                               mxComplexity flag);
PELIDOR_MEX_API mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n);
// m-by-n sparse double matrix with room for nzmax non-zeros (all zero at creation).
PELIDOR_MEX_API mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity flag);
// 1-by-strlen(text) character row; the empty text (or NULL) gives a 0-by-0 character array.
PELIDOR_MEX_API mxArray* mxCreateString(const char* text);
PELIDOR_MEX_API void mxDestroyArray(mxArray* array);

// --- queries ---------------------------------------------------------------------------------
PELIDOR_MEX_API mwSize mxGetM(const mxArray* array);
PELIDOR_MEX_API mwSize mxGetN(const mxArray* array);
PELIDOR_MEX_API mwSize mxGetNumberOfElements(const mxArray* array);
PELIDOR_MEX_API mxClassID mxGetClassID(const mxArray* array);
PELIDOR_MEX_API bool mxIsNumeric(const mxArray* array); // double, single or integer classes
PELIDOR_MEX_API bool mxIsDouble(const mxArray* array);
PELIDOR_MEX_API bool mxIsLogical(const mxArray* array);
PELIDOR_MEX_API bool mxIsChar(const mxArray* array);
PELIDOR_MEX_API bool mxIsEmpty(const mxArray* array);
PELIDOR_MEX_API bool mxIsSparse(const mxArray* array);
PELIDOR_MEX_API bool mxIsComplex(const mxArray* array);

// --- data access -----------------------------------------------------------------------------
// Real part of a double array (column-major; the non-zeros for a sparse one); NULL otherwise.
PELIDOR_MEX_API double* mxGetPr(const mxArray* array);
// Imaginary part of a complex double array; NULL otherwise.
PELIDOR_MEX_API double* mxGetPi(const mxArray* array);
// Raw element storage of any numeric or logical array (mxLogical is one byte); NULL for text.
PELIDOR_MEX_API void* mxGetData(const mxArray* array);
// First value of a numeric or logical array as a double; 0 when it has none.
PELIDOR_MEX_API double mxGetScalar(const mxArray* array);
// Copies the characters of a character array (column-major) into buffer, at most
// buflen - 1 of them, and terminates it. Returns 0 when the whole text fitted, 1 when the
// array is not text or the text was cut. buffer is always terminated when buflen > 0.
PELIDOR_MEX_API int mxGetString(const mxArray* array, char* buffer, mwSize buflen);

// --- module memory ---------------------------------------------------------------------------
// Zero-filled block of n elements of size bytes each; raises a MEX error when n * size
// overflows or memory runs out. mxFree(NULL) does nothing.
PELIDOR_MEX_API void* mxCalloc(mwSize n, mwSize size);
PELIDOR_MEX_API void mxFree(void* block);
// Keep an array or block beyond the end of the module call that created it.
PELIDOR_MEX_API void mexMakeArrayPersistent(mxArray* array);
PELIDOR_MEX_API void mexMakeMemoryPersistent(void* block);

// --- host services ---------------------------------------------------------------------------
// Abandons the module call with this message (never returns).
[[noreturn]] PELIDOR_MEX_API void mexErrMsgTxt(const char* message);
// Calls the host function `name`; 0 when it ran. The stand-in host records every call and
// hands it to the handler installed with pelidor::mex::set_host_function (see mex_host.hpp).
PELIDOR_MEX_API int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                                  const char* name);

} // extern "C"

#endif
