// Simulation host. Each block instance owns its record, its parameters, its work slots and the
// storage of its outputs and unconnected inputs; connected inputs point straight into the
// source's output storage. Everything is laid out by initialize, so a step only calls methods.
#include "platform/host/host.hpp"

#include "platform/sfun/sfun.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pelidor::host {

using sfun::SfunPort;
using sfun::SimBlock;

// ---- modules ----

std::shared_ptr<Module> Module::load(const std::string& path, std::string& error) {
    // Clears an earlier error, so that the text read below belongs to this dlopen.
    dlerror();
    // Every module exports the same entry name, so symbols stay local and are looked up through
    // the handle. Loading a path again returns the same library with its count raised: blocks of
    // one path share its static data, and each Module gives back its own reference.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = "Cannot load module '" + path + "': " + (why != nullptr ? why : "unknown error");
        return nullptr;
    }
    void* symbol = dlsym(handle, "mexFunction");
    if (symbol == nullptr) {
        dlclose(handle);
        error = "Module '" + path + "' has no mexFunction entry";
        return nullptr;
    }
    // dlsym returns an object pointer; its bytes are copied into the function pointer instead of
    // being cast, which the size check above the copy makes possible.
    mex::mex_function entry;
    static_assert(sizeof entry == sizeof symbol);
    std::memcpy(&entry, &symbol, sizeof entry);
    return std::shared_ptr<Module>(new Module(handle, entry, path));
}

// dlsym also searches the libraries the module depends on. The address is good only while the
// library stays loaded, so a caller must not keep it beyond the model.
void* Module::symbol(const char* name) const {
    return name != nullptr ? dlsym(handle_, name) : nullptr;
}

Module::~Module() {
    dlclose(handle_);
}

namespace {

// The call itself, in line where every step makes it; false when the module did not answer.
[[gnu::always_inline]] inline bool guarded_call(mex::mex_function entry, SimBlock& S,
                                                sfun::Method method) {
    // A failure of an earlier method must not be reported again for this one, so text and flag are
    // reset before each call.
    if (!S.error.empty()) S.error.clear();
    S.has_error = false;
    // The module answers by changing this counter. Only inequality is tested, so a wrap of the
    // 32-bit value does no harm.
    const std::uint32_t before = S.calls_seen;
    try {
        // The call travels through the ordinary mexFunction signature: the tag takes the place of
        // nlhs, the record that of plhs and the method number that of nrhs. Both sides must agree
        // on this layout, since the cast removes all type checking.
        entry(sfun::host_call_tag, reinterpret_cast<mxArray**>(&S), static_cast<int>(method),
              nullptr);
    } catch (...) { // the kit lets nothing out: this module is not built on it
        // Restoring the count turns an exception into no answer, even when the module had already
        // counted the call before it threw.
        S.calls_seen = before;
    }
    return S.calls_seen != before;
}

} // namespace

// True means only that the module answered. An error the block itself reported still gives true
// with has_error set, so the caller has to look at the record as well.
bool call_method(mex::mex_function entry, SimBlock& S, sfun::Method method) {
    if (guarded_call(entry, S, method)) return true;
    S.error = "the module did not answer as a block module";
    S.has_error = true;
    return false;
}

// ---- model ----

namespace {

// Indexed by the sfun::Method value in call_failed, so the order must follow that enumeration; the
// assertion below checks only the number of entries.
const char* const method_names[] = {
    "size initialisation", "parameter check", "sample-time initialisation", "start", "outputs",
    "termination"};
static_assert(sizeof method_names / sizeof method_names[0] == sfun::method_count);

// Cuts at the first dot of the last path component: "/opt/gain.v2.so" gives "gain". A name that
// begins with a dot is kept whole, because its first dot is at position 0.
std::string stem_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// Bytes of one element of a data type in the model; 0 when unknown or unsized.
std::size_t element_size(const sfun::TypeRegistry& types, int type) {
    // Indexed by the built-in type number, in the same order as the names in type_name; a change
    // to one table needs the same change in the other.
    static const std::size_t builtin[] = {8, 4, 1, 1, 2, 2, 4, 4, 1};
    static_assert(sizeof builtin / sizeof builtin[0] == sfun::dtype_boolean + 1);
    if (type >= sfun::dtype_double && type <= sfun::dtype_boolean) return builtin[type];
    // A custom id is dtype_first_custom plus the position in the registry; data_type_id makes the
    // same sum in the other direction.
    const int index = type - sfun::dtype_first_custom;
    if (index < 0 || index >= static_cast<int>(types.types.size())) return 0;
    return types.types[static_cast<std::size_t>(index)].size;
}

// An id that is neither built in nor registered still gets a text, such as "type 57", so that
// error messages can be put together for it.
std::string type_name(const sfun::TypeRegistry& types, int type) {
    static const char* const builtin[] = {"double", "single", "int8",   "uint8",  "int16",
                                          "uint16", "int32",  "uint32", "boolean"};
    if (type >= sfun::dtype_double && type <= sfun::dtype_boolean) return builtin[type];
    const int index = type - sfun::dtype_first_custom;
    if (index >= 0 && index < static_cast<int>(types.types.size()))
        return types.types[static_cast<std::size_t>(index)].name;
    return "type " + std::to_string(type);
}

} // namespace

