// MAT-files (level 5, as MATLAB, Simulink and Octave save them): a structure with a time
// vector and one vector per input, Simulink's "structure with time" (time, signals(i).values,
// signals(i).label), or plain top-level vectors beside a time vector. The file is read whole;
// row i is element i of every vector.
#include "trace/cells.hpp"
#include "trace/source.hpp"

#include <cmath>
#include <cstring>
#include <matio.h>

namespace pelidor::trace {
namespace {

// Reads whole variables through matio and hands them out row by row as doubles. start opens the
// file and chooses a structure, or falls back to the top-level variables, and fills channels,
// data_ and where_ in step, so that one index means the same input in all three. Once the targets
// are bound, the first next runs check, which loads top-level variables and compares shapes and
// lengths. Each next then takes one element from every bound channel.
void quiet_log(int, char*) {} // failures are reported by the return values

// Accepts null, so a missing field can be passed straight in. Complex arrays are refused because
// matio stores them as separate real and imaginary parts, not as the plain array that element
// indexes.
bool is_numeric(const matvar_t* v) {
    if (!v || v->isComplex) return false;
    switch (v->class_type) {
    case MAT_C_DOUBLE:
    case MAT_C_SINGLE:
    case MAT_C_INT8:
    case MAT_C_UINT8:
    case MAT_C_INT16:
    case MAT_C_UINT16:
    case MAT_C_INT32:
    case MAT_C_UINT32:
    case MAT_C_INT64:
    case MAT_C_UINT64:
        // Null data is accepted only for an empty array, which has no element to read.
        return v->data != nullptr || Mat_VarGetSize(const_cast<matvar_t*>(v)) == 0;
    default:
        return false;
    }
}

// Product of the dimensions: 3x4 gives 12, and a zero in any dimension gives 0.
std::size_t elements(const matvar_t* v) {
    std::size_t n = 1;
    for (int i = 0; i < v->rank; ++i) n *= v->dims[i];
    return n;
}

// Element i of a numeric array as a double.
double element(const matvar_t* v, std::size_t i) {
    // The stored class decides how the raw data is indexed, so a wrong cast would read the wrong
    // bytes. Callers check is_numeric and the range of i first.
    switch (v->class_type) {
    case MAT_C_DOUBLE:
        return static_cast<const double*>(v->data)[i];
    case MAT_C_SINGLE:
        return static_cast<const float*>(v->data)[i];
    case MAT_C_INT8:
        return static_cast<const int8_t*>(v->data)[i];
    case MAT_C_UINT8:
        return static_cast<const uint8_t*>(v->data)[i];
    case MAT_C_INT16:
        return static_cast<const int16_t*>(v->data)[i];
    case MAT_C_UINT16:
        return static_cast<const uint16_t*>(v->data)[i];
    case MAT_C_INT32:
        return static_cast<const int32_t*>(v->data)[i];
    case MAT_C_UINT32:
        return static_cast<const uint32_t*>(v->data)[i];
    case MAT_C_INT64:
        // A double holds integers exactly up to 2^53; beyond that the value is rounded, so
        // 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(static_cast<const int64_t*>(v->data)[i]);
    case MAT_C_UINT64:
        return static_cast<double>(static_cast<const uint64_t*>(v->data)[i]);
    default:
        return NAN;
    }
}

// The text of a character array (one byte or UTF-16 per character, ASCII kept).
std::string text_of(const matvar_t* v) {
    std::string s;
    // A missing field or one that is not text gives an empty string, which start takes as "no
    // label".
    if (!v || v->class_type != MAT_C_CHAR || !v->data) return s;
    const std::size_t n = elements(v);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned c = v->data_size == 2 ? static_cast<const uint16_t*>(v->data)[i]
                                       : static_cast<const uint8_t*>(v->data)[i];
        s += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return s;
}

// Owns the open file and every variable read from it. The entries of data_ only point at or into
// those variables and must not be freed on their own.
class MatSource final : public Source {
public:
    MatSource(const std::string& path, const ReadOptions& options)
        : path_(path), wanted_(options.mat_variable) {
        noun = "variable";
    }
    ~MatSource() override {
        // Freeing a structure frees its fields too, so going through owned_ alone releases each
        // array once.
        for (matvar_t* v : owned_) Mat_VarFree(v);
        if (mat_) Mat_Close(mat_);
    }

