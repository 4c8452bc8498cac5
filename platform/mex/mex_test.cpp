// MEX stand-in: array classes and flags, text copies that never overrun, call scopes that
// release what a module leaves behind (also when it raises an error), host calls.
#include "platform/mex/mex_host.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace pelidor::mex {
namespace {

// Common ground for the tests: it notes how many arrays and blocks are alive before a test and
// demands the same numbers afterwards, so a test that leaks fails even if its own expectations
// hold. Locals of a test body, including its ArrayPtr and MexCall objects, are destroyed before
// TearDown runs and so do not count as leaks.
class MexTest : public ::testing::Test {
protected:
    void SetUp() override {
        arrays_ = live_arrays();
        blocks_ = live_blocks();
        // The recorded calls and the handler live outside the fixture, so both are reset here;
        // otherwise host_calls() indices would depend on which tests ran earlier.
        clear_host_calls();
        set_host_function(nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(live_arrays(), arrays_);
        EXPECT_EQ(live_blocks(), blocks_);
        // Puts the default back, so a handler installed by one test cannot answer mexCallMATLAB
        // for code that runs later.
        set_host_function(nullptr);
    }

private:
    std::size_t arrays_ = 0, blocks_ = 0;
};

// Walks a table with one array per class and checks each query against the expected flag. has_pr
// is true only for the double arrays with elements, sparse included: the logical and int32 rows
// have elements, yet mxGetPr gives null for them.
TEST_F(MexTest, ArrayClassesAndFlags) {
    struct Case {
        const char* name;
        mxArray* array;
        mwSize m, n;
        bool numeric, logical, empty, sparse, complex, has_pr;
    };
    // The table holds raw pointers, so each row's array is alive until the loop destroys it. A new
    // row needs no cleanup of its own, but leaving the loop early would make TearDown report the
    // remaining arrays.
    const Case cases[] = {
        {"double 2x3", mxCreateDoubleMatrix(2, 3, mxREAL), 2, 3, true, false, false, false, false,
         true},
        {"complex", mxCreateDoubleMatrix(1, 1, mxCOMPLEX), 1, 1, true, false, false, false, true,
         true},
        {"empty double", mxCreateDoubleMatrix(0, 4, mxREAL), 0, 4, true, false, true, false, false,
         false},
        {"sparse", mxCreateSparse(5, 5, 3, mxREAL), 5, 5, true, false, false, true, false, true},
        {"logical", mxCreateLogicalMatrix(1, 2), 1, 2, false, true, false, false, false, false},
        {"int32", mxCreateNumericMatrix(3, 1, mxINT32_CLASS, mxREAL), 3, 1, true, false, false,
         false, false, false},
        {"text", mxCreateString("abc"), 1, 3, false, false, false, false, false, false},
        {"empty text", mxCreateString(""), 0, 0, false, false, true, false, false, false},
        {"null text", mxCreateString(nullptr), 0, 0, false, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mxGetM(c.array), c.m);
        EXPECT_EQ(mxGetN(c.array), c.n);
        // The element count is the product of the dimensions: 2 x 3 gives 6, while 0 x 4 gives 0,
        // which is why that row also expects mxIsEmpty.
        EXPECT_EQ(mxGetNumberOfElements(c.array), c.m * c.n);
        EXPECT_EQ(mxIsNumeric(c.array), c.numeric);
        EXPECT_EQ(mxIsLogical(c.array), c.logical);
        EXPECT_EQ(mxIsEmpty(c.array), c.empty);
        EXPECT_EQ(mxIsSparse(c.array), c.sparse);
        EXPECT_EQ(mxIsComplex(c.array), c.complex);
        EXPECT_EQ(mxGetPr(c.array) != nullptr, c.has_pr);
        mxDestroyArray(c.array);
    }
    // Destroying null must be harmless, because cleanup code may pass pointers that were never
    // filled.
    mxDestroyArray(nullptr);
}

TEST_F(MexTest, ValuesAreZeroFilledAndWritable) {
    ArrayPtr a(mxCreateDoubleMatrix(2, 2, mxREAL));
    double* pr = mxGetPr(a.get());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pr[i], 0.0);
    pr[3] = 7.5;
    EXPECT_EQ(mxGetPr(a.get())[3], 7.5);
    EXPECT_EQ(mxGetScalar(make_scalar(-2.25).get()), -2.25);

    // Writes through the raw data pointer and reads back as double: -300 needs both bytes of the
    // int16 and its sign, so a conversion that took one byte or dropped the sign would fail.
    ArrayPtr i16(mxCreateNumericMatrix(1, 1, mxINT16_CLASS, mxREAL));
    const std::int16_t v = -300;
    std::memcpy(mxGetData(i16.get()), &v, sizeof v);
    EXPECT_EQ(mxGetScalar(i16.get()), -300.0);

