// Stand-in MEX interface: array records, module memory with call scopes, errors as exceptions.
// All state lives in one record (`host`): the live arrays and blocks with the scope that owns
// each, and the stack of module calls in progress. Scope 0 means "not owned by any call".
#include "platform/mex/mex_host.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

// Runs module functions inside nested call scopes, so that whatever they allocate can be reclaimed
// when the call returns or throws. The create functions build an array record and pass it to
// track, which files it under the innermost scope; mxCalloc does the same for raw blocks. call_mex
// and run_in_call_scope push a scope, run the code, turn exceptions into text and then let
// end_scope sweep both tables. Arrays of double class keep their values in re and im, other
// numeric and logical ones in raw, and text in chars, so accessors must check cls before touching
// storage.
struct mxArray_tag {
    mxClassID cls = mxUNKNOWN_CLASS;
    mwSize m = 0, n = 0;
    bool complex = false;
    bool sparse = false;
    std::vector<double> re, im;     // double class: values (sparse: the non-zeros)
    std::vector<unsigned char> raw; // other numeric classes and logical: element bytes
    std::string chars;              // character class, column-major
};

namespace pelidor::mex {
namespace {

// Scope ids start at 1 and go up by one per call, which keeps 0 free to mean unowned. The two maps
// also serve as registries of valid pointers: the release functions look a pointer up here before
// freeing it.
struct HostState {
    std::unordered_map<mxArray*, unsigned> arrays; // live array -> owning call scope
    std::unordered_map<void*, unsigned> blocks;    // live mxCalloc block -> owning call scope
    std::vector<unsigned> scopes;                  // calls in progress, innermost last
    unsigned next_scope = 1;                       // id of the next call scope
    host_function handler = nullptr;               // mexCallMATLAB target, null: default
    std::vector<HostCall> calls;                   // every mexCallMATLAB, in order
};

HostState& host() {
    static HostState* state = new HostState; // never destroyed: modules may run at exit
    return *state;
}

// Gives 0 when no call is in progress, so things created then are never matched by end_scope.
unsigned current_scope() {
    return host().scopes.empty() ? 0 : host().scopes.back();
}

// New arrays must pass through here; mxDestroyArray ignores a pointer that is not in the table.
mxArray* track(mxArray* array) {
    host().arrays.emplace(array, current_scope());
    return array;
}

// Bytes per real element; 0 stands for classes without fixed-size numeric storage here, such as
// text.
std::size_t element_size(mxClassID cls) {
    switch (cls) {
    case mxLOGICAL_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
        return 1;
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
        return 2;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
        return 4;
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
        return 8;
    default:
        return 0;
    }
}

// m * n, or a MEX error when the product does not fit.
std::size_t checked_count(mwSize m, mwSize n) {
    // Dividing avoids computing a product that has already wrapped. With a 64-bit size and n = 8
    // the limit is 2^61 - 1, so m = 2^61 is refused. The n != 0 test guards the division.
    if (n != 0 && m > std::numeric_limits<std::size_t>::max() / n)
        mexErrMsgTxt("Array dimensions are too large");
    return m * n;
}

// Ends scope `id`: releases what it owns except `keep`, which passes to the enclosing scope.
void end_scope(unsigned id, const std::vector<mxArray*>& keep) {
    HostState& h = host();
    // The pop has to come before current_scope, which then yields the caller's scope. If scope 2
    // ran inside scope 1, kept arrays move to 1; for an outermost call they move to 0.
    h.scopes.pop_back();
    const unsigned parent = current_scope();
    for (auto it = h.arrays.begin(); it != h.arrays.end();) {
        if (it->second != id) {
            ++it;
        } else if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
            it->second = parent;
            ++it;
        } else {
            delete it->first;
            // erase returns the next valid iterator, so the loop must not advance again on this
            // path.
            it = h.arrays.erase(it);
        }
    }
    for (auto it = h.blocks.begin(); it != h.blocks.end();) {
        if (it->second == id) {
            std::free(it->first);
            it = h.blocks.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

// Calls the module entry and returns either its results or an error text. Exceptions are absorbed
// before end_scope runs, so the scope is popped on failure too, and a failed call keeps nothing:
// its outputs are nlhs empty entries.
MexCall call_mex(mex_function fn, int nlhs, const std::vector<const mxArray*>& inputs) {
    MexCall result;
    if (nlhs < 0) nlhs = 0;
    // The host always offers at least one result slot, as for an answer variable.
    std::vector<mxArray*> plhs(static_cast<std::size_t>(nlhs) + 1, nullptr);
    std::vector<const mxArray*> prhs(inputs);
    prhs.push_back(nullptr); // a valid pointer even for nrhs == 0

    HostState& h = host();
    // The id is held locally because fn may itself start further calls, which advance next_scope.
    const unsigned id = h.next_scope++;
    h.scopes.push_back(id);
    try {
        // The module sees the requested nlhs although plhs has one slot more. With nlhs == 0 it
        // may still write plhs[0], but the loop below does not visit that slot, so an array
        // created for it is released with the scope.
        fn(nlhs, plhs.data(), static_cast<int>(inputs.size()), prhs.data());
    } catch (const MexError& e) {
        result.failed = true;
        result.error = e.what();
    } catch (const std::exception& e) {
        result.failed = true;
        result.error = e.what();
    } catch (...) {
        result.failed = true;
        result.error = "(unknown exception)";
    }
    std::vector<mxArray*> keep;
    if (!result.failed) {
        for (int i = 0; i < nlhs; ++i) {
            // Only arrays this call created can be returned, each once; an input or a
            // repeated result is not handed back (it would be owned twice).
            auto it = plhs[i] != nullptr ? h.arrays.find(plhs[i]) : h.arrays.end();
            // An array the module made persistent has scope 0 by now and fails this test as well,
            // so its output stays empty.
            if (it != h.arrays.end() && it->second == id &&
                std::find(keep.begin(), keep.end(), plhs[i]) == keep.end())
                keep.push_back(plhs[i]);
        }
    }
    // Must run before the outputs are filled: it moves the kept arrays out of this scope while
    // freeing the rest.
    end_scope(id, keep);
    result.outputs.resize(static_cast<std::size_t>(nlhs));
    for (int i = 0; i < nlhs; ++i) {
        auto it = std::find(keep.begin(), keep.end(), plhs[i]);
        if (it != keep.end()) {
            result.outputs[i].reset(plhs[i]);
            // Removing the entry makes a repeated pointer miss the next time. If plhs holds A, A,
            // the first output owns A and the second stays empty.
            keep.erase(it);
        }
    }
    return result;
}

// Runs body as if it were a module call and returns its error text, empty on success. No array is
// kept, so whatever body creates is gone afterwards unless it was made persistent.
std::string run_in_call_scope(void (*body)(void*), void* context) {
    HostState& h = host();
    const unsigned id = h.next_scope++;
    h.scopes.push_back(id);
    std::string error;
    try {
        body(context);
    } catch (const std::exception& e) {
        // An empty result means success to the caller, so an exception with an empty message needs
        // substitute text.
        error = *e.what() != '\0' ? e.what() : "(empty error message)";
    } catch (...) {
        error = "(unknown exception)";
    }
    end_scope(id, {});
    return error;
}

// Starts from an empty tracked array and fills in the text directly, because going through a C
// string would cut it at an embedded NUL.
ArrayPtr make_string(const std::string& text) {
    mxArray* a = mxCreateString(nullptr);
    a->chars = text;
    // Empty text gets 0-by-0 dimensions, matching mxCreateString.
    a->m = text.empty() ? 0 : 1;
    a->n = text.size();
    return ArrayPtr(a);
}

ArrayPtr make_scalar(double value) {
    return ArrayPtr(mxCreateDoubleScalar(value));
}

ArrayPtr make_row(const std::vector<double>& values) {
    ArrayPtr a(mxCreateDoubleMatrix(1, values.size(), mxREAL));
    std::copy(values.begin(), values.end(), mxGetPr(a.get()));
    return a;
}

// Null and non-text arrays both give an empty string.
std::string text_of(const mxArray* array) {
    return array != nullptr && array->cls == mxCHAR_CLASS ? array->chars : std::string();
}

void set_host_function(host_function handler) {
    host().handler = handler;
}
const std::vector<HostCall>& host_calls() {
    return host().calls;
}
void clear_host_calls() {
    host().calls.clear();
}
std::size_t live_arrays() {
    return host().arrays.size();
}
std::size_t live_blocks() {
    return host().blocks.size();
}

} // namespace pelidor::mex

using pelidor::mex::host;
using pelidor::mex::track;

extern "C" {

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) {
    return mxCreateNumericMatrix(m, n, mxDOUBLE_CLASS, flag);
}

mxArray* mxCreateDoubleScalar(double value) {
    mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
    a->re[0] = value;
    return a;
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls, mxComplexity flag) {
    // The range test relies on the order of mxClassID, where text and logical come before
    // mxDOUBLE_CLASS.
    if (cls < mxDOUBLE_CLASS || cls > mxUINT64_CLASS) mexErrMsgTxt("Not a numeric class");
    const std::size_t count = pelidor::mex::checked_count(m, n);
    auto* a = new mxArray_tag;
    a->cls = cls;
    a->m = m;
    a->n = n;
    a->complex = flag == mxCOMPLEX;
    if (cls == mxDOUBLE_CLASS) {
        a->re.assign(count, 0.0);
        if (a->complex) a->im.assign(count, 0.0);
    } else {
        // Complex arrays get twice the bytes: a 3-by-2 complex int16 matrix takes 6 * 2 * 2 = 24.
        a->raw.assign(count * pelidor::mex::element_size(cls) * (a->complex ? 2 : 1), 0);
    }
    return track(a);
}

mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) {
    const std::size_t count = pelidor::mex::checked_count(m, n);
    auto* a = new mxArray_tag;
    a->cls = mxLOGICAL_CLASS;
    a->m = m;
    a->n = n;
    a->raw.assign(count, 0);
    return track(a);
}

mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity flag) {
    // Called for its error alone; storage below depends on nzmax, not on m * n.
    pelidor::mex::checked_count(m, n);
    auto* a = new mxArray_tag;
    a->cls = mxDOUBLE_CLASS;
    a->m = m;
    a->n = n;
    a->sparse = true;
    a->complex = flag == mxCOMPLEX;
    // At least one slot is allocated, so mxGetPr returns a real pointer even when nzmax is 0.
    a->re.assign(nzmax == 0 ? 1 : nzmax, 0.0);
    if (a->complex) a->im.assign(a->re.size(), 0.0);
    return track(a);
}

mxArray* mxCreateString(const char* text) {
    auto* a = new mxArray_tag;
    a->cls = mxCHAR_CLASS;
    if (text != nullptr && *text != '\0') {
        a->chars = text;
        a->m = 1;
        a->n = a->chars.size();
    }
    return track(a);
}

void mxDestroyArray(mxArray* array) {
    // Erasing first tells whether the pointer was live, and drops the entry so that end_scope will
    // not delete it again.
    if (array == nullptr) return;
    // Unknown pointers are left alone rather than freed twice.
    if (host().arrays.erase(array) != 0) delete array;
}

mwSize mxGetM(const mxArray* array) {
    return array != nullptr ? array->m : 0;
}
mwSize mxGetN(const mxArray* array) {
    return array != nullptr ? array->n : 0;
}
mwSize mxGetNumberOfElements(const mxArray* array) {
    return array != nullptr ? array->m * array->n : 0;
}
mxClassID mxGetClassID(const mxArray* array) {
    return array != nullptr ? array->cls : mxUNKNOWN_CLASS;
}
bool mxIsNumeric(const mxArray* array) {
    return array != nullptr && array->cls >= mxDOUBLE_CLASS && array->cls <= mxUINT64_CLASS;
}
bool mxIsDouble(const mxArray* array) {
    return array != nullptr && array->cls == mxDOUBLE_CLASS;
}
bool mxIsLogical(const mxArray* array) {
    return array != nullptr && array->cls == mxLOGICAL_CLASS;
}
bool mxIsChar(const mxArray* array) {
    return array != nullptr && array->cls == mxCHAR_CLASS;
}
bool mxIsEmpty(const mxArray* array) {
    // A null array counts as empty, since its element count is 0.
    return mxGetNumberOfElements(array) == 0;
}
bool mxIsSparse(const mxArray* array) {
    return array != nullptr && array->sparse;
}
bool mxIsComplex(const mxArray* array) {
    return array != nullptr && array->complex;
}

double* mxGetPr(const mxArray* array) {
    // A double array with no elements also gives null, so callers must check the size before
    // reading.
    if (array == nullptr || array->cls != mxDOUBLE_CLASS || array->re.empty()) return nullptr;
    return const_cast<double*>(array->re.data());
}

double* mxGetPi(const mxArray* array) {
    if (array == nullptr || array->cls != mxDOUBLE_CLASS || array->im.empty()) return nullptr;
    return const_cast<double*>(array->im.data());
}

void* mxGetData(const mxArray* array) {
    if (array == nullptr) return nullptr;
    if (array->cls == mxDOUBLE_CLASS) return mxGetPr(array);
    if (array->raw.empty()) return nullptr;
    return const_cast<unsigned char*>(array->raw.data());
}

double mxGetScalar(const mxArray* array) {
    if (array == nullptr || mxIsEmpty(array)) return 0.0;
    const unsigned char* p = array->raw.data();
    switch (array->cls) {
    case mxDOUBLE_CLASS:
        return array->re[0];
    case mxLOGICAL_CLASS:
    case mxUINT8_CLASS:
        return p[0];
    case mxINT8_CLASS:
        // The cast restores the sign: byte 0xFF reads as -1, not 255.
        return static_cast<std::int8_t>(p[0]);
    default:
        break;
    }
    // Wider classes: reinterpret the first element through memcpy (no alignment assumption).
    auto read = [p](auto zero) {
        // The argument's value is unused; its type selects how many bytes are copied. 64-bit
        // integers beyond 2^53 may be rounded by the conversion to double.
        decltype(zero) v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    };
    switch (array->cls) {
    case mxSINGLE_CLASS:
        return read(0.0f);
    case mxINT16_CLASS:
        return read(std::int16_t{});
    case mxUINT16_CLASS:
        return read(std::uint16_t{});
    case mxINT32_CLASS:
        return read(std::int32_t{});
    case mxUINT32_CLASS:
        return read(std::uint32_t{});
    case mxINT64_CLASS:
        return read(std::int64_t{});
    case mxUINT64_CLASS:
        return read(std::uint64_t{});
    default:
        return 0.0;
    }
}

int mxGetString(const mxArray* array, char* buffer, mwSize buflen) {
    if (buffer == nullptr || buflen == 0) return 1;
    // Terminating before the class check leaves an empty string behind when the array is not text.
    buffer[0] = '\0';
    if (array == nullptr || array->cls != mxCHAR_CLASS) return 1;
    // One byte is reserved for the terminator. With "hello" and buflen 4, n is 3, the buffer holds
    // "hel" and the result is 1; a full copy needs buflen 6.
    const std::size_t n = std::min<std::size_t>(array->chars.size(), buflen - 1);
    std::memcpy(buffer, array->chars.data(), n);
    buffer[n] = '\0';
    return n == array->chars.size() ? 0 : 1;
}

void* mxCalloc(mwSize n, mwSize size) {
    if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size)
        mexErrMsgTxt("Out of memory");
    // A zero-sized request becomes one byte, because calloc may return null for zero and that
    // would be mistaken for exhausted memory.
    void* block = std::calloc(n == 0 || size == 0 ? 1 : n, n == 0 || size == 0 ? 1 : size);
    if (block == nullptr) mexErrMsgTxt("Out of memory");
    host().blocks.emplace(block, pelidor::mex::current_scope());
    return block;
}

