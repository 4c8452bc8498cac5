// Stand-ins for the evaluators and CI functions whose operator module has not landed yet, so
// that every construction links. A stand-in CI function leaves the interval uncomputed; a
// stand-in evaluator is never run: engine_prepare refuses a graph that would call one, naming it.
// When a module defines one of these names, delete its line below (a duplicate definition is a
// link error, so a forgotten line cannot go unnoticed).
#include "monitor/engine/node.hpp"

#include <cstdio>
#include <cstdlib>

namespace pelidor {

#define PELIDOR_EVALUATORS_NOT_BUILT(X)

#define PELIDOR_CI_NOT_BUILT(X)

namespace {

[[noreturn, maybe_unused]] void ran_stand_in(const char* name) {
    std::fprintf(stderr, "pelidor: %s is not built yet and must not be run\n", name);
    std::abort();
}

} // namespace

#define PELIDOR_DEFINE_EVAL_STAND_IN(name)                                                         \
    void name(FormulaNode&) {                                                                      \
        ran_stand_in(#name);                                                                       \
    }
#define PELIDOR_DEFINE_CI_STAND_IN(name)                                                           \
    void name(uint8_t, FormulaNode&) {}

PELIDOR_EVALUATORS_NOT_BUILT(PELIDOR_DEFINE_EVAL_STAND_IN)
PELIDOR_CI_NOT_BUILT(PELIDOR_DEFINE_CI_STAND_IN)

namespace {

struct EvalStandIn {
    eval_fn fn;
    const char* name;
};
struct CiStandIn {
    ci_fn fn;
    const char* name;
};

#define PELIDOR_EVAL_ENTRY(name) {name, #name},
#define PELIDOR_CI_ENTRY(name) {name, #name},

// A trailing null entry keeps the tables valid when every name has landed.
const EvalStandIn eval_stand_ins[] = {
    PELIDOR_EVALUATORS_NOT_BUILT(PELIDOR_EVAL_ENTRY){nullptr, nullptr}};
const CiStandIn ci_stand_ins[] = {PELIDOR_CI_NOT_BUILT(PELIDOR_CI_ENTRY){nullptr, nullptr}};

} // namespace

const char* eval_not_built(eval_fn fn) {
    if (!fn) return nullptr;
    for (const EvalStandIn& s : eval_stand_ins)
        if (s.fn == fn) return s.name;
    return nullptr;
}

const char* ci_not_built(ci_fn fn) {
    if (!fn) return nullptr;
    for (const CiStandIn& s : ci_stand_ins)
        if (s.fn == fn) return s.name;
    return nullptr;
}

} // namespace pelidor