// Zero-filled storage for width elements of a type, aligned for doubles and pointers.
struct Storage {
    std::vector<double> words;
    void* data() { return words.empty() ? nullptr : words.data(); }
    // The type must have passed element_size with a non-zero result, as lay_out ensures, because
    // the registry is indexed here without a check. Refilling may move the storage, so pointers
    // taken from data() before are no longer good.
    void fill(const sfun::TypeRegistry& types, int type, int width) {
        const std::size_t size = element_size(types, type);
        const std::size_t bytes = size * static_cast<std::size_t>(width);
        // Rounds the bytes up to whole doubles: 3 elements of 4 bytes are 12 bytes, and (12 + 7) /
        // 8 gives 2 words. At least one word is kept, so a port of width 0 still has a non-null
        // pointer.
        words.assign(std::max<std::size_t>(1, (bytes + sizeof(double) - 1) / sizeof(double)), 0.0);
        const int index = type - sfun::dtype_first_custom;
        // Zero bytes already are the zero value of the built-in types. A custom type brings its
        // own pattern, which is copied into each element and must hold at least size bytes.
        if (index < 0) return;
        const auto& zero = types.types[static_cast<std::size_t>(index)].zero;
        auto* bytes_out = reinterpret_cast<unsigned char*>(words.data());
        for (int i = 0; i < width; ++i) std::memcpy(bytes_out + i * size, zero.data(), size);
    }
};

// The record borrows from its neighbours: it points at the path, the parameter list, the work
// vectors and the signal storage. None of these may be resized during a run. Blocks are held by
// pointer, so their addresses, which order_ keeps, survive the growth of blocks_.
struct Model::Block {
    std::string name;
    std::string path; // "model/block"
    // Declared ahead of the parameters and the record: members are destroyed in reverse order, so
    // those go while the library is still loaded.
    std::shared_ptr<Module> module;
    std::vector<mex::ArrayPtr> params;
    std::vector<const mxArray*> param_ptrs;
    std::vector<Source> sources;      // per input port, once connected (grown on demand)
    std::vector<int> external_widths; // per input port, 0: not given
    SimBlock record;
    bool sized = false; // size initialisation succeeded: termination is owed
    std::vector<double> rwork;
    std::vector<int> iwork;
    std::vector<void*> pwork;
    std::vector<Storage> outputs;
    std::vector<Storage> externals; // storage of unconnected inputs
    // This list is the request and survives a new initialize; the clocks pointers are derived from
    // it and go stale whenever lay_out renews the storage.
    std::vector<int> clock_ports;   // inputs whose element 0 is the step's time
    std::vector<double*> clocks;    // their storage, found again after a change
    bool clocks_found = false;
    bool every_step = true;               // inherited, continuous or no sample time
    // Paired by index: entry i of both vectors describes one sample time.
    std::vector<double> periods, offsets; // discrete sample times otherwise
};

Model::Model(std::string name, SolverMode mode) : name_(std::move(name)), mode_(mode) {}

Model::~Model() {
    // Blocks of an open run are still owed their termination call, which needs the records and
    // modules intact. A failed initialize has already terminated its blocks.
    if (state_ == RunState::running || state_ == RunState::stopped) terminate();
    // Records go before the modules whose code may still be referenced by them.
    order_.clear();
    blocks_.clear();
}

// The result is false in every case, so that a caller can record the message and leave in one
// statement.
bool Model::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

// A stopped run counts as open, because its blocks have not been terminated yet. Before the first
// initialize and after terminate, changes are allowed.
bool Model::editable() {
    if (state_ == RunState::running || state_ == RunState::stopped)
        return fail("The model cannot be changed while a run is open");
    return true;
}

bool Model::set_solver(SolverMode mode) {
    if (!editable()) return false;
    mode_ = mode;
    return true;
}

// The result is the block's position in blocks_, by which the other methods address it; blocks are
// not removed one by one, so it stays good for the model's life. On failure the list is unchanged
// and the result is -1.
int Model::add_block(const std::string& module_path, const std::string& block_name) {
    if (!editable()) return -1;
    // Two blocks of one module get the same default name, so the second needs a name of its own to
    // pass the duplicate check.
    const std::string name = block_name.empty() ? stem_of(module_path) : block_name;
    if (name.empty() || find_block(name) >= 0) {
        fail("Invalid or duplicate block name '" + name + "'");
        return -1;
    }
    std::string why;
    std::shared_ptr<Module> module = Module::load(module_path, why);
    if (!module) {
        fail(why);
        return -1;
    }
    auto b = std::make_unique<Block>();
    b->name = name;
    b->path = name_ + "/" + name;
    b->module = std::move(module);
    blocks_.push_back(std::move(b));
    return static_cast<int>(blocks_.size()) - 1;
}

