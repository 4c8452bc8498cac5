// Exact numbers on typical simulation dates: the date advances by 0.001 per step, window bounds
// are derived from it and compared, and the numbers are collected at the end of every step.
// Each benchmark warms up first and reports pool growths per operation in steady state (0 is
// the goal: no system allocation per step).
#include "monitor/exact/apf.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace pelidor;

constexpr int kWarmUp = 100000;

// Shared per-benchmark dates: the current date t, the step and a window width.
struct Dates {
    Apf* t = nullptr;
    Apf* step = nullptr;
    Apf* width = nullptr;

    Dates() {
        apf_init();
        apf_assign(t, apf_zero);
        apf_assign(step, apf_from_double(0.001));
        apf_assign(width, apf_from_double(2.5));
        for (int i = 0; i < kWarmUp; ++i) advance();
    }
    ~Dates() {
        apf_assign(t, nullptr);
        apf_assign(step, nullptr);
        apf_assign(width, nullptr);
        apf_collect();
    }
    void advance() {
        apf_assign(t, apf_add(t, step));
        apf_collect();
    }
};

void report_growth(benchmark::State& state, size_t allocs_before) {
    const double growths = static_cast<double>(apf_stats().system_allocs - allocs_before);
    state.counters["growths_per_op"] =
        benchmark::Counter(growths, benchmark::Counter::kAvgIterations);
}

// t += 0.001, counted store, collect.
void BM_AddDate(benchmark::State& state) {
    Dates d;
    const size_t before = apf_stats().system_allocs;
    for (auto _ : state) {
        apf_assign(d.t, apf_add(d.t, d.step));
        apf_collect();
    }
    report_growth(state, before);
    state.counters["date"] = apf_to_double(d.t);
}
BENCHMARK(BM_AddDate);

// Window lower bound t - 2.5 on a date reached after the warm-up (t = 100).
void BM_SubWindowBound(benchmark::State& state) {
    Dates d;
    const size_t before = apf_stats().system_allocs;
    for (auto _ : state) {
        benchmark::DoNotOptimize(apf_sub(d.t, d.width));
        apf_collect();
    }
    report_growth(state, before);
}
BENCHMARK(BM_SubWindowBound);

// Comparison of two close dates held by the monitor (same exponent, differing low words).
void BM_CompareDates(benchmark::State& state) {
    Dates d;
    Apf* earlier = nullptr;
    apf_assign(earlier, apf_sub(d.t, d.step));
    const size_t before = apf_stats().system_allocs;
    int acc = 0;
    for (auto _ : state) {
        acc += apf_compare(earlier, d.t);
        benchmark::DoNotOptimize(acc);
    }
    report_growth(state, before);
    apf_assign(earlier, nullptr);
}
BENCHMARK(BM_CompareDates);

// One whole step as an evaluator sees it: advance, derive the window bound, compare it with a
// kept bound, replace the kept bound, collect.
void BM_Step(benchmark::State& state) {
    Dates d;
    Apf* kept = nullptr;
    apf_assign(kept, apf_sub(d.t, d.width));
    const size_t before = apf_stats().system_allocs;
    int acc = 0;
    for (auto _ : state) {
        apf_assign(d.t, apf_add(d.t, d.step));
        Apf* lower = apf_sub(d.t, d.width);
        acc += apf_compare(lower, kept);
        apf_assign(kept, lower);
        apf_collect();
    }
    benchmark::DoNotOptimize(acc);
    report_growth(state, before);
    apf_assign(kept, nullptr);
}
BENCHMARK(BM_Step);

// Long run: a few million steps of t += 0.001 in one go.
void BM_MillionSteps(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Dates d;
        const size_t before = apf_stats().system_allocs;
        for (int i = 0; i < steps; ++i) d.advance();
        state.counters["growths_per_op"] =
            static_cast<double>(apf_stats().system_allocs - before) / steps;
        state.counters["date"] = apf_to_double(d.t);
    }
    state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_MillionSteps)->Arg(3000000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
