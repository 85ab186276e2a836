// Helpers of the integer unit tests: ints built from and compared with GMP integers,
// random digit vectors that stress carries and borrows, and reading the current error.
#pragma once

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "longobject.hpp"
#include "ref.hpp"

namespace zvtest {

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    explicit Mpz(const char* dec) { mpz_init_set_str(v, dec, 10); }
    explicit Mpz(long x) { mpz_init_set_si(v, x); }
    Mpz(const Mpz&) = delete;
    ~Mpz() { mpz_clear(v); }
    std::string str() const {
        char* s = mpz_get_str(nullptr, 10, v);
        std::string r(s);
        void (*freefn)(void*, size_t);
        mp_get_memory_functions(nullptr, nullptr, &freefn);
        freefn(s, r.size() + 1);
        return r;
    }
};

// True when v is an exact int in normal form (no leading zero digit).
inline bool normal_form(ZvObject* v) {
    auto* l = zv::as_long(v);
    Zv_ssize_t n = zv::long_abs_size(l);
    return Zv_TYPE(v) == &ZvLong_Type && (n == 0 || l->digits[n - 1] != 0);
}

inline void to_mpz(ZvObject* v, mpz_t out) {
    auto* l = zv::as_long(v);
    Zv_ssize_t n = zv::long_abs_size(l);
    mpz_import(out, static_cast<size_t>(n), -1, sizeof(ZvDigit), 0, 32 - ZV_LONG_SHIFT, l->digits);
    if (Zv_SIZE(l) < 0) mpz_neg(out, out);
}

inline zv::Ref from_mpz(const mpz_t x) {
    size_t count = (mpz_sizeinbase(x, 2) + ZV_LONG_SHIFT - 1) / ZV_LONG_SHIFT;
    ZvLongInstance* v = _ZvLong_New(static_cast<Zv_ssize_t>(count));
    size_t written = 0;
    if (mpz_sgn(x) != 0) mpz_export(v->digits, &written, -1, sizeof(ZvDigit), 0, 32 - ZV_LONG_SHIFT, x);
    Zv_SIZE(v) = mpz_sgn(x) < 0 ? -static_cast<Zv_ssize_t>(written) : static_cast<Zv_ssize_t>(written);
    return zv::Ref::steal(zv::maybe_small_long(v));
}

inline zv::Ref from_dec(const char* dec) {
    Mpz m(dec);
    return from_mpz(m.v);
}

inline std::string dec(ZvObject* v) {
    if (!v) return "<null>";
    Mpz m;
    to_mpz(v, m.v);
    return m.str();
}

// A fresh int of exactly ndigits digits (top digit non-zero) with the given sign. Digits
// are drawn mostly from the extremes, where carries, borrows and quotient corrections live.
inline zv::Ref random_long(std::mt19937_64& rng, Zv_ssize_t ndigits, int sign) {
    ZvLongInstance* v = _ZvLong_New(ndigits);
    for (Zv_ssize_t i = 0; i < ndigits; i++) {
        ZvDigit d;
        switch (rng() % 6) {
            case 0: d = 0; break;
            case 1: d = ZV_LONG_MASK; break;
            case 2: d = ZV_LONG_MASK - static_cast<ZvDigit>(rng() % 3); break;
            case 3: d = static_cast<ZvDigit>(rng() % 4); break;
            default: d = static_cast<ZvDigit>(rng()) & ZV_LONG_MASK; break;
        }
        v->digits[i] = d;
    }
    if (ndigits > 0 && v->digits[ndigits - 1] == 0) v->digits[ndigits - 1] = 1 + static_cast<ZvDigit>(rng() % ZV_LONG_MASK);
    if (sign < 0) Zv_SIZE(v) = -ndigits;
    return zv::Ref::steal(zv::maybe_small_long(v));
}

// Takes the current error: its class (compared by identity) and its message text.
struct Error {
    ZvObject* type = nullptr;
    std::string message;
};

inline Error take_error() {
    Error e;
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    e.type = type;
    if (value) {
        ZvObject* s = ZvObject_Str(value);
        if (s) {
            const char* text = _ZvUnicode_AsString(s);
            if (text) e.message = text;
            Zv_DECREF(s);
        }
        ZvErr_Clear();
    }
    Zv_XDECREF(value);
    Zv_XDECREF(tb);
    if (type) Zv_DECREF(type);
    return e;
}

#define EXPECT_ZV_ERROR(exc, text)                      \
    do {                                                \
        ::zvtest::Error e_ = ::zvtest::take_error();    \
        EXPECT_EQ(e_.type, (exc));                      \
        EXPECT_EQ(e_.message, std::string(text));       \
    } while (0)

#define EXPECT_NO_ZV_ERROR() EXPECT_EQ(ZvErr_Occurred(), nullptr)

}  // namespace zvtest