int Model::find_block(const std::string& block_name) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i]->name == block_name) return static_cast<int>(i);
    return -1;
}

const std::string& Model::block_path(int block) const {
    // The function returns a reference, so an unknown index needs an empty string that outlives
    // the call.
    static const std::string none;
    return block >= 0 && block < static_cast<int>(blocks_.size())
               ? blocks_[static_cast<std::size_t>(block)]->path
               : none;
}

// The model takes over the arrays and keeps a parallel list of raw pointers to them. Blocks see
// the new parameters only after the next initialize, which puts that list into the record.
bool Model::set_params(int block, std::vector<mex::ArrayPtr> params) {
    if (!editable()) return false;
    if (block < 0 || block >= static_cast<int>(blocks_.size()))
        return fail("No block " + std::to_string(block));
    Block& b = *blocks_[static_cast<std::size_t>(block)];
    b.params = std::move(params);
    b.param_ptrs.clear();
    for (const auto& p : b.params) b.param_ptrs.push_back(p.get());
    return true;
}

// Only the blocks and the general port limit can be checked here: how many ports a block has is
// known once it is sized, so resolve_widths checks the rest. An input takes one source, while an
// output may feed many inputs.
bool Model::connect(int src, int src_port, int dst, int dst_port) {
    if (!editable()) return false;
    const int n = static_cast<int>(blocks_.size());
    if (src < 0 || src >= n || dst < 0 || dst >= n || src_port < 0 || dst_port < 0 ||
        src_port >= sfun::max_ports || dst_port >= sfun::max_ports)
        return fail("Invalid connection " + std::to_string(src) + ":" + std::to_string(src_port) +
                    " -> " + std::to_string(dst) + ":" + std::to_string(dst_port));
    Block& b = *blocks_[static_cast<std::size_t>(dst)];
    if (b.sources.size() <= static_cast<std::size_t>(dst_port))
        b.sources.resize(static_cast<std::size_t>(dst_port) + 1);
    Source& s = b.sources[static_cast<std::size_t>(dst_port)];
    // A negative block number marks an input as unconnected.
    if (s.block >= 0)
        return fail("Input port " + std::to_string(dst_port) + " of '" + b.path +
                    "' is already connected");
    s = Source{src, src_port};
    return true;
}

// Width 0 stands for not given in external_widths, so it is refused as a value. Whether the port
// exists and agrees with the width is found out by resolve_widths.
bool Model::set_external_input_width(int block, int port, int width) {
    if (!editable()) return false;
    if (block < 0 || block >= static_cast<int>(blocks_.size()) || port < 0 ||
        port >= sfun::max_ports || width < 1)
        return fail("Invalid external input width");
    Block& b = *blocks_[static_cast<std::size_t>(block)];
    if (b.external_widths.size() <= static_cast<std::size_t>(port))
        b.external_widths.resize(static_cast<std::size_t>(port) + 1, 0);
    b.external_widths[static_cast<std::size_t>(port)] = width;
    return true;
}

bool Model::block_failed(const Block& b, const char* method) {
    const std::string& why = b.record.error;
    return fail("Block '" + b.path + "' (" + method +
                "): " + (why.empty() ? std::string("failed without a message") : why));
}

// Success needs both an answer and a clear error flag. On failure error_ is already set when this
// returns, so callers only have to pass the false on.
bool Model::call(Block& b, sfun::Method method) {
    const bool answered = guarded_call(b.module->entry(), b.record, method);
    if (answered && !b.record.has_error) [[likely]]
        return true;
    return call_failed(b, method, answered);
}

bool Model::call_failed(Block& b, sfun::Method method, bool answered) {
    if (!answered) {
        // Also written into the record, so that a reader of record() sees the failure. The model's
        // own message names the module file, since that is where the fault lies.
        b.record.error = "the module did not answer as a block module";
        b.record.has_error = true;
        fail("Block '" + b.path + "': module '" + b.module->path() +
             "' did not answer as a block module");
        return false;
    }
    return block_failed(b, method_names[method]);
}

