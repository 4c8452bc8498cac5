// Block kit: the direct-call path, dispatch of host calls on a bare record, the checks the
// kit makes on a block's behalf, and custom data types shared by the blocks of a model.
#include "platform/host/host.hpp"
#include "platform/sfun/sfun.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelidor::sfun {
namespace {

using host::Model;

// Pulls the text of the recorded "trace" calls out of the host call log, oldest first, so a test
// can compare what ran and in which order with a plain vector of strings. Other logged calls, such
// as the kit's "errordlg", are skipped, as is a trace without text.
std::vector<std::string> traces() {
    std::vector<std::string> out;
    for (const mex::HostCall& c : mex::host_calls())
        if (c.name == "trace" && !c.text_args.empty()) out.push_back(c.text_args[0]);
    return out;
}

// Copies the array's elements out so EXPECT_EQ can compare them as a vector. An array without real
// data gives an empty vector instead of a read through null.
std::vector<double> values(const mxArray* a) {
    const double* p = mxGetPr(a);
    return p == nullptr ? std::vector<double>{}
                        : std::vector<double>(p, p + mxGetNumberOfElements(a));
}

// Builds the parameter list for a block with a single scalar dialog parameter, in the form
// Model::set_params takes.
std::vector<mex::ArrayPtr> one(double value) {
    std::vector<mex::ArrayPtr> v;
    v.push_back(mex::make_scalar(value));
    return v;
}

// Every test in this fixture is also a leak check: the number of live arrays after the test body
// must equal the number before it. Locals of the body are already destroyed when TearDown runs, so
// arrays they own do not count as leaks.
class KitTest : public ::testing::Test {
protected:
    void SetUp() override {
        arrays_ = mex::live_arrays();
        // The call log outlives a single test, so without this traces() would also return lines
        // recorded by an earlier one.
        mex::clear_host_calls();
    }
    void TearDown() override { EXPECT_EQ(mex::live_arrays(), arrays_); }

