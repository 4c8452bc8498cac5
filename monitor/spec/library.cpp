// Records and implementations of the predefined library. Slots are read and written through
// memcpy: a payload may hold doubles and fsets side by side, and the text of a constant is
// handed in place of slots. Every record is constant-initialised, so lib_create has nothing
// to allocate and the records outlive every run.
#include "monitor/spec/library.hpp"

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "monitor/spec/symtab.hpp"

namespace pelidor {
namespace {

constexpr std::size_t kSlot = 8;

double get_double(const void* base, int k) {
    double v;
    std::memcpy(&v, static_cast<const unsigned char*>(base) + kSlot * k, sizeof v);
    return v;
}

void put_double(void* base, int k, double v) {
    std::memcpy(static_cast<unsigned char*>(base) + kSlot * k, &v, sizeof v);
}

Fset get_fset(const void* base, int k) {
    Fset s;
    std::memcpy(&s, static_cast<const unsigned char*>(base) + kSlot * k, sizeof s);
    return s;
}

void put_fset(void* base, int k, const Fset& s) {
    std::memcpy(static_cast<unsigned char*>(base) + kSlot * k, &s, sizeof s);
}

void put_truth(void* out, bool truth) {
    const int v = truth ? 1 : 0;
    std::memcpy(out, &v, sizeof v);
}

// Slots an n-ary function reads: one per entry of the operand's type list.
int nary_count(const ValueShape* types) {
    return types != nullptr ? types->ntypes : 0;
}

// The fset bit of a member, or false when the value truncates outside 0..63 (NaN included):
// checked on the double before any conversion so that huge values never reach the cast.
bool member_bit(double value, int* word, uint32_t* mask) {
    if (!(value > -1.0 && value < double(kFsetMembers))) return false;
    const int k = static_cast<int>(value);
    *word = k / 32;
    *mask = uint32_t{1} << (31 - k % 32);
    return true;
}

// ---- value types ----

// Three-way comparison: 0 when a > b, 1 when equal, 2 otherwise.
int double_equal(const void* a, const void* b) {
    const double x = get_double(a, 0), y = get_double(b, 0);
    if (x > y) return 0;
    if (x == y) return 1;
    return 2;
}

int fset_equal(const void* a, const void* b) {
    const Fset x = get_fset(a, 0), y = get_fset(b, 0);
    return x.words[0] == y.words[0] && x.words[1] == y.words[1] ? 1 : 0;
}

void slot_copy(void* dst, const void* src) {
    std::memmove(dst, src, kSlot);
}

void double_print(std::FILE* out, const void* slot) {
    std::fprintf(out, "%g", get_double(slot, 0));
}

void fset_print(std::FILE* out, const void* slot) {
    const Fset s = get_fset(slot, 0);
    bool first = true;
    for (int k = 0; k < kFsetMembers; ++k) {
        if ((s.words[k / 32] & (uint32_t{1} << (31 - k % 32))) == 0) continue;
        std::fprintf(out, first ? "{%d" : ",%d", k);
        first = false;
    }
    std::fputs(first ? "{}" : "}", out);
}

TypeRecord g_types[2] = {
    {"double", double_equal, slot_copy, 0, double_print},
    {"fset", fset_equal, slot_copy, 0, fset_print},
};

const TypeRecord* const k_double1[] = {&g_types[0]};
const TypeRecord* const k_double2[] = {&g_types[0], &g_types[0]};
const TypeRecord* const k_fset1[] = {&g_types[1]};

// ---- functions on doubles (application convention) ----

void f_double_cst(void* out, const void* in, const ValueShape*) {
    const char* text = static_cast<const char*>(in);
    put_double(out, 0, text != nullptr ? std::strtod(text, nullptr) : 0.0);
}

void f_greater(void* out, const void* in, const ValueShape*) {
    put_truth(out, get_double(in, 0) > get_double(in, 1));
}

void f_max(void* out, const void* in, const ValueShape*) {
    const double x0 = get_double(in, 0), x1 = get_double(in, 1);
    put_double(out, 0, x1 > x0 ? x1 : x0);
}

void f_plus(void* out, const void* in, const ValueShape* types) {
    const int n = nary_count(types);
    double sum = n > 0 ? get_double(in, 0) : 0.0;
    for (int i = 1; i < n; ++i) sum += get_double(in, i);
    put_double(out, 0, sum);
}

// True when no later slot is less than x0; later slots are not compared with each other.
void f_in_order(void* out, const void* in, const ValueShape* types) {
    const int n = nary_count(types);
    bool ordered = true;
    if (n > 0) {
        const double x0 = get_double(in, 0);
        for (int i = 1; i < n && ordered; ++i) ordered = !(get_double(in, i) < x0);
    }
    put_truth(out, ordered);
}

void f_minus(void* out, const void* in, const ValueShape*) {
    put_double(out, 0, get_double(in, 0) - get_double(in, 1));
}

void f_less(void* out, const void* in, const ValueShape*) {
    put_truth(out, get_double(in, 0) < get_double(in, 1));
}

void f_less_equal(void* out, const void* in, const ValueShape*) {
    put_truth(out, get_double(in, 0) <= get_double(in, 1));
}

void f_equal(void* out, const void* in, const ValueShape*) {
    put_truth(out, get_double(in, 0) == get_double(in, 1));
}

void f_abs(void* out, const void* in, const ValueShape*) {
    const double x0 = get_double(in, 0);
    put_double(out, 0, x0 < 0 ? -x0 : x0);
}

// A zero anywhere gives 0 before it is multiplied in, so 0 times an infinity is 0, not NaN.
void f_times(void* out, const void* in, const ValueShape* types) {
    const int n = nary_count(types);
    double product = n > 0 ? get_double(in, 0) : 1.0;
    if (product == 0) {
        put_double(out, 0, 0.0);
        return;
    }
    for (int i = 1; i < n; ++i) {
        const double x = get_double(in, i);
        if (x == 0) {
            product = 0.0;
            break;
        }
        product *= x;
    }
    put_double(out, 0, product);
}

void f_div(void* out, const void* in, const ValueShape*) {
    const double x0 = get_double(in, 0), x1 = get_double(in, 1);
    put_double(out, 0, x1 == 0 ? DBL_MAX : x0 / x1);
}

void f_frame(void* out, const void* in, const ValueShape*) {
    put_truth(out,
              get_double(in, 0) <= get_double(in, 1) && get_double(in, 2) <= get_double(in, 3));
}

void f_within(void* out, const void* in, const ValueShape*) {
    const double x0 = get_double(in, 0);
    put_truth(out, get_double(in, 1) <= x0 && x0 <= get_double(in, 2));
}

// The interval from x0 to x1 lies within the one from x2 to x3.
void f_itv_in(void* out, const void* in, const ValueShape*) {
    put_truth(out,
              get_double(in, 2) <= get_double(in, 0) && get_double(in, 1) <= get_double(in, 3));
}

void f_x_12_x_2(void* out, const void* in, const ValueShape*) {
    const double x0 = get_double(in, 0);
    put_double(out, 0, 12 * x0);
    put_double(out, 1, 2 * x0);
}

// ---- aggregations (step convention: input is an AggregationPair) ----

// One aggregation step over W double slots. No new value: the accumulator is copied (the
// output may be the accumulator itself); neither side: zeros, so the output is always filled.
template <int W, class First, class Combine>
void aggregate_doubles(void* out, const void* in, First first, Combine combine) {
    const auto* pair = static_cast<const AggregationPair*>(in);
    const void* acc = pair != nullptr ? pair->accumulator : nullptr;
    const void* elem = pair != nullptr ? pair->element : nullptr;
    double a[W] = {};
    if (acc != nullptr)
        for (int k = 0; k < W; ++k) a[k] = get_double(acc, k);
    double r[W] = {};
    if (elem == nullptr) {
        for (int k = 0; k < W; ++k) r[k] = a[k];
    } else if (acc == nullptr) {
        first(get_double(elem, 0), r);
    } else {
        combine(a, get_double(elem, 0), r);
    }
    for (int k = 0; k < W; ++k) put_double(out, k, r[k]);
}

void a_greatest(void* out, const void* in, const ValueShape*) {
    aggregate_doubles<1>(
        out, in, [](double v, double* r) { r[0] = v; },
        [](const double* a, double v, double* r) { r[0] = v > a[0] ? v : a[0]; });
}

void a_lowest(void* out, const void* in, const ValueShape*) {
    aggregate_doubles<1>(
        out, in, [](double v, double* r) { r[0] = v; },
        [](const double* a, double v, double* r) { r[0] = v < a[0] ? v : a[0]; });
}

void a_sum(void* out, const void* in, const ValueShape*) {
    aggregate_doubles<1>(
        out, in, [](double v, double* r) { r[0] = v; },
        [](const double* a, double v, double* r) { r[0] = a[0] + v; });
}

// Slots (minimum, maximum).
void a_inf_sup(void* out, const void* in, const ValueShape*) {
    aggregate_doubles<2>(
        out, in,
        [](double v, double* r) {
            r[0] = v;
            r[1] = v;
        },
        [](const double* a, double v, double* r) {
            r[0] = v < a[0] ? v : a[0];
            r[1] = v > a[1] ? v : a[1];
        });
}

// Slots (maximum, minimum).
void a_sup_inf(void* out, const void* in, const ValueShape*) {
    aggregate_doubles<2>(
        out, in,
        [](double v, double* r) {
            r[0] = v;
            r[1] = v;
        },
        [](const double* a, double v, double* r) {
            r[0] = v > a[0] ? v : a[0];
            r[1] = v < a[1] ? v : a[1];
        });
}

// Slots (mean, count).
void a_average(void* out, const void* in, const ValueShape*) {
    aggregate_doubles<2>(
        out, in,
        [](double v, double* r) {
            r[0] = v;
            r[1] = 1.0;
        },
        [](const double* a, double v, double* r) {
            r[0] = (a[1] * a[0] + v) / (a[1] + 1);
            r[1] = a[1] + 1;
        });
}

void a_assign(void* out, const void* in, const ValueShape*) {
    aggregate_doubles<1>(
        out, in, [](double v, double* r) { r[0] = v; },
        [](const double*, double v, double* r) { r[0] = v; });
}

// ---- the enumerated type ----

void a_fset_union(void* out, const void* in, const ValueShape*) {
    const auto* pair = static_cast<const AggregationPair*>(in);
    const void* acc = pair != nullptr ? pair->accumulator : nullptr;
    const void* elem = pair != nullptr ? pair->element : nullptr;
    Fset s{};
    if (acc != nullptr) s = get_fset(acc, 0);
    if (elem != nullptr) fset_add(s, get_double(elem, 0));
    put_fset(out, 0, s);
}

void p_fset_in(void* out, const void* in, const ValueShape*) {
    put_truth(out, fset_contains(get_fset(in, 1), get_double(in, 0)));
}

// ---- the table, in listing order ----

enum class Group : uint8_t { doubles, aggregations, bool_constants, fsets };

struct LibEntry {
    UserFunction fn; // first member: the record handed out and stored in the symbol table
    LibRole role;
    int8_t input_slots; // operand slots read (kLibNary: all of them)
    Group group;        // listing heading
};

constexpr int kEntryCount = 26;

LibEntry g_entries[kEntryCount] = {
    {{0, "double_cst", f_double_cst, 1, k_double1}, LibRole::double_constant, 0, Group::doubles},
    {{0, ">", f_greater, 0, nullptr}, LibRole::predicate, 2, Group::doubles},
    {{0, "max", f_max, 1, k_double1}, LibRole::function, 2, Group::doubles},
    {{1, "+", f_plus, 1, k_double1}, LibRole::function, kLibNary, Group::doubles},
    {{1, "in_order", f_in_order, 0, nullptr}, LibRole::predicate, kLibNary, Group::doubles},
    {{0, "-", f_minus, 1, k_double1}, LibRole::function, 2, Group::doubles},
    {{0, "<", f_less, 0, nullptr}, LibRole::predicate, 2, Group::doubles},
    {{0, "<=", f_less_equal, 0, nullptr}, LibRole::predicate, 2, Group::doubles},
    {{0, "==", f_equal, 0, nullptr}, LibRole::predicate, 2, Group::doubles},
    {{0, "abs", f_abs, 1, k_double1}, LibRole::function, 1, Group::doubles},
    {{1, "*", f_times, 1, k_double1}, LibRole::function, kLibNary, Group::doubles},
    {{0, "div", f_div, 1, k_double1}, LibRole::function, 2, Group::doubles},
    {{0, "frame", f_frame, 0, nullptr}, LibRole::predicate, 4, Group::doubles},
    {{0, "within", f_within, 0, nullptr}, LibRole::predicate, 3, Group::doubles},
    {{0, "itv_in", f_itv_in, 0, nullptr}, LibRole::predicate, 4, Group::doubles},
    {{0, "x_12_x_2", f_x_12_x_2, 2, k_double2}, LibRole::function, 1, Group::doubles},
    {{0, "greatest", a_greatest, 1, k_double1}, LibRole::aggregation, 1, Group::aggregations},
    {{0, "lowest", a_lowest, 1, k_double1}, LibRole::aggregation, 1, Group::aggregations},
    {{0, "sum", a_sum, 1, k_double1}, LibRole::aggregation, 1, Group::aggregations},
    {{0, "inf_sup", a_inf_sup, 2, k_double2}, LibRole::aggregation, 1, Group::aggregations},
    {{0, "sup_inf", a_sup_inf, 2, k_double2}, LibRole::aggregation, 1, Group::aggregations},
    {{0, "average", a_average, 2, k_double2}, LibRole::aggregation, 1, Group::aggregations},
    {{0, ":=", a_assign, 1, k_double1}, LibRole::aggregation, 1, Group::aggregations},
    {{0, "bool_cst", nullptr, 0, nullptr}, LibRole::bool_constant, 0, Group::bool_constants},
    {{0, "fset_union", a_fset_union, 1, k_fset1}, LibRole::aggregation, 1, Group::fsets},
    {{0, "fset_in", p_fset_in, 0, nullptr}, LibRole::predicate, 2, Group::fsets},
};
static_assert(sizeof(g_entries) / sizeof(g_entries[0]) == kEntryCount);

// Listing headings, ISO 8859-1 bytes (0xE9 is the accented e); split literals keep the hex
// escapes from swallowing the letters after them.
const char* const k_group_heading[] = {
    "<BR>\n<BR>\nFonctions sur les doubles:<BR>\n",
    "<BR>\n<BR>\nAggregations sur les doubles:<BR>\n",
    "<BR>\n<BR>\nCr\xE9"
    "ation des constantes bool\xE9"
    "ennes:<BR>\n",
    "<BR>\n<BR>\nUnion et appartenance sur le type \xE9"
    "num\xE9"
    "r\xE9"
    ":<BR>\n",
};
static_assert(sizeof(k_group_heading) / sizeof(k_group_heading[0]) ==
              static_cast<int>(Group::fsets) + 1);

const LibEntry* entry_of(const void* value) {
    for (const LibEntry& e : g_entries)
        if (static_cast<const void*>(&e.fn) == value) return &e;
    return nullptr;
}

} // namespace

bool fset_add(Fset& set, double value) {
    int word;
    uint32_t mask;
    if (!member_bit(value, &word, &mask)) return false;
    set.words[word] |= mask;
    return true;
}

bool fset_contains(const Fset& set, double value) {
    int word;
    uint32_t mask;
    return member_bit(value, &word, &mask) && (set.words[word] & mask) != 0;
}

void lib_create() {}

void lib_register() {
    lib_create();
    std::fputs("Types, Predicates and Functions:<BR>\n", stdout);
    std::fputs("<BR>\nTypes:<BR>\n", stdout);
    for (TypeRecord& t : g_types) {
        symtab_define(t.name, &t);
        std::printf("%s\n", t.name);
    }
    bool first = true;
    Group group = Group::doubles;
    for (LibEntry& e : g_entries) {
        if (first || e.group != group) {
            group = e.group;
            std::fputs(k_group_heading[static_cast<int>(group)], stdout);
            first = false;
        }
        symtab_define(e.fn.name, &e.fn);
        std::printf("%s | ", e.fn.name);
    }
    std::fputs("<BR>\n<BR>\n", stdout);
}

// ---- the listing for people ----

namespace {

// What each library entry does, for `pelidor functions`: how it is written and its meaning.
struct LibDoc {
    const char* name;
    const char* usage;
    const char* meaning;
};

const LibDoc k_docs[] = {
    {"double_cst", "'double_cst' 45", "the constant 45 (a double)"},
    {">", "'>' a", "true where x0 > x1 (a is an array of two values); inline: x > y"},
    {"max", "'max' a", "the greater of x0 and x1"},
    {"+", "'+' a", "x0 + x1 + ... over every value of a"},
    {"in_order", "'in_order' a", "true where no later value is less than x0"},
    {"-", "'-' a", "x0 - x1"},
    {"<", "'<' a", "true where x0 < x1; inline: x < y"},
    {"<=", "'<=' a", "true where x0 <= x1; inline: x <= y (and y >= x)"},
    {"==", "'==' a", "true where x0 = x1; inline: x == y (and x != y for its negation)"},
    {"abs", "'abs' x", "|x0|"},
    {"*", "'*' a", "x0 × x1 × ... over every value of a (0 as soon as one is 0)"},
    {"div", "'div' a", "x0 / x1 (the largest double when x1 = 0)"},
    {"frame", "'frame' a", "true where x0 <= x1 and x2 <= x3"},
    {"within", "'within' a", "true where x1 <= x0 <= x2"},
    {"itv_in", "'itv_in' a", "true where [x0, x1] lies within [x2, x3]"},
    {"x_12_x_2", "'x_12_x_2' x", "the two values 12 × x0 and 2 × x0"},
    {"greatest", "A{'greatest'}[0,10] x", "the greatest value over the window"},
    {"lowest", "A{'lowest'}[0,10] x", "the lowest value over the window"},
    {"sum", "A{'sum'}[0,10] x", "the sum of the values over the window"},
    {"inf_sup", "A{'inf_sup'}[0,10] x", "the minimum and the maximum over the window"},
    {"sup_inf", "A{'sup_inf'}[0,10] x", "the maximum and the minimum over the window"},
    {"average", "A{'average'}[0,10] x", "the mean and the number of values over the window"},
    {":=", "A{':='}[0,10] x", "the latest value over the window"},
    {"bool_cst", "'bool_cst' 1", "the truth constant (true when the number's low byte is not 0)"},
    {"fset_union", "A{'fset_union'}[0,10] x",
     "the set of the whole values (0 to 63) taken over the window"},
    {"fset_in", "'fset_in' a", "true where the whole value x0 belongs to the set x1"},
};
static_assert(sizeof(k_docs) / sizeof(k_docs[0]) == kEntryCount, "every entry is described");

const char* const k_group_title[] = {
    "Functions and predicates on doubles (x0, x1, ... are the operand's values in order)",
    "Aggregations, the step function of A, A0 and X",
    "Truth constants",
    "Sets of whole numbers",
};

} // namespace

std::vector<std::string> lib_listing() {
    std::vector<std::string> lines;
    lines.push_back("Types: double, fset (a set of whole numbers from 0 to 63)");
    int group = -1;
    for (int i = 0; i < kEntryCount; ++i) {
        const LibEntry& e = g_entries[i];
        if (static_cast<int>(e.group) != group) {
            group = static_cast<int>(e.group);
            lines.push_back("");
            lines.push_back(std::string(k_group_title[group]) + ":");
        }
        std::string line = "  ";
        line += k_docs[i].usage;
        if (line.size() < 28) line.resize(28, ' ');
        line += "  ";
        line += k_docs[i].meaning;
        lines.push_back(line);
    }
    return lines;
}

const TypeRecord* lib_double_type() {
    return &g_types[0];
}
const TypeRecord* lib_fset_type() {
    return &g_types[1];
}

const TypeRecord* lib_type_of(const void* symbol_value) {
    for (const TypeRecord& t : g_types)
        if (static_cast<const void*>(&t) == symbol_value) return &t;
    return nullptr;
}

const UserFunction* lib_function_of(const void* symbol_value) {
    const LibEntry* e = entry_of(symbol_value);
    return e != nullptr ? &e->fn : nullptr;
}

const UserFunction* lib_find(const char* name) {
    if (name == nullptr) return nullptr;
    for (const LibEntry& e : g_entries)
        if (std::strcmp(e.fn.name, name) == 0) return &e.fn;
    return nullptr;
}

LibRole lib_role(const UserFunction* f) {
    const LibEntry* e = entry_of(f);
    return e != nullptr ? e->role : LibRole::function;
}

int lib_input_slots(const UserFunction* f) {
    const LibEntry* e = entry_of(f);
    return e != nullptr ? e->input_slots : 0;
}

bool lib_accepts(const UserFunction* f, int operand_width) {
    const LibEntry* e = entry_of(f);
    if (e == nullptr) return false;
    switch (e->role) {
    case LibRole::double_constant:
    case LibRole::bool_constant:
        return false;
    default:
        break;
    }
    if (e->input_slots == kLibNary) return operand_width >= 1;
    return operand_width >= e->input_slots;
}

bool lib_bool_constant_value(const char* text) {
    if (text == nullptr) return false;
    const long long v = std::strtoll(text, nullptr, 10);
    return (static_cast<unsigned long long>(v) & 0xFFu) != 0;
}

int lib_function_count() {
    return kEntryCount;
}

const UserFunction* lib_function_at(int index) {
    return index >= 0 && index < kEntryCount ? &g_entries[index].fn : nullptr;
}

} // namespace pelidor