    bool start(std::string& error) override {
        // A static initialiser runs once per process, however many sources are made. It comes
        // before the open, so that a failed open prints nothing either.
        static const bool logger = (Mat_LogInitFunc("pelidor", quiet_log), true);
        (void)logger;
        mat_ = Mat_Open(path_.c_str(), MAT_ACC_RDONLY);
        if (!mat_) {
            error = path_ + ": cannot open it as a MAT-file";
            return false;
        }
        // The names and kinds of the variables, without their data.
        std::vector<std::string> structs, all;
        while (matvar_t* info = Mat_VarReadNextInfo(mat_)) {
            if (info->name) {
                all.emplace_back(info->name);
                if (info->class_type == MAT_C_STRUCT) structs.emplace_back(info->name);
            }
            // Each header is allocated by matio and belongs to the caller; its name has been
            // copied by now.
            Mat_VarFree(info);
        }
        std::string chosen = wanted_;
        // The name asked for wins. Otherwise a single structure is taken, even beside plain
        // vectors, several are an error, and none leads to the top-level vectors.
        if (chosen.empty()) {
            if (structs.size() > 1) {
                std::string list;
                for (const std::string& s : structs) list += (list.empty() ? "" : ", ") + s;
                error = path_ + ": several structures (" + list + "): pick one with --mat-var NAME";
                return false;
            }
            if (structs.size() == 1) chosen = structs[0];
        }
        if (chosen.empty()) return top_level(all, error);
        header_where = missing_where = path_ + ": variable " + quoted(chosen) + ": ";
        matvar_t* var = read(chosen);
        if (!var) {
            error =
                path_ + ": no variable " + quoted(chosen) + (wanted_.empty() ? "" : " (--mat-var)");
            return false;
        }
        // Only element 0 of the structure is read below, so an array of structures is refused
        // rather than cut to its first element.
        if (var->class_type != MAT_C_STRUCT || elements(var) != 1) {
            error = header_where + "is not a structure (a time vector and one vector per input)";
            return false;
        }
        matvar_t* signals = Mat_VarGetStructFieldByName(var, "signals", 0);
        // An ordinary structure may have a plain vector called "signals"; it fails this test and
        // is treated as one field among the others.
        if (signals && signals->class_type == MAT_C_STRUCT) {
            // Structure with time: time, signals(i).values, signals(i).label.
            matvar_t* time = Mat_VarGetStructFieldByName(var, "time", 0);
            channels.emplace_back("time");
            // May be null when the field is missing. check refuses a null entry once its channel
            // is bound, and the same holds for "values" below.
            data_.push_back(time);
            where_.push_back("time");
            const std::size_t n = elements(signals);
            for (std::size_t i = 0; i < n; ++i) {
                std::string label = text_of(Mat_VarGetStructFieldByName(signals, "label", i));
                const std::string at = "signals(" + std::to_string(i + 1) + ")";
                // Without a label the first signal is called signals(1), counted from 1 as in
                // MATLAB.
                channels.push_back(label.empty() ? at : label);
                data_.push_back(Mat_VarGetStructFieldByName(signals, "values", i));
                where_.push_back(at + ".values");
            }
            return true;
        }
        const unsigned fields = Mat_VarGetNumberOfFields(var);
        char* const* names = Mat_VarGetStructFieldnames(var);
        for (unsigned f = 0; f < fields; ++f) {
            channels.emplace_back(names[f] ? names[f] : "");
            data_.push_back(Mat_VarGetStructFieldByIndex(var, f, 0));
            where_.push_back("field " + quoted(channels.back()));
        }
        return true;
    }