void mxFree(void* block) {
    if (block == nullptr) return;
    // Blocks not in the table, including ones already freed, are ignored.
    if (host().blocks.erase(block) != 0) std::free(block);
}

void mexMakeArrayPersistent(mxArray* array) {
    auto it = host().arrays.find(array);
    // Scope 0 matches no call id, so end_scope passes over the array from now on; mxDestroyArray
    // still releases it.
    if (it != host().arrays.end()) it->second = 0;
}

void mexMakeMemoryPersistent(void* block) {
    auto it = host().blocks.find(block);
    if (it != host().blocks.end()) it->second = 0;
}

void mexErrMsgTxt(const char* message) {
    throw pelidor::mex::MexError(message != nullptr ? message : "");
}

int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) {
    pelidor::mex::HostCall call;
    call.name = name != nullptr ? name : "";
    // Non-text arguments are recorded as empty strings, which keeps positions in text_args equal
    // to those in prhs.
    for (int i = 0; i < nrhs; ++i) call.text_args.push_back(pelidor::mex::text_of(prhs[i]));
    // Recorded before the handler runs, so a call is logged even if the handler fails or throws.
    host().calls.push_back(std::move(call));
    if (host().handler != nullptr) return host().handler(name, nlhs, plhs, nrhs, prhs);
    // Without a handler, "errordlg" alone reports success; other names return 1, and plhs is left
    // untouched either way.
    return host().calls.back().name == "errordlg" ? 0 : 1;
}

} // extern "C"
