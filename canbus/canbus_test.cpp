// The CAN blocks as a simulator sees them: loaded by the simulation host, sized from their
// dialog parameters, stepped in fixed-step and variable-step runs, chained send -> receive in
// one model; plus the direct call from MATLAB and the frame record layout itself.
#include "canbus/can_frame.hpp"
#include "platform/host/host.hpp"
#include "platform/sfun/sfun.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace pelidor::canbus {
namespace {

using host::Model;
using host::SolverMode;
using Bytes = std::array<std::uint8_t, 8>;

// ---- parameters ----

mex::ArrayPtr logical_scalar() {
    // The value is true, which as the number 1 would be a good address, so the class alone has to
    // cause the refusal.
    mex::ArrayPtr a(mxCreateLogicalMatrix(1, 1));
    static_cast<bool*>(mxGetData(a.get()))[0] = true;
    return a;
}
// The imaginary part stays at the zero it is created with: the checks refuse an array for being
// complex, whatever its values.
mex::ArrayPtr complex_scalar() {
    mex::ArrayPtr a(mxCreateDoubleMatrix(1, 1, mxCOMPLEX));
    mxGetPr(a.get())[0] = 1.0;
    return a;
}
mex::ArrayPtr empty_matrix() {
    return mex::ArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL));
}
// The array is 1 by 1 and therefore not empty, which leaves the sparse storage as the property
// under test.
mex::ArrayPtr sparse_scalar() {
    return mex::ArrayPtr(mxCreateSparse(1, 1, 1, mxREAL));
}
// Keeps the identifiers in their integer class, so that they reach numeric_element through its
// int32 case instead of as doubles.
mex::ArrayPtr int32_row(const std::vector<std::int32_t>& values) {
    mex::ArrayPtr a(mxCreateNumericMatrix(1, values.size(), mxINT32_CLASS, mxREAL));
    std::memcpy(mxGetData(a.get()), values.data(), values.size() * sizeof(std::int32_t));
    return a;
}
mex::ArrayPtr single_scalar(float value) {
    mex::ArrayPtr a(mxCreateNumericMatrix(1, 1, mxSINGLE_CLASS, mxREAL));
    static_cast<float*>(mxGetData(a.get()))[0] = value;
    return a;
}

// The pushes follow the dialog order, since the block finds its parameters by position: address 0,
// identifiers 1, period 2. Each call makes new arrays, because a model takes over the ones it is
// given.
std::vector<mex::ArrayPtr> send_params(double address, const std::vector<double>& ids,
                                       double period) {
    std::vector<mex::ArrayPtr> p;
    p.push_back(mex::make_scalar(address));
    p.push_back(mex::make_row(ids));
    p.push_back(mex::make_scalar(period));
    return p;
}
// The receive block has no address, so the identifiers come first and the period second, as
// check_receive_params expects them.
std::vector<mex::ArrayPtr> receive_params(const std::vector<double>& ids, double period) {
    std::vector<mex::ArrayPtr> p;
    p.push_back(mex::make_row(ids));
    p.push_back(mex::make_scalar(period));
    return p;
}

// ---- frames ----

struct Frame {
    // The fields are copies of a record, not pointers into it, so a Frame keeps its values when
    // the send block overwrites its record array at the next tick.
    std::int32_t id;
    Bytes data;
    std::uint16_t counter;
    // Compares identifier, data and counter together, so one EXPECT_EQ on two vectors of frames
    // also checks their number and their order in the buffer.
    bool operator==(const Frame&) const = default;
};

// gtest uses this operator to print frames when a comparison fails. The bytes are cast to int
// because a uint8_t would be printed as a character.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
    os << "{id " << f.id << ", data";
    for (auto b : f.data) os << ' ' << int(b);
    return os << ", counter " << f.counter << '}';
}

// The frames of a buffer, checking the fixed bytes of every record on the way.
std::vector<Frame> frames_of(const void* signal) {
    const auto* buffer = static_cast<const CanFrameBuffer*>(signal);
    std::vector<Frame> out;
    if (buffer->count == 0) {
        // A count of 0 has to come with a null pointer, so that a stale address left behind by an
        // earlier tick shows up here.
        EXPECT_EQ(buffer->records, nullptr);
        return out;
    }
    for (std::uint32_t r = 0; r < buffer->count; ++r) {
        // Records lie back to back without padding, so record 2 starts at byte 38.
        const std::uint8_t* rec = buffer->records + r * frame_record_size;
        // The OR of the four bytes is 0 only when each of them is 0, so one check covers them all.
        EXPECT_EQ(rec[0] | rec[1] | rec[2] | rec[16], 0) << "reserved bytes of record " << r;
        EXPECT_EQ(rec[15], 8) << "data length of record " << r;
        // The identifier and the counter go through the same readers that other code uses. Their
        // byte positions are pinned separately by the test of the record layout, so an error made
        // alike in writer and reader would be caught there.
        Frame f{frame_record_id(rec), {}, frame_record_counter(rec)};
        std::memcpy(f.data.data(), frame_record_data(rec), 8);
        out.push_back(f);
    }
    return out;
}

// Eight consecutive values starting at the seed, wrapping past 255: seed 250 gives 250 to 255,
// then 0 and 1. A byte in the wrong place or from another port therefore changes the result.
Bytes bytes_for(std::uint8_t seed) {
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed + i);
    return b;
}

// Compares the number of live mxArrays before and after each test, so a parameter or output array
// that is never destroyed fails the test that made it. TearDown runs after the locals of the test
// body are gone, which means that models and ArrayPtrs declared there have already given up their
// arrays.
class CanbusTest : public ::testing::Test {
protected:
    void SetUp() override { arrays_ = mex::live_arrays(); }
    void TearDown() override { EXPECT_EQ(mex::live_arrays(), arrays_); }

