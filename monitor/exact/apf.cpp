// Exact binary floating numbers: pools, reference counting and the add/sub/compare arithmetic.
// All module state lives in one record; records and words are never returned to the system.
// Every intermediate result is built in the three scratch numbers, whose word lists are handed
// over to the result record, so an operation allocates nothing beyond pooled records and words.
// Inline operands whose exact result fits inline are added, subtracted and compared with 128-bit
// integers; anything else is spelled out as words and goes through the word-list arithmetic.

#include "monitor/exact/apf.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelidor {

Apf* apf_zero = nullptr;
Apf* apf_one = nullptr;
Apf* apf_max = nullptr;

namespace {

struct ApfState {
    Apf* free_head = nullptr; // free records; taken from and given back at the tail
    Apf* free_tail = nullptr;
    size_t number_growth = 1; // size of the next record block (1, 2, 4, ...)
    Apf* zero_head = nullptr; // records with count 0 not yet collected, oldest first
    Apf* zero_tail = nullptr;
    uielem* word_free = nullptr;             // free words, a stack chained through `more`
    size_t word_growth = 2;                  // size of the next word block (2, 4, 8, ...)
    uielem one_word{1, 0, nullptr, nullptr}; // implicit leading one used during arithmetic
    Apf* scratch_a = nullptr;                // shifted operand
    Apf* scratch_b = nullptr;                // raw sum or difference
    Apf* scratch_c = nullptr;                // normalised result
    Apf* scratch_d = nullptr;                // inline operands spelled out as words
    Apf* scratch_e = nullptr;
    size_t numbers_total = 0; // records ever allocated
    size_t words_total = 0;   // words ever allocated
    size_t system_allocs = 0; // block allocations of both pools
    void* blocks[128] = {};   // every block, so the pools stay reachable for leak checkers
    size_t block_count = 0;
    bool ready = false; // apf_init has run
};

ApfState st;

using u128 = unsigned __int128;

inline u128 frac_of(const Apf* a) {
    return (static_cast<u128>(a->frac_hi) << 64) | a->frac_lo;
}

inline void set_frac(Apf* a, u128 f) {
    a->frac_hi = static_cast<uint64_t>(f >> 64);
    a->frac_lo = static_cast<uint64_t>(f);
}

inline int top_bit(u128 v) { // v != 0
    const uint64_t hi = static_cast<uint64_t>(v >> 64);
    return hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(static_cast<uint64_t>(v));
}

void keep_block(void* block) {
    if (st.block_count < sizeof st.blocks / sizeof st.blocks[0])
        st.blocks[st.block_count++] = block;
}

// Numbers: one zero-filled block per growth, chained onto the free list, count doubles.
void grow_numbers() {
    const size_t n = st.number_growth;
    Apf* block = static_cast<Apf*>(std::calloc(n, sizeof(Apf)));
    keep_block(block);
    for (size_t i = 0; i < n; ++i) {
        Apf* r = &block[i];
        r->prev = st.free_tail;
        r->next = nullptr;
        if (st.free_tail)
            st.free_tail->next = r;
        else
            st.free_head = r;
        st.free_tail = r;
    }
    st.numbers_total += n;
    st.number_growth *= 2;
    ++st.system_allocs;
}

void grow_words() {
    const size_t n = st.word_growth;
    uielem* block = static_cast<uielem*>(std::calloc(n, sizeof(uielem)));
    keep_block(block);
    for (size_t i = 0; i < n; ++i) {
        block[i].more = st.word_free;
        st.word_free = &block[i];
    }
    st.words_total += n;
    st.word_growth *= 2;
    ++st.system_allocs;
}

inline uielem* word_take() {
    if (!st.word_free) grow_words();
    uielem* w = st.word_free;
    st.word_free = w->more;
    return w;
}

inline void word_give(uielem* w) {
    w->more = st.word_free;
    st.word_free = w;
}

// Gives a whole word list back in one splice: the list is chained through `more` from its
// least significant word to its most significant one, exactly like the free stack.
inline void words_give_all(Apf* n) {
    if (!n->msw) return;
    n->msw->more = st.word_free;
    st.word_free = n->lsw;
    n->msw = nullptr;
    n->lsw = nullptr;
}

// Hands the word list of `from` to `to` (which must hold none).
inline void words_move(Apf* from, Apf* to) {
    to->msw = from->msw;
    to->lsw = from->lsw;
    from->msw = nullptr;
    from->lsw = nullptr;
}

// Appends a new word at the most significant end.
inline void append_msw(Apf* d, uint32_t v, int32_t pos) {
    uielem* m = d->msw;
    uielem* w = word_take();
    w->value = v;
    w->position = pos;
    w->less = m;
    w->more = nullptr;
    if (m)
        m->more = w;
    else
        d->lsw = w;
    d->msw = w;
}

// The rule shared by shifts and sums: a zero contribution is dropped, one at the position of
// the current most significant word is or-ed into it, anything else becomes a new word there.
inline void push_msw(Apf* d, uint32_t v, int32_t pos) {
    if (v == 0) return;
    if (d->msw && d->msw->position == pos) {
        d->msw->value |= v;
        return;
    }
    append_msw(d, v, pos);
}

// Spells an inline number out as a word list in `scratch`; a word list is used as it is. The
// caller gives the scratch's words back when done.
const Apf* as_words(const Apf* n, Apf* scratch) {
    if (!apf_is_inline(n)) return n;
    scratch->sign = n->sign;
    scratch->exponent = n->exponent;
    for (int32_t p = APF_INLINE_WORDS; p >= 1; --p) push_msw(scratch, apf_inline_word(n, p), p);
    return scratch;
}

// Keeps the form canonical: a word list that fits inline is packed and its words given back.
void pack_if_short(Apf* n) {
    if (apf_is_inline(n) || n->lsw->position > APF_INLINE_WORDS) return;
    u128 f = 0;
    for (const uielem* w = n->lsw; w; w = w->more)
        f |= static_cast<u128>(w->value) << (32 * (APF_INLINE_WORDS - w->position));
    words_give_all(n);
    set_frac(n, f);
}

// Takes the most significant word off a list and gives it back to the pool.
void pop_msw(Apf* n) {
    uielem* m = n->msw;
    if (!m) {
        std::fputs("\n<BR>Bug in free_uielem! try to free a NULL element!\n<BR>", stdout);
        return;
    }
    n->msw = m->less;
    if (n->msw)
        n->msw->more = nullptr;
    else
        n->lsw = nullptr;
    word_give(m);
}

// Contribution of one word (v at position p) to a right shift by 32*q + r bits.
inline void shift_right_word(Apf* d, uint32_t v, int32_t p, int32_t q, int32_t r) {
    if (r != 0) {
        push_msw(d, v << (32 - r), p + q + 1);
        push_msw(d, v >> r, p + q);
    } else {
        push_msw(d, v, p + q);
    }
}

// Shifts the words of `src` right by n >= 0 bits into the empty number `d`.
void shift_right(const Apf* src, int32_t n, Apf* d) {
    const int32_t q = n / 32;
    const int32_t r = n % 32;
    for (const uielem* w = src->lsw; w; w = w->more)
        shift_right_word(d, w->value, w->position, q, r);
    d->exponent = src->exponent + n;
}

// Shifts the words of `src` left by m >= 0 bits into the empty number `d`.
void shift_left(const Apf* src, int32_t m, Apf* d) {
    const int32_t q = m / 32;
    const int32_t r = m % 32;
    for (const uielem* w = src->lsw; w; w = w->more) {
        if (r == 0) {
            push_msw(d, w->value, w->position - q);
        } else {
            push_msw(d, w->value << r, w->position - q);
            push_msw(d, w->value >> (32 - r), w->position - q - 1);
        }
    }
    d->exponent = src->exponent - m;
}

inline void zero_list_append(Apf* n) {
    n->next = nullptr;
    n->prev = st.zero_tail;
    if (st.zero_tail)
        st.zero_tail->next = n;
    else
        st.zero_head = n;
    st.zero_tail = n;
}

inline void zero_list_unlink(Apf* n) {
    if (n->prev)
        n->prev->next = n->next;
    else
        st.zero_head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        st.zero_tail = n->prev;
    n->next = nullptr;
    n->prev = nullptr;
}

// Scratch A receives Y's words shifted right by X.exponent - Y.exponent together with Y's
// leading one; X gets its own leading one appended for the duration of the walk.
void align_operands(Apf* x, const Apf* y) {
    const int32_t d = x->exponent - y->exponent;
    shift_right(y, d, st.scratch_a);
    shift_right_word(st.scratch_a, st.one_word.value, st.one_word.position, d / 32, d % 32);
    append_msw(x, 1, 0);
}

// |x| >= |y|, both non-zero. Returns a new record holding |x| + |y|, sign 0.
Apf* apf_add_magnitudes(Apf* x, const Apf* y) {
    Apf* a = st.scratch_a;
    Apf* b = st.scratch_b;
    align_operands(x, y);
    const uielem* xw = x->lsw;
    const uielem* aw = a->lsw;
    uint32_t carry = 0;
    int32_t carry_pos = 0;
    while (xw || aw) {
        const int32_t xp = xw ? xw->position : INT32_MIN;
        const int32_t ap = aw ? aw->position : INT32_MIN;
        const int32_t pos = xp > ap ? xp : ap;
        if (carry && carry_pos > pos) {
            // Neither list has a word where the carry lands.
            push_msw(b, carry, carry_pos);
            carry = 0;
        }
        uint64_t sum = carry;
        if (xp == pos) {
            sum += xw->value;
            xw = xw->more;
        }
        if (ap == pos) {
            sum += aw->value;
            aw = aw->more;
        }
        push_msw(b, static_cast<uint32_t>(sum), pos);
        carry = static_cast<uint32_t>(sum >> 32);
        carry_pos = pos - 1;
    }
    pop_msw(x);

    Apf* res = apf_new();
    if (b->msw && b->msw->value == 1) {
        words_move(b, res);
        res->exponent = x->exponent;
    } else {
        // Leading word 2 or 3: the sum reached the next power of two.
        shift_right(b, 1, st.scratch_c);
        words_move(st.scratch_c, res);
        res->exponent = x->exponent + 1;
        words_give_all(b);
    }
    pop_msw(res);
    words_give_all(a);
    res->sign = 0;
    return res;
}

// Adds 1 to the subtrahend at position p, just above the word `at` (at position p + 1).
void borrow_into(Apf* a, uielem* at, int32_t p) {
    for (;;) {
        uielem* nx = at->more;
        if (nx && nx->position == p) {
            if (++nx->value != 0) return;
            at = nx; // wrapped: the borrow moves one position up
            --p;
            continue;
        }
        uielem* w = word_take();
        w->value = 1;
        w->position = p;
        w->less = at;
        w->more = nx;
        at->more = w;
        if (nx)
            nx->less = w;
        else
            a->msw = w;
        return;
    }
}

// |x| >= |y|, both non-zero. Returns a new record holding |x| - |y|, sign 0.
Apf* apf_sub_magnitudes(Apf* x, const Apf* y) {
    Apf* a = st.scratch_a;
    Apf* b = st.scratch_b;
    align_operands(x, y);
    const uielem* xw = x->lsw;
    uielem* aw = a->lsw;
    while (xw || aw) {
        const int32_t xp = xw ? xw->position : INT32_MIN;
        const int32_t ap = aw ? aw->position : INT32_MIN;
        const int32_t pos = xp > ap ? xp : ap;
        uint32_t m = 0;
        uint32_t s = 0;
        if (xp == pos) {
            m = xw->value;
            xw = xw->more;
        }
        if (ap == pos) {
            s = aw->value;
            if (m < s) borrow_into(a, aw, pos - 1);
            aw = aw->more;
        }
        push_msw(b, m - s, pos);
    }
    pop_msw(x);

    Apf* res = apf_new();
    if (!b->msw) {
        res->exponent = APF_ZERO_EXPONENT;
        res->sign = 0;
        words_give_all(a);
        return res;
    }
    const int32_t p = b->msw->position;
    const int32_t h = 31 - __builtin_clz(b->msw->value);
    const int32_t distance = p <= 0 ? 0 : 32 * p - h;
    shift_left(b, distance, st.scratch_c);
    words_move(st.scratch_c, res);
    res->exponent = x->exponent - distance;
    pop_msw(res);
    words_give_all(a);
    words_give_all(b);
    res->sign = 0;
    return res;
}

// Orders two word lists of equal exponent by magnitude (the comparison codes).
int compare_word_lists(const Apf* a, const Apf* b) {
    const uielem* x = a->msw;
    const uielem* y = b->msw;
    for (;;) {
        if (!x) return y ? APF_GREATER : APF_EQUAL;
        if (!y) return APF_LESS;
        if (x->position != y->position) return x->position < y->position ? APF_LESS : APF_GREATER;
        if (x->value != y->value) return x->value > y->value ? APF_LESS : APF_GREATER;
        x = x->less;
        y = y->less;
    }
}

// Y's mantissa (leading one included) shifted right by 1 <= d <= 128 bits, as a 128-bit
// fraction of X's leading one; false when bits would fall off the end.
inline bool aligned_inline(u128 fy, int32_t d, u128& shifted) {
    if (d > 128) return false;
    if (d == 128) {
        shifted = 1;
        return fy == 0;
    }
    if (fy & ((u128{1} << d) - 1)) return false;
    shifted = (fy >> d) | (u128{1} << (128 - d));
    return true;
}

// |x| >= |y|, both inline and non-zero: |x| + |y| into (exponent, fraction) when it fits inline.
inline bool add_inline(const Apf* x, const Apf* y, int32_t& exponent, u128& frac) {
    const int32_t d = x->exponent - y->exponent;
    const u128 fx = frac_of(x);
    u128 ys;
    if (d == 0) {
        // 2 + fx + fy: always one place up.
        const u128 sum = fx + frac_of(y);
        if (sum & 1) return false;
        frac = (sum >> 1) | (static_cast<u128>(sum < fx) << 127);
        exponent = x->exponent + 1;
        return true;
    }
    if (!aligned_inline(frac_of(y), d, ys)) return false;
    const u128 sum = fx + ys;
    if (sum >= fx) { // no carry into the leading one
        frac = sum;
        exponent = x->exponent;
        return true;
    }
    if (sum & 1) return false;
    frac = sum >> 1;
    exponent = x->exponent + 1;
    return true;
}

// |x| >= |y|, both inline and non-zero: |x| - |y| into (exponent, fraction) when it fits
// inline; a zero difference gives the zero exponent.
inline bool sub_inline(const Apf* x, const Apf* y, int32_t& exponent, u128& frac) {
    const int32_t d = x->exponent - y->exponent;
    const u128 fx = frac_of(x);
    u128 diff;
    if (d == 0) {
        diff = fx - frac_of(y); // fx >= fy: the leading ones cancel
        if (diff == 0) {
            exponent = APF_ZERO_EXPONENT;
            frac = 0;
            return true;
        }
    } else {
        u128 ys;
        if (!aligned_inline(frac_of(y), d, ys)) return false;
        if (fx >= ys) { // the leading one stays
            frac = fx - ys;
            exponent = x->exponent;
            return true;
        }
        diff = fx - ys; // wraps to 2^128 + fx - ys, the exact difference below the leading one
    }
    const int top = top_bit(diff);
    frac = top == 0 ? 0 : diff << (128 - top);
    exponent = x->exponent - 128 + top;
    return true;
}

// Integer dates and bounds are the common case: a non-zero inline integer below 2^62 as its
// magnitude; false for anything else.
inline bool small_integer(const Apf* a, int64_t& magnitude) {
    const int32_t e = a->exponent;
    if (!apf_is_inline(a) || e < 0 || e > 61 || a->frac_lo != 0) return false;
    if (e == 0) {
        magnitude = 1;
        return a->frac_hi == 0;
    }
    if (a->frac_hi << e) return false; // bits below the binary point
    magnitude = static_cast<int64_t>((uint64_t{1} << e) | (a->frac_hi >> (64 - e)));
    return true;
}

// The canonical inline record of a signed integer below 2^63 in magnitude (zero keeps `sign`).
Apf* from_integer(int64_t value, uint8_t sign) {
    Apf* r = apf_new();
    r->sign = sign;
    if (value == 0) return r; // apf_new leaves the zero exponent and an empty mantissa
    const uint64_t m = static_cast<uint64_t>(value < 0 ? -value : value);
    const int top = 63 - __builtin_clzll(m);
    r->exponent = top;
    r->frac_hi = top == 0 ? 0 : m << (64 - top); // the leading one shifts out
    return r;
}

// a + (-1)^flip * b for non-zero a, b that are distinct records.
Apf* add_signed(Apf* a, Apf* b, uint8_t b_sign) {
    int64_t ma, mb;
    if (small_integer(a, ma) && small_integer(b, mb)) {
        // The sign of the larger magnitude, b's at a tie, as below.
        const int64_t sum = (a->sign ? -ma : ma) + (b_sign ? -mb : mb);
        return from_integer(sum, ma > mb ? a->sign : b_sign);
    }
    Apf* x = b;
    Apf* y = a;
    uint8_t x_sign = b_sign;
    uint8_t y_sign = a->sign;
    if (apf_compare_magnitude(a, b) == APF_LESS) { // |a| > |b|
        x = a;
        y = b;
        x_sign = a->sign;
        y_sign = b_sign;
    }
    const bool same = x_sign == y_sign;
    if (apf_is_inline(x) && apf_is_inline(y)) {
        int32_t exponent;
        u128 frac;
        if (same ? add_inline(x, y, exponent, frac) : sub_inline(x, y, exponent, frac)) {
            Apf* r = apf_new();
            r->exponent = exponent;
            set_frac(r, frac);
            r->sign = x_sign;
            return r;
        }
    }
    // The word-list arithmetic changes X's list for a moment, so an inline X is spelled out
    // into a scratch whatever it is const-qualified as.
    Apf* xw = apf_is_inline(x) ? const_cast<Apf*>(as_words(x, st.scratch_d)) : x;
    const Apf* yw = as_words(y, st.scratch_e);
    Apf* r = same ? apf_add_magnitudes(xw, yw) : apf_sub_magnitudes(xw, yw);
    words_give_all(st.scratch_d);
    words_give_all(st.scratch_e);
    pack_if_short(r);
    r->sign = x_sign;
    return r;
}

} // namespace

