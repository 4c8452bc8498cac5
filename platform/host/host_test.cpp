// Simulation host: the order of a run's method calls, width resolution, chained blocks driven
// in fixed-step and variable-step mode with major and minor steps, sample hits, work slots,
// custom-type signals, and the refusals that keep a bad model from running.
#include "platform/host/host.hpp"

#include "platform/sfun/sfun.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Counts the allocations of the whole process (the loaded modules included) while armed.
static bool count_allocations = false;
// Zeroed by the test just before it arms the switch. It is a plain counter that goes up by one per
// request, whatever the size.
static std::size_t allocations = 0;

// The replacement pairs malloc with free by design; gcc cannot see that across inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // The default array form of new forwards to this function, so array allocations are counted as
    // well.
    if (count_allocations) ++allocations;
    // malloc(0) may return null, which would be taken for exhausted memory here, so an empty
    // request asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms of delete must hand it to free. Replacing only one
// side would mix two allocators.
void operator delete(void* p) noexcept {
    std::free(p);
}
// Compilers may call this form when they know the size. free does not need it, so the argument is
// ignored.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace pelidor::host {
namespace {

// Filters the recorded host calls for those named "trace" and copies the first text argument of
// each, in the order recorded. The strings are copies, so a result stays valid after
// clear_host_calls. The list covers all models since the last clear, not just one.
std::vector<std::string> traces() {
    std::vector<std::string> out;
    for (const mex::HostCall& c : mex::host_calls())
        if (c.name == "trace" && !c.text_args.empty()) out.push_back(c.text_args[0]);
    return out;
}

std::vector<mex::ArrayPtr> one(double value) {
    std::vector<mex::ArrayPtr> v;
    v.push_back(mex::make_scalar(value));
    return v;
}

// Copies the port's current values, so a later step does not alter the result. A port that
// output() answers with null gives an empty vector, which makes a comparison with expected values
// fail instead of reading through null.
std::vector<double> out(const Model& m, int block, int port) {
    const double* y = m.output(block, port);
    return y == nullptr ? std::vector<double>{}
                        : std::vector<double>(y, y + m.output_width(block, port));
}

// Holds each test to the number of live arrays it began with. Models and parameter vectors are
// locals of the test body, so they are destroyed before TearDown compares the counts.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A baseline is taken instead of expecting zero, so arrays that were alive before the test
        // do not matter. Clearing the calls keeps traces of earlier tests out of this one.
        arrays_ = mex::live_arrays();
        mex::clear_host_calls();
    }
    void TearDown() override { EXPECT_EQ(mex::live_arrays(), arrays_); }

    // counter (every step) -> gain k; the gain is added first so that only the host's ordering
    // makes it read the counter's output of the same step.
    static void chain(Model& m, double k, double period, int& counter, int& gain) {
        // ASSERT macros return only from the function they stand in, and only from one returning
        // void. That is why the indices come back through references, and why a failure here does
        // not end the calling test by itself.
        gain = m.add_block(TEST_GAIN_MODULE, "gain");
        counter = m.add_block(TEST_COUNTER_MODULE, "counter");
        ASSERT_GE(gain, 0) << m.error();
        ASSERT_GE(counter, 0) << m.error();
        ASSERT_TRUE(m.set_params(gain, one(k)));
        // A period of 0 makes the counter run at each step, minor ones included. A positive period
        // makes it discrete, as the test with 0.5 shows.
        ASSERT_TRUE(m.set_params(counter, one(period)));
        ASSERT_TRUE(m.connect(counter, 0, gain, 0)) << m.error();
    }

private:
    std::size_t arrays_ = 0;
};

TEST_F(HostTest, RunCallsEveryMethodInItsPhaseAndOrder) {
    Model m("MODEL");
    int counter = -1, gain = -1;
    chain(m, 2.0, 0.0, counter, gain);
    ASSERT_TRUE(m.initialize()) << m.error();
    ASSERT_TRUE(m.step(0.0));
    ASSERT_TRUE(m.terminate()) << m.error();
    EXPECT_EQ(m.state(), RunState::terminated);
    // The whole list is compared, so an extra or missing call fails too. The step itself leaves no
    // trace. Termination follows the order in which blocks were added, gain first, although the
    // counter comes first in execution order.
    const std::vector<std::string> expected = {
        "MODEL/gain sizes model=MODEL variable=0", // sizes, in the order blocks were added
        "MODEL/counter sizes",
        "MODEL/gain check", // only the block that has the method
        "MODEL/gain sample_times",
        "MODEL/counter sample_times",
        "MODEL/counter start zeroed", // starts in execution order; slots arrive zeroed
        "MODEL/gain terminate",
        "MODEL/counter terminate started",
    };
    EXPECT_EQ(traces(), expected);
    EXPECT_EQ(m.block_options(gain), 0x20080002u);
    EXPECT_EQ(m.block_path(counter), "MODEL/counter");
}