// Goes through the blocks in phases, since each phase needs what the one before declared for every
// block: sizes, parameter check, sample times, then widths, storage and order, and finally start.
// A failure in any phase terminates the blocks already sized and leaves the first error in error_.
bool Model::initialize() {
    if (!editable()) return false;
    error_.clear();
    // Blocks reach this registry through their record. Ids from an earlier run lose their meaning
    // here and have to be looked up again with data_type_id.
    types_.types.clear();
    order_.clear();
    time_ = 0.0;
    const bool variable = mode_ == SolverMode::variable_step;

    auto abort_run = [this]() {
        // terminate can overwrite error_, either with a block's termination failure or with its
        // complaint that nothing was initialised. The cause of the abort is therefore saved first
        // and put back afterwards.
        const std::string first = error_;
        terminate();
        state_ = RunState::terminated; // also when no block got as far as being sized
        error_ = first;
        return false;
    };

    for (auto& bp : blocks_) {
        Block& b = *bp;
        // A fresh record drops the ports of the last run and the widths resolved for them, so
        // dynamic widths are worked out anew.
        b.record = SimBlock{};
        b.sized = false;
        b.record.model_name = name_.c_str();
        b.record.block_path = b.path.c_str();
        b.record.variable_step = variable;
        b.record.major_step = true;
        b.record.params = b.param_ptrs.empty() ? nullptr : b.param_ptrs.data();
        b.record.num_params_given = static_cast<int>(b.param_ptrs.size());
        b.record.types = &types_;
        if (!call(b, sfun::method_initialize_sizes)) return abort_run();
        // Set only after success: a block whose sizing failed gets no termination call, while the
        // blocks sized before it do.
        b.sized = true;
        // The record gets raw pointers into these vectors, so they must keep their size until the
        // next initialize. The slots start at zero in each run.
        b.rwork.assign(static_cast<std::size_t>(b.record.num_rwork), 0.0);
        b.iwork.assign(static_cast<std::size_t>(b.record.num_iwork), 0);
        b.pwork.assign(static_cast<std::size_t>(b.record.num_pwork), nullptr);
        b.record.rwork = b.rwork.empty() ? nullptr : b.rwork.data();
        b.record.iwork = b.iwork.empty() ? nullptr : b.iwork.data();
        b.record.pwork = b.pwork.empty() ? nullptr : b.pwork.data();
        // The block is already marked as sized, so the abort terminates it too.
        if (b.record.num_cont_states != 0 || b.record.num_disc_states != 0) {
            fail("Block '" + b.path + "' declares states, which this host does not integrate");
            return abort_run();
        }
    }
    // This method and start are optional and are called only when the block announces them in
    // methods_present; the other methods are called without asking.
    for (auto& bp : blocks_)
        if ((bp->record.methods_present & sfun::method_bit(sfun::method_check_parameters)) &&
            !call(*bp, sfun::method_check_parameters))
            return abort_run();
    for (auto& bp : blocks_) {
        Block& b = *bp;
        if (!call(b, sfun::method_initialize_sample_times)) return abort_run();
        // One sample time that is zero or negative is enough to make the block run at every step,
        // minor ones included, even if it declares discrete ones as well.
        b.every_step = b.record.num_sample_times == 0;
        b.periods.clear();
        b.offsets.clear();
        for (int i = 0; i < b.record.num_sample_times; ++i) {
            const double period = b.record.sample_periods[static_cast<std::size_t>(i)];
            if (period <= 0.0) {
                b.every_step = true;
            } else {
                b.periods.push_back(period);
                b.offsets.push_back(b.record.sample_offsets[static_cast<std::size_t>(i)]);
            }
        }
    }
    // The order is fixed: storage needs final widths, and both lay_out and order_blocks index
    // sources by input port, which works only after resolve_widths has cut or extended that list
    // to the number of inputs.
    if (!resolve_widths() || !lay_out() || !order_blocks()) return abort_run();
    state_ = RunState::running;
    // Start follows the execution order, so a block starts after those that feed its
    // direct-feedthrough inputs. Signals and work slots are in place by then.
    for (Block* b : order_)
        if ((b->record.methods_present & sfun::method_bit(sfun::method_start)) &&
            !call(*b, sfun::method_start))
            return abort_run();
    return true;
}

