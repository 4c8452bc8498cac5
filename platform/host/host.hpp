// Simulation host: loads block modules with the dynamic loader, builds a named model of block
// instances wired port to port, and drives their methods over time, in fixed-step or
// variable-step mode, with major and minor steps.
//
// A run:  Model m("MODEL", SolverMode::variable_step);
//         int b = m.add_block("/path/PELIDOR.so");        // block path "MODEL/PELIDOR"
//         m.initialize();                                 // sizes, checks, sample times,
//                                                         // widths, storage, start
//         m.input_width(b, 0); m.set_input(b, 0, values); // unconnected inputs are the driver's
//         m.step(t, /*major=*/true); m.output(b, 0);
//         m.terminate();
// Every call returning bool reports failure through error(); nothing throws. After a failed
// step the run is stopped: only terminate is accepted. A terminated model can be initialised
// again (the blocks' size initialisation runs afresh). Steps allocate nothing. Port storage
// (output(), output_data(), external_input()) stays put from initialize until the next
// initialize or the model's end.
#pragma once

#include "platform/mex/mex_host.hpp"
#include "platform/sfun/sim_block.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pelidor::host {

// A loaded module: the loader's handle, released when the last user lets go.
class Module {
public:
    // Loads the module at path and finds its mexFunction; null with the reason in error.
    static std::shared_ptr<Module> load(const std::string& path, std::string& error);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    mex::mex_function entry() const { return entry_; }
    // An exported symbol of the module (null when it has none).
    void* symbol(const char* name) const;
    const std::string& path() const { return path_; }

private:
    Module(void* handle, mex::mex_function entry, std::string path)
        : handle_(handle), entry_(entry), path_(std::move(path)) {}
    void* handle_;
    mex::mex_function entry_;
    std::string path_;
};

// Runs one method of the block module `entry` on record S, the way the host does: clears the
// error status first. False when the module did not answer as a block module (then S->error
// says so); otherwise S.has_error tells whether the method failed.
bool call_method(mex::mex_function entry, sfun::SimBlock& S, sfun::Method method);

enum class SolverMode { fixed_step, variable_step };
enum class RunState { created, running, stopped, terminated };

class Model {
public:
    explicit Model(std::string name, SolverMode mode = SolverMode::fixed_step);
    ~Model(); // terminates a run still open
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const std::string& name() const { return name_; }
    SolverMode solver() const { return mode_; }
    RunState state() const { return state_; }
    const std::string& error() const { return error_; }
    double time() const { return time_; }

    // --- building (before initialize, or after terminate) ----
    // Loads the module and appends an instance named block_name (default: the file name
    // without folder and extension). Returns the block's index, -1 on failure.
    int add_block(const std::string& module_path, const std::string& block_name = {});
    int find_block(const std::string& block_name) const; // -1 when absent
    std::size_t num_blocks() const { return blocks_.size(); }
    const std::string& block_path(int block) const; // "model/block"
    // Replaces the block's dialog parameters.
    bool set_params(int block, std::vector<mex::ArrayPtr> params);
    // Feeds input port dst_port of dst from output port src_port of src. An input takes one
    // source; an output may feed any number of inputs.
    bool connect(int src, int src_port, int dst, int dst_port);
    // Width of an unconnected input declared with a dynamic width (default 1).
    bool set_external_input_width(int block, int port, int width);
    // Element 0 of the unconnected double input port receives the time of every step, as from a
    // clock wired to it; the driver writes the other elements (set_input_from).
    bool feed_clock(int block, int port);
    // Changes the solver (before initialize, or after terminate).
    bool set_solver(SolverMode mode);
    // An exported symbol of the module the block was loaded from (null when absent): the one
    // route by which a driver reaches a loaded module beside its block entry.
    void* symbol(int block, const char* name) const;

    // --- running ----
    bool initialize();
    // One step at time t: runs the outputs method of every block the step concerns, in an
    // order that computes each direct-feedthrough input before it is read. Minor steps need a
    // variable-step solver. Times are the driver's: the host does not require them to grow.
    bool step(double t, bool major = true);
    // Terminates every block whose size initialisation succeeded. False when a termination
    // reported an error (all blocks are still terminated).
    bool terminate();

    // --- ports, after initialize (-1 / null for bad indices or before) ----
    int num_input_ports(int block) const;
    int num_output_ports(int block) const;
    int input_width(int block, int port) const;
    int output_width(int block, int port) const;
    int input_data_type(int block, int port) const;
    int output_data_type(int block, int port) const;
    // Id of a custom data type registered by the model's blocks (sfun::dtype_invalid if none).
    int data_type_id(const std::string& type_name) const;
    // Writes the values of an unconnected double input; count must equal its width.
    bool set_input(int block, int port, const double* values, std::size_t count);
    bool set_input(int block, int port, const std::vector<double>& values) {
        return set_input(block, port, values.data(), values.size());
    }
    // Writes elements first .. first+count-1 of an unconnected double input.
    bool set_input_from(int block, int port, std::size_t first, const double* values,
                        std::size_t count);
    // Storage of an unconnected input of any type (width elements); null otherwise.
    void* external_input(int block, int port);
    const double* output(int block, int port) const; // double outputs only
    const void* output_data(int block, int port) const;
    std::uint32_t block_options(int block) const;
    // The block's record (for tests and diagnostics); null for a bad index.
    const sfun::SimBlock* record(int block) const;

private:
    struct Block;
    struct Source {
        int block = -1, port = -1;
    };

    bool fail(std::string message);
    bool block_failed(const Block& b, const char* method);
    bool call(Block& b, sfun::Method method);
    bool resolve_widths();
    bool lay_out();
    bool order_blocks();
    bool editable();
    bool valid_input(int block, int port) const;
    bool valid_output(int block, int port) const;
    bool runs_now(const Block& b, double t, bool major) const;
    void find_clocks(Block& b);
    [[gnu::noinline]] bool call_failed(Block& b, sfun::Method method, bool answered);

    std::string name_;
    SolverMode mode_;
    RunState state_ = RunState::created;
    std::string error_;
    double time_ = 0.0;
    sfun::TypeRegistry types_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Block*> order_; // execution order of a step
};

} // namespace pelidor::host