TEST_F(HostTest, ChainedBlocksInFixedStepMode) {
    Model m("MODEL", SolverMode::fixed_step);
    int counter = -1, gain = -1;
    chain(m, 2.0, 0.0, counter, gain);
    ASSERT_TRUE(m.initialize()) << m.error();
    // The gain's dynamic widths follow the counter's output.
    EXPECT_EQ(m.input_width(gain, 0), 3);
    // The gain's output takes the width of its own input, so the 3 passes from the counter through
    // the gain.
    EXPECT_EQ(m.output_width(gain, 0), 3);
    EXPECT_EQ(out(m, gain, 0), (std::vector<double>{0, 0, 0})); // zeroed before any step
    // The times 0, 0.25, 0.5 and 0.75 are exact in binary, so the vectors below can be compared
    // for equality.
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(m.step(0.25 * k)) << m.error();
    // The elements are the number of major steps (4), the number of minor steps (0) and the time
    // of the last run (0.75).
    EXPECT_EQ(out(m, counter, 0), (std::vector<double>{4, 0, 0.75}));
    EXPECT_EQ(out(m, gain, 0), (std::vector<double>{8, 0, 1.5})); // same step, not one late
    EXPECT_DOUBLE_EQ(m.time(), 0.75);

    // The refusal comes from the solver mode, not from a block, so the run stays open and
    // terminate is still accepted below.
    EXPECT_FALSE(m.step(1.0, /*major=*/false));
    EXPECT_EQ(m.error(), "Minor time steps need a variable-step solver");
    EXPECT_EQ(m.state(), RunState::running); // a refused request does not stop the run
    ASSERT_TRUE(m.terminate());
}

// Arms the global counter around a hundred steps, half of them minor. The first step is taken
// before counting begins, so the check covers the steps after it.
TEST_F(HostTest, StepsAllocateNothing) {
    Model m("M", SolverMode::variable_step);
    int counter = -1, gain = -1;
    chain(m, 2.0, 0.0, counter, gain);
    ASSERT_TRUE(m.initialize()) << m.error();
    ASSERT_TRUE(m.step(0.0));
    allocations = 0;
    count_allocations = true;
    // Results are gathered in a plain bool so that no test macro runs while allocations are being
    // counted. After a first failure the && skips the remaining steps.
    bool ok = true;
    // Even k are major steps: 50 of them, plus the one at time 0, give the 51 expected below.
    for (int k = 1; k <= 100; ++k) ok = ok && m.step(0.01 * k, k % 2 == 0);
    // Counting must stop before the checks, since the helper that copies the output allocates a
    // vector.
    count_allocations = false;
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(out(m, counter, 0)[0], 51); // the steps did run
    ASSERT_TRUE(m.terminate());
}

TEST_F(HostTest, ChainedBlocksInVariableStepModeWithMinorSteps) {
    Model m("VAR", SolverMode::variable_step);
    int counter = -1, gain = -1;
    chain(m, -1.0, 0.0, counter, gain);
    ASSERT_TRUE(m.initialize()) << m.error();
    struct Step {
        double t;
        bool major;
    };
    // Time 0.1 comes twice, first minor and then major, and both count. That makes three major
    // steps (0, 0.1, 0.3) and two minor ones (0.05, 0.1), with 0.3 as the last time.
    const Step steps[] = {{0.0, true}, {0.05, false}, {0.1, false}, {0.1, true}, {0.3, true}};
    for (const Step& s : steps) ASSERT_TRUE(m.step(s.t, s.major)) << m.error();
    EXPECT_EQ(out(m, counter, 0), (std::vector<double>{3, 2, 0.3}));
    EXPECT_EQ(out(m, gain, 0), (std::vector<double>{-3, -2, -0.3}));
    ASSERT_TRUE(m.terminate());
    // The gain was added first, so its size initialisation leaves the first trace. It shows that
    // the block sees the solver mode.
    EXPECT_EQ(traces()[0], "VAR/gain sizes model=VAR variable=1");
}