    // ASSERT_ macros need a function returning void, so a failed load is recorded with EXPECT_
    // here, together with the loader's reason.
    std::shared_ptr<host::Module> load(const char* path) {
        std::string why;
        auto m = host::Module::load(path, why);
        EXPECT_TRUE(m) << why;
        return m;
    }

private:
    std::size_t arrays_ = 0;
};

TEST_F(KitTest, DirectCallRunsOnlyTheSizeInitialisationUnderTheBlocksOwnName) {
    auto module = load(TEST_GAIN_MODULE);
    mex::ArrayPtr gain = mex::make_scalar(2.0);
    // Asking for three outputs makes the kit fill the summary row and both width rows. A count of
    // 3 differs from host_call_tag (-1), which is what marks this as a direct call.
    mex::MexCall call = mex::call_mex(module->entry(), 3, {gain.get()});
    ASSERT_FALSE(call.failed) << call.error;
    // In order: one input port, one output port, one declared parameter, one sample time, then the
    // options word. A double holds any 32-bit word exactly, so comparing for equality is sound.
    EXPECT_EQ(values(call.outputs[0].get()),
              (std::vector<double>{1, 1, 1, 1, double(0x20080002u)}));
    EXPECT_EQ(values(call.outputs[1].get()), std::vector<double>{-1});
    EXPECT_EQ(values(call.outputs[2].get()), std::vector<double>{-1});
    // A single trace line shows that no later method ran. variable=0 reflects the fixed-step
    // solver the kit presents on a direct call.
    EXPECT_EQ(traces(), std::vector<std::string>{"test_gain sizes model=test_gain variable=0"});
}

TEST_F(KitTest, DirectCallTurnsAnErrorStatusIntoAMatlabError) {
    struct Case {
        const char* name;
        const char* module;
        std::vector<double> params;
        const char* error;
    };
    // For the faulty module the parameter is a Fault value: 4 sets a status, 9 asks for -2 input
    // ports, and 12 sets "first cause" before asking for -1 ports, so the kit's refusal must not
    // replace that text.
    const Case cases[] = {
        {"missing parameter",
         TEST_GAIN_MODULE,
         {},
         "the block expects 1 parameter(s) but 0 were given"},
        {"extra parameter",
         TEST_GAIN_MODULE,
         {1, 2},
         "the block expects 1 parameter(s) but 2 were given"},
        {"block's own status", TEST_FAULTY_MODULE, {4}, "cannot size this block"},
        {"refused port count", TEST_FAULTY_MODULE, {9}, "invalid number of input ports (-2)"},
        {"a refusal keeps the earlier cause", TEST_FAULTY_MODULE, {12}, "first cause"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = load(c.module);
        // Keeps the scalars alive while args holds only raw pointers to them; both are dropped at
        // the end of each case.
        std::vector<mex::ArrayPtr> owned;
        std::vector<const mxArray*> args;
        for (double p : c.params) {
            owned.push_back(mex::make_scalar(p));
            args.push_back(owned.back().get());
        }
        mex::MexCall call = mex::call_mex(module->entry(), 1, args);
        EXPECT_TRUE(call.failed);
        EXPECT_EQ(call.error, c.error);
    }
}

TEST_F(KitTest, HostCallFillsTheRecordAndReportsAbsentMethodsAsUnexpected) {
    auto module = load(TEST_GAIN_MODULE);
    mex::ArrayPtr gain = mex::make_scalar(3.0);
    const mxArray* params[] = {gain.get()};
    // The record only points at the registry and at params, so both have to stay in scope for
    // every call made below.
    TypeRegistry types;
    SimBlock S;
    S.model_name = "M";
    S.block_path = "M/g";
    S.variable_step = true;
    S.params = params;
    S.num_params_given = 1;
    S.types = &types;

    // The result says whether the kit accepted the record, not whether the method succeeded;
    // failures show up in S.has_error, as the start call below demonstrates.
    ASSERT_TRUE(host::call_method(module->entry(), S, method_initialize_sizes));
    EXPECT_FALSE(S.has_error) << S.error;
    EXPECT_STREQ(S.module_name, "test_gain");
    EXPECT_EQ(S.methods_present, method_bit(method_initialize_sizes) |
                                     method_bit(method_check_parameters) |
                                     method_bit(method_initialize_sample_times) |
                                     method_bit(method_outputs) | method_bit(method_terminate));
    ASSERT_EQ(S.inputs.size(), 1u);
    ASSERT_EQ(S.outputs.size(), 1u);
    // Still dynamic: resolving widths is the host's job, and no Model is involved here.
    EXPECT_EQ(S.inputs[0].width, dynamic_size);
    EXPECT_TRUE(S.inputs[0].direct_feedthrough);
    EXPECT_EQ(S.inputs[0].data_type, dtype_double);
    EXPECT_EQ(S.num_params_declared, 1);
    EXPECT_EQ(S.num_sample_times, 1);
    EXPECT_EQ(S.options, 0x20080002u);
    EXPECT_EQ(traces(), std::vector<std::string>{"M/g sizes model=M variable=1"});

    ASSERT_TRUE(host::call_method(module->entry(), S, method_initialize_sample_times));
    EXPECT_FALSE(S.has_error);
    EXPECT_EQ(S.sample_periods, std::vector<double>{inherited_sample_time});

    // Drops the earlier trace so that the error dialog is the only call left to count.
    mex::clear_host_calls();
    ASSERT_TRUE(host::call_method(module->entry(), S, method_start));
    EXPECT_TRUE(S.has_error);
    EXPECT_EQ(S.error, "unexpected call of the start method, which the block does not have");
    ASSERT_EQ(mex::host_calls().size(), 1u);
    EXPECT_EQ(mex::host_calls()[0].name, "errordlg");
    EXPECT_EQ(mex::host_calls()[0].text_args[0], S.error);

    // Outputs before the host laid out any storage: the kit refuses the access.
    ASSERT_TRUE(host::call_method(module->entry(), S, method_outputs));
    // The status from the refused start call must be gone by now. A kit check does not overwrite
    // an existing status, so a leftover one would still show the start text here.
    EXPECT_EQ(S.error, "input port 0 has no signal yet");

    ASSERT_TRUE(host::call_method(module->entry(), S, static_cast<Method>(42)));
    EXPECT_EQ(S.error, "unknown method code 42");

    // A record of another layout is left alone, and the host can tell.
    S.record_size = 1;
    EXPECT_FALSE(host::call_method(module->entry(), S, method_outputs));
}

// The kit's own checks abandon the method and leave their reason for the host.
TEST_F(KitTest, KitChecksEndTheMethodWithAReason) {
    struct Case {
        const char* name;
        double mode;
        bool at_initialize; // fails in initialize, else at the step at t = 1
        const char* error;
    };
    const Case cases[] = {
        {"status in outputs", 1, false, "Block 'M/test_faulty' (outputs): fault at t=1"},
        {"raised in outputs", 2, false, "Block 'M/test_faulty' (outputs): raised in outputs"},
        {"missing port", 3, false,
         "Block 'M/test_faulty' (outputs): input port 5 does not exist (the block has 1)"},
        {"late declaration", 7, false,
         "Block 'M/test_faulty' (outputs): input ports can only be declared during the size "
         "initialisation"},
        {"wrong type", 10, false,
         "Block 'M/test_faulty' (outputs): input port 0 is not of type double"},
        {"status in sizes", 4, true,
         "Block 'M/test_faulty' (size initialisation): cannot size this block"},
        {"parameter count", 5, true,
         "Block 'M/test_faulty' (size initialisation): the block expects 2 parameter(s) but 1 "
         "were given"},
        {"status in sample times", 11, true,
         "Block 'M/test_faulty' (sample-time initialisation): no sample time for me"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mex::clear_host_calls();
        // A fresh model per case, because each one ends in a failed initialisation or a stopped
        // run.
        Model m("M");
        const int b = m.add_block(TEST_FAULTY_MODULE);
        ASSERT_GE(b, 0) << m.error();
        ASSERT_TRUE(m.set_params(b, one(c.mode)));
        if (c.at_initialize) {
            EXPECT_FALSE(m.initialize());
            EXPECT_EQ(m.error(), c.error);
            continue;
        }
        ASSERT_TRUE(m.initialize()) << m.error();
        // False only for mode 10, which declares a uint8 input. That block returns from outputs
        // without writing, so there is no double to feed in or read back.
        const bool real = m.input_data_type(b, 0) == dtype_double;
        if (real) {
            ASSERT_TRUE(m.set_input(b, 0, {0.5}));
        }
        // The outputs faults wait for t >= 1, so this step must succeed and pass 0.5 through; the
        // failure at t = 1 is then due to the fault alone.
        ASSERT_TRUE(m.step(0.0)) << m.error();
        if (real) {
            EXPECT_EQ(m.output(b, 0)[0], 0.5);
        }
        EXPECT_FALSE(m.step(1.0));
        EXPECT_EQ(m.error(), c.error);
        EXPECT_EQ(m.state(), host::RunState::stopped);
        EXPECT_TRUE(m.terminate());
    }
}

TEST_F(KitTest, CustomTypesAreSharedByNameAndKeepTheirFirstSize) {
    Model m("M");
    const int source = m.add_block(TEST_PAIR_MODULE, "source");
    const int sink = m.add_block(TEST_PAIR_MODULE, "sink");
    ASSERT_TRUE(m.set_params(source, one(0)));
    ASSERT_TRUE(m.set_params(sink, one(1)));
    ASSERT_TRUE(m.initialize()) << m.error();
    const int pair = m.data_type_id("TEST_PAIR");
    // The first registration takes the first custom id, 16, and the second block finds the same
    // name instead of taking 17.
    EXPECT_EQ(pair, dtype_first_custom);
    EXPECT_EQ(m.output_data_type(source, 0), pair);
    EXPECT_EQ(m.input_data_type(sink, 0), pair);
    // The run is ended before the model gains another block and is initialised again.
    ASSERT_TRUE(m.terminate());

    // A third block asking for another size of the same name is refused.
    const int clash = m.add_block(TEST_PAIR_MODULE, "clash");
    ASSERT_TRUE(m.set_params(clash, one(2)));
    EXPECT_FALSE(m.initialize());
    EXPECT_EQ(m.error(), "Block 'M/clash' (size initialisation): Impossible to set the size");
}

} // namespace
} // namespace pelidor::sfun