    ArrayPtr row = make_row({1, 2, 3});
    EXPECT_EQ(mxGetN(row.get()), 3u);
    EXPECT_EQ(mxGetPr(row.get())[2], 3.0);
}

// The length passed to mxGetString includes the terminator. "hello" needs 6 bytes, so 6 succeeds
// with status 0, while 5 copies "hell", still terminates the text and returns 1. Input that is not
// text gives status 1 and an empty string.
TEST_F(MexTest, GetStringCopiesWithinTheBuffer) {
    ArrayPtr text = make_string("hello");
    ArrayPtr number = make_scalar(1);
    struct Case {
        const char* name;
        const mxArray* array;
        mwSize buflen;
        int status;
        const char* copied;
    };
    const Case cases[] = {
        {"fits", text.get(), 6, 0, "hello"},  {"roomy", text.get(), 64, 0, "hello"},
        {"cut", text.get(), 5, 1, "hell"},    {"one byte", text.get(), 1, 1, ""},
        {"not text", number.get(), 8, 1, ""}, {"null array", nullptr, 8, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        // The fill of 'x' makes stray writes visible: with a length of 5, buffer[5] must still be
        // 'x' afterwards. The row of length 64 uses the whole buffer, so it has no byte behind it
        // to check.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(mxGetString(c.array, buffer, c.buflen), c.status);
        EXPECT_STREQ(buffer, c.copied);
        // Nothing past the given length is touched.
        if (c.buflen < sizeof buffer) {
            EXPECT_EQ(buffer[c.buflen], 'x');
        }
    }
    // With length 0 there is no room even for a terminator, so the call must fail and leave the
    // byte alone.
    char one = 'x';
    EXPECT_EQ(mxGetString(text.get(), &one, 0), 1);
    EXPECT_EQ(one, 'x');
    EXPECT_EQ(text_of(text.get()), "hello");
    EXPECT_EQ(text_of(number.get()), "");
}

// A module that leaves garbage behind, returns what was asked and fails on request.
void sample_module(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // The result is dropped on purpose, so that the tests can see the call scope release an array
    // nobody refers to any more.
    mxCreateDoubleMatrix(10, 10, mxREAL); // never returned: released by the call scope
    char* scratch = static_cast<char*>(mxCalloc(32, 1));
    if (nrhs > 0 && mxIsChar(prhs[0])) {
        mxGetString(prhs[0], scratch, 32);
        // Ends the module here, because mexErrMsgTxt throws. The text sits in a scope-owned block,
        // so the error must be captured before the scope releases that block.
        mexErrMsgTxt(scratch);
    }
    for (int i = 0; i < nlhs; ++i) plhs[i] = mxCreateDoubleScalar(i + 1);
}

TEST_F(MexTest, CallReturnsResultsAndReleasesTheRest) {
    const std::size_t before = live_arrays();
    MexCall call = call_mex(sample_module, 2);
    ASSERT_FALSE(call.failed);
    ASSERT_EQ(call.outputs.size(), 2u);
    EXPECT_EQ(mxGetScalar(call.outputs[0].get()), 1.0);
    EXPECT_EQ(mxGetScalar(call.outputs[1].get()), 2.0);
    // The 10 x 10 matrix and the scratch block are gone as soon as call_mex returns; the two
    // results now belong to call.outputs and go when it is destroyed.
    EXPECT_EQ(live_arrays(), before + 2); // only the two results survive

    MexCall none = call_mex(sample_module, 0);
    EXPECT_FALSE(none.failed);
    EXPECT_TRUE(none.outputs.empty());
}

// Results that are not the call's own arrays are not handed back twice.
void echo_module(int nlhs, mxArray* plhs[], int, const mxArray* prhs[]) {
    mxArray* fresh = mxCreateDoubleScalar(9);
    // Hands an input back as a result. The caller still owns that array, so wrapping it in an
    // ArrayPtr would destroy it twice.
    plhs[0] = const_cast<mxArray*>(prhs[0]);
    if (nlhs > 1) plhs[1] = fresh;
    if (nlhs > 2) plhs[2] = fresh;
}

// Of three requested results only slot 1 is filled: slot 0 is the caller's input and slot 2
// repeats the array of slot 1. Each array thus has one owner, and the count rises by one and falls
// back when the MexCall ends.
TEST_F(MexTest, InputsAndRepeatsAreNotReturned) {
    ArrayPtr input = make_scalar(1);
    const std::size_t before = live_arrays();
    {
        MexCall call = call_mex(echo_module, 3, {input.get()});
        ASSERT_FALSE(call.failed);
        EXPECT_EQ(call.outputs[0], nullptr);
        ASSERT_NE(call.outputs[1], nullptr);
        EXPECT_EQ(mxGetScalar(call.outputs[1].get()), 9.0);
        EXPECT_EQ(call.outputs[2], nullptr);
        EXPECT_EQ(live_arrays(), before + 1);
    }
    EXPECT_EQ(live_arrays(), before);
    EXPECT_EQ(mxGetScalar(input.get()), 1.0);
    // An exception that is not a std::exception carries no text, so a fixed message stands in for
    // it.
    EXPECT_EQ(call_mex([](int, mxArray*[], int, const mxArray*[]) { throw 7; }, 0).error,
              "(unknown exception)");
}

// A text input makes sample_module raise an error before it assigns any result. The outputs vector
// still has its one requested slot, but it is null.
TEST_F(MexTest, ErrorEndsTheCallAndReleasesEverything) {
    ArrayPtr message = make_string("Something went wrong");
    const std::size_t before = live_arrays();
    MexCall call = call_mex(sample_module, 1, {message.get()});
    EXPECT_TRUE(call.failed);
    EXPECT_EQ(call.error, "Something went wrong");
    ASSERT_EQ(call.outputs.size(), 1u);
    EXPECT_EQ(call.outputs[0], nullptr);
    EXPECT_EQ(live_arrays(), before);
}

// Both requests multiply the largest mwSize by a further factor, so the total cannot be
// represented. They must end as errors with their own messages, not as small allocations from a
// wrapped product.
TEST_F(MexTest, OversizedRequestsRaiseErrors) {
    auto huge_calloc = [](int, mxArray*[], int, const mxArray*[]) {
        mxCalloc(std::numeric_limits<mwSize>::max(), 16);
    };
    auto huge_matrix = [](int, mxArray*[], int, const mxArray*[]) {
        mxCreateDoubleMatrix(std::numeric_limits<mwSize>::max(), 3, mxREAL);
    };
    EXPECT_EQ(call_mex(huge_calloc, 0).error, "Out of memory");
    EXPECT_EQ(call_mex(huge_matrix, 0).error, "Array dimensions are too large");
}

TEST_F(MexTest, PersistentMemoryOutlivesTheCall) {
    // Static, because a lambda passed as a plain function pointer cannot capture locals.
    static void* kept = nullptr;
    static mxArray* kept_array = nullptr;
    auto module = [](int, mxArray*[], int, const mxArray*[]) {
        kept = mxCalloc(4, 4);
        mexMakeMemoryPersistent(kept);
        kept_array = mxCreateString("kept");
        mexMakeArrayPersistent(kept_array);
    };
    EXPECT_FALSE(call_mex(module, 0).failed);
    EXPECT_EQ(text_of(kept_array), "kept");
    // Persistent memory is outside the call scope, so it has to be released by hand or TearDown
    // would count it as leaked.
    mxFree(kept);
    mxDestroyArray(kept_array);
    mxFree(nullptr);
}

TEST_F(MexTest, CallScopeWithoutAModule) {
    static int ran = 0;
    auto ok = [](void* ctx) {
        *static_cast<int*>(ctx) += 1;
        mxCalloc(8, 8);
    };
    // An empty message would look like success, since run_in_call_scope returns "" for a finished
    // body; hence the replacement text.
    auto fails = [](void*) { mexErrMsgTxt(""); };
    EXPECT_EQ(run_in_call_scope(ok, &ran), "");
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(run_in_call_scope(fails, nullptr), "(empty error message)");
}

// Covers the default answers first, errordlg with 0 and disp with 1, then a handler of its own.
// All three calls are recorded, the refused one included.
TEST_F(MexTest, HostCallsAreRecordedAndDispatched) {
    ArrayPtr text = make_string("Bad parameter");
    mxArray* args[] = {text.get(), nullptr};
    EXPECT_EQ(mexCallMATLAB(0, nullptr, 1, args, "errordlg"), 0);
    EXPECT_EQ(mexCallMATLAB(0, nullptr, 0, nullptr, "disp"), 1);

    set_host_function([](const char* name, int nlhs, mxArray* plhs[], int, mxArray*[]) {
        if (nlhs > 0) plhs[0] = mxCreateString(name);
        return 0;
    });
    mxArray* out[1] = {nullptr};
    EXPECT_EQ(mexCallMATLAB(1, out, 0, nullptr, "pwd"), 0);
    EXPECT_EQ(text_of(out[0]), "pwd");
    // An array the handler creates as a result belongs to the caller of mexCallMATLAB, which must
    // destroy it.
    mxDestroyArray(out[0]);

    ASSERT_EQ(host_calls().size(), 3u);
    EXPECT_EQ(host_calls()[0].name, "errordlg");
    ASSERT_EQ(host_calls()[0].text_args.size(), 1u);
    EXPECT_EQ(host_calls()[0].text_args[0], "Bad parameter");
    EXPECT_EQ(host_calls()[1].name, "disp");
}

} // namespace
} // namespace pelidor::mex