// Uses one counter with a period of 0.5. A step that is no hit for the block still succeeds; it
// just leaves the block's output as it was.
TEST_F(HostTest, DiscreteBlocksRunAtTheirMajorHitsOnly) {
    Model m("M", SolverMode::variable_step);
    const int counter = m.add_block(TEST_COUNTER_MODULE);
    ASSERT_TRUE(m.set_params(counter, one(0.5)));
    ASSERT_TRUE(m.initialize()) << m.error();
    // Hits at 0, 0.5, 1.0 (major); 0.5 as a minor step and 0.7 are not hits.
    const struct {
        double t;
        bool major;
    } steps[] = {{0.0, true}, {0.2, true}, {0.5, false}, {0.5, true}, {0.7, true}, {1.0, true}};
    for (const auto& s : steps) ASSERT_TRUE(m.step(s.t, s.major));
    // Three hits, no minor run, last hit at 1.0. Had the step at 0.7 run the block, the first
    // element would be 4.
    EXPECT_EQ(out(m, counter, 0), (std::vector<double>{3, 0, 1.0}));
    ASSERT_TRUE(m.terminate());
}

// Sends a width through two chained gains, so the second can be resolved only after the first. The
// same chain is tried with the default width, a driver's width and a source of fixed width.
TEST_F(HostTest, DynamicWidthsFollowSourcesDriverWidthsAndFirstInputs) {
    struct Case {
        const char* name;
        int external;       // width the driver gives the first gain's input, 0: none
        bool faulty_source; // a fixed width-3 block feeds the first gain
        int expected;
    };
    const Case cases[] = {
        {"unconnected input defaults to 1", 0, false, 1},
        {"driver width", 4, false, 4},
        {"fixed source width", 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m("M");
        const int g1 = m.add_block(TEST_GAIN_MODULE, "g1");
        const int g2 = m.add_block(TEST_GAIN_MODULE, "g2");
        ASSERT_TRUE(m.set_params(g1, one(2)));
        ASSERT_TRUE(m.set_params(g2, one(5)));
        ASSERT_TRUE(m.connect(g1, 0, g2, 0));
        int src = -1;
        if (c.faulty_source) {
            src = m.add_block(TEST_FAULTY_MODULE, "src");
            ASSERT_TRUE(m.set_params(src, one(8)));
            ASSERT_TRUE(m.connect(src, 0, g1, 0));
        }
        // With 0 no width is requested at all, which leaves the default of 1 in force.
        if (c.external > 0) {
            ASSERT_TRUE(m.set_external_input_width(g1, 0, c.external));
        }
        ASSERT_TRUE(m.initialize()) << m.error();
        for (int b : {g1, g2}) {
            EXPECT_EQ(m.input_width(b, 0), c.expected);
            EXPECT_EQ(m.output_width(b, 0), c.expected);
        }
        // The head is the block whose input is unconnected, the only kind the driver may write.
        // With a source in front, that is the source and no longer g1.
        const int head = c.faulty_source ? src : g1;
        std::vector<double> u(static_cast<std::size_t>(c.expected), 1.5);
        ASSERT_TRUE(m.set_input(head, 0, u)) << m.error();
        ASSERT_TRUE(m.step(0.0)) << m.error();
        // 1.5 times 2 times 5 is 15 for each element. The source passes its input on unchanged, so
        // the result is the same with it in front.
        EXPECT_EQ(out(m, g2, 0), std::vector<double>(u.size(), 15.0));
        ASSERT_TRUE(m.terminate());
    }
}

// Builds one faulty model per case and expects initialize to refuse it with the exact message,
// leaving the model terminated with its sized blocks cleaned up.
TEST_F(HostTest, BadModelsAreRefusedAndTheSizedBlocksTerminated) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything. They ignore the
        // results of the building calls; the case is judged by what initialize reports.
        void (*build)(Model&);
        const char* error;
    };
    const Case cases[] = {
        {"width mismatch",
         [](Model& m) {
             int a = m.add_block(TEST_COUNTER_MODULE), b = m.add_block(TEST_FAULTY_MODULE);
             m.set_params(a, one(0));
             m.set_params(b, one(0));
             m.connect(a, 0, b, 0);
         },
         "Width mismatch: output port 0 of 'M/test_counter' has width 3, input port 0 of "
         "'M/test_faulty' has width 1"},
        {"type mismatch",
         [](Model& m) {
             int a = m.add_block(TEST_PAIR_MODULE), b = m.add_block(TEST_GAIN_MODULE);
             m.set_params(a, one(0));
             m.set_params(b, one(1));
             m.connect(a, 0, b, 0);
         },
         "Data type mismatch: output port 0 of 'M/test_pair' is TEST_PAIR, input port 0 of "
         "'M/test_gain' is double"},
        {"algebraic loop",
         [](Model& m) {
             // Each gain needs the other's output before it can compute its own, so no execution
             // order exists.
             int a = m.add_block(TEST_GAIN_MODULE, "a"), b = m.add_block(TEST_GAIN_MODULE, "b");
             m.set_params(a, one(1));
             m.set_params(b, one(1));
             m.connect(a, 0, b, 0);
             m.connect(b, 0, a, 0);
         },
         "Algebraic loop between the blocks 'M/a', 'M/b'"},
        {"missing port",
         [](Model& m) {
             // Port counts are known only after the size initialisation, so a wrong port number is
             // reported by initialize.
             int a = m.add_block(TEST_COUNTER_MODULE), b = m.add_block(TEST_GAIN_MODULE);
             m.set_params(a, one(0));
             m.set_params(b, one(1));
             m.connect(a, 0, b, 3);
         },
         "Block 'M/test_gain' has no input port 3"},
        {"driver width on a missing port",
         [](Model& m) {
             int b = m.add_block(TEST_GAIN_MODULE);
             m.set_params(b, one(1));
             m.set_external_input_width(b, 2, 3);
         },
         "Block 'M/test_gain' has no input port 2"},
        {"not a block module", [](Model& m) { m.add_block(TEST_PLAIN_MODULE); },
         "Block 'M/test_plain': module '" TEST_PLAIN_MODULE "' did not answer as a block "
         "module"},
        {"states", [](Model& m) { m.set_params(m.add_block(TEST_FAULTY_MODULE), one(6)); },
         "Block 'M/test_faulty' declares states, which this host does not integrate"},
        {"parameter check",
         [](Model& m) {
             std::vector<mex::ArrayPtr> p;
             p.push_back(mex::make_string("two"));
             m.set_params(m.add_block(TEST_GAIN_MODULE), std::move(p));
         },
         "Block 'M/test_gain' (parameter check): gain must be a real scalar"},
        {"driver width against a fixed width",
         [](Model& m) {
             int b = m.add_block(TEST_FAULTY_MODULE);
             m.set_params(b, one(0));
             m.set_external_input_width(b, 0, 2);
         },
         "The width given to input port 0 of 'M/test_faulty' (2) differs from its declared "
         "width 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mex::clear_host_calls();
        Model m("M");
        c.build(m);
        EXPECT_FALSE(m.initialize());
        EXPECT_EQ(m.error(), c.error);
        EXPECT_EQ(m.state(), RunState::terminated);
        EXPECT_FALSE(m.step(0.0));
        // Every block that was sized got its termination; none was started.
        int sized = 0, terminated = 0;
        for (const std::string& t : traces()) {
            // The comparison adds 0 or 1. The leading space keeps a block name that ends in the
            // same word from matching.
            sized += t.find(" sizes") != std::string::npos;
            terminated += t.find(" terminate") != std::string::npos;
            EXPECT_EQ(t.find("start zeroed"), std::string::npos);
        }
        EXPECT_EQ(sized, terminated);
    }
}