// Gives every dynamic width a value: inputs follow their source, outputs follow input port 0
// (or 1 without inputs); unconnected inputs take the driver's width or 1.
bool Model::resolve_widths() {
    // The connection lists were built before the port counts were known. An entry beyond the last
    // input is an error if it is in use; otherwise the list is brought to the number of inputs.
    // With 3 inputs and only port 0 connected it grows from 1 to 3.
    for (auto& bp : blocks_) {
        Block& b = *bp;
        const std::size_t inputs = b.record.inputs.size();
        for (std::size_t i = inputs; i < b.sources.size(); ++i)
            if (b.sources[i].block >= 0)
                return fail("Block '" + b.path + "' has no input port " + std::to_string(i));
        b.sources.resize(inputs);
        for (std::size_t i = inputs; i < b.external_widths.size(); ++i)
            if (b.external_widths[i] > 0)
                return fail("Block '" + b.path + "' has no input port " + std::to_string(i));
        b.external_widths.resize(inputs, 0);
        for (std::size_t i = 0; i < inputs; ++i) {
            const Source& s = b.sources[i];
            if (s.block < 0) continue;
            const Block& src = *blocks_[static_cast<std::size_t>(s.block)];
            // After this check the loops below index the source's outputs without looking again.
            if (s.port >= static_cast<int>(src.record.outputs.size()))
                return fail("Block '" + src.path + "' has no output port " +
                            std::to_string(s.port));
        }
    }
    // Spreads known widths until nothing changes, then settles one open width and repeats. For a
    // dynamic block feeding another, a given width of 4 on the first input becomes 4 on its output
    // and then on the second block. Each round fixes at least one width and none becomes dynamic
    // again, so the loop ends, and then no dynamic width is left.
    for (;;) {
        bool changed = true;
        while (changed) {
            changed = false;
            for (auto& bp : blocks_) {
                Block& b = *bp;
                for (std::size_t i = 0; i < b.record.inputs.size(); ++i) {
                    SfunPort& in = b.record.inputs[i];
                    const Source& s = b.sources[i];
                    // A fixed width is left alone even when the source differs; the comparison
                    // after the loop reports that.
                    if (in.width != sfun::dynamic_size || s.block < 0) continue;
                    const SfunPort& out = blocks_[static_cast<std::size_t>(s.block)]
                                              ->record.outputs[static_cast<std::size_t>(s.port)];
                    if (out.width != sfun::dynamic_size) {
                        in.width = out.width;
                        changed = true;
                    }
                }
                for (SfunPort& out : b.record.outputs) {
                    if (out.width != sfun::dynamic_size) continue;
                    if (b.record.inputs.empty()) {
                        out.width = 1;
                        changed = true;
                    } else if (b.record.inputs[0].width != sfun::dynamic_size) {
                        out.width = b.record.inputs[0].width;
                        changed = true;
                    }
                }
            }
        }
        // Stuck: settle one unconnected input, else one output of a dynamic loop, and go on.
        bool settled = false;
        for (auto& bp : blocks_) {
            Block& b = *bp;
            for (std::size_t i = 0; i < b.record.inputs.size() && !settled; ++i) {
                if (b.record.inputs[i].width == sfun::dynamic_size && b.sources[i].block < 0) {
                    const int given = b.external_widths[i];
                    b.record.inputs[i].width = given > 0 ? given : 1;
                    settled = true;
                }
            }
            if (settled) break;
        }
        // Reached with nothing settled only when each unconnected input has its width, so an
        // output still open lies in or behind a loop of dynamic ports. Giving one of them width 1
        // lets the next round carry it on to the others.
        for (auto& bp : blocks_) {
            if (settled) break;
            for (SfunPort& out : bp->record.outputs) {
                if (out.width == sfun::dynamic_size) {
                    out.width = 1;
                    settled = true;
                    break;
                }
            }
        }
        if (!settled) break;
    }
    // Agreement of every connection, and of driver widths with fixed inputs.
    for (auto& bp : blocks_) {
        const Block& b = *bp;
        for (std::size_t i = 0; i < b.record.inputs.size(); ++i) {
            const SfunPort& in = b.record.inputs[i];
            const Source& s = b.sources[i];
            const std::string where = "input port " + std::to_string(i) + " of '" + b.path + "'";
            if (s.block < 0) {
                // A dynamic input has taken the given width by now, so only a fixed one can
                // disagree.
                if (b.external_widths[i] > 0 && b.external_widths[i] != in.width)
                    return fail("The width given to " + where + " (" +
                                std::to_string(b.external_widths[i]) +
                                ") differs from its declared width " + std::to_string(in.width));
                continue;
            }
            const Block& src = *blocks_[static_cast<std::size_t>(s.block)];
            const SfunPort& out = src.record.outputs[static_cast<std::size_t>(s.port)];
            const std::string from =
                "output port " + std::to_string(s.port) + " of '" + src.path + "'";
            // The widths must be equal: a single value is not spread over a wider input, so width
            // 1 into width 3 is refused. Types are not converted either, since the input reads the
            // source's storage directly.
            if (out.width != in.width)
                return fail("Width mismatch: " + from + " has width " + std::to_string(out.width) +
                            ", " + where + " has width " + std::to_string(in.width));
            if (out.data_type != in.data_type)
                return fail("Data type mismatch: " + from + " is " +
                            type_name(types_, out.data_type) + ", " + where + " is " +
                            type_name(types_, in.data_type));
        }
    }
    return true;
}

