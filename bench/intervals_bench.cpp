// Interval lists: the per-step work of an evaluator (pending appends, splice, intersect, shift)
// and the pool round trip. After warm-up none of these should touch the system allocator.
#include "monitor/intervals/list_ops.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace pelidor;

Elem temp(double lo, double hi, uint8_t lower_state, uint8_t upper_closed) {
    Elem e{};
    e.lower_state = lower_state;
    e.upper_closed = upper_closed;
    e.lower = apf_from_double(lo);
    e.upper = apf_from_double(hi);
    return e;
}

// One step of a typical evaluator: a few pieces into the pending list, spliced into a result
// list that is trimmed as it grows, numbers collected at the end of the step.
void BM_StepAppendSplice(benchmark::State& state) {
    elem_pools_init();
    ElemList result;
    double t = 0;
    int steps = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            pending_append_merge(temp(t, t + 0.5, LOWER_CLOSED, 0));
            t += 0.5;
        }
        t += 0.25;
        pending_splice(result);
        if (++steps % 64 == 0) elem_list_release(result, 0);
        apf_collect();
    }
    elem_list_release(result, 0);
    apf_collect();
}
BENCHMARK(BM_StepAppendSplice);

void BM_IntersectAndShift(benchmark::State& state) {
    elem_pools_init();
    const Elem x = temp(10.125, 12.5, LOWER_CLOSED, 1);
    const Elem w = temp(0, 11, LOWER_OPEN, 0);
    const Elem bounds = temp(0.5, 2.75, LOWER_CLOSED, 0);
    Elem out{};
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(elem_intersect(x, out, w));
        benchmark::DoNotOptimize(elem_shift_clip(out, x, w, bounds));
        if (++n % 1024 == 0) apf_collect(); // the shift makes temporary differences
    }
}
BENCHMARK(BM_IntersectAndShift);

void BM_PoolRoundTrip(benchmark::State& state) {
    elem_pools_init();
    const int width = static_cast<int>(state.range(0));
    elem_pools_reserve(width);
    for (auto _ : state) {
        Elem* e = elem_new(width);
        benchmark::DoNotOptimize(e);
        free_elem(e, width);
    }
}
BENCHMARK(BM_PoolRoundTrip)->Arg(0)->Arg(4);

} // namespace

BENCHMARK_MAIN();
