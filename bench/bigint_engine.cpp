// Times the big-integer engine directly, until the interpreter can run bigint.zv: digit
// sums of 3000! and 2**100000 (multiplication, power, decimal formatting) and a few mixed
// operations. Prints the best time of several runs for each, in milliseconds.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "longobject.hpp"

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

ZvObject* check(ZvObject* o, const char* what) {
    if (!o) {
        std::fprintf(stderr, "bigint bench: %s failed\n", what);
        std::exit(1);
    }
    return o;
}

long digit_sum(ZvObject* v) {
    auto* l = zv::as_long(v);
    size_t size = zv::long_format_size(l, 10);
    auto* buf = static_cast<char*>(std::malloc(size));
    Zv_ssize_t n = zv::long_format_ascii(l, 10, buf, size);
    if (n < 0) check(nullptr, "formatting");
    long sum = 0;
    for (Zv_ssize_t i = 0; i < n; i++) sum += buf[i] - '0';
    std::free(buf);
    return sum;
}

long factorial_digit_sum() {
    ZvObject* f = ZvLong_FromLong(1);
    for (long i = 2; i <= 3000; i++) {
        ZvObject* k = ZvLong_FromLong(i);
        ZvObject* g = check(zv::long_mul(f, k), "multiplication");
        Zv_DECREF(k);
        Zv_DECREF(f);
        f = g;
    }
    long s = digit_sum(f);
    Zv_DECREF(f);
    return s;
}

long power_digit_sum() {
    ZvObject* two = ZvLong_FromLong(2);
    ZvObject* e = ZvLong_FromLong(100000);
    ZvObject* p = check(zv::long_pow(two, e, Zv_None), "power");
    long s = digit_sum(p);
    Zv_DECREF(p);
    Zv_DECREF(e);
    Zv_DECREF(two);
    return s;
}

// Modular power with a 2048-bit modulus and exponent, a big division, the square of
// a 10000-digit number, shifts and bitwise mixing, and parsing 30000 decimal digits.
long mixed_ops() {
    std::string dec(30000, '7');
    dec[0] = '9';
    ZvObject* big = check(ZvLong_FromString(dec.c_str(), nullptr, 10), "parsing");
    ZvObject* one = ZvLong_FromLong(1);
    ZvObject* k2048 = ZvLong_FromLong(2048);
    ZvObject* m0 = check(zv::long_lshift(one, k2048), "shift");
    ZvObject* k159 = ZvLong_FromLong(159);
    ZvObject* m = check(zv::long_sub(m0, k159), "subtraction");
    ZvObject* base = check(zv::long_mod(big, m), "modulo");
    ZvObject* x = check(zv::long_pow(base, m, m), "modular power");
    ZvObject* sq = check(zv::long_mul(big, big), "square");
    ZvObject* q = check(zv::long_div(sq, m), "division");
    ZvObject* r = check(zv::long_rshift(q, k2048), "shift");
    ZvObject* y = check(zv::long_xor(r, sq), "xor");
    long result = static_cast<long>(zv::as_long(x)->digits[0] ^ zv::as_long(y)->digits[0]);
    for (ZvObject* o : {big, one, k2048, k159, m0, m, base, x, sq, q, r, y}) Zv_DECREF(o);
    return result;
}

template <class F>
void run(const char* name, F f) {
    double best = 1e300;
    long value = 0;
    for (int i = 0; i < 5; i++) {
        double t0 = now_ms();
        value = f();
        double t = now_ms() - t0;
        if (t < best) best = t;
    }
    std::printf("%-28s %10.3f ms   (%ld)\n", name, best, value);
}

}  // namespace

int main() {
    _ZvLong_Init();
    run("digit sum of 3000!", factorial_digit_sum);
    run("digit sum of 2**100000", power_digit_sum);
    run("mixed big-int operations", mixed_ops);
    return 0;
}