    // A failed ASSERT returns from the function it stands in, which must return void. Here it ends
    // only this helper: the calling test is marked as failed but goes on.
    static void set_bytes(Model& m, int block, int port, const Bytes& bytes) {
        void* storage = m.external_input(block, port);
        ASSERT_NE(storage, nullptr);
        std::memcpy(storage, bytes.data(), bytes.size());
    }
    // Returns a copy, so a value read before a step can still be compared after the block has
    // written its output again.
    static Bytes bytes_out(const Model& m, int block, int port) {
        Bytes b{};
        std::memcpy(b.data(), m.output_data(block, port), b.size());
        return b;
    }

private:
    std::size_t arrays_ = 0;
};

// ---- the record and the arithmetic both blocks share ----

TEST_F(CanbusTest, FrameRecordIsNineteenPackedLittleEndianBytes) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    // One byte longer than a record to serve as a guard. Filling everything with 0xEE first also
    // reveals a byte the writer forgets, because even the reserved bytes must turn from 0xEE into
    // 0.
    std::uint8_t rec[frame_record_size + 1];
    std::memset(rec, 0xEE, sizeof rec);
    write_frame_record(rec, 0x12345678, data.data(), 0xABCD);
    // By offset: 0 to 2 reserved, 3 to 6 the identifier with its low byte first, 7 to 14 the data,
    // 15 the length, 16 reserved, 17 and 18 the counter. The two 8s side by side are the last data
    // byte and the length.
    const std::uint8_t expected[frame_record_size] = {0, 0, 0, 0x78, 0x56, 0x34, 0x12, 1,    2,   3,
                                                      4, 5, 6, 7,    8,    8,    0,    0xCD, 0xAB};
    EXPECT_EQ(std::memcmp(rec, expected, frame_record_size), 0);
    EXPECT_EQ(rec[frame_record_size], 0xEE) << "wrote past the record";
    EXPECT_EQ(frame_record_id(rec), 0x12345678);
    EXPECT_EQ(frame_record_counter(rec), 0xABCD);

    // A negative identifier has to survive the trip through unsigned bytes, sign included, and the
    // second write must replace every byte of the first identifier.
    write_frame_record(rec, -2, data.data(), 0);
    EXPECT_EQ(std::vector<int>(rec + 3, rec + 7), (std::vector<int>{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(frame_record_id(rec), -2);
}

TEST_F(CanbusTest, IdentifiersTruncateTowardZeroAndSaturate) {
    // The fractions tell truncation from its neighbours: rounding would turn 256.9 into 257, and
    // rounding down would turn -3.7 into -4. The rows from 1e12 on have no int32 value of their
    // own and must take the branches ahead of the cast.
    const struct {
        double value;
        std::int32_t id;
    } cases[] = {{256.0, 256},
                 {256.9, 256},
                 {-3.7, -3},
                 {0x1FFFFFFF, 0x1FFFFFFF},
                 {1e12, INT32_MAX},
                 {-1e12, INT32_MIN},
                 {std::numeric_limits<double>::infinity(), INT32_MAX},
                 {std::nan(""), 0}};
    for (const auto& c : cases) EXPECT_EQ(can_identifier(c.value), c.id) << c.value;
}

TEST_F(CanbusTest, PeriodTickCountsWholePeriodsUpToRounding) {
    // With a period of 0.25, 0.375 is 1.5 periods and still a single tick, while 0.5 is exactly
    // two and already an overrun. An infinite period makes every finite step 0 periods long, so it
    // never ticks; the dialog checks refuse it before a block could use it.
    const struct {
        double t, last, period;
        Tick tick;
    } cases[] = {
        {0.0, 0.0, 0.25, Tick::none},
        {0.125, 0.0, 0.25, Tick::none},
        {0.25, 0.0, 0.25, Tick::tick},
        {0.375, 0.0, 0.25, Tick::tick},
        {0.5, 0.0, 0.25, Tick::overrun},
        {0.3, 0.2, 0.1, Tick::tick},      // 0.0999... periods
        {0.2, 0.25, 0.25, Tick::overrun}, // time went back
        {std::nan(""), 0.0, 0.25, Tick::overrun},
        {1e9, 0.0, std::numeric_limits<double>::infinity(), Tick::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(period_tick(c.t, c.last, c.period), c.tick) << c.t << " after " << c.last;

    // The first step of a run: time 0 is the reference when the step is within two periods.
    const struct {
        double t;
        Tick tick;
        double last; // the slot afterwards
    } first[] = {{0.0, Tick::none, 0.0},
                 {0.3, Tick::tick, 0.0},
                 {10.0, Tick::none, 10.0},
                 {-1.0, Tick::none, -1.0}};
    // At 0.3 the step is 1.2 periods from 0 and ticks, yet the slot stays at 0, because storing t
    // is left to the caller. 10.0 and -1.0 are 40 and -4 periods away, so step_tick itself makes
    // them the reference.
    for (const auto& c : first) {
        double last = no_step_yet;
        EXPECT_EQ(step_tick(c.t, last, 0.25), c.tick) << c.t;
        EXPECT_EQ(last, c.last) << c.t;
    }
    // The NaN step leaves 0 in the slot, so 0.5 is then exactly two periods on and overruns. Were
    // the slot still unset, 0.5 would be taken as a new reference and give none.
    double last = no_step_yet;
    EXPECT_EQ(step_tick(std::nan(""), last, 0.25), Tick::overrun);
    EXPECT_EQ(step_tick(0.5, last, 0.25), Tick::overrun) << "only the first step is special";
}

// ---- sizes and parameters ----

std::vector<double> row_of(const mex::ArrayPtr& a) {
    // Reads the array as doubles and goes by its element count, so the shape of the result, row or
    // column, makes no difference to the comparison.
    const double* p = mxGetPr(a.get());
    return std::vector<double>(p, p + mxGetNumberOfElements(a.get()));
}

TEST_F(CanbusTest, DirectCallSizesThePortsFromTheIdentifierCount) {
    std::string why;
    auto busout = host::Module::load(BUSOUT_MODULE, why);
    ASSERT_TRUE(busout) << why;
    auto busin = host::Module::load(BUSIN_MODULE, why);
    ASSERT_TRUE(busin) << why;

    auto sp = send_params(1, {0x100, 0x200, 0x300}, 0.25);
    // Asks for three results, which the checks below read as the counts, the widths of the inputs
    // and the widths of the outputs.
    mex::MexCall out = mex::call_mex(busout->entry(), 3, {sp[0].get(), sp[1].get(), sp[2].get()});
    ASSERT_FALSE(out.failed) << out.error;
    // [inputs, outputs, parameters, sample times, options]
    EXPECT_EQ(row_of(out.outputs[0]), (std::vector<double>{4, 1, 3, 0, 0}));
    // Three identifiers make three inputs of 8 bytes, and the trigger with its address, identifier
    // and delay follows as the fourth, 3 wide.
    EXPECT_EQ(row_of(out.outputs[1]), (std::vector<double>{8, 8, 8, 3}));
    EXPECT_EQ(row_of(out.outputs[2]), (std::vector<double>{1}));

    // The receive block mirrors this: one input that carries a single buffer value, and one output
    // of 8 bytes for each of the two identifiers.
    auto rp = receive_params({0x100, 0x200}, 0.5);
    mex::MexCall in = mex::call_mex(busin->entry(), 3, {rp[0].get(), rp[1].get()});
    ASSERT_FALSE(in.failed) << in.error;
    EXPECT_EQ(row_of(in.outputs[0]), (std::vector<double>{1, 2, 2, 0, 0}));
    EXPECT_EQ(row_of(in.outputs[1]), (std::vector<double>{1}));
    EXPECT_EQ(row_of(in.outputs[2]), (std::vector<double>{8, 8}));

    // More identifiers than ports the platform supports: refused with its reason, no crash.
    std::vector<double> many(static_cast<std::size_t>(sfun::max_ports), 1.0);
    auto big = send_params(1, many, 0.25);
    mex::MexCall refused =
        mex::call_mex(busout->entry(), 1, {big[0].get(), big[1].get(), big[2].get()});
    EXPECT_TRUE(refused.failed);
    // The identifiers alone would just fit; the trigger input makes it one port too many. The same
    // identifier repeated throughout passes the parameter check, so the refusal comes from the
    // port count.
    EXPECT_EQ(refused.error, "invalid number of input ports (4097)");
}

TEST_F(CanbusTest, ParameterChecksReportTheFirstFailure) {
    const std::string count_msg = param_count_message;
    const std::string address_msg = "1st parameter to S-function must be an integer upper to 0!";
    const std::string ids_msg = "2nd parameter to S-function must be an integer array!";
    const std::string period_msg = "3rd parameter to S-function must be a number upper to 0!";
    const std::string in_ids_msg = "1st parameter to S-function must be an integer array!";
    const std::string in_period_msg = "2nd parameter to S-function must be a number upper to 0!";
    // Makes a new scalar at each call, since every case owns its arrays. Despite the name it also
    // supplies the bad values.
    auto good = [](double v) { return mex::make_scalar(v); };
    auto ids = [] { return mex::make_row({0x100, 0x200}); };
    const double inf = std::numeric_limits<double>::infinity();

    struct Case {
        const char* name;
        bool send;
        std::vector<mex::ArrayPtr> params;
        std::string error; // "" when accepted
    };
    std::vector<Case> cases;
    // The parameters are taken by value and moved into the case one at a time. The fold over the
    // comma operator pushes them from left to right, which keeps them in dialog order.
    auto add = [&](const char* name, bool send, std::string error, auto... params) {
        Case c{name, send, {}, std::move(error)};
        (c.params.push_back(std::move(params)), ...);
        cases.push_back(std::move(c));
    };
    // The number of parameters is checked before any value is read, so both of these cases get the
    // count message although the parameters they do have are valid.
    add("send: two parameters", true, count_msg, good(1), ids());
    add("send: four parameters", true, count_msg, good(1), ids(), good(1), good(1));
    add("address 0", true, address_msg, good(0), ids(), good(0.1));
    add("address 0.5", true, address_msg, good(0.5), ids(), good(0.1));
    add("address NaN", true, address_msg, good(std::nan("")), ids(), good(0.1));
    add("address logical", true, address_msg, logical_scalar(), ids(), good(0.1));
    add("address empty", true, address_msg, empty_matrix(), ids(), good(0.1));
    add("address sparse", true, address_msg, sparse_scalar(), ids(), good(0.1));
    add("address complex", true, address_msg, complex_scalar(), ids(), good(0.1));
    add("address text", true, address_msg, mex::make_string("1"), ids(), good(0.1));
    // All three parameters are bad here, and the answer has to be the message for the address, the
    // first in the order of check_send_params.
    add("address first of two bad checks", true, address_msg, good(0), empty_matrix(), good(0));
    add("ids empty", true, ids_msg, good(1), empty_matrix(), good(0.1));
    add("ids logical", true, ids_msg, good(1), logical_scalar(), good(0.1));
    add("ids text", true, ids_msg, good(1), mex::make_string("abc"), good(0.1));
    add("ids complex", true, ids_msg, good(1), complex_scalar(), good(0.1));
    add("period 0", true, period_msg, good(1), ids(), good(0));
    add("period negative", true, period_msg, good(1), ids(), good(-0.25));
    add("period two elements", true, period_msg, good(1), ids(), mex::make_row({0.1, 0.2}));
    add("period sparse", true, period_msg, good(1), ids(), sparse_scalar());
    add("period NaN", true, period_msg, good(1), ids(), good(std::nan("")));
    add("period infinite", true, period_msg, good(1), ids(), good(inf));
    // One bad element is enough to refuse the list, wherever it stands: here it comes after a
    // valid identifier, two lines further down before one.
    add("ids NaN", true, ids_msg, good(1), mex::make_row({0x100, std::nan("")}), good(0.1));
    add("ids infinite", true, ids_msg, good(1), mex::make_row({inf}), good(0.1));
    add("ids minus infinite", true, ids_msg, good(1), mex::make_row({-inf, 0x100}), good(0.1));
    add("ids beyond 32 bits", true, ids_msg, good(1), mex::make_row({1e300}), good(0.1));
    add("ids just beyond 32 bits", true, ids_msg, good(1), mex::make_row({2147483648.0}),
        good(0.1));
    add("ids at the 32-bit limits", true, "", good(1),
        mex::make_row({2147483647.9, -2147483648.9, 0x1FFFFFFF}), good(0.1));
    // Each parameter arrives in another class: the address as double, the identifiers as int32 and
    // the period as single. 0.5 is exact in single precision, so nothing is lost on the way.
    add("send: integer classes accepted", true, "", good(2), int32_row({0x100, 0x7FF}),
        single_scalar(0.5f));
    add("receive: one parameter", false, count_msg, ids());
    add("receive: three parameters", false, count_msg, ids(), good(1), good(1));
    add("receive ids empty", false, in_ids_msg, empty_matrix(), good(0.1));
    add("receive ids sparse", false, in_ids_msg, sparse_scalar(), good(0.1));
    add("receive period 0", false, in_period_msg, ids(), good(0));
    add("receive period complex", false, in_period_msg, ids(), complex_scalar());
    add("receive period infinite", false, in_period_msg, ids(), good(inf));
    add("receive ids NaN", false, in_ids_msg, mex::make_row({std::nan("")}), good(0.1));
    add("receive ids infinite", false, in_ids_msg, mex::make_row({0x100, inf}), good(0.1));
    add("receive ids beyond 32 bits", false, in_ids_msg, mex::make_row({-1e300}), good(0.1));
    add("receive: integer classes accepted", false, "", int32_row({0x100}), good(0.01));

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto module = host::Module::load(c.send ? BUSOUT_MODULE : BUSIN_MODULE, why);
        ASSERT_TRUE(module) << why;
        std::vector<const mxArray*> args;
        // The direct call only borrows the arrays through raw pointers. It has to come before
        // set_params below, which moves the arrays out of the case.
        for (const auto& p : c.params) args.push_back(p.get());
        mex::MexCall call = mex::call_mex(module->entry(), 0, args);
        // An accepted case has an empty error text, so the same field gives both the expected
        // outcome and the expected message.
        EXPECT_EQ(call.failed, !c.error.empty());
        EXPECT_EQ(call.error, c.error);

        // The same through a model: the host refuses to run it, naming the block.
        Model m("M");
        const int b = m.add_block(c.send ? BUSOUT_MODULE : BUSIN_MODULE);
        ASSERT_GE(b, 0) << m.error();
        ASSERT_TRUE(m.set_params(b, std::move(c.params)));
        if (c.error.empty()) {
            EXPECT_TRUE(m.initialize()) << m.error();
        } else {
            EXPECT_FALSE(m.initialize());
            // The host puts the model, the block and the phase in front of the text the block has
            // set. The text after the prefix must equal the one from the direct call.
            EXPECT_EQ(m.error(), std::string("Block 'M/") + (c.send ? "busout" : "busin") +
                                     "' (size initialisation): " + c.error);
        }
        // Terminating has to succeed for a refused model as well, where the block never reached
        // its start and has nothing to free.
        EXPECT_TRUE(m.terminate());
    }
}

TEST_F(CanbusTest, PortsCarryBytesDoublesAndTheBufferType) {
    Model m("M");
    const int out = m.add_block(BUSOUT_MODULE);
    const int in = m.add_block(BUSIN_MODULE);
    // The sender lists two identifiers and the receiver three. The port counts below therefore
    // differ, 3 inputs against 3 outputs by different routes: two data inputs plus the trigger,
    // and one output per identifier.
    ASSERT_TRUE(m.set_params(out, send_params(1, {0x100, 0x200}, 0.25)));
    ASSERT_TRUE(m.set_params(in, receive_params({0x100, 0x200, 0x300}, 0.25)));
    ASSERT_TRUE(m.connect(out, 0, in, 0));
    ASSERT_TRUE(m.initialize()) << m.error();
    const int type = m.data_type_id(can_datatype_name);
    ASSERT_GE(type, sfun::dtype_first_custom);
    // Registered types are numbered from dtype_first_custom, so subtracting it turns the id into
    // an index in the host's type table.
    EXPECT_EQ(
        m.record(out)->types->types[static_cast<std::size_t>(type - sfun::dtype_first_custom)].size,
        sizeof(CanFrameBuffer));
    EXPECT_EQ(m.num_input_ports(out), 3);
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(m.input_data_type(out, p), sfun::dtype_uint8);
        EXPECT_EQ(m.input_width(out, p), 8);
    }
    EXPECT_EQ(m.input_data_type(out, 2), sfun::dtype_double);
    EXPECT_EQ(m.input_width(out, 2), 3);
    EXPECT_EQ(m.output_data_type(out, 0), type);
    // Both blocks register the type under the same name and must end up with the same id, or the
    // connection between them would join two different types.
    EXPECT_EQ(m.input_data_type(in, 0), type);
    EXPECT_EQ(m.num_output_ports(in), 3);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(m.output_data_type(in, p), sfun::dtype_uint8);
        EXPECT_EQ(m.output_width(in, p), 8);
    }
    EXPECT_EQ(m.block_options(out), 0u);
    EXPECT_EQ(m.block_options(in), 0u);
    // Neither a sample time nor an option is declared: the block is run at every step and finds
    // its own ticks.
    EXPECT_EQ(m.record(out)->num_sample_times, 0);
    // No step has run yet, so this is the zero value given at registration and not something the
    // block has put out.
    EXPECT_TRUE(frames_of(m.output_data(out, 0)).empty()) << "the type's zero is an empty buffer";
    ASSERT_TRUE(m.terminate());

    // A driver giving a data input another width than its 8 bytes is refused.
    Model w("W");
    const int b = w.add_block(BUSOUT_MODULE);
    ASSERT_TRUE(w.set_params(b, send_params(1, {0x100}, 0.25)));
    // Width 4 stands against the 8 declared for a data input. The block copies eight bytes from
    // that port, so the host has to refuse the model before the first step.
    ASSERT_TRUE(w.set_external_input_width(b, 0, 4));
    EXPECT_FALSE(w.initialize());
    EXPECT_EQ(
        w.error(),
        "The width given to input port 0 of 'W/busout' (4) differs from its declared width 8");
    w.terminate();
}

// ---- the send block ----

TEST_F(CanbusTest, SendPacksEveryIdentifierOncePerPeriod) {
    Model m("M");
    const int b = m.add_block(BUSOUT_MODULE);
    ASSERT_TRUE(m.set_params(b, send_params(1, {0x100, 0x200}, 0.25)));
    ASSERT_TRUE(m.initialize()) << m.error();
    const std::uint8_t* first_records = nullptr;
    std::uint16_t counter = 0;
    for (int k = 0; k <= 8; ++k) { // fixed step 0.125: a tick at every second step
        const double t = 0.125 * k;
        // The seeds of the first input run from 0 to 80 and those of the second from 100 to 180,
        // so the two never carry the same bytes and swapped ports would be noticed.
        set_bytes(m, b, 0, bytes_for(static_cast<std::uint8_t>(10 * k)));
        set_bytes(m, b, 1, bytes_for(static_cast<std::uint8_t>(10 * k + 100)));
        ASSERT_TRUE(m.step(t)) << m.error();
        const std::vector<Frame> frames = frames_of(m.output_data(b, 0));
        // t = 0 is the reference and not a tick, and odd k lie half a period after the last one.
        // Ticks fall on k = 2, 4, 6 and 8.
        if (k == 0 || k % 2 == 1) {
            EXPECT_TRUE(frames.empty()) << "t=" << t;
            continue;
        }
        const std::vector<Frame> expected = {
            {0x100, bytes_for(static_cast<std::uint8_t>(10 * k)), counter},
            {0x200, bytes_for(static_cast<std::uint8_t>(10 * k + 100)),
             static_cast<std::uint16_t>(counter + 1)}};
        EXPECT_EQ(frames, expected) << "t=" << t;
        // One counter runs across all identifiers: the tick at k = 2 uses 0 and 1, the tick at k =
        // 4 goes on with 2 and 3.
        counter = static_cast<std::uint16_t>(counter + 2);
        // Ticks reuse one record array: nothing is allocated per step.
        const auto* records = static_cast<const CanFrameBuffer*>(m.output_data(b, 0))->records;
        if (first_records == nullptr) first_records = records;
        EXPECT_EQ(records, first_records);
    }
    ASSERT_TRUE(m.terminate());
    // The host still lets the output be read after termination, which is why the block has to
    // empty the buffer when it frees the records.
    EXPECT_TRUE(frames_of(m.output_data(b, 0)).empty()) << "no pointer to freed records";
}

TEST_F(CanbusTest, StepsAgainstThePeriod) {
    const std::string overrun = std::string("Block 'M/busout' (outputs): ") + overrun_message;
    struct Case {
        const char* name;
        double period;
        std::vector<double> times;
        std::vector<std::size_t> frames; // records per step; the run fails after the last
        bool fails;
    };
    // Ticks are measured from the last tick and not on a fixed grid. After a first tick at 0.475,
    // the step to 0.5 is only 0.1 periods and sends nothing. In the run from 10 s, the ticks at
    // 10.25 and 10.5 are one period apart, but 11 is two periods after the last and overruns.
    const Case cases[] = {
        {"step equal to the period", 0.25, {0, 0.25, 0.5, 0.75}, {0, 1, 1, 1}, false},
        {"step half the period", 0.25, {0, 0.125, 0.25, 0.375, 0.5}, {0, 0, 1, 0, 1}, false},
        {"step of 0.1 with decimal times",
         0.1,
         {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7},
         {0, 1, 1, 1, 1, 1, 1, 1},
         false},
        {"step longer than the period", 0.25, {0, 0.5}, {0}, true},
        {"time going back", 0.25, {0, 0.25, 0.125}, {0, 1}, true},
        {"the same time again", 0.25, {0, 0.25, 0.25, 0.5}, {0, 1, 0, 1}, false},
        {"first step at one period", 0.25, {0.25, 0.5}, {1, 1}, false},
        {"first step at 1.9 periods", 0.25, {0.475, 0.5}, {1, 0}, false},
        // A run starting far from 0 takes its first step as the reference.
        {"a run starting at 10 s", 0.25, {10, 10.125, 10.25, 10.5, 11}, {0, 0, 1, 1}, true},
        {"a run starting at -1 s", 0.25, {-1, -0.75, -0.5}, {0, 1, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m("M");
        const int b = m.add_block(BUSOUT_MODULE);
        const int rx = m.add_block(BUSIN_MODULE);
        ASSERT_TRUE(m.set_params(b, send_params(1, {0x100}, c.period)));
        ASSERT_TRUE(m.set_params(rx, receive_params({0x100}, c.period)));
        ASSERT_TRUE(m.connect(b, 0, rx, 0));
        ASSERT_TRUE(m.initialize()) << m.error();
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            // Seeds start at 1, so the bytes sent are never 0 and cannot be confused with a
            // receiver output that was never written.
            const auto seed = static_cast<std::uint8_t>(i + 1);
            set_bytes(m, b, 0, bytes_for(seed));
            const bool ok = m.step(c.times[i]);
            // A failing case has one time more than it has frame counts, so this index is reached
            // only there. The message names busout although the receiver has the same period,
            // because the sender runs first.
            if (i == c.frames.size()) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(m.error(), overrun);
                break;
            }
            ASSERT_TRUE(ok) << m.error();
            EXPECT_EQ(frames_of(m.output_data(b, 0)).size(), c.frames[i]) << "t=" << c.times[i];
            // The receiver ticks with the sender and shows the bytes just sent.
            if (c.frames[i] != 0) {
                EXPECT_EQ(bytes_out(m, rx, 0), bytes_for(seed));
            }
        }
        // An overrun stops the run, and nothing else may: the two sides must agree for the
        // accepted cases as well.
        EXPECT_EQ(m.state() == host::RunState::stopped, c.fails);
        EXPECT_TRUE(m.terminate());
    }
}

TEST_F(CanbusTest, TriggerMutesItsIdentifierForItsDelay) {
    Model m("M");
    const int b = m.add_block(BUSOUT_MODULE);
    // The block address is 5, so a trigger that names 6 must have no effect on any identifier.
    ASSERT_TRUE(m.set_params(b, send_params(5, {0x100, 0x200, 0x300}, 0.25)));
    ASSERT_TRUE(m.initialize()) << m.error();
    struct Step {
        double t;
        std::vector<double> trigger;
        std::vector<std::int32_t> ids; // identifiers in the buffer
    };
    const std::vector<std::int32_t> all = {0x100, 0x200, 0x300};
    const std::vector<std::int32_t> no_100 = {0x200, 0x300};
    const std::vector<std::int32_t> no_200 = {0x100, 0x300};
    // At 2.0 the trigger sets the next emission of 0x100 to 2.0 + 0.5 = 2.5, which leaves it out
    // at 2.0 and 2.25 and sends it again at 2.5. At 3.25 the vector differs from the stored one
    // and names address 5, so 0x200 is due at 3.5 and skips a single tick.
    const Step steps[] = {
        {0.25, {0, 0, 0}, all},
        {1.75, {0, 0, 0}, all},
        {2.0, {5, 0x100, 0.5}, no_100}, // muted until the first tick at or after 2.5
        {2.25, {5, 0x100, 0.5}, no_100},
        {2.5, {5, 0x100, 0.5}, all}, // the same vector again changes nothing
        {2.75, {5, 0x100, 0.5}, all},
        {3.0, {6, 0x200, 1.0}, all}, // another block's address: only stored
        {3.25, {5, 0x200, 0.25}, no_200},
        {3.5, {5, 0x200, 0.25}, all},
        {3.75, {5, 0x200, 0.0}, all}, // a changed vector with no delay: due at once
        {4.0, {5, 0x250, 9.0}, all},  // no such identifier
    };
    double t = 0.0;
    for (const Step& s : steps) {
        // Non-tick steps in between see the trigger too, without consuming it.
        while (t + 0.25 < s.t + 1e-12) {
            // Moves on by half a period: between the rows at 1.75 and 2.0 there is one step at
            // 1.875, which already sees the new trigger. If that step stored it, the tick at 2.0
            // would find no change and mute nothing. The small margin in the condition lets this
            // step happen when exactly one period is left.
            t += 0.125;
            ASSERT_TRUE(m.set_input(b, 3, s.trigger));
            ASSERT_TRUE(m.step(t)) << m.error();
        }
        ASSERT_TRUE(m.set_input(b, 3, s.trigger));
        ASSERT_TRUE(m.step(s.t)) << m.error();
        t = s.t;
        std::vector<std::int32_t> ids;
        // Collected in buffer order, so the comparison also shows that the remaining identifiers
        // move up without a gap and keep their parameter order.
        for (const Frame& f : frames_of(m.output_data(b, 0))) ids.push_back(f.id);
        EXPECT_EQ(ids, s.ids) << "t=" << s.t;
    }
    ASSERT_TRUE(m.terminate());
}

TEST_F(CanbusTest, FrameCounterWrapsAfter65535) {
    // 1024 identifiers: 64 ticks use counters 0..65535, the 65th starts again at 0.
    std::vector<double> ids(1024);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<double>(i);
    Model m("M");
    const int b = m.add_block(BUSOUT_MODULE);
    ASSERT_TRUE(m.set_params(b, send_params(1, ids, 1.0)));
    ASSERT_TRUE(m.initialize()) << m.error();
    // Sets the reference at 0 without sending, so that tick number n falls at time n and the
    // counters start with tick 1.
    ASSERT_TRUE(m.step(0.0));
    for (int tick = 1; tick <= 65; ++tick) {
        ASSERT_TRUE(m.step(tick)) << m.error();
        const std::vector<Frame> frames = frames_of(m.output_data(b, 0));
        ASSERT_EQ(frames.size(), 1024u);
        // The cast wraps just as the block's counter does: for tick 65 the product is 64 * 1024 =
        // 65536, which becomes 0.
        const std::uint16_t first = static_cast<std::uint16_t>((tick - 1) * 1024);
        EXPECT_EQ(frames.front().counter, first);
        EXPECT_EQ(frames.back().counter, static_cast<std::uint16_t>(first + 1023));
        // The expected values above wrap by the same kind of cast as the block, so the two ends of
        // the range are also checked against plain numbers.
        if (tick == 64) {
            EXPECT_EQ(frames.back().counter, 65535);
        }
        if (tick == 65) {
            EXPECT_EQ(frames.front().counter, 0);
        }
    }
    ASSERT_TRUE(m.terminate());
}

// ---- the receive block ----

// A hand-made buffer on the receiver's unconnected input.
struct Records {
    // Owns the bytes that the buffer points to, much as the send block owns its record array, so
    // it has to live as long as the receiver may read the input.
    std::vector<std::uint8_t> bytes;
    void add(std::int32_t id, const Bytes& data) {
        // The vector grows by one record first, then the new last 19 bytes are filled. Growing may
        // move the storage, so a buffer taken before an add can point to freed memory; each test
        // step therefore adds everything before it calls buffer().
        bytes.resize(bytes.size() + frame_record_size);
        // The counter is 7 in every record: which frame wins must follow from the order in the
        // buffer and not from the counter.
        write_frame_record(bytes.data() + bytes.size() - frame_record_size, id, data.data(), 7);
    }
    CanFrameBuffer buffer() const {
        return {static_cast<std::uint32_t>(bytes.size() / frame_record_size),
                bytes.empty() ? nullptr : bytes.data()};
    }
};

TEST_F(CanbusTest, ReceiveLatchesFramesAndOutputsThemAtTicks) {
    Model m("M");
    const int b = m.add_block(BUSIN_MODULE);
    // 0x200 is listed twice: both of its ports get its bytes.
    ASSERT_TRUE(m.set_params(b, receive_params({0x100, 0x200, 0x300, 0x200}, 0.5)));
    ASSERT_TRUE(m.initialize()) << m.error();
    // Points at the host's own storage for the unconnected input, so assigning through it between
    // steps changes what the receiver reads at the next one.
    auto* input = static_cast<CanFrameBuffer*>(m.external_input(b, 0));
    ASSERT_NE(input, nullptr);
    const Bytes zero{};
    // Reads all four ports again at each call, so every check sees the state after the latest
    // step.
    auto outputs = [&] {
        std::vector<Bytes> v;
        for (int p = 0; p < 4; ++p) v.push_back(bytes_out(m, b, p));
        return v;
    };

    Records between; // arrives between two ticks; later frames of an id win
    between.add(0x100, bytes_for(1));
    between.add(0x999, bytes_for(50)); // not listed
    between.add(0x200, bytes_for(2));
    between.add(0x100, bytes_for(3));
    ASSERT_TRUE(m.step(0.0));
    *input = between.buffer();
    // Half a period after the start. The frames are seen only at this step, because the input is
    // emptied before the tick at 0.5, so the receiver has to hold on to them itself.
    ASSERT_TRUE(m.step(0.25)) << m.error();
    EXPECT_EQ(outputs(), (std::vector<Bytes>{zero, zero, zero, zero})) << "no tick yet";
    *input = CanFrameBuffer{0, nullptr};
    ASSERT_TRUE(m.step(0.5)) << m.error();
    // 0x100 came twice and shows its later bytes, seed 3. 0x200 fills its two ports, 1 and 3, and
    // 0x300 is still zero since no frame has carried it.
    EXPECT_EQ(outputs(), (std::vector<Bytes>{bytes_for(3), bytes_for(2), zero, bytes_for(2)}));

    // Only 0x300 is fresh at the next tick: the others keep their bytes.
    Records only_300;
    only_300.add(0x300, bytes_for(30));
    *input = only_300.buffer();
    ASSERT_TRUE(m.step(0.75));
    *input = CanFrameBuffer{0, nullptr};
    ASSERT_TRUE(m.step(1.0));
    EXPECT_EQ(outputs(),
              (std::vector<Bytes>{bytes_for(3), bytes_for(2), bytes_for(30), bytes_for(2)}));

    // A count without records reads as empty; an empty buffer changes nothing.
    *input = CanFrameBuffer{1000, nullptr};
    // The count claims 1000 records behind a null pointer, so the receiver must look at the
    // pointer before it reads the first one.
    ASSERT_TRUE(m.step(1.25));
    ASSERT_TRUE(m.step(1.5)) << m.error();
    EXPECT_EQ(outputs(),
              (std::vector<Bytes>{bytes_for(3), bytes_for(2), bytes_for(30), bytes_for(2)}));

    // Frames seen at the tick itself count for that tick.
    Records at_tick;
    at_tick.add(0x200, bytes_for(99));
    *input = at_tick.buffer();
    // One period after the tick at 1.5, with the frame arriving in this very step: the input has
    // to be taken in before the outputs are written.
    ASSERT_TRUE(m.step(2.0));
    EXPECT_EQ(bytes_out(m, b, 1), bytes_for(99));
    EXPECT_EQ(bytes_out(m, b, 3), bytes_for(99));

    *input = CanFrameBuffer{0, nullptr};
    // From 2.0 to 3.0 is two periods of 0.5, which is an overrun for the receiver as well.
    EXPECT_FALSE(m.step(3.0));
    EXPECT_EQ(m.error(), std::string("Block 'M/busin' (outputs): ") + overrun_message);
    EXPECT_TRUE(m.terminate());
}

// ---- the two together ----

TEST_F(CanbusTest, SendToReceiveChainUnpacksTheBytesPerIdentifier) {
    Model m("M");
    // The receiver comes first in the model: the host still runs the sender before it.
    const int in = m.add_block(BUSIN_MODULE);
    const int out = m.add_block(BUSOUT_MODULE);
    ASSERT_TRUE(m.set_params(out, send_params(3, {0x100, 0x200, 0x300}, 0.25)));
    // The receiver lists the identifiers in another order than the sender: its port 0 shows the
    // sender's input 2, its port 1 the sender's input 0, and 0x999 is never sent. Bytes passed on
    // by port number instead of by identifier would end up in the wrong place.
    ASSERT_TRUE(m.set_params(in, receive_params({0x300, 0x100, 0x999}, 0.25)));
    ASSERT_TRUE(m.connect(out, 0, in, 0));
    ASSERT_TRUE(m.initialize()) << m.error();
    const Bytes zero{};
    for (int k = 0; k <= 12; ++k) {
        const double t = 0.125 * k;
        for (int p = 0; p < 3; ++p)
            set_bytes(m, out, p, bytes_for(static_cast<std::uint8_t>(10 * k + p)));
        // Mute 0x100 at the tick at 0.5 for 0.5 s: it is missing from the ticks at 0.5 and 0.75.
        ASSERT_TRUE(m.set_input(
            out, 3, t >= 0.5 ? std::vector<double>{3, 0x100, 0.5} : std::vector<double>{0, 0, 0}));
        // The trigger vector stays the same from 0.5 on, so it acts once: 0x100 is due again at
        // 0.5 + 0.5 = 1.0, the tick at k = 8.
        ASSERT_TRUE(m.step(t)) << m.error();
        if (k < 2) {
            EXPECT_EQ(bytes_out(m, in, 0), zero);
            continue;
        }
        // Ticks fall on even k, so at an odd k the receiver still shows the bytes of the step
        // before: k = 5 looks back to 4.
        const int last_tick = k - k % 2;
        // While 0x100 is muted, its last frame is the one from k = 2, so its port holds seed 20
        // from k = 4 to k = 7 and changes to 80 at k = 8.
        const int last_sent_100 = (last_tick == 4 || last_tick == 6) ? 2 : last_tick;
        EXPECT_EQ(bytes_out(m, in, 0), bytes_for(static_cast<std::uint8_t>(10 * last_tick + 2)))
            << "t=" << t;
        EXPECT_EQ(bytes_out(m, in, 1), bytes_for(static_cast<std::uint8_t>(10 * last_sent_100)))
            << "t=" << t;
        EXPECT_EQ(bytes_out(m, in, 2), zero) << "never sent";
    }
    ASSERT_TRUE(m.terminate());

    // A second run of the same model starts afresh: counter 0, outputs zero until the first tick.
    ASSERT_TRUE(m.initialize()) << m.error();
    // The first run ended at 1.5. If the last tick time had been carried over, 0.0 would count as
    // time going back and overrun.
    ASSERT_TRUE(m.step(0.0));
    EXPECT_EQ(bytes_out(m, in, 0), zero);
    ASSERT_TRUE(m.step(0.25));
    EXPECT_EQ(frames_of(m.output_data(out, 0)).front().counter, 0);
    ASSERT_TRUE(m.terminate());
}

TEST_F(CanbusTest, RelayThroughTwoBusesCarriesTheBytes) {
    // busout -> busin -> busout -> busin: the receiver's byte outputs feed a sender directly.
    Model m("M");
    const int tx1 = m.add_block(BUSOUT_MODULE, "tx1");
    const int rx1 = m.add_block(BUSIN_MODULE, "rx1");
    const int tx2 = m.add_block(BUSOUT_MODULE, "tx2");
    const int rx2 = m.add_block(BUSIN_MODULE, "rx2");
    ASSERT_TRUE(m.set_params(tx1, send_params(1, {0x10}, 0.1)));
    ASSERT_TRUE(m.set_params(rx1, receive_params({0x10}, 0.1)));
    ASSERT_TRUE(m.set_params(tx2, send_params(1, {0x20}, 0.1)));
    ASSERT_TRUE(m.set_params(rx2, receive_params({0x20}, 0.1)));
    ASSERT_TRUE(m.connect(tx1, 0, rx1, 0));
    ASSERT_TRUE(m.connect(rx1, 0, tx2, 0));
    ASSERT_TRUE(m.connect(tx2, 0, rx2, 0));
    ASSERT_TRUE(m.initialize()) << m.error();
    ASSERT_TRUE(m.step(0.0));
    set_bytes(m, tx1, 0, bytes_for(40));
    ASSERT_TRUE(m.step(0.1)) << m.error();
    // The bytes pass through all four blocks within this one step. That works only when each block
    // runs after the one that feeds it, since a block run too early would see the old value of its
    // input.
    EXPECT_EQ(bytes_out(m, rx2, 0), bytes_for(40));
    const std::vector<Frame> relayed = frames_of(m.output_data(tx2, 0));
    // The second sender puts its own identifier on the frame and counts from 0 by itself; only the
    // data bytes come from the first bus.
    EXPECT_EQ(relayed, (std::vector<Frame>{{0x20, bytes_for(40), 0}}));
    ASSERT_TRUE(m.terminate());
}

TEST_F(CanbusTest, MinorStepsNeitherTickNorLatch) {
    Model m("M", SolverMode::variable_step);
    const int out = m.add_block(BUSOUT_MODULE);
    const int in = m.add_block(BUSIN_MODULE);
    ASSERT_TRUE(m.set_params(out, send_params(1, {0x100}, 0.25)));
    ASSERT_TRUE(m.set_params(in, receive_params({0x100}, 0.25)));
    ASSERT_TRUE(m.connect(out, 0, in, 0));
    ASSERT_TRUE(m.initialize()) << m.error();
    const Bytes zero{};
    set_bytes(m, out, 0, bytes_for(1));
    ASSERT_TRUE(m.step(0.0));
    // A major step at 0.8 periods: no tick, so the reference stays at 0 for the trial steps that
    // follow.
    ASSERT_TRUE(m.step(0.2));
    // Trial evaluations past a tick and past two periods: nothing happens, no error.
    ASSERT_TRUE(m.step(0.3, false)) << m.error();
    EXPECT_TRUE(frames_of(m.output_data(out, 0)).empty());
    ASSERT_TRUE(m.step(0.9, false)) << m.error();
    EXPECT_EQ(bytes_out(m, in, 0), zero);
    // The major step at the tick sends the first frame, with counter 0.
    ASSERT_TRUE(m.step(0.25)) << m.error();
    EXPECT_EQ(frames_of(m.output_data(out, 0)), (std::vector<Frame>{{0x100, bytes_for(1), 0}}));
    EXPECT_EQ(bytes_out(m, in, 0), bytes_for(1));
    // A minor step holds the buffer and the bytes of the last major step.
    set_bytes(m, out, 0, bytes_for(9));
    // 0.5 is a full period after the last tick and the input has new bytes, so a minor step that
    // acted would show seed 9 at the receiver.
    ASSERT_TRUE(m.step(0.5, false));
    EXPECT_EQ(frames_of(m.output_data(out, 0)).size(), 1u);
    EXPECT_EQ(bytes_out(m, in, 0), bytes_for(1));
    // This major step is 0.6 periods after the tick at 0.25 and empties the buffer. The frame seen
    // after 0.5 was therefore written there, and its counter 1 follows directly on the 0 of the
    // first frame.
    ASSERT_TRUE(m.step(0.4));
    ASSERT_TRUE(m.step(0.5));
    EXPECT_EQ(frames_of(m.output_data(out, 0)), (std::vector<Frame>{{0x100, bytes_for(9), 1}}));
    EXPECT_EQ(bytes_out(m, in, 0), bytes_for(9));
    ASSERT_TRUE(m.terminate());
}

} // namespace
} // namespace pelidor::canbus