TEST_F(HostTest, FailedStepStopsTheRunAndTerminationStillRunsWithoutStart) {
    Model m("M");
    int counter = -1, gain = -1;
    chain(m, 1.0, 0.0, counter, gain);
    const int faulty = m.add_block(TEST_FAULTY_MODULE);
    // With parameter 1 this block fails at t=1 but not at 0.5, so the run has one good step before
    // it stops.
    ASSERT_TRUE(m.set_params(faulty, one(1)));
    ASSERT_TRUE(m.initialize()) << m.error();
    ASSERT_TRUE(m.step(0.5));
    EXPECT_FALSE(m.step(1.0));
    EXPECT_EQ(m.error(), "Block 'M/test_faulty' (outputs): fault at t=1");
    EXPECT_FALSE(m.step(2.0));
    // The refusal replaces the block's own message, so a driver must read error() before it tries
    // another step.
    EXPECT_EQ(m.error(), "The run has stopped: terminate it");
    ASSERT_TRUE(m.terminate());
    const std::size_t calls = traces().size();
    EXPECT_TRUE(m.terminate()); // a second termination reaches no block
    EXPECT_EQ(traces().size(), calls);

    // A failure after the size initialisation: the counter is terminated though never started.
    mex::clear_host_calls();
    // Parameters may be changed again because the run was terminated. The traces were cleared
    // first; otherwise the start recorded in the first run would break the last check.
    ASSERT_TRUE(m.set_params(faulty, one(11)));
    EXPECT_FALSE(m.initialize());
    const std::vector<std::string> t = traces();
    EXPECT_NE(std::find(t.begin(), t.end(), "M/counter terminate unstarted"), t.end());
    EXPECT_EQ(std::find(t.begin(), t.end(), "M/counter start zeroed"), t.end());
}

