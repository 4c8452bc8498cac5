// Evaluation cycle: evaluation order, the active hazard set with its skips and compaction,
// needed marks and trimming, the known-interval step, refusal of evaluators not built yet, and
// a teardown that gives everything back over many runs in one process. Evaluators here are small
// recorders installed over the constructions' choice.
#include "monitor/engine/engine_test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

// Counts live allocations made through operator new, to show that a run's teardown frees what
// its preparation and constructions allocated.
namespace {
// Drives the one global engine through small formula graphs and checks the state left behind by
// preparation, evaluation, removal, trimming and teardown. A test creates nodes, appends roots to
// engine.hazards, overwrites evaluators and then calls engine_prepare; that order matters, because
// preparation sizes the hazard sets from the hazard count and reports nodes without an evaluator.
// The recorders note each evaluated node in g_calls, so order and omissions can be read from one
// cycle. The counter here rises in operator new and falls in operator delete, which lets the last
// test compare live blocks between runs.
long g_live_allocations = 0;
}

// The replacements pair malloc with free; the compiler cannot see that once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // malloc(0) may return null, which the next line would take for exhaustion, so a zero-size
    // request asks for one byte.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // Counted after the null check, so a failed request leaves the counter unchanged.
    ++g_live_allocations;
    return p;
}
void* operator new[](std::size_t n) {
    // Forwarding to the scalar form counts an array once, in the same counter.
    return operator new(n);
}
void operator delete(void* p) noexcept {
    // Deleting null is legal and was never counted, so it must not lower the counter; free_node
    // does this for every name or description that is unset.
    if (!p) return;
    --g_live_allocations;
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    // Compilers may call the sized forms instead, so they have to reach the same counter or the
    // balance would drift upwards.
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace pelidor::test {
namespace {

// Records the call and appends [now, now] to the node's result list.
void record_and_append(FormulaNode& n) {
    g_calls.push_back(&n);
    // The temporary borrows the current date for both ends without counting a reference; what
    // enters the list is a copy made by the append.
    Elem e{LOWER_CLOSED, 1, engine.current_date, engine.current_date, nullptr, nullptr, nullptr};
    elem_list_append_valued(e, n.result, n, nullptr); // an element of the node's width
}

// A consumer that still needs the next-to-last element of its operand.
void append_and_keep_previous(FormulaNode& n) {
    record_and_append(n);
    // Operands come first in the evaluation list, so the operand has already appended this step's
    // element when its consumer looks at it.
    Elem* last = n.first->result.last;
    // With a single element that one is marked, and with an empty list null is passed, which
    // note_needed ignores. At t = 3 the operand holds [1, 1], [2, 2], [3, 3]; marking [2, 2] lets
    // trim_lists cut [1, 1].
    note_needed(*n.first, last && last->prev ? last->prev : last);
}

// Walks all_nodes, so nodes no hazard reaches are changed too. At least one node must exist, and
// an evaluator meant for a single node has to be set after this call.
void install_everywhere(eval_fn fn) {
    for (mitl_ldc_elem* c = engine.all_nodes->first; c; c = c->next) c->node->eval = fn;
}

// The position in the list is the hazard number: engine_prepare counts from 0, and hazard k gets
// bit k % 32 of word k / 32.
void add_hazard(FormulaNode* root) {
    mitl_ldc_append(root, engine.hazards);
}

// Makes the same assignment as engine_advance_to, so a test may jump ahead or repeat a date;
// trimming and collection are left to the test.
void set_now(double t) {
    apf_assign(engine.current_date, apf_from_double(t));
}

class CycleTest : public EngineFixture {
protected:
    // H hazards; hazard k is a proposition, or !shared when k is in `sharing`.
    std::vector<FormulaNode*> build(int hazards, FormulaNode** shared = nullptr,
                                    std::vector<int> sharing = {}) {
        std::vector<FormulaNode*> roots;
        // One node serves every hazard listed in sharing, which gives it several bits in its
        // hazard set, while each root stays a node of its own.
        FormulaNode* s = shared ? (*shared = prop("shared", 0)) : nullptr;
        for (int k = 0; k < hazards; ++k) {
            bool uses = std::find(sharing.begin(), sharing.end(), k) != sharing.end();
            FormulaNode* root = uses ? create_not(s) : prop("h", k);
            roots.push_back(root);
            add_hazard(root);
        }
        install_everywhere(record);
        // A fatal ASSERT_ returns without a value and cannot be used in a function that returns
        // the roots, hence EXPECT_.
        EXPECT_EQ(engine_prepare(nullptr), 1);
        return roots;
    }
    // Removes the half-open range [from, to) and compacts once afterwards, as engine_end_step does
    // for all detections of a step.
    void remove_and_compact(int from, int to) {
        for (int k = from; k < to; ++k) remove_hazard(k);
        if (engine.active_emptied) compact_active_set();
    }
};

TEST_F(CycleTest, ThirtyTwoHazardsFillOneEntryAndLeaveAnEmptyLastOne) {
    build(32);
    // The word count is 32 / 32 + 1 = 2, so a multiple of 32 leaves a last entry without bits.
    // Entry 0 still skips to it, because preparation sets the skips without compacting; the walk
    // finds no bits there and stops on skip 0.
    EXPECT_EQ(engine.hazard_words, 2);
    EXPECT_EQ(engine.active[0].bits, 0xFFFFFFFFu);
    EXPECT_EQ(engine.active[0].skip, 1u);
    EXPECT_EQ(engine.active[1].bits, 0u);
    EXPECT_EQ(engine.active[1].skip, 0u);
    EXPECT_EQ(engine.first_active, 1);
    EXPECT_EQ(engine.pending_hazards, 32);
    EXPECT_EQ(run_cycle().size(), 32u);
    EXPECT_EQ(engine.masks[31][0], 0x80000000u);
    EXPECT_EQ(engine.masks[31][1], 0x7FFFFFFFu);
}

TEST_F(CycleTest, ThirtyThirdHazardDetectedCutsTheSkipChain) {
    std::vector<FormulaNode*> roots = build(33);
    // Hazard 32 is bit 32 % 32 = 0 of entry 32 / 32 = 1, the sole bit of that entry.
    EXPECT_EQ(engine.active[1].bits, 1u);
    EXPECT_EQ(engine.active[0].skip, 1u);
    remove_hazard(32);
    EXPECT_EQ(engine.active_emptied, 1);
    compact_active_set();
    EXPECT_EQ(engine.active_emptied, 0);
    // Compaction finds entry 1 empty with skip 0, so no later entry can hold bits and entry 0
    // becomes the end of the chain.
    EXPECT_EQ(engine.active[0].skip, 0u);
    EXPECT_EQ(engine.first_active, 1);
    std::vector<FormulaNode*> calls = run_cycle();
    EXPECT_EQ(calls.size(), 32u);
    EXPECT_FALSE(called(calls, roots[32]));
    // Removing a hazard whose entry keeps bits needs no compaction.
    remove_hazard(3);
    // Entry 0 still holds 31 bits, so the chain is unchanged; the node drops out because its own
    // bit no longer meets the active bits.
    EXPECT_EQ(engine.active_emptied, 0);
    EXPECT_FALSE(called(run_cycle(), roots[3]));
}

TEST_F(CycleTest, SeventyHazardsMoveTheFirstActiveEntryAndSkipEmptiedEntries) {
    std::vector<FormulaNode*> roots = build(70);
    ASSERT_EQ(engine.hazard_words, 3);
    // 70 / 32 + 1 gives three entries, and hazards 64 to 69 fill the low six bits of the last one.
    EXPECT_EQ(engine.active[2].bits, 0x3Fu);

    // Emptying the middle entry makes entry 0 skip straight to entry 2.
    remove_and_compact(32, 64);
    EXPECT_EQ(engine.first_active, 1);
    // Entry 1 is empty but has a skip of 1, which is added to entry 0's own skip: 1 + 1 = 2. The
    // 70 - 32 = 38 other roots are still evaluated.
    EXPECT_EQ(engine.active[0].skip, 2u);
    std::vector<FormulaNode*> calls = run_cycle();
    EXPECT_EQ(calls.size(), 38u);
    EXPECT_TRUE(called(calls, roots[69]));
    EXPECT_FALSE(called(calls, roots[40]));

    remove_and_compact(0, 32);
    // The search for the first entry starts at entry 0, now empty, and follows its skip of 2 to
    // index 2; first_active counts from 1, hence 3.
    EXPECT_EQ(engine.first_active, 3);
    calls = run_cycle();
    EXPECT_EQ(calls.size(), 6u);
    EXPECT_TRUE(called(calls, roots[64]));

    remove_and_compact(64, 70);
    // With every hazard gone the search stops at the last entry because its skip is 0.
    // first_active keeps pointing there instead of becoming 0, and the cycle evaluates nothing
    // since no bits match.
    EXPECT_EQ(engine.first_active, 3);
    EXPECT_EQ(engine.active[2].skip, 0u);
    EXPECT_TRUE(run_cycle().empty());
}

TEST_F(CycleTest, DetectingEntryZeroFirstMovesFirstActiveEntryToTwo) {
    std::vector<FormulaNode*> roots = build(70);
    remove_and_compact(0, 32);
    // Entry 0's skip of 1 leads to index 1, so first_active is 2. Entry 1 keeps its skip to entry
    // 2, leaving hazards 32 to 69, again 38 roots.
    EXPECT_EQ(engine.first_active, 2);
    std::vector<FormulaNode*> calls = run_cycle();
    EXPECT_EQ(calls.size(), 38u);
    EXPECT_FALSE(called(calls, roots[0]));
    EXPECT_TRUE(called(calls, roots[32]));
}

TEST_F(CycleTest, SharedNodeIsEvaluatedUntilEveryHazardUsingItIsDetected) {
    FormulaNode* shared = nullptr;
    std::vector<FormulaNode*> roots = build(70, &shared, {5, 40, 65});
    // Hazards 5, 40 and 65 fall into three different words: 40 - 32 = 8 and 65 - 64 = 1. The
    // shared node therefore has to be found through the skips once its bit in entry 0 is gone.
    EXPECT_EQ(shared->hazard_set[0], 1u << 5);
    EXPECT_EQ(shared->hazard_set[1], 1u << 8);
    EXPECT_EQ(shared->hazard_set[2], 1u << 1);
    struct Step {
        int detect;
        bool shared_evaluated;
    } steps[] = {{5, true}, {40, true}, {65, false}};
    // The removals add up. After 5 the walk matches the shared node in entry 1, after 40 in entry
    // 2, and after 65 in no entry. Each entry keeps other hazards, so no compaction happens here.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.detect);
        remove_hazard(s.detect);
        if (engine.active_emptied) compact_active_set();
        std::vector<FormulaNode*> calls = run_cycle();
        EXPECT_EQ(called(calls, shared), s.shared_evaluated);
        EXPECT_FALSE(called(calls, roots[s.detect]));
    }
}

TEST_F(CycleTest, EvaluationListPutsOperandsFirstAndLeavesUnusedNodesOut) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* f = create_offset(q, KIND_F, 1, 1, 0, 5);
    FormulaNode* g = create_offset(f, KIND_G, 1, 1, 0, 1);
    FormulaNode* n = create_bool(g, p, KIND_OR);
    FormulaNode* m = create_not(p);
    // Belongs to all_nodes, so it gets an evaluator and a zeroed hazard set, but no root leads to
    // it.
    FormulaNode* unused = create_not(q);
    FormulaNode* arr = create_array();
    FormulaNode* s = create_signal(0, "s", &g_double);
    add_array_component(arr, s);
    add_hazard(n);
    add_hazard(m);
    add_hazard(arr);
    install_everywhere(record);
    ASSERT_EQ(engine_prepare(nullptr), 1);
    // The roots reach n, g, f, q, p, m, arr and s; p is reached through both n and m yet listed
    // once.
    EXPECT_EQ(engine.evaluation->count, 8);
    std::vector<FormulaNode*> calls = run_cycle();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_FALSE(called(calls, unused));
    auto pos = [&](FormulaNode* x) { return std::find(calls.begin(), calls.end(), x); };
    for (FormulaNode* x : calls) {
        if (x->first) {
            EXPECT_LT(pos(x->first), pos(x));
        }
        if (x->second) {
            EXPECT_LT(pos(x->second), pos(x));
        }
        if (x != calls.front()) {
            // The written order joins the level lists from 0 upwards, so levels cannot fall
            // between neighbours.
            EXPECT_LE((*(pos(x) - 1))->level, x->level);
        }
        // The marks must be cleared after preparation, or the second engine_prepare below would
        // skip these nodes in its walk.
        EXPECT_EQ(x->visited, 0);
    }
    // Components are held in a list apart from first and second, so the loop above does not check
    // them.
    EXPECT_LT(pos(s), pos(arr));
    // Hazard sets: p serves hazards 0 and 1, the signal only hazard 2.
    EXPECT_EQ(p->hazard_set[0], 3u);
    EXPECT_EQ(s->hazard_set[0], 4u);
    EXPECT_EQ(unused->hazard_set[0], 0u);

    // The first observation gives its date to every node that is evaluated.
    engine_set_origin(apf_from_double(2));
    EXPECT_EQ(apf_to_double(n->origin), 2.0);
    EXPECT_EQ(apf_to_double(s->origin), 2.0);
    // engine_set_origin walks the evaluation list, which this node is not in.
    EXPECT_EQ(unused->origin, nullptr);
    EXPECT_EQ(apf_to_double(engine.current_date), 2.0);

    // Preparing again replaces the previous preparation.
    ASSERT_EQ(engine_prepare(apf_one), 1);
    // The count stays at 8 instead of doubling because preparation first releases the former
    // lists; it also sets the current date from its argument, replacing the 2 set above.
    EXPECT_EQ(engine.evaluation->count, 8);
    EXPECT_EQ(run_cycle().size(), 8u);
    EXPECT_EQ(apf_to_double(engine.current_date), 1.0);
}

TEST_F(CycleTest, DeeplySharedGraphIsMarkedOncePerHazard) {
    // a_{i+1} = a_i | a_i over 60 levels: 2^60 paths, 61 nodes.
    FormulaNode* a = prop("p", 0);
    for (int i = 0; i < 60; ++i) a = create_bool(a, a, KIND_OR);
    add_hazard(a);
    install_everywhere(record);
    // Marking and ordering each walk the graph here. Both stop at a node already handled;
    // following every path would not end in any usable time.
    ASSERT_EQ(engine_prepare(nullptr), 1);
    EXPECT_EQ(run_cycle().size(), 61u);
}

// The expected values are list lengths after five steps in which every evaluated node appends one
// element, so 5 means nothing was cut.
struct TrimCase {
    const char* what;
    uint8_t garbage;
    int32_t compact;
    int plain_after;    // non-delayed node without consumer marks
    int consumed_after; // non-delayed node whose consumer keeps the previous element
    int delayed_after;  // delayed node nobody marks
};

class TrimTest : public CycleTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(TrimTest, ConsumedElementsGoBackOnlyWithTheGarbageOption) {
    const TrimCase& c = GetParam();
    engine.garbage = c.garbage;
    engine.compact_mode = c.compact;
    FormulaNode* plain = prop("p", 0);
    FormulaNode* consumed = prop("q", 1);
    FormulaNode* consumer = create_not(consumed);
    FormulaNode* delayed = create_offset(prop("r", 2), KIND_F, 1, 1, 0, 1);
    add_hazard(plain);
    add_hazard(consumer);
    add_hazard(delayed);
    install_everywhere(record_and_append);
    // Has to follow install_everywhere, which would overwrite it.
    consumer->eval = append_and_keep_previous;
    // In compact mode trim_lists drops the mark of a non-delayed node without this flag and leaves
    // its list alone, so the expected 2 would become 5.
    consumed->list_required = 1; // read by its consumer
    ASSERT_EQ(engine_prepare(nullptr), 1);
    for (int t = 1; t <= 5; ++t) {
        set_now(t);
        evaluation_cycle();
        // Trimming waits for the whole cycle because consumers set their marks during it;
        // collection comes last so that it also recycles numbers released by the trimming.
        trim_lists();
        apf_collect();
    }
    // An unmarked plain node is trimmed up to its last element, leaving 1. The consumed one keeps
    // [4, 4] and [5, 5], and the delayed one stays whole because trim_lists cuts it only at a
    // mark.
    EXPECT_EQ(list_length(plain->result), c.plain_after);
    EXPECT_EQ(list_length(consumed->result), c.consumed_after);
    EXPECT_EQ(list_length(delayed->result), c.delayed_after);
    EXPECT_EQ(show(*plain->result.last), "[5, 5]");
    EXPECT_EQ(show(*consumed->result.first), c.garbage ? "[4, 4]" : "[1, 1]");
    EXPECT_EQ(plain->needed, nullptr);
    EXPECT_EQ(consumed->needed, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Options, TrimTest,
    ::testing::Values(TrimCase{"off", 0, 0, 5, 5, 5}, TrimCase{"garbage", 1, 0, 1, 2, 5},
                      // compact mode: a plain node keeps no list of its own, nothing to trim
                      TrimCase{"garbage compact", 1, 1, 5, 2, 5}),
    [](const auto& info) {
        std::string name = info.param.what;
        // GoogleTest accepts only letters, digits and underscores in these names, so "garbage
        // compact" becomes "garbage_compact".
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(CycleTest, NeededMarkKeepsTheEarliestStart) {
    engine.garbage = 1;
    FormulaNode* n = prop("p", 0);
    // note_needed compares lower ends alone, so the upper end lo + 1 merely completes the element.
    auto at = [](double lo, uint8_t closed) {
        return Elem{closed ? LOWER_CLOSED : LOWER_OPEN,
                    1,
                    apf_from_double(lo),
                    apf_from_double(lo + 1),
                    nullptr,
                    nullptr,
                    nullptr};
    };
    // On equal starts the newer element wins, except when the mark is closed and the candidate
    // open: ]3 leaves out the date 3 that [3 still needs.
    struct Case {
        const char* what;
        Elem mark;
        Elem candidate;
        bool replaces;
    } cases[] = {
        {"earlier", at(3, 1), at(2, 1), true},
        {"later", at(3, 1), at(4, 1), false},
        {"same start, closed kept against open", at(3, 1), at(3, 0), false},
        {"same start, open replaced by closed", at(3, 0), at(3, 1), true},
        {"same start, both closed", at(3, 1), at(3, 1), true},
        {"same start, both open", at(3, 0), at(3, 0), true},
    };
    // Taken by reference because the checks compare addresses of the elements inside the array.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        n->needed = nullptr;
        note_needed(*n, &c.mark);
        EXPECT_EQ(n->needed, &c.mark);
        note_needed(*n, &c.candidate);
        EXPECT_EQ(n->needed, c.replaces ? &c.candidate : &c.mark);
        note_needed(*n, nullptr);
        EXPECT_EQ(n->needed, c.replaces ? &c.candidate : &c.mark);
    }
    // The mark points into the local array, not into a list, so it is cleared before that storage
    // goes. It also makes the next check start from null, where the disabled garbage option must
    // leave it.
    n->needed = nullptr;
    engine.garbage = 0;
    Elem e = at(1, 1);
    note_needed(*n, &e);
    EXPECT_EQ(n->needed, nullptr);
}

int g_refresh_calls[2];
// Counts calls by the first_time flag, then hands over to ci_window so the interval is still
// computed.
void counting_ci(uint8_t first_time, FormulaNode& n) {
    ++g_refresh_calls[first_time ? 1 : 0];
    ci_window(first_time, n);
}

TEST_F(CycleTest, KnownIntervalStepWaitsForOperandAndCandidate) {
    engine.garbage = 1;
    FormulaNode* p = prop("p", 0);
    FormulaNode* f = create_offset(p, KIND_F, 1, 1, 0, 5);
    f->ci_function = counting_ci;
    f->ci_refresh = 1;
    g_refresh_calls[0] = g_refresh_calls[1] = 0;
    // No engine_prepare runs in this test, so the origins are set by hand;
    // known_interval_candidate returns 0 while a node has none.
    apf_assign(p->origin, apf_zero);
    apf_assign(f->origin, apf_zero);
    set_now(0);
    Elem first{LOWER_CLOSED, 1, apf_zero, apf_zero, nullptr, nullptr, nullptr};
    elem_list_append_copy(p->result, first);

    // Operand unknown: quiet form notes nothing, the default form notes its first element.
    EXPECT_EQ(known_interval_step(*f, KSTEP_QUIET_WHEN_OPERAND_UNKNOWN), 0);
    EXPECT_EQ(p->needed, nullptr);
    EXPECT_EQ(known_interval_step(*f), 0);
    EXPECT_EQ(p->needed, p->result.first);
    p->needed = nullptr;

    ASSERT_EQ(known_interval_candidate(*p), 1);
    EXPECT_EQ(show(*p->known), "[0, 0]");

    // The lower end starts at the origin 0 and the upper end is now - 5: 3 gives -2, 5 gives 0, 7
    // gives 2. A window ending closed at 2 makes the next one start open there, and a second step
    // at 8 would give the empty ]3, 3].
    struct Step {
        double now;
        int result;
        const char* known;
        bool marks;
    } steps[] = {
        // [0, -2] is empty
        {3, 0, "empty", true},
        // first window
        {5, 1, "[0, 0]", false},
        // starts where the previous ended
        {7, 1, "]0, 2]", false},
        {8, 1, "]2, 3]", false},
        // no new date: the window stays and the operand is kept whole for this step
        {8, 0, "]2, 3]", true},
        {9, 1, "]3, 4]", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        set_now(s.now);
        p->needed = nullptr;
        EXPECT_EQ(known_interval_step(*f), s.result);
        EXPECT_EQ(show(*f->known), s.known);
        EXPECT_EQ(p->needed != nullptr, s.marks);
    }
    // The steps at 3 and 5 begin with f's known interval empty; those at 7, 8, 8 and 9 begin with
    // a window, which gives 2 and 4.
    EXPECT_EQ(g_refresh_calls[1], 2); // first-time recomputations while unknown
    EXPECT_EQ(g_refresh_calls[0], 4); // upper side at each later evaluation
    p->needed = nullptr;
}

TEST_F(CycleTest, ConstructionsRunThroughTheCycleWithTheirOwnEvaluators) {
    engine.garbage = 1;
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* h = create_bool(p, q, KIND_AND);
    h->list_required = 1; // as the parser does for an immediate hazard
    add_hazard(h);
    ASSERT_EQ(engine_prepare(apf_zero), 1);
    // Must come after engine_prepare, because the origins are handed out along the evaluation
    // list.
    engine_set_origin(apf_zero);
    struct Step {
        double t;
        int p, q;
    } steps[] = {{0, 1, 0}, {1, 1, 1}, {2, 1, 1}, {3, 0, 1}};
    for (const Step& s : steps) {
        set_now(s.t);
        // The input table is allocated by engine_prepare and indexed by proposition number, and it
        // must be filled before the cycle reads it.
        engine.propositions[0] = s.p;
        engine.propositions[1] = s.q;
        evaluation_cycle();
        trim_lists();
        apf_collect();
    }
    ASSERT_EQ(list_length(h->result), 1);
    // Both operands hold at 1 and 2, and p fails at 3, so the pieces found in successive windows
    // join into one element ending open at 3.
    EXPECT_EQ(show(*h->result.first), "[1, 3[");
    EXPECT_EQ(show(*h->known), "]2, 3]");
}

// The message engine_prepare writes for a node, or "" when it accepts the node.
std::string refusal(const FormulaNode& n, const char* who) {
    if (n.eval) return "";
    // Must match the text of refuse_unbuilt character for character, since whole strings are
    // compared.
    return std::string("\n<BR>\n<BR>Evaluator (none) of node ") + who +
           " is not built yet !!\n<BR>\n<BR>";
}

TEST_F(CycleTest, PreparationRefusesEvaluatorsNotBuiltYet) {
    FormulaNode* p = prop("p", 0);
    FormulaNode* q = prop("q", 1);
    FormulaNode* u = create_until(1, 1, p, q, 0, 2);
    FormulaNode* f = create_front_op(KIND_TOP, create_offset(q, KIND_F, 1, 1, 0, 1));
    FormulaNode* n = create_not(p);
    n->eval = nullptr; // a construction that failed to install one
    add_hazard(u);
    add_hazard(f);
    add_hazard(n);
    // The refusal comes at the end of preparation, so the evaluation list is complete and can be
    // walked below.
    EXPECT_EQ(engine_prepare(nullptr), 0);

    std::vector<std::string> expected;
    for (mitl_ldc_elem* c = engine.evaluation->first; c; c = c->next) {
        char who[64];
        // Follows the naming choice of describe; the hazard name is left out because no node here
        // has one.
        if (c->node->name)
            std::snprintf(who, sizeof who, "%s", c->node->name);
        else
            std::snprintf(who, sizeof who, "of kind %d", static_cast<int>(c->node->kind));
        std::string text = refusal(*c->node, who);
        if (!text.empty()) expected.push_back(text);
    }
    // Guards the comparison below, which two empty lists would also pass.
    EXPECT_NE(std::find(expected.begin(), expected.end(),
                        "\n<BR>\n<BR>Evaluator (none) of node of kind 2 is not built yet "
                        "!!\n<BR>\n<BR>"),
              expected.end());
    std::vector<std::string> texts;
    for (auto& m : g_messages) {
        texts.push_back(m.first);
        EXPECT_EQ(m.second, FAILURE_STOP_MONITOR);
    }
    EXPECT_EQ(texts, expected);

    // Once every node has a real evaluator the same graph is accepted.
    engine_teardown();
    g_messages.clear();
    FormulaNode* r = prop("r", 0);
    add_hazard(create_offset(r, KIND_F, 1, 1, 0, 1));
    install_everywhere(record);
    EXPECT_EQ(engine_prepare(nullptr), 1);
    EXPECT_TRUE(g_messages.empty());
}

// Builds a graph touching every kind of owned storage, runs a few steps with garbage on.
void one_run(int hazards) {
    // Static, because nodes keep pointers to these records across a run and teardown does not free
    // them; they also add nothing to the allocation count.
    static const TypeRecord* const types[2] = {&g_double, &g_other};
    static UserFunction pair_fn{0, "pair", nullptr, 2, types};
    for (int k = 0; k < hazards; ++k) {
        FormulaNode* p = create_proposition("p", k, k % 3 == 0 ? "^" : nullptr);
        FormulaNode* s = create_signal(k, "s", &g_double);
        FormulaNode* a = create_array();
        add_array_component(a, s);
        add_array_component(a, create_apply(s, &pair_fn));
        FormulaNode* j = create_select(a, 5);
        FormulaNode* x = create_x(&pair_fn, j, -1, 2);
        // The chain goes with the node made from it: free_node releases it through chain_free, so
        // this function must not.
        ApplicationChain* chain = chain_new();
        chain_append(*chain, &pair_fn);
        FormulaNode* c = create_apply_chain(chain, x);
        FormulaNode* f = create_offset(p, KIND_F, 1, 1, 0, 3);
        FormulaNode* n = create_n_cond(f, 2, COUNT_GREATER, 1, 1, 0, 1);
        FormulaNode* root = create_bool(n, create_hash(c, &g_double), KIND_AND);
        node_set_hazard_name(*root, "hazard");
        node_set_description(*root, "a longer informal description of the hazard");
        add_hazard(root);
    }
    install_everywhere(record_and_append);
    EXPECT_EQ(engine_prepare(nullptr), 1);
    for (int t = 1; t <= 12; ++t) {
        g_calls.clear();
        set_now(t);
        evaluation_cycle();
        // Hazard 0 shares entry 0 with 31 others, so no compaction follows. Its nodes stop being
        // evaluated from step 7 on, and teardown has to free lists left standing part way.
        if (t == 6) remove_hazard(0);
        trim_lists();
        if (engine.active_emptied) compact_active_set();
        apf_collect();
    }
    // g_calls still holds the addresses of the last step's nodes, which are freed here and may not
    // be followed.
    engine_teardown();
}

TEST_F(CycleTest, TeardownGivesEverythingBackOverManyRuns) {
    engine.garbage = 1;
    // Growth of this vector during the measured runs would change the allocation counter; clear()
    // keeps the reserved room.
    g_calls.reserve(4096);
    // Pools survive teardown, so their first growth must happen before the baseline is taken.
    one_run(40); // warm the pools
    expect_all_returned();
    const ApfStats numbers = apf_stats();
    std::vector<size_t> capacity;
    for (int w = 0; w < elem_pools_widths(); ++w) capacity.push_back(elem_pool_stats(w).capacity);
    // Read after the capacity vector is filled, since its own blocks are counted too and stay
    // alive until the final comparison.
    const long allocations = g_live_allocations;

    for (int run = 0; run < 60; ++run) {
        one_run(40);
        // Stops at the first run that leaves a different count; the check after the loop then
        // reports that run's difference.
        if (g_live_allocations != allocations) break;
    }
    EXPECT_EQ(g_live_allocations, allocations);
    expect_all_returned();
    // Unchanged totals after 60 more runs show that numbers are reused; ones kept by a run would
    // force the pool to grow.
    EXPECT_EQ(apf_stats().numbers_total, numbers.numbers_total);
    EXPECT_EQ(apf_stats().words_total, numbers.words_total);
    for (int w = 0; w < static_cast<int>(capacity.size()); ++w)
        EXPECT_EQ(elem_pool_stats(w).capacity, capacity[w]) << "width " << w;
    EXPECT_EQ(engine.all_nodes, nullptr);
    EXPECT_EQ(engine.current_date, nullptr);
    EXPECT_EQ(engine.hazards.count, 0);
}

} // namespace
} // namespace pelidor::test