void apf_init() {
    if (st.ready) return;
    st.ready = true;
    st.number_growth = 1;
    st.word_growth = 2;
    st.one_word = uielem{1, 0, nullptr, nullptr};
    apf_assign(st.scratch_a, apf_new());
    apf_assign(st.scratch_b, apf_new());
    apf_assign(st.scratch_c, apf_new());
    apf_assign(st.scratch_d, apf_new());
    apf_assign(st.scratch_e, apf_new());
    apf_assign(apf_one, apf_from_double(1.0));
    apf_assign(apf_zero, apf_from_double(0.0));
    apf_assign(apf_max, apf_from_double(1.7976931348623157e308));
}

Apf* apf_new() {
    if (!st.ready) apf_init(); // every operand comes from here, so the scratches exist
    if (!st.free_tail) grow_numbers();
    Apf* r = st.free_tail;
    st.free_tail = r->prev;
    if (st.free_tail)
        st.free_tail->next = nullptr;
    else
        st.free_head = nullptr;
    words_give_all(r); // words of an uncounted temporary come back only now
    r->sign = 0;
    r->exponent = APF_ZERO_EXPONENT;
    r->refcount = 0;
    r->frac_hi = 0;
    r->frac_lo = 0;
    zero_list_append(r);
    return r;
}