TEST_F(HostTest, CustomTypeSignalsPassBetweenBlocksAndStartAtTheirZero) {
    Model m("M", SolverMode::variable_step);
    const int source = m.add_block(TEST_PAIR_MODULE, "source");
    const int sink = m.add_block(TEST_PAIR_MODULE, "sink");
    const int lonely = m.add_block(TEST_PAIR_MODULE, "lonely"); // unconnected sink
    ASSERT_TRUE(m.set_params(source, one(0)));
    ASSERT_TRUE(m.set_params(sink, one(1)));
    ASSERT_TRUE(m.set_params(lonely, one(1)));
    ASSERT_TRUE(m.connect(source, 0, sink, 0));
    ASSERT_TRUE(m.initialize()) << m.error();
    // The sink's output is an ordinary double port, so it reads zero until the sink first runs.
    EXPECT_EQ(out(m, sink, 0), (std::vector<double>{0, 0}));
    ASSERT_TRUE(m.step(0.5));
    ASSERT_TRUE(m.step(0.75, false));
    // The first element is the time of the latest step, 0.75, so the minor step ran both source
    // and sink.
    EXPECT_EQ(out(m, sink, 0), (std::vector<double>{0.75, 1}));
    EXPECT_EQ(out(m, lonely, 0), (std::vector<double>{-1, -1})); // the type's zero value
    EXPECT_EQ(m.output(source, 0), nullptr);                     // not a double port
    EXPECT_NE(m.output_data(source, 0), nullptr);
    EXPECT_NE(m.external_input(lonely, 0), nullptr);
    EXPECT_EQ(m.external_input(sink, 0), nullptr); // fed by the source
    EXPECT_FALSE(m.set_input(lonely, 0, {1.0, 2.0}));
    EXPECT_EQ(m.error(), "Input port 0 of 'M/lonely' is not of type double");
    ASSERT_TRUE(m.terminate());
}

