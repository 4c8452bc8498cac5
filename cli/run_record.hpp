// What a run looked like, kept as it goes for the pictures drawn after it: every input's values
// (in bounded memory: exact change points, or min/max buckets once there are too many), and
// every interval on which each traced formula (hazards; aliases with Verbose) held, from the
// module's formula trace, so that trimming during the run hides none of them.
#pragma once

#include "cli/run.hpp"
#include "monitor/block/pelidor_query.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pelidor::cli {

enum class InputKind { proposition, event, signal };

// One input's values over the run. Exact while it changes at most `cap` times: the dates at
// which its value changed and the new values. Beyond that, buckets of equal width from the first
// date, each with the lowest and highest value held in it and the value at its end; the width
// doubles whenever the run outgrows the bucket count.
class InputTrack {
public:
    InputTrack(std::string name, InputKind kind, std::size_t cap, std::size_t buckets)
        : name_(std::move(name)), kind_(kind), cap_(cap), bucket_count_(buckets) {}
    void add(double date, double value);

    struct Bucket {
        int64_t index;
        double lo, hi, last;
    };
    const std::string& name() const { return name_; }
    InputKind kind() const { return kind_; }
    bool reduced() const { return reduced_; }
    const std::vector<double>& dates() const { return dates_; } // exact form
    const std::vector<double>& values() const { return values_; }
    const std::vector<Bucket>& buckets() const { return buckets_; } // reduced form
    double origin() const { return origin_; }
    double width() const { return width_; }
    bool any() const { return have_; }
    double lowest() const { return lowest_; }
    double highest() const { return highest_; }

private:
    friend class RunRecord; // its rows take the short ways in line
    void add_input(double date, double input);
    void widen(Bucket& b, double value) const;
    void add_value(double date, double value);
    void push(double date, double value);
    void reduce(double date);
    void add_to_bucket(double date, double value);
    int64_t index_of(double date) const {
        // floor, as the cast truncates toward 0 and the negative ones are bucket 0
        const double k = (date - origin_) / width_;
        return k < 0 ? int64_t{0} : static_cast<int64_t>(k);
    }

    std::string name_;
    InputKind kind_;
    std::size_t cap_, bucket_count_;
    bool have_ = false, reduced_ = false;
    double last_ = 0.0, lowest_ = 0.0, highest_ = 0.0;
    double last_input_ = 0.0; // as given, before a truth value is made of it
    std::vector<double> dates_, values_;
    double origin_ = 0.0, width_ = 1.0;
    std::vector<Bucket> buckets_;
};

// One traced formula: the intervals on which it held, in date order, and how far it was decided.
struct FormulaTrack {
    std::string name;
    bool alias = false;
    int hazard = -1; // its position, or for an alias the first hazard reading it
    std::vector<Interval> intervals;
    Interval decided; // the last span established (empty when none)
};

// A change of one input's value, as the waveform export reads them back.
struct InputChange {
    double date;
    uint32_t input;
    double value;
};

class RunRecord {
public:
    // Inputs by block element (1 + position), as input_names lays them out; nameless ones
    // are not recorded.
    void set_inputs(const std::vector<std::string>& names, const std::vector<InputKind>& kinds);
    // Keeps every input change in a temporary file for the waveform export.
    bool keep_changes(std::string& error);

    // After a major step: the row's date and inputs (block order, without the date).
    void end_row(double date, const double* inputs);
    // The module's formula trace (called during the step).
    void step(const PelidorStep& s);

    const std::vector<InputTrack>& inputs() const { return inputs_; }
    const std::vector<FormulaTrack>& formulas() const { return formulas_; }
    bool fixed_step() const { return fixed_step_; }
    bool any_date() const { return have_date_; }
    double first_date() const { return first_date_; }
    double last_date() const { return last_date_; }
    long rows() const { return rows_; }
    // Replays the kept input changes in date order; false on a read error.
    template <class F>
    bool each_change(F&& f) const {
        if (!changes_) return true;
        std::fflush(changes_);
        std::rewind(changes_);
        InputChange c;
        while (std::fread(&c, sizeof c, 1, changes_) == 1) f(c);
        return std::ferror(changes_) == 0;
    }
    ~RunRecord();

    static constexpr std::size_t EXACT_CAP = 20000; // change points kept exactly per input
    static constexpr std::size_t BUCKETS = 4096;    // buckets per input beyond that

private:
    std::vector<InputTrack> inputs_;
    std::vector<int> element_; // input track -> block element - 1
    std::vector<double> previous_;
    std::vector<FormulaTrack> formulas_;
    std::FILE* changes_ = nullptr;
    bool stepped_ = false; // the module sent a record during the current step
    double step_date_ = 0.0;
    bool closed_ = false;  // the module closed the run
    bool closing_ = false; // during the current step
    bool fixed_step_ = false;
    bool have_date_ = false;
    double first_date_ = 0.0, last_date_ = 0.0;
    long rows_ = 0;
    bool write_failed_ = false;
};

} // namespace pelidor::cli
