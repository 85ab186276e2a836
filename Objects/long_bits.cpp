// Integer power (with and without a modulus), shifts and the bitwise operations, which
// give two's complement results on sign-and-magnitude records.
#include <cmath>
#include <cstring>

#include "longobject.hpp"

namespace zv {

namespace {

// Owns one reference to an int record (or any object) and drops it on scope exit.
class Owned {
public:
    explicit Owned(ZvObject* p = nullptr) : p_(p) {}
    // A copied Owned would drop the same reference twice, so copying is disabled.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Zv_XDECREF(p_); }
    ZvObject* get() const { return p_; }
    Long* l() const { return as_long(p_); }
    // Hands the reference to the caller and leaves this Owned empty, so the destructor has nothing
    // left to drop.
    ZvObject* release() {
        ZvObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // Takes over the caller's reference to p. The new pointer is stored before the old one is
    // dropped, and p has already been computed from the old value, which is what lets callers
    // write z.reset(mul_mod(z.get(), ...)).
    void reset(ZvObject* p) {
        ZvObject* old = p_;
        p_ = p;
        Zv_XDECREF(old);
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    ZvObject* p_;
};

// x * y, reduced mod c when a modulus is given; a new reference or NULL.
ZvObject* mul_mod(ZvObject* x, ZvObject* y, Long* c) {
    Owned prod(long_mul(x, y));
    // A failed product and a plain power leave here alike: release() passes on NULL in the first
    // case and the unreduced product in the second.
    if (!prod || !c) return prod.release();
    Long* mod;
    if (l_divmod(prod.l(), c, nullptr, &mod) < 0) return nullptr;
    return as_obj(mod);
}

// Forwards to the float type's own power slot when there is one; the std::pow fallback ignores x.
ZvObject* float_pow(ZvObject* v, ZvObject* w, ZvObject* x) {
    ZvNumberSlots* nb = ZvFloat_Type.tp_number_slots;
    if (nb && nb->nb_pow) return nb->nb_pow(v, w, x);
    double a = ZvLong_AsDouble(v);
    // -1.0 is also the value of a valid int -1, so only a pending exception marks a failed
    // conversion.
    if (a == -1.0 && ZvErr_Occurred()) return nullptr;
    double b = ZvLong_AsDouble(w);
    if (b == -1.0 && ZvErr_Occurred()) return nullptr;
    return ZvFloat_FromDouble(std::pow(a, b));
}

}  // namespace

ZvObject* long_pow(ZvObject* vv, ZvObject* wv, ZvObject* xv) {
    if (!is_long(vv) || !is_long(wv)) Zv_RETURN_NOTIMPLEMENTED;
    if (xv != Zv_None && !is_long(xv)) Zv_RETURN_NOTIMPLEMENTED;
    // A negative exponent gives a fraction, so without a modulus the work goes to floats.
    if (Zv_SIZE(wv) < 0) {
        if (xv != Zv_None) {
            ZvErr_SetString(ZvExc_TypeError, "pow() 2nd argument cannot be negative when 3rd argument specified");
            return nullptr;
        }
        return float_pow(vv, wv, xv);
    }
    // Owned drops a reference on exit and vv is only borrowed, so it needs a reference of its own.
    Zv_INCREF(vv);
    Owned a(vv);
    Long* b = as_long(wv);
    Owned c;
    bool negative_output = false;
    if (xv != Zv_None) {
        if (Zv_SIZE(xv) == 0) {
            ZvErr_SetString(ZvExc_ValueError, "pow() 3rd argument cannot be 0");
            return nullptr;
        }
        // The loops work with the positive modulus; the sign is put back at the end.
        if (Zv_SIZE(xv) < 0) {
            negative_output = true;
            c.reset(long_neg(xv));
            if (!c) return nullptr;
        } else {
            Zv_INCREF(xv);
            c.reset(xv);
        }
        // Everything is 0 modulo 1, and a modulus of -1 arrives here as 1. The test is also needed
        // for exponent 0, where the loops never run and the initial 1 would be returned unreduced.
        if (Zv_SIZE(c.get()) == 1 && c.l()->digits[0] == 1) return get_small_int(0);
        if (Zv_SIZE(a.get()) < 0) {
            Long* mod;
            if (l_divmod(a.l(), c.l(), nullptr, &mod) < 0) return nullptr;
            a.reset(as_obj(mod));
        }
    }
    Long* cm = c ? c.l() : nullptr;
    // The result for exponent 0, which has no digits to loop over.
    Owned z(get_small_int(1));
    Zv_ssize_t bsize = long_abs_size(b);
    if (bsize <= kWindowCutoff) {
        // Left-to-right binary method: square for each bit, then multiply by the base when the bit
        // is set. Exponent 5 (binary 101) gives a, then a**2, then a**4 * a = a**5. Leading zero
        // bits only square the initial 1.
        for (Zv_ssize_t i = bsize; --i >= 0;) {
            ZvDigit bi = b->digits[i];
            for (ZvDigit j = ZvDigit{1} << (kShift - 1); j != 0; j >>= 1) {
                z.reset(mul_mod(z.get(), z.get(), cm));
                if (!z) return nullptr;
                if (bi & j) {
                    z.reset(mul_mod(z.get(), a.get(), cm));
                    if (!z) return nullptr;
                }
            }
        }
    } else {
        // table[i] = a**i for the 5-bit windows of the exponent.
        ZvObject* table[32] = {};
        struct TableGuard {
            ZvObject** t;
            ~TableGuard() {
                for (int i = 0; i < 32; i++) Zv_XDECREF(t[i]);
            }
        } guard{table};
        // Both z and the table guard drop a reference to this 1, so it needs a second one.
        Zv_INCREF(z.get());
        table[0] = z.get();
        for (int i = 1; i < 32; i++) {
            table[i] = mul_mod(table[i - 1], a.get(), cm);
            if (!table[i]) return nullptr;
        }
        for (Zv_ssize_t i = bsize; --i >= 0;) {
            ZvDigit bi = b->digits[i];
            // The windows tile a digit exactly because kShift is a multiple of 5. Each one raises
            // z to the 32nd power by five squarings, then multiplies by table[index]. Exponent 70
            // = 2 * 32 + 6 gives a**2, then a**64 * a**6.
            for (int j = kShift - 5; j >= 0; j -= 5) {
                int index = (bi >> j) & 0x1f;
                for (int k = 0; k < 5; k++) {
                    z.reset(mul_mod(z.get(), z.get(), cm));
                    if (!z) return nullptr;
                }
                if (index) {
                    z.reset(mul_mod(z.get(), table[index], cm));
                    if (!z) return nullptr;
                }
            }
        }
    }
    // Moves a nonzero remainder into the range of a negative modulus. For pow(2, 3, -5), 8 mod 5
    // is 3, and 3 - 5 = -2. Zero fits either sign and stays.
    if (negative_output && Zv_SIZE(z.get()) != 0) {
        z.reset(long_sub(z.get(), c.get()));
        if (!z) return nullptr;
    }
    return z.release();
}

ZvObject* long_lshift(ZvObject* av, ZvObject* bv) {
    if (!is_long(av) || !is_long(bv)) Zv_RETURN_NOTIMPLEMENTED;
    long shiftby = ZvLong_AsLong(bv);
    if (shiftby == -1 && ZvErr_Occurred()) return nullptr;
    if (shiftby < 0) {
        ZvErr_SetString(ZvExc_ValueError, "negative shift count");
        return nullptr;
    }
    if (shiftby > INT32_MAX) {
        ZvErr_SetString(ZvExc_ValueError, "outrageous left shift count");
        return nullptr;
    }
    Long* a = as_long(av);
    // Zero stays zero whatever the count; no record of count / 30 zero digits is built.
    if (Zv_SIZE(a) == 0) return get_small_int(0);
    Zv_ssize_t wordshift = shiftby / kShift;
    int remshift = static_cast<int>(shiftby % kShift);
    Zv_ssize_t oldsize = long_abs_size(a);
    // The extra digit takes the bits pushed out of the top digit by a partial shift.
    Zv_ssize_t newsize = oldsize + wordshift + (remshift ? 1 : 0);
    Long* z = _ZvLong_New(newsize);
    if (!z) return nullptr;
    if (Zv_SIZE(a) < 0) Zv_SIZE(z) = -Zv_SIZE(z);
    // The loop below writes only from wordshift upwards, so the low digits must be cleared here.
    std::memset(z->digits, 0, static_cast<size_t>(wordshift) * sizeof(ZvDigit));
    ZvTwoDigits accum = 0;
    Zv_ssize_t i = wordshift;
    // accum carries fewer than remshift bits into the next step, below the shifted digit, so OR
    // works as addition. For 5 << 31, wordshift and remshift are both 1 and the digits become 0,
    // 10, 0; normalizing drops the top zero.
    for (Zv_ssize_t j = 0; j < oldsize; i++, j++) {
        accum |= static_cast<ZvTwoDigits>(a->digits[j]) << remshift;
        z->digits[i] = static_cast<ZvDigit>(accum & kMask);
        accum >>= kShift;
    }
    if (remshift) z->digits[newsize - 1] = static_cast<ZvDigit>(accum);
    return maybe_small_long(long_normalize(z));
}

ZvObject* long_rshift(ZvObject* av, ZvObject* bv) {
    if (!is_long(av) || !is_long(bv)) Zv_RETURN_NOTIMPLEMENTED;
    // Shifting rounds toward minus infinity, which ~(~a >> b) gives on magnitudes: for -5 >> 1,
    // ~-5 is 4, 4 >> 1 is 2, and ~2 is -3. The inverted value is not negative, so the recursion
    // goes one level deep, and that call checks the count.
    if (Zv_SIZE(av) < 0) {
        Owned a1(long_invert(av));
        if (!a1) return nullptr;
        Owned a2(long_rshift(a1.get(), bv));
        if (!a2) return nullptr;
        return long_invert(a2.get());
    }
    long shiftby = ZvLong_AsLong(bv);
    if (shiftby == -1 && ZvErr_Occurred()) return nullptr;
    if (shiftby < 0) {
        ZvErr_SetString(ZvExc_ValueError, "negative shift count");
        return nullptr;
    }
    Long* a = as_long(av);
    Zv_ssize_t wordshift = shiftby / kShift;
    Zv_ssize_t newsize = long_abs_size(a) - wordshift;
    // The count reaches past the top digit, so no bits remain.
    if (newsize <= 0) return get_small_int(0);
    int loshift = static_cast<int>(shiftby % kShift);
    int hishift = kShift - loshift;
    // Each result digit joins the upper bits of one source digit, kept by lomask, with the lower
    // bits of the next, kept by himask. With loshift 0, lomask covers the whole digit and himask
    // is 0, so the next digit adds nothing.
    ZvDigit lomask = (ZvDigit{1} << hishift) - 1;
    ZvDigit himask = kMask ^ lomask;
    Long* z = _ZvLong_New(newsize);
    if (!z) return nullptr;
    for (Zv_ssize_t i = 0, j = wordshift; i < newsize; i++, j++) {
        ZvDigit d = (a->digits[j] >> loshift) & lomask;
        // The top result digit has no source digit above it to read.
        if (i + 1 < newsize) d |= (a->digits[j + 1] << hishift) & himask;
        z->digits[i] = d;
    }
    return maybe_small_long(long_normalize(z));
}

namespace {

// Replaces a negative operand by its inverse, which is not negative, and a mask that flips each
// digit back as it is read. When the result would be negative, its inverse is computed instead and
// negz has it inverted at the end.
ZvObject* long_bitwise(Long* a, char op, Long* b) {
    ZvDigit maska = 0, maskb = 0;
    Owned wa, wb;
    if (Zv_SIZE(a) < 0) {
        wa.reset(long_invert(as_obj(a)));
        if (!wa) return nullptr;
        maska = kMask;
    } else {
        Zv_INCREF(a);
        wa.reset(as_obj(a));
    }
    if (Zv_SIZE(b) < 0) {
        wb.reset(long_invert(as_obj(b)));
        if (!wb) return nullptr;
        maskb = kMask;
    } else {
        Zv_INCREF(b);
        wb.reset(as_obj(b));
    }
    bool negz = false;
    switch (op) {
        case '^':
            // ~x ^ y equals ~(x ^ y), so after this the masks are equal and cancel out. 5 ^ -2
            // becomes 5 ^ 1 = 4, and ~4 is -5.
            if (maska != maskb) {
                maska ^= kMask;
                negz = true;
            }
            break;
        case '&':
            // ~x & ~y equals ~(x | y): -4 & -6 becomes 3 | 5 = 7, and ~7 is -8.
            if (maska && maskb) {
                op = '|';
                maska ^= kMask;
                maskb ^= kMask;
                negz = true;
            }
            break;
        case '|':
            // a | b equals ~(~a & ~b), so both masks flip: 5 | -8 becomes ~5 & 7 = 2, and ~2 is
            // -3.
            if (maska || maskb) {
                op = '&';
                maska ^= kMask;
                maskb ^= kMask;
                negz = true;
            }
            break;
    }
    Long* x = wa.l();
    Long* y = wb.l();
    Zv_ssize_t size_a = long_abs_size(x), size_b = long_abs_size(y);
    Zv_ssize_t size_z;
    if (op == '&') {
        // At most one mask is set here. A masked operand reads as endless ones above its digits,
        // so the other operand's length bounds the result; with no mask the shorter one does.
        size_z = maska ? size_b : maskb ? size_a : (size_a < size_b ? size_a : size_b);
    } else {
        size_z = size_a > size_b ? size_a : size_b;
    }
    Long* z = _ZvLong_New(size_z);
    if (!z) return nullptr;
    for (Zv_ssize_t i = 0; i < size_z; ++i) {
        ZvDigit da = (i < size_a ? x->digits[i] : 0) ^ maska;
        ZvDigit db = (i < size_b ? y->digits[i] : 0) ^ maskb;
        z->digits[i] = op == '&' ? da & db : op == '|' ? da | db : da ^ db;
    }
    long_normalize(z);
    if (!negz) return maybe_small_long(z);
    // long_invert returns a separate reference, so z is dropped whether or not it succeeds.
    ZvObject* r = long_invert(as_obj(z));
    Zv_DECREF(z);
    return r;
}

}  // namespace

ZvObject* long_and(ZvObject* a, ZvObject* b) {
    if (!is_long(a) || !is_long(b)) Zv_RETURN_NOTIMPLEMENTED;
    return long_bitwise(as_long(a), '&', as_long(b));
}

ZvObject* long_xor(ZvObject* a, ZvObject* b) {
    if (!is_long(a) || !is_long(b)) Zv_RETURN_NOTIMPLEMENTED;
    return long_bitwise(as_long(a), '^', as_long(b));
}

ZvObject* long_or(ZvObject* a, ZvObject* b) {
    if (!is_long(a) || !is_long(b)) Zv_RETURN_NOTIMPLEMENTED;
    return long_bitwise(as_long(a), '|', as_long(b));
}

}  // namespace zv
