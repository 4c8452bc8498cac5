// The record a simulation host hands to a block module, and the calling convention of the
// module's single entry. Shared by the block kit (compiled into every module) and the host;
// block authors never touch it and go through sfun.hpp instead.
//
// Calling convention: the host calls the module's mexFunction with nlhs == host_call_tag,
// plhs pointing at the SimBlock record (cast), nrhs the Method code and prhs null. Any other
// nlhs is a direct call from the MATLAB side. Host and modules come from one build: the record
// holds standard containers, and its magic and size are checked on every call.
//
// Ownership: the host owns the record and everything the host fields point at (parameters,
// port storage, work slots, the type registry). The kit fills the declaration fields while the
// module runs the size initialisation, and the error text whenever a method fails.
#pragma once

#include "mex.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelidor::sfun {

inline constexpr int host_call_tag = -1;
inline constexpr std::uint32_t sim_block_magic = 0x5046554eu; // "PFUN"

// Method codes of a host call. The order is also the order of a normal run.
enum Method : int {
    method_initialize_sizes = 0,
    method_check_parameters,
    method_initialize_sample_times,
    method_start,
    method_outputs,
    method_terminate,
    method_count
};

// Bits of SimBlock::methods_present, one per Method code.
constexpr std::uint32_t method_bit(Method m) {
    return 1u << static_cast<unsigned>(m);
}

// One custom data type of a model. Ids of custom types are dtype_first_custom + index.
struct CustomType {
    std::string name;
    std::size_t size = 0;            // bytes per element; 0 until the block sets it
    std::vector<unsigned char> zero; // the element's zero value; all zero bytes by default
};

// Custom types shared by every block of a model: two blocks registering one name get one id.
struct TypeRegistry {
    std::vector<CustomType> types;
};

struct SfunPort {
    int width = 1;     // elements (1 until declared); dynamic_size (-1) until the host resolves it
    int data_type = 0; // dtype_double or a registered custom id
    bool direct_feedthrough = false;       // inputs: read by the outputs method of the same step
    bool contiguous = false;               // inputs: the block wants its elements in one piece
    void* signal = nullptr;                // host: element storage (inputs: the source's storage)
    std::vector<const void*> element_ptrs; // host, inputs: one pointer per element
    std::vector<const double*> real_ptrs;  // host, double inputs: the same pointers, typed
};

struct SimBlock {
    // --- set by the host before every call ----
    std::uint32_t magic = sim_block_magic;
    std::uint32_t record_size = sizeof(SimBlock);
    const char* model_name = "";            // root model's name
    const char* block_path = "";            // "model/block"
    bool variable_step = false;             // the model runs a variable-step solver
    bool major_step = true;                 // current step is a major time step
    double time = 0.0;                      // current simulation time
    const mxArray* const* params = nullptr; // dialog parameters given to the block
    int num_params_given = 0;
    TypeRegistry* types = nullptr; // the model's custom types
    double* rwork = nullptr;       // work slots, zeroed, from the end of the size
    int* iwork = nullptr;          //   initialisation until the host drops the record
    void** pwork = nullptr;

    // --- set by the kit ----
    std::uint32_t calls_seen = 0;      // incremented by the kit on every host call it accepts
    std::uint32_t methods_present = 0; // method_bit() of every method the block supplies
    const char* module_name = "";      // the block's own name (static text of the module)
    int phase = -1;                    // Method in progress, -1 between calls
    int num_params_declared = 0;
    std::vector<SfunPort> inputs, outputs;
    int num_sample_times = 0;
    std::vector<double> sample_periods, sample_offsets; // num_sample_times entries each
    int num_rwork = 0, num_iwork = 0, num_pwork = 0;
    int num_cont_states = 0, num_disc_states = 0, num_modes = 0, num_nonsampled_zcs = 0;
    std::uint32_t options = 0;
    std::string error;      // block error status; empty while none is set
    bool has_error = false; // an error status was set (the text may be empty)
};

} // namespace pelidor::sfun