// Storage for every output and unconnected input, and the signal pointers of every input.
bool Model::lay_out() {
    // Has to come before fill, which uses the type id as an index without checking it.
    auto check_type = [this](const Block& b, const SfunPort& p, const char* dir, std::size_t i) {
        if (element_size(types_, p.data_type) != 0) return true;
        return fail("The data type of " + std::string(dir) + " port " + std::to_string(i) +
                    " of '" + b.path + "' (" + type_name(types_, p.data_type) + ") has no size");
    };
    for (auto& bp : blocks_) {
        Block& b = *bp;
        b.outputs.resize(b.record.outputs.size());
        for (std::size_t o = 0; o < b.record.outputs.size(); ++o) {
            SfunPort& out = b.record.outputs[o];
            if (!check_type(b, out, "output", o)) return false;
            // Renews the storage on each initialize, so pointers obtained earlier from output or
            // external_input must be fetched again.
            b.outputs[o].fill(types_, out.data_type, out.width);
            out.signal = b.outputs[o].data();
        }
        b.externals.clear();
        // Connected ports get an entry too, left empty, so that the index stays the port number.
        b.externals.resize(b.record.inputs.size());
        b.clocks_found = false;
        for (std::size_t i = 0; i < b.record.inputs.size(); ++i) {
            SfunPort& in = b.record.inputs[i];
            if (!check_type(b, in, "input", i)) return false;
            if (b.sources[i].block < 0) {
                b.externals[i].fill(types_, in.data_type, in.width);
                in.signal = b.externals[i].data();
            }
        }
    }
    // Inputs after every output has its storage.
    for (auto& bp : blocks_) {
        // A source may have been added after the block it feeds, as in a feedback loop. In the
        // first pass its signal would not be set yet, which is why this needs a second one.
        Block& b = *bp;
        for (std::size_t i = 0; i < b.record.inputs.size(); ++i) {
            SfunPort& in = b.record.inputs[i];
            const Source& s = b.sources[i];
            if (s.block >= 0)
                in.signal = blocks_[static_cast<std::size_t>(s.block)]
                                ->record.outputs[static_cast<std::size_t>(s.port)]
                                .signal;
            const std::size_t size = element_size(types_, in.data_type);
            // One address per element: for 3 elements of 4 bytes the offsets are 0, 4 and 8. The
            // typed list beside it is filled for double inputs only and stays empty for others.
            in.element_ptrs.resize(static_cast<std::size_t>(in.width));
            in.real_ptrs.clear();
            for (int e = 0; e < in.width; ++e)
                in.element_ptrs[static_cast<std::size_t>(e)] =
                    static_cast<const unsigned char*>(in.signal) + e * size;
            if (in.data_type == sfun::dtype_double)
                for (int e = 0; e < in.width; ++e)
                    in.real_ptrs.push_back(static_cast<const double*>(in.signal) + e);
        }
    }
    return true;
}

// Kahn's order over direct-feedthrough connections, earliest added block first among the
// ready ones; a cycle of them is an algebraic loop this host cannot solve.
bool Model::order_blocks() {
    const std::size_t n = blocks_.size();
    // Counts connections, not source blocks. Two wires from one source give a count of 2, and
    // feeds lists the block twice as well, so the decrements below bring it back to 0.
    std::vector<int> waiting(n, 0);
    std::vector<std::vector<std::size_t>> feeds(n);
    for (std::size_t d = 0; d < n; ++d) {
        const Block& b = *blocks_[d];
        for (std::size_t i = 0; i < b.record.inputs.size(); ++i) {
            // Inputs without direct feedthrough put no order on the blocks, so a loop through one
            // is accepted. Such a block may run before its source and then reads the value of the
            // previous step.
            if (!b.record.inputs[i].direct_feedthrough || b.sources[i].block < 0) continue;
            feeds[static_cast<std::size_t>(b.sources[i].block)].push_back(d);
            ++waiting[d];
        }
    }
    std::vector<bool> done(n, false);
    order_.clear();
    while (order_.size() < n) {
        std::size_t next = n;
        // The search starts at 0 after each pick. If block 1 feeds block 0 and block 2 is free,
        // the order is 1, 0, 2, since block 0 is ready before the search gets to 2.
        for (std::size_t i = 0; i < n && next == n; ++i)
            if (!done[i] && waiting[i] == 0) next = i;
        if (next == n) {
            std::string loop;
            // Lists everything not yet placed, so blocks that merely wait behind the loop are
            // named along with those in it.
            for (std::size_t i = 0; i < n; ++i)
                if (!done[i]) loop += (loop.empty() ? "'" : ", '") + blocks_[i]->path + "'";
            return fail("Algebraic loop between the blocks " + loop);
        }
        done[next] = true;
        order_.push_back(blocks_[next].get());
        for (std::size_t d : feeds[next]) --waiting[d];
    }
    return true;
}

bool Model::runs_now(const Block& b, double t, bool major) const {
    if (b.every_step) return true;
    // Discrete blocks hold their outputs during minor steps.
    if (!major) return false;
    for (std::size_t i = 0; i < b.periods.size(); ++i) {
        const double since = t - b.offsets[i];
        // Sample hits are met only up to rounding: for period 0.1 and t = 0.3 the quotient is just
        // under 3, is rounded to 3, and the remaining difference is about 1e-17. The margin is
        // 1e-9 up to time 1 and grows with t beyond that, so periods must be much longer than it.
        const double tolerance = 1e-9 * std::max(1.0, std::fabs(t));
        // Nothing runs before its offset. Without this, negative multiples would count as hits:
        // period 0.1 with offset 0.5 would match t = 0.2.
        if (since < -tolerance) continue;
        const double k = std::nearbyint(since / b.periods[i]);
        if (std::fabs(k * b.periods[i] - since) <= tolerance) return true;
    }
    return false;
}

