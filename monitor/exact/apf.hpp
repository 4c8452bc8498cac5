// Exact binary floating numbers for dates, bounds and offsets.
// A non-zero value is (-1)^sign * 2^exponent * (1 + sum(word.value * 2^(-32*word.position))).
// A mantissa whose words all sit at positions 1..4 is held inline (128 bits, no word list), so
// doubles and the sums of nearby dates never touch the word pool; only a mantissa that needs
// more bits is held as a list of words. The form is canonical: a number is held as a list only
// when it does not fit inline.
// Records and mantissa words come from process-wide pools that grow by doubling and are never
// returned to the system. Numbers are reference counted; every record nobody counts is a
// temporary that stays valid until the next apf_collect (end of step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelidor {

// One 32-bit mantissa word. Position 1 holds the 32 bits just below the binary point.
struct uielem {
    uint32_t value;   // the 32 bits, most significant bit first
    int32_t position; // weight 2^(-32*position); strictly decreasing towards the less end
    uielem* less;     // neighbour towards the least significant end
    uielem* more;     // neighbour towards the most significant end; also chains the free list
};

struct Apf {
    uint8_t sign;     // 0 non-negative, 1 negative
    int32_t exponent; // binary exponent; APF_ZERO_EXPONENT marks zero whatever the rest holds
    uielem* msw;      // most significant stored word (smallest position)
    uielem* lsw;      // least significant stored word (largest position)
    Apf* next;        // links in the zero-reference list or the free list
    Apf* prev;
    int32_t refcount; // counted references; 0 means temporary until apf_collect
    uint64_t frac_hi; // inline mantissa bits below the leading one (positions 1 and 2) when
    uint64_t frac_lo; // msw is null (positions 3 and 4); unused for a word list
};

inline constexpr int32_t APF_INLINE_WORDS = 4; // positions held inline

inline bool apf_is_inline(const Apf* a) {
    return a->msw == nullptr;
}

// Word at position 1..APF_INLINE_WORDS of an inline mantissa.
inline uint32_t apf_inline_word(const Apf* a, int32_t position) {
    const uint64_t half = position <= 2 ? a->frac_hi : a->frac_lo;
    return static_cast<uint32_t>(position % 2 ? half >> 32 : half);
}

// Visits the mantissa's non-zero words as (position, value), most significant first, whichever
// form holds them.
template <class F>
void apf_for_each_word(const Apf* a, F&& visit) {
    if (!apf_is_inline(a)) {
        for (const uielem* w = a->msw; w; w = w->less) visit(w->position, w->value);
        return;
    }
    for (int32_t p = 1; p <= APF_INLINE_WORDS; ++p)
        if (const uint32_t v = apf_inline_word(a, p)) visit(p, v);
}

// Comparison codes; callers add closedness flags to them, so the values are fixed.
enum : int { APF_GREATER = 0, APF_EQUAL = 1, APF_LESS = 2 };

inline constexpr int32_t APF_ZERO_EXPONENT = -1023;

// Process-wide constants, each held by a counted reference for the life of the process.
extern Apf* apf_zero;
extern Apf* apf_one;
extern Apf* apf_max; // largest double; stands for +infinity

void apf_init(); // once per process; later calls do nothing
Apf* apf_new();  // count 0, on the zero-reference list; caller sets sign and exponent
Apf* apf_from_double(double d);
double apf_to_double(const Apf* a);                 // truncates toward zero
Apf* apf_add(Apf* a, Apf* b);                       // may return an operand itself
Apf* apf_sub(Apf* minuend, Apf* subtrahend);        // may return an operand itself or apf_zero
inline int apf_compare(const Apf* a, const Apf* b); // APF_GREATER / APF_EQUAL / APF_LESS
int apf_compare_magnitude(const Apf* a, const Apf* b);
Apf* apf_copy(const Apf* a);
inline void apf_assign(Apf*& slot, Apf* value); // counted store
void apf_release(Apf* a);
void apf_collect(); // recycles every uncounted record; end of step and teardown
// Returns every pool block to the system and forgets every number, constants included; the next
// use starts afresh. Only for a module about to be unloaded: any Apf* still held dangles.
void apf_free_pools();

inline bool apf_is_zero(const Apf* a) {
    return a->exponent == APF_ZERO_EXPONENT;
}

// Out-of-line parts of the inline operations below.
int apf_compare_general(const Apf* a, const Apf* b);
void apf_first_reference(Apf* a); // count left 0: off the zero-reference list

// Dates and bounds are compared far more often than anything else: two non-zero inline numbers
// of one sign are ordered here by exponent and mantissa, everything else out of line.
inline int apf_compare(const Apf* a, const Apf* b) {
    if (a == b) return APF_EQUAL;
    if (a->sign != b->sign || !apf_is_inline(a) || !apf_is_inline(b) || apf_is_zero(a) ||
        apf_is_zero(b))
        return apf_compare_general(a, b);
    int larger; // |a| against |b|
    if (a->exponent != b->exponent)
        larger = a->exponent > b->exponent ? 1 : -1;
    else if (a->frac_hi != b->frac_hi)
        larger = a->frac_hi > b->frac_hi ? 1 : -1;
    else if (a->frac_lo != b->frac_lo)
        larger = a->frac_lo > b->frac_lo ? 1 : -1;
    else
        return APF_EQUAL;
    return (larger > 0) != (a->sign != 0) ? APF_GREATER : APF_LESS;
}

inline void apf_assign(Apf*& slot, Apf* value) {
    if (slot == value) return;
    if (slot) {
        // Most stores drop one of several references: no call for those.
        if (slot->refcount > 1)
            --slot->refcount;
        else
            apf_release(slot);
    }
    slot = value;
    if (value && value->refcount++ == 0) apf_first_reference(value);
}

// Exact hexadecimal binary form, e.g. "0x1.8p+1", "-0x1p-40", "0x0p+0". Allocates; for output.
std::string apf_to_hex(const Apf* a);

// Pool figures for tests and benchmarks.
struct ApfStats {
    size_t numbers_total; // records ever allocated from the system
    size_t words_total;   // words ever allocated from the system
    size_t numbers_free;  // records on the free list
    size_t words_free;    // words on the word free list
    size_t zero_ref;      // records on the zero-reference list
    size_t system_allocs; // number of block allocations (pool growths)
};
ApfStats apf_stats();

// One counted reference held for the life of the handle; null when empty. Copies count again,
// moves hand the reference over. Outlives steps, unlike a plain pointer to a temporary.
class ApfRef {
public:
    ApfRef() = default;
    explicit ApfRef(Apf* a) { apf_assign(p_, a); }
    ApfRef(const ApfRef& o) { apf_assign(p_, o.p_); }
    ApfRef(ApfRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~ApfRef() { reset(); }
    ApfRef& operator=(const ApfRef& o) {
        apf_assign(p_, o.p_);
        return *this;
    }
    ApfRef& operator=(ApfRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ApfRef& operator=(Apf* a) {
        apf_assign(p_, a);
        return *this;
    }
    void reset() { apf_assign(p_, nullptr); }
    Apf* get() const { return p_; }
    Apf* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    Apf* p_ = nullptr;
};

} // namespace pelidor