    int next(SourceRow& row, std::string& error) override {
        // Cannot be done in start, because which channels matter is known only after the bind.
        if (!checked_ && !check(error)) return -1;
        // The row number stands in for a line number and counts from 1, like the element numbers
        // in the messages.
        row.line = static_cast<long>(index_ + 1);
        if (index_ >= rows_) return 0;
        for (std::size_t c = 0; c < targets_.size(); ++c) {
            const Target t = targets_[c];
            if (t.kind == Target::ignore) continue;
            const double v = element(data_[c], index_);
            // Stops NaN and infinities here, so that no row carries them on.
            if (!std::isfinite(v)) {
                error = header_where + where_[c] + " element " + std::to_string(index_ + 1) +
                        " is " + shortest_text(v) + ", not a finite number";
                return -1;
            }
            switch (t.kind) {
            case Target::time:
                row.time = v;
                // Kept in a member, so the text outlives this call and lasts until the next row
                // replaces it.
                time_text_ = shortest_text(v);
                row.time_text = time_text_;
                break;
            case Target::minor:
                // Compared exactly: a flag stored as 0.5 or 2 is an error and is not rounded.
                if (v != 0.0 && v != 1.0) {
                    error = header_where + where_[c] + " element " + std::to_string(index_ + 1) +
                            " is neither 0 nor 1";
                    return -1;
                }
                row.minor = v;
                break;
            default:
                row.values[t.slot] = v;
                break;
            }
        }
        ++index_;
        return 1;
    }

private:
    matvar_t* read(const std::string& name) {
        matvar_t* v = Mat_VarRead(mat_, name.c_str());
        // Recorded at once, so the destructor frees it whichever way the caller leaves. Null, for
        // a name that cannot be read, is passed on.
        if (v) owned_.push_back(v);
        return v;
    }

    // Top-level vectors: every numeric variable is a channel.
    bool top_level(const std::vector<std::string>& all, std::string& error) {
        header_where = missing_where = path_ + ": ";
        // No data has been read yet, so names of any kind are listed. One that turns out not to be
        // a numeric vector is refused only if it is bound.
        for (const std::string& n : all) {
            channels.push_back(n);
            data_.push_back(nullptr); // read when bound
            where_.push_back("variable " + quoted(n));
        }
        top_level_ = true;
        (void)error;
        return true;
    }

    // Every bound channel is a real numeric vector as long as the time vector.
    bool check(std::string& error) {
        checked_ = true;
        rows_ = 0;
        bool have_rows = false;
        for (std::size_t c = 0; c < targets_.size(); ++c) {
            if (targets_[c].kind == Target::ignore) continue;
            // Loads only what is bound; large variables that no input uses stay on disk.
            if (top_level_) data_[c] = read(channels[c]);
            const matvar_t* v = data_[c];
            const std::string at = header_where + where_[c];
            if (!is_numeric(v)) {
                error = at + " is not a real numeric vector";
                return false;
            }
            const std::size_t n = elements(v);
            // In a vector one dimension equals the element count: 1x5 has 5 elements and passes,
            // while 2x3 has 6 and matches neither side. A 0x0 array passes and gives no rows.
            if (v->rank > 2 || (v->dims[0] != n && v->dims[1] != n)) {
                error = at + " is a " + std::to_string(v->dims[0]) + "x" +
                        std::to_string(v->dims[1]) + " matrix: one vector per input";
                return false;
            }
            if (!have_rows) {
                rows_ = n;
                have_rows = true;
                // The first bound channel sets the length; its index is kept so that a mismatch
                // can name both sides.
                first_ = c;
            } else if (n != rows_) {
                error = at + " has " + std::to_string(n) + " elements, " + where_[first_] +
                        " has " + std::to_string(rows_);
                return false;
            }
        }
        return true;
    }

    std::string path_;
    std::string wanted_;
    mat_t* mat_ = nullptr;
    std::vector<matvar_t*> owned_;   // variables read whole, freed with the source
    std::vector<matvar_t*> data_;    // per channel (inside an owned variable)
    std::vector<std::string> where_; // per channel, for messages
    bool top_level_ = false;
    bool checked_ = false;
    // rows_ is the common length, index_ the next element to hand out, and first_ the channel that
    // set the length.
    std::size_t rows_ = 0, index_ = 0, first_ = 0;
    std::string time_text_;
};

} // namespace

// Nothing is opened here; a bad path shows up as an error from start.
std::unique_ptr<Source> make_mat_source(const std::string& path, const ReadOptions& options) {
    return std::make_unique<MatSource>(path, options);
}

} // namespace pelidor::trace