// The storage of the block's clock inputs: unconnected double inputs of at least one element.
void Model::find_clocks(Block& b) {
    // Ports that do not qualify are passed over silently, since feed_clock accepts a port number
    // before the block's ports are known.
    b.clocks.clear();
    for (int port : b.clock_ports) {
        const auto p = static_cast<std::size_t>(port);
        if (p >= b.externals.size() || p >= b.record.inputs.size() || b.sources[p].block >= 0 ||
            b.record.inputs[p].data_type != sfun::dtype_double || b.record.inputs[p].width < 1)
            continue;
        if (void* clock = b.externals[p].data()) b.clocks.push_back(static_cast<double*>(clock));
    }
    b.clocks_found = true;
}

// Runs the blocks that are due at t in execution order, each reading what the ones before it have
// just written. The caller chooses the times; that they increase is not checked.
bool Model::step(double t, bool major) {
    if (state_ != RunState::running)
        return fail(state_ == RunState::stopped ? "The run has stopped: terminate it"
                                                : "The model is not running");
    if (!major && mode_ != SolverMode::variable_step)
        return fail("Minor time steps need a variable-step solver");
    for (Block* b : order_) {
        b->record.time = t;
        b->record.major_step = major;
        // Searched once after a change and then reused, so that a normal step only writes through
        // the stored pointers.
        if (!b->clocks_found) find_clocks(*b);
        // Overwrites whatever set_input put into element 0 of a clock input, and happens even when
        // the block is not due.
        for (double* clock : b->clocks) *clock = t;
        // A block that is not due leaves its output storage untouched, so its consumers go on
        // reading the last value.
        if (!b->every_step && !runs_now(*b, t, major)) continue;
        if (!call(*b, sfun::method_outputs)) {
            // The blocks after the failing one do not run and time_ stays at the last complete
            // step, while earlier blocks already hold outputs for t. From here only terminate
            // leads on.
            state_ = RunState::stopped;
            return false;
        }
    }
    time_ = t;
    return true;
}

// Calls each sized block once and goes on after a failure, reporting the first one. Calling it
// again after a finished run finds no sized block and succeeds.
bool Model::terminate() {
    if (state_ == RunState::created &&
        std::none_of(blocks_.begin(), blocks_.end(), [](const auto& b) { return b->sized; }))
        return fail("The model has not been initialised");
    std::string first;
    // Uses the order of adding, because an aborted initialize may not have filled order_.
    for (auto& bp : blocks_) {
        Block& b = *bp;
        if (!b.sized) continue;
        // Cleared before the call, so that a block whose termination fails is not called a second
        // time.
        b.sized = false;
        if (!call(b, sfun::method_terminate) && first.empty()) first = error_;
    }
    state_ = RunState::terminated;
    if (!first.empty()) return fail(first);
    return true;
}

// ---- ports ----

bool Model::valid_input(int block, int port) const {
    // Ports are known only after an initialize. Termination keeps the records, so widths, types
    // and signals of a finished run can still be read.
    if (state_ == RunState::created || block < 0 || block >= static_cast<int>(blocks_.size()))
        return false;
    return port >= 0 &&
           port < static_cast<int>(blocks_[static_cast<std::size_t>(block)]->record.inputs.size());
}

bool Model::valid_output(int block, int port) const {
    if (state_ == RunState::created || block < 0 || block >= static_cast<int>(blocks_.size()))
        return false;
    return port >= 0 &&
           port < static_cast<int>(blocks_[static_cast<std::size_t>(block)]->record.outputs.size());
}

// An unknown block, or a model not yet initialised, gives -1, which keeps it apart from a block
// with 0 ports.
int Model::num_input_ports(int block) const {
    if (state_ == RunState::created || block < 0 || block >= static_cast<int>(blocks_.size()))
        return -1;
    return static_cast<int>(blocks_[static_cast<std::size_t>(block)]->record.inputs.size());
}

int Model::num_output_ports(int block) const {
    if (state_ == RunState::created || block < 0 || block >= static_cast<int>(blocks_.size()))
        return -1;
    return static_cast<int>(blocks_[static_cast<std::size_t>(block)]->record.outputs.size());
}

int Model::input_width(int block, int port) const {
    return valid_input(block, port) ? blocks_[static_cast<std::size_t>(block)]
                                          ->record.inputs[static_cast<std::size_t>(port)]
                                          .width
                                    : -1;
}

int Model::output_width(int block, int port) const {
    return valid_output(block, port) ? blocks_[static_cast<std::size_t>(block)]
                                           ->record.outputs[static_cast<std::size_t>(port)]
                                           .width
                                     : -1;
}

int Model::input_data_type(int block, int port) const {
    return valid_input(block, port) ? blocks_[static_cast<std::size_t>(block)]
                                          ->record.inputs[static_cast<std::size_t>(port)]
                                          .data_type
                                    : sfun::dtype_invalid;
}

int Model::output_data_type(int block, int port) const {
    return valid_output(block, port) ? blocks_[static_cast<std::size_t>(block)]
                                           ->record.outputs[static_cast<std::size_t>(port)]
                                           .data_type
                                     : sfun::dtype_invalid;
}

