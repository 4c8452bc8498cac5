// The monitor as a simulation block. A thin adapter: the size initialisation starts a monitor
// run named after the root model and sizes the ports from the declared counts; every major
// time step feeds the date and the inputs to the monitor and outputs the step result followed
// by the verdicts; termination closes the run.
//   input 0:  [date, P propositions, S signals]      output 0: [step result, H verdicts]
#include "monitor/block/block_query.hpp"
#include "monitor/intervals/elem.hpp"
#include "monitor/lifecycle/monitor.hpp"
#include "platform/sfun/sfun.hpp"

#include <cstdint>
#include <string>

using namespace pelidor::sfun;

namespace {

bool monitor_active = false; // the last monitor_init returned 0
// The block whose size initialisation started the current run ("model/block"), until its
// termination; empty when none. The monitor keeps one run per process, so a second block of
// the same model is refused instead of silently starting a run over the first one's.
std::string running_block;
std::string running_model;
bool run_open = false; // a run started and its closure has not run yet

// The pools the monitor keeps for the process go back to the system when the module is
// unloaded, so a simulator that loads and unloads it for every simulation stays flat. A run
// still open owns elements and numbers from them: they are then left alone.
struct ReleasePoolsOnUnload {
    ~ReleasePoolsOnUnload() {
        if (!run_open) pelidor::elem_pools_free_all();
    }
} release_pools_on_unload;

// The ports and counts the outputs method uses at every step, taken from the kit on the first
// step of a block after each size initialisation: port storage stays put for the whole run.
struct StepPorts {
    const SimBlock* owner = nullptr;
    const double* const* in = nullptr;
    double* out = nullptr;
    int32_t propositions = 0, signals = 0, hazards = 0;
};
StepPorts ports;

// Options word of the original block (exception-free code, direct feedthrough handling).
constexpr std::uint32_t block_options = 0x20080002u;

void mdl_initialize_sizes(SimBlock* S) {
    if (!running_block.empty() && running_model == root_model_name(S) &&
        running_block != block_path(S)) {
        const std::string why = "the model already holds the PELIDOR block '" + running_block +
                                "' and the monitor runs one block at a time: remove this one";
        set_error_status(S, why.c_str());
        return;
    }
    running_block.clear();
    // The whole name: the monitor refuses one longer than it keeps rather than cut it to
    // another model's name.
    const uint32_t status = monitor_init(root_model_name(S), is_variable_step_solver(S) ? 1 : 0);
    pelidor_block_record_status(status);
    monitor_active = status == 0;
    run_open = monitor_active;
    ports = StepPorts{};

    set_num_params(S, 0);
    if (num_params_given(S) != num_params(S)) return; // the host reports the mismatch
    if (!set_num_input_ports(S, 1)) return;
    if (!set_num_output_ports(S, 1)) return;
    if (monitor_active) {
        set_input_port_width(S, 0, monitor_proposition_count() + monitor_signal_count() + 1);
        set_output_port_width(S, 0, monitor_hazard_count() + 1);
    } else {
        set_input_port_width(S, 0, dynamic_size);
        set_output_port_width(S, 0, dynamic_size);
    }
    set_input_port_direct_feedthrough(S, 0, true);
    set_num_sample_times(S, 1);
    set_options(S, block_options);
    // Sized: the host terminates it, which ends the claim.
    running_block = block_path(S);
    running_model = root_model_name(S);
}

void mdl_initialize_sample_times(SimBlock* S) {
    set_sample_time(S, 0, inherited_sample_time);
    set_offset_time(S, 0, 0.0);
}

void mdl_outputs(SimBlock* S) {
    if (ports.owner != S) {
        ports.owner = S;
        ports.in = input_port_real_signal_ptrs(S, 0);
        ports.out = output_port_real_signal(S, 0);
        if (monitor_active) {
            ports.propositions = monitor_proposition_count();
            ports.signals = monitor_signal_count();
            ports.hazards = monitor_hazard_count();
        }
    }
    const double* const* in = ports.in;
    double* out = ports.out;
    if (!monitor_active) {
        out[0] = 1.0;
        return;
    }
    if (!is_major_time_step(S)) return;
    const int32_t p = ports.propositions;
    const int32_t s = ports.signals;
    const int32_t h = ports.hazards;
    for (int32_t i = 0; i < p; ++i) {
        // Truncation toward zero: 0.7 is false, -1.0 is true. Out-of-range values saturate
        // instead of overflowing the conversion.
        const double v = *in[i + 1];
        int32_t b;
        if (v != v)
            b = 0;
        else if (v >= 2147483647.0)
            b = INT32_MAX;
        else if (v <= -2147483648.0)
            b = INT32_MIN;
        else
            b = static_cast<int32_t>(v);
        monitor_set_proposition(i, b);
    }
    for (int32_t i = 0; i < s; ++i) monitor_set_signal(i, in[p + 1 + i]);
    out[0] = monitor_step(*in[0]);
    const double* verdicts = monitor_verdicts();
    for (int32_t k = 0; k < h; ++k) out[k + 1] = verdicts ? verdicts[k] : 0.0;
}

void mdl_terminate(SimBlock* S) {
    if (running_block == block_path(S)) running_block.clear();
    if (monitor_active) monitor_closure();
    run_open = false;
}

} // namespace

PELIDOR_SFUN_BLOCK("PELIDOR", {.initialize_sizes = mdl_initialize_sizes,
                               .initialize_sample_times = mdl_initialize_sample_times,
                               .outputs = mdl_outputs,
                               .terminate = mdl_terminate});
