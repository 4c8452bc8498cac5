// Test block for custom data types: a record of two doubles registered as "TEST_PAIR" with
// the zero value {-1, -1}. Dialog parameter: the role. 0: source, one TEST_PAIR output
// holding {t, major steps so far}; 1: sink, copies its TEST_PAIR input into a 2-wide double
// output; 2: registers TEST_PAIR with another size (refused, like a clash between modules).
#include "platform/sfun/test/trace.hpp"

using namespace pelidor::sfun;

namespace {
struct Pair {
    double first, second;
};

int role_of(SimBlock* S) {
    double role = 0.0;
    real_scalar(param(S, 0), role);
    return static_cast<int>(role);
}
} // namespace

static void mdl_initialize_sizes(SimBlock* S) {
    set_num_params(S, 1);
    if (num_params_given(S) != 1) return;
    const int role = role_of(S);
    const int type = register_data_type(S, "TEST_PAIR");
    if (type == dtype_invalid) {
        set_error_status(S, "Impossible to add the datatype");
        return;
    }
    if (!set_data_type_size(S, type, role == 2 ? 8 : static_cast<int>(sizeof(Pair)))) {
        set_error_status(S, "Impossible to set the size");
        return;
    }
    const Pair zero{-1.0, -1.0};
    if (!set_data_type_zero(S, type, &zero)) {
        set_error_status(S, "Impossible to set the zero");
        return;
    }
    const bool source = role == 0;
    if (!set_num_input_ports(S, source ? 0 : 1) || !set_num_output_ports(S, 1)) return;
    if (source) {
        set_output_port_data_type(S, 0, type);
        set_output_port_width(S, 0, 1);
    } else {
        set_input_port_data_type(S, 0, type);
        set_input_port_width(S, 0, 1);
        set_input_port_direct_feedthrough(S, 0, true);
        set_input_port_contiguous(S, 0, true);
        set_output_port_width(S, 0, 2);
    }
    set_num_iwork(S, 1);
}

static void mdl_initialize_sample_times(SimBlock*) {} // none declared: runs at every step

static void mdl_outputs(SimBlock* S) {
    if (num_input_ports(S) == 0) {
        if (is_major_time_step(S)) ++iwork(S)[0];
        auto* out = static_cast<Pair*>(output_port_signal(S, 0));
        *out = Pair{current_time(S), static_cast<double>(iwork(S)[0])};
        return;
    }
    const auto* in = static_cast<const Pair*>(input_port_signal(S, 0));
    double* y = output_port_real_signal(S, 0);
    y[0] = in->first;
    y[1] = in->second;
}

static void mdl_terminate(SimBlock*) {}

PELIDOR_SFUN_BLOCK("test_pair", {.initialize_sizes = mdl_initialize_sizes,
                                 .initialize_sample_times = mdl_initialize_sample_times,
                                 .outputs = mdl_outputs,
                                 .terminate = mdl_terminate});