// Searches the registered types only, so a built-in name such as "double" is not found unless a
// block registered it. The id holds until the next initialize rebuilds the registry.
int Model::data_type_id(const std::string& type_name) const {
    for (std::size_t i = 0; i < types_.types.size(); ++i)
        if (types_.types[i].name == type_name)
            return sfun::dtype_first_custom + static_cast<int>(i);
    return sfun::dtype_invalid;
}

// A connected input gives null, because its signal is the source's output, which must not be
// written from outside. The pointer holds until the next initialize, and the caller has to match
// the port's data type and width.
void* Model::external_input(int block, int port) {
    if (!valid_input(block, port)) return nullptr;
    Block& b = *blocks_[static_cast<std::size_t>(block)];
    if (b.sources[static_cast<std::size_t>(port)].block >= 0) return nullptr;
    return b.externals[static_cast<std::size_t>(port)].data();
}

// Takes the full width at once. The values stay in place from step to step until they are
// overwritten, except element 0 of a clock input.
bool Model::set_input(int block, int port, const double* values, std::size_t count) {
    void* storage = external_input(block, port);
    if (storage == nullptr)
        return fail("Input port " + std::to_string(port) + " of block " + std::to_string(block) +
                    " is not an unconnected input of a running model");
    const SfunPort& in =
        blocks_[static_cast<std::size_t>(block)]->record.inputs[static_cast<std::size_t>(port)];
    if (in.data_type != sfun::dtype_double)
        return fail("Input port " + std::to_string(port) + " of '" + block_path(block) +
                    "' is not of type double");
    if (count != static_cast<std::size_t>(in.width))
        return fail("Input port " + std::to_string(port) + " of '" + block_path(block) +
                    "' takes " + std::to_string(in.width) + " values, not " +
                    std::to_string(count));
    // With a count of 0 the values pointer may be null, which memcpy does not allow.
    if (count != 0) std::memcpy(storage, values, count * sizeof(double));
    return true;
}

// Writes only a part of the input and leaves the other elements as they are.
bool Model::set_input_from(int block, int port, std::size_t first, const double* values,
                           std::size_t count) {
    void* storage = external_input(block, port);
    if (storage == nullptr)
        return fail("Input port " + std::to_string(port) + " of block " + std::to_string(block) +
                    " is not an unconnected input of a running model");
    const SfunPort& in =
        blocks_[static_cast<std::size_t>(block)]->record.inputs[static_cast<std::size_t>(port)];
    if (in.data_type != sfun::dtype_double)
        return fail("Input port " + std::to_string(port) + " of '" + block_path(block) +
                    "' is not of type double");
    // Compares with the room left instead of adding first and count, as the sum could wrap round.
    // For width 4, first 3 and count 2 exceed the room of 1; first 4 with count 0 passes.
    if (first > static_cast<std::size_t>(in.width) ||
        count > static_cast<std::size_t>(in.width) - first)
        return fail("Input port " + std::to_string(port) + " of '" + block_path(block) + "' has " +
                    std::to_string(in.width) + " elements, not " + std::to_string(first + count));
    if (count != 0)
        std::memcpy(static_cast<double*>(storage) + first, values, count * sizeof(double));
    return true;
}

// Allowed during a run too, since only the pointers are searched again at the next step. A port
// asked for twice is kept once, and the request outlives a new initialize.
bool Model::feed_clock(int block, int port) {
    if (block < 0 || static_cast<std::size_t>(block) >= blocks_.size() || port < 0)
        return fail("No block " + std::to_string(block) + " or port " + std::to_string(port));
    auto& ports = blocks_[static_cast<std::size_t>(block)]->clock_ports;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    blocks_[static_cast<std::size_t>(block)]->clocks_found = false;
    return true;
}

void* Model::symbol(int block, const char* name) const {
    if (block < 0 || static_cast<std::size_t>(block) >= blocks_.size()) return nullptr;
    const auto& module = blocks_[static_cast<std::size_t>(block)]->module;
    return module ? module->symbol(name) : nullptr;
}

// Null for an output of another type, so that its bytes are not read as doubles; output_data gives
// the untyped pointer for those.
const double* Model::output(int block, int port) const {
    if (output_data_type(block, port) != sfun::dtype_double) return nullptr;
    return static_cast<const double*>(output_data(block, port));
}

const void* Model::output_data(int block, int port) const {
    return valid_output(block, port) ? blocks_[static_cast<std::size_t>(block)]
                                           ->record.outputs[static_cast<std::size_t>(port)]
                                           .signal
                                     : nullptr;
}

// 0 stands both for an unknown block and for one that sets no options.
std::uint32_t Model::block_options(int block) const {
    const SimBlock* r = record(block);
    return r != nullptr ? r->options : 0;
}

// The address stays the same while blocks are added, but initialize replaces the contents, so
// pointers read out of the record must not be kept across it.
const SimBlock* Model::record(int block) const {
    return block >= 0 && block < static_cast<int>(blocks_.size())
               ? &blocks_[static_cast<std::size_t>(block)]->record
               : nullptr;
}

} // namespace pelidor::host