TEST_F(HostTest, DriverRequestsAreCheckedAndAModelCanRunAgain) {
    Model m("M");
    EXPECT_EQ(m.add_block("/nonexistent/module.so"), -1);
    // Only the beginning of the message is fixed by the host, so the test searches for it instead
    // of comparing the whole text.
    EXPECT_NE(m.error().find("Cannot load module '/nonexistent/module.so'"), std::string::npos);
    const int gain = m.add_block(TEST_GAIN_MODULE);
    // Without a given name the block is called after its file, so adding the same module twice
    // collides.
    EXPECT_EQ(m.add_block(TEST_GAIN_MODULE), -1);
    EXPECT_EQ(m.error(), "Invalid or duplicate block name 'test_gain'");
    EXPECT_EQ(m.find_block("test_gain"), gain);
    EXPECT_FALSE(m.step(0.0));
    EXPECT_EQ(m.input_width(gain, 0), -1); // nothing is known before initialize
    // A bad block index is refused at once, unlike a bad port number, which can be judged only at
    // initialize.
    EXPECT_FALSE(m.connect(gain, 0, 7, 0));

    ASSERT_TRUE(m.set_params(gain, one(10)));
    ASSERT_TRUE(m.set_external_input_width(gain, 0, 2));
    {
        Model scoped("S");
        ASSERT_GE(scoped.add_block(TEST_GAIN_MODULE), 0);
        ASSERT_TRUE(scoped.set_params(0, one(1)));
        ASSERT_TRUE(scoped.initialize());
        mex::clear_host_calls();
    } // dropping a running model terminates its blocks
    EXPECT_EQ(traces(), std::vector<std::string>{"S/test_gain terminate"});
    // Parameters and input width were set once, before the loop, so the second pass also shows
    // that both survive terminate. The refused requests inside leave the run open.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(m.initialize()) << m.error();
        EXPECT_FALSE(m.set_params(gain, one(1)));
        EXPECT_EQ(m.error(), "The model cannot be changed while a run is open");
        EXPECT_FALSE(m.set_input(gain, 0, {1.0}));
        EXPECT_EQ(m.error(), "Input port 0 of 'M/test_gain' takes 2 values, not 1");
        // In the second pass storage kept from the first would still show 10 and -20 here.
        EXPECT_EQ(out(m, gain, 0), (std::vector<double>{0, 0})); // fresh storage every run
        ASSERT_TRUE(m.set_input(gain, 0, {1.0, -2.0}));
        ASSERT_TRUE(m.step(0.0));
        EXPECT_EQ(out(m, gain, 0), (std::vector<double>{10, -20}));
        ASSERT_TRUE(m.terminate());
    }
}

} // namespace
} // namespace pelidor::host

namespace pelidor::host {
namespace {

TEST_F(HostTest, AClockFeedsTheStepTimeAndTheDriverTheOtherElements) {
    Model m("CLOCK", SolverMode::variable_step);
    const int gain = m.add_block(TEST_GAIN_MODULE);
    ASSERT_GE(gain, 0) << m.error();
    ASSERT_TRUE(m.set_params(gain, one(2.0)));
    ASSERT_TRUE(m.set_external_input_width(gain, 0, 3));
    ASSERT_TRUE(m.feed_clock(gain, 0));
    ASSERT_TRUE(m.initialize()) << m.error();
    const double rest[] = {5.0, 7.0};
    // Starts at element 1 because element 0 belongs to the clock.
    ASSERT_TRUE(m.set_input_from(gain, 0, 1, rest, 2)) << m.error();
    ASSERT_TRUE(m.step(0.25));
    // The gain of 2 turns the time 0.25 into 0.5, and the driver's 5 and 7 into 10 and 14.
    EXPECT_EQ(out(m, gain, 0), (std::vector<double>{0.5, 10.0, 14.0}));
    ASSERT_TRUE(m.step(1.5, /*major=*/false));
    // Minor steps feed the clock too: 1.5 times 2 is 3.
    EXPECT_EQ(out(m, gain, 0)[0], 3.0);
    // Writes past the port's width are refused and change nothing.
    EXPECT_FALSE(m.set_input_from(gain, 0, 2, rest, 2));
    // Element 4 lies beyond a width of 3, so the request is refused even though it would write
    // nothing.
    EXPECT_FALSE(m.set_input_from(gain, 0, 4, rest, 0));
    ASSERT_TRUE(m.step(2.0));
    // The driver's elements keep their values from step to step, and only the clock's element
    // moves on: 2.0 times 2 is 4.
    EXPECT_EQ(out(m, gain, 0), (std::vector<double>{4.0, 10.0, 14.0}));
    ASSERT_TRUE(m.terminate());
}

// The model is never initialised here: add_block has already loaded the module, which is enough to
// look up symbols. An unknown name, a null name and an index outside the model all give null.
TEST_F(HostTest, ExportedSymbolsOfABlocksModule) {
    Model m("SYM");
    const int gain = m.add_block(TEST_GAIN_MODULE);
    ASSERT_GE(gain, 0) << m.error();
    EXPECT_NE(m.symbol(gain, "mexFunction"), nullptr);
    EXPECT_EQ(m.symbol(gain, "no_such_entry"), nullptr);
    EXPECT_EQ(m.symbol(gain, nullptr), nullptr);
    EXPECT_EQ(m.symbol(gain + 1, "mexFunction"), nullptr);
    EXPECT_EQ(m.symbol(-1, "mexFunction"), nullptr);
}

} // namespace
} // namespace pelidor::host
