// Test block: counts the steps it is called in, major and minor, in its work slots.
// Output 0 = [major calls, minor calls, time of the last call]. Dialog parameter: the sample
// period (0: inherited, every step). Start checks the slots arrive zeroed and keeps a heap
// record in a pointer slot that termination frees (which may run without start).
#include "platform/sfun/test/trace.hpp"

using namespace pelidor::sfun;

namespace {
struct History {
    int starts = 0;
};
} // namespace

static void mdl_initialize_sizes(SimBlock* S) {
    trace(S, "sizes");
    set_num_params(S, 1);
    if (num_params_given(S) != num_params(S)) return;
    if (!set_num_input_ports(S, 0) || !set_num_output_ports(S, 1)) return;
    set_output_port_width(S, 0, 3);
    set_num_sample_times(S, 1);
    set_num_rwork(S, 1);
    set_num_iwork(S, 2);
    set_num_pwork(S, 1);
}

static void mdl_initialize_sample_times(SimBlock* S) {
    trace(S, "sample_times");
    double period = 0.0;
    real_scalar(param(S, 0), period);
    set_sample_time(S, 0, period > 0.0 ? period : inherited_sample_time);
    set_offset_time(S, 0, 0.0);
}

static void mdl_start(SimBlock* S) {
    const bool zeroed =
        rwork(S)[0] == 0.0 && iwork(S)[0] == 0 && iwork(S)[1] == 0 && pwork(S)[0] == nullptr;
    trace(S, zeroed ? "start zeroed" : "start dirty");
    pwork(S)[0] = new History{1};
}

static void mdl_outputs(SimBlock* S) {
    int* counts = iwork(S);
    ++counts[is_major_time_step(S) ? 0 : 1];
    rwork(S)[0] = current_time(S);
    double* y = output_port_real_signal(S, 0);
    y[0] = counts[0];
    y[1] = counts[1];
    y[2] = rwork(S)[0];
}

static void mdl_terminate(SimBlock* S) {
    auto* history = static_cast<History*>(pwork(S) != nullptr ? pwork(S)[0] : nullptr);
    trace(S, history != nullptr ? "terminate started" : "terminate unstarted");
    delete history;
    if (pwork(S) != nullptr) pwork(S)[0] = nullptr;
}

PELIDOR_SFUN_BLOCK("test_counter", {.initialize_sizes = mdl_initialize_sizes,
                                    .initialize_sample_times = mdl_initialize_sample_times,
                                    .start = mdl_start,
                                    .outputs = mdl_outputs,
                                    .terminate = mdl_terminate});
