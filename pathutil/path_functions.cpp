// folderpick and dosalias. Argument copies come from mxCalloc so that the host releases them
// even when a MEX error abandons the call; every buffer is sized from the argument or is
// max_path long, and each copy into one is bounded by its size.
#include "pathutil/path_functions.hpp"

#include "pathutil/shell.hpp"

namespace pelidor {
namespace {

// Copy of a text argument in a buffer of its column count plus one characters (a longer or
// non-text argument is cut or gives the empty text; never an overrun).
char* copy_argument(const mxArray* argument) {
    const mwSize length = mxGetN(argument) + 1;
    char* copy = static_cast<char*>(mxCalloc(length, 1));
    mxGetString(argument, copy, length);
    return copy;
}

} // namespace

void folderpick(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nlhs < 1) mexErrMsgTxt("Expecting to return a file path");
    char* title = nrhs > 0 ? copy_argument(prhs[0]) : nullptr;

    ShellMalloc* shell_malloc = nullptr;
    if (shell_get_malloc(&shell_malloc) != 0) {
        mxFree(title);
        mexErrMsgTxt("Failed to get Malloc");
    }
    char path[max_path] = {};
    const BrowseInfo info{title != nullptr ? title : "Choose directory", path,
                          browse_only_file_system_folders};
    bool chosen = false;
    if (ShellItem* item = shell_browse_for_folder(info)) {
        chosen = shell_get_path_from_item(item, path);
        shell_malloc->free_item(item);
    }
    plhs[0] = mxCreateString(chosen ? path : "");
    mxFree(title);
    shell_malloc->release();
}

void dosalias(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nlhs < 1) mexErrMsgTxt("Expecting to return a file path");
    if (nrhs < 1) mexErrMsgTxt("Need to specify path");
    char* path = copy_argument(prhs[0]);

    char short_path[max_path] = {};
    const unsigned long n = get_short_path_name(path, short_path, max_path);
    // A short form that did not fit leaves the buffer undefined: keep the input then too.
    plhs[0] = mxCreateString(n == 0 || n >= max_path ? path : short_path);
    if (nlhs > 1) plhs[1] = mxCreateDoubleScalar(static_cast<double>(n));
    mxFree(path);
}

} // namespace pelidor