Apf* apf_from_double(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const uint32_t high = static_cast<uint32_t>(bits >> 32);
    Apf* r = apf_new();
    r->exponent = static_cast<int32_t>((high >> 20) & 0x7FF) - 1023;
    r->sign = static_cast<uint8_t>(high >> 31);
    // The 52 fraction bits, left-aligned below the leading one: positions 1 and 2.
    r->frac_hi = (bits & ((uint64_t{1} << 52) - 1)) << 12;
    r->frac_lo = 0;
    return r;
}

double apf_to_double(const Apf* a) {
    if (a->exponent == APF_ZERO_EXPONENT) return 0.0;
    uint32_t w1 = 0;
    uint32_t w2 = 0;
    if (apf_is_inline(a)) {
        w1 = apf_inline_word(a, 1);
        w2 = apf_inline_word(a, 2);
    }
    for (const uielem* w = a->msw; w && w->position <= 2; w = w->less) {
        if (w->position == 1) w1 = w->value;
        if (w->position == 2) w2 = w->value;
    }
    const uint64_t sign_bit = static_cast<uint64_t>(a->sign) << 63;
    // 52 fraction bits, truncated.
    const uint64_t fraction = (static_cast<uint64_t>(w1) << 20) | (w2 >> 12);
    uint64_t bits;
    if (a->exponent >= 1024) {
        bits = sign_bit | (uint64_t{0x7FF} << 52); // beyond the double range: infinity
    } else if (a->exponent >= -1022) {
        bits = sign_bit | (static_cast<uint64_t>(a->exponent + 1023) << 52) | fraction;
    } else {
        // Below the normal range (only reachable through subtraction): truncated subnormal.
        const int64_t shift = -1022 - static_cast<int64_t>(a->exponent);
        const uint64_t mantissa = (uint64_t{1} << 52) | fraction;
        bits = sign_bit | (shift > 52 ? 0 : mantissa >> shift);
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

Apf* apf_add(Apf* a, Apf* b) {
    if (apf_is_zero(a)) return b;
    if (apf_is_zero(b)) return a;
    if (a == b) {
        Apf* r = apf_copy(a);
        r->exponent += 1;
        return r;
    }
    return add_signed(a, b, b->sign);
}

Apf* apf_sub(Apf* minuend, Apf* subtrahend) {
    if (minuend == subtrahend) return apf_zero;
    if (apf_is_zero(subtrahend)) return minuend;
    if (apf_is_zero(minuend)) {
        Apf* negated = apf_copy(subtrahend);
        negated->sign = static_cast<uint8_t>(1 - subtrahend->sign);
        return negated;
    }
    return add_signed(minuend, subtrahend, static_cast<uint8_t>(1 - subtrahend->sign));
}

int apf_compare_magnitude(const Apf* a, const Apf* b) {
    if (a->exponent != b->exponent) return a->exponent > b->exponent ? APF_LESS : APF_GREATER;
    if (apf_is_inline(a) && apf_is_inline(b)) {
        const u128 fa = frac_of(a);
        const u128 fb = frac_of(b);
        return fa == fb ? APF_EQUAL : fa > fb ? APF_LESS : APF_GREATER;
    }
    // A word list never equals an inline number; spell the inline one out to order them.
    const Apf* aw = as_words(a, st.scratch_d);
    const Apf* bw = as_words(b, st.scratch_e);
    const int m = compare_word_lists(aw, bw);
    words_give_all(st.scratch_d);
    words_give_all(st.scratch_e);
    return m;
}

int apf_compare_general(const Apf* a, const Apf* b) {
    const bool a_zero = apf_is_zero(a);
    const bool b_zero = apf_is_zero(b);
    if (a == b || (a_zero && b_zero)) return APF_EQUAL;
    // A non-zero exponent below the zero marker (a tiny difference) must still compare by sign.
    if (a_zero) return b->sign ? APF_GREATER : APF_LESS;
    if (b_zero) return a->sign ? APF_LESS : APF_GREATER;
    if (a->sign != b->sign) return a->sign == 0 ? APF_GREATER : APF_LESS;
    const int m = apf_compare_magnitude(a, b);
    if (m == APF_EQUAL) return APF_EQUAL;
    if (m == APF_LESS) return a->sign ? APF_LESS : APF_GREATER; // |a| > |b|
    return b->sign == 0 ? APF_LESS : APF_GREATER;               // |a| < |b|
}

Apf* apf_copy(const Apf* a) {
    Apf* r = apf_new();
    r->sign = a->sign;
    r->exponent = a->exponent;
    r->frac_hi = a->frac_hi;
    r->frac_lo = a->frac_lo;
    for (const uielem* w = a->lsw; w; w = w->more) push_msw(r, w->value, w->position);
    return r;
}

void apf_first_reference(Apf* a) {
    zero_list_unlink(a);
}

void apf_release(Apf* a) {
    // Releasing an uncounted record would link it twice into the zero-reference list.
    if (a->refcount <= 0) return;
    if (--a->refcount == 0) {
        zero_list_append(a);
        words_give_all(a);
    }
}

void apf_collect() {
    if (!st.zero_head) return;
    st.zero_head->prev = st.free_tail;
    if (st.free_tail)
        st.free_tail->next = st.zero_head;
    else
        st.free_head = st.zero_head;
    st.free_tail = st.zero_tail;
    st.zero_head = nullptr;
    st.zero_tail = nullptr;
}

std::string apf_to_hex(const Apf* a) {
    if (apf_is_zero(a)) return "0x0p+0";
    static const char digits[] = "0123456789abcdef";
    std::string s = a->sign ? "-0x1" : "0x1";
    int32_t pos = 1;
    apf_for_each_word(a, [&](int32_t position, uint32_t value) {
        if (pos == 1) s += '.';
        for (; pos < position; ++pos) s.append(8, '0');
        for (int shift = 28; shift >= 0; shift -= 4) s += digits[(value >> shift) & 0xF];
        ++pos;
    });
    if (pos > 1)
        while (s.back() == '0') s.pop_back();
    char exp[16];
    std::snprintf(exp, sizeof exp, "p%+d", static_cast<int>(a->exponent));
    s += exp;
    return s;
}

void apf_free_pools() {
    for (size_t i = 0; i < st.block_count; ++i) std::free(st.blocks[i]);
    st = ApfState{};
    apf_zero = nullptr;
    apf_one = nullptr;
    apf_max = nullptr;
}

ApfStats apf_stats() {
    ApfStats s{};
    s.numbers_total = st.numbers_total;
    s.words_total = st.words_total;
    s.system_allocs = st.system_allocs;
    for (const Apf* r = st.free_head; r; r = r->next) ++s.numbers_free;
    for (const Apf* r = st.zero_head; r; r = r->next) ++s.zero_ref;
    for (const uielem* w = st.word_free; w; w = w->more) ++s.words_free;
    return s;
}

} // namespace pelidor
