/* _nativecall_test: a shared library of C functions and data with known behaviour, for
 * programs to call and read through _nativecall. It is also importable as a module. Every
 * name below is exported with C linkage and default visibility; the list beside this file
 * (sample_library.exports) is what the version script and the export check hold it to. */
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "zelvan.h"

/* Keeps a name visible to run-time symbol lookup even when the compiler is told to hide symbols by
   default. */
#define EXPORT __attribute__((visibility("default")))

typedef struct PairEntry { char *name; char *value; } PairEntry;
typedef struct GroupEntry { char *name; int num_pairs; PairEntry *pairs; } GroupEntry;
typedef struct IntPoint { int x, y; } IntPoint;
typedef struct LongPoint { long x, y; } LongPoint;
typedef struct LongRect { long left, top, right, bottom; } LongRect;
typedef struct ShortPair { short x, y; } ShortPair;
typedef struct EightInts { int a, b, c, d, e, f, g, h; } EightInts;
typedef struct FuncPair { int (*first)(int, int); int (*second)(int, int); } FuncPair;
/* The one member is a function that itself takes two function pointers, so a caller has to
   describe function types nested inside a function type. */
typedef struct XxxLibrary { void (*initfunc)(void *(*)(int), void (*)(void *)); } XxxLibrary;
typedef struct BitsRecord {
    unsigned int A : 1, B : 2, C : 3, D : 4, E : 5, F : 6, G : 7, H : 8, I : 9;
    unsigned short M : 1, N : 2, O : 3, P : 4, Q : 5, R : 6, S : 7;
} BitsRecord;

EXPORT int an_integer = 42;
/* The signed and floating tf_ functions and tv_i leave their argument here, converted to long
   long. The next such call overwrites it, so read it straight after the call it belongs to. */
EXPORT long long last_tf_arg_s = 0;
/* Kept apart from the signed record so that values above the long long maximum are held unchanged. */
EXPORT unsigned long long last_tf_arg_u = 0;
EXPORT PairEntry my_pairs[2] = {{"name1", "value1"}, {"name2", "value2"}};
/* Takes the address of my_pairs, which therefore has to be defined first. Both are static data, so
   a reader must not free them. */
EXPORT GroupEntry my_groups[1] = {{"first group", 1, my_pairs}};

EXPORT void testfunc_array(int values[4]) {
    printf("testfunc_array %d %d %d %d\n", values[0], values[1], values[2], values[3]);
}

/* The product is formed in double and widened afterwards, so it carries double precision although
   it returns as long double. testfunc_DDD multiplies in long double from the start. */
EXPORT long double testfunc_Ddd(double a, double b) {
    long double result = (long double)(a * b);
    printf("testfunc_Ddd(%p, %p)\n", (void *)&a, (void *)&b);
    printf("testfunc_Ddd(%g, %g)\n", a, b);
    return result;
}

EXPORT long double testfunc_DDD(long double a, long double b) {
    long double result = a * b;
    printf("testfunc_DDD(%p, %p)\n", (void *)&a, (void *)&b);
    printf("testfunc_DDD(%Lg, %Lg)\n", a, b);
    return result;
}

EXPORT int testfunc_iii(int a, int b) {
    int result = a * b;
    printf("testfunc_iii(%p, %p)\n", (void *)&a, (void *)&b);
    return result;
}

/* Returns what vprintf returns: the number of characters written, or a negative value on an output
   error. The arguments after fmt have to match its conversions in type and number. */
EXPORT int myprintf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int result = vprintf(fmt, args);
    va_end(args);
    return result;
}

/* strtok remembers its position between calls and writes terminators into token. The first call
   therefore needs a writable buffer, and later calls pass NULL to go on in the same string. */
EXPORT char *my_strtok(char *token, const char *delim) { return strtok(token, delim); }
EXPORT char *my_strchr(const char *s, int c) { return strchr(s, c); }
EXPORT double my_sqrt(double a) { return sqrt(a); }
/* compare runs while qsort is still active. It gets pointers to two elements and returns a
   negative, zero or positive number for their order. */
EXPORT void my_qsort(void *base, size_t num, size_t width, int (*compare)(const void *, const void *)) {
    qsort(base, num, width, compare);
}

/* An array parameter is a pointer in C, so the result is the caller's own address. Nothing is
   copied, and the result is valid for as long as the caller's array is. */
EXPORT int *_testfunc_ai8(int a[8]) { return a; }
EXPORT void _testfunc_v(int a, int b, int *presult) { *presult = a + b; }

/* The additions run left to right: b, h and i in int, then l in long, f in float and d in double,
   and the cast drops the fraction. With 1, 2, 3, 4, 5.5 and 6.25 the sum is 21.75 and the result
   21. The variants below change the result type, and some also the trailing arguments. */
EXPORT int _testfunc_i_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return (int)(b + h + i + l + f + d);
}
EXPORT float _testfunc_f_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return (float)(b + h + i + l + f + d);
}
EXPORT double _testfunc_d_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return (double)(b + h + i + l + f + d);
}
EXPORT long double _testfunc_D_bhilfD(signed char b, short h, int i, long l, float f, long double d) {
    return (long double)(b + h + i + l + f + d);
}
EXPORT long long _testfunc_q_bhilfd(signed char b, short h, int i, long l, float f, double d) {
    return (long long)(b + h + i + l + f + d);
}
/* q is added to a double sum and so is converted to double itself. Beyond 2 to the power 53 its
   lowest bits can be lost. */
EXPORT long long _testfunc_q_bhilfdq(signed char b, short h, int i, long l, float f, double d, long long q) {
    return (long long)(b + h + i + l + f + d + q);
}

EXPORT void *_testfunc_p_p(void *s) { return s; }
/* The count is read through its address, and a count of 3 returns argv[2]. It has to be at least
   1. */
EXPORT char *_testfunc_c_p_p(int *argcp, char **argv) { return argv[(*argcp) - 1]; }

/* Gives out a function's address as a plain data pointer, from which a caller can build a
   callable. POSIX platforms support this conversion, while standard C does not promise it. */
EXPORT void *get_strchr(void) { return (void *)strchr; }

/* The caller owns the copy and gives it back through my_free, which calls the free that matches
   this malloc. NULL means the allocation failed. */
EXPORT char *my_strdup(char *src) {
    size_t n = strlen(src) + 1;
    char *dst = (char *)malloc(n);
    if (!dst) return NULL;
    memcpy(dst, src, n);
    return dst;
}
EXPORT void my_free(void *ptr) { free(ptr); }

/* n counts wide characters including the terminator, so both the allocation and the copy scale it
   to bytes. With a 4-byte wchar_t, a 3-character string needs 4 * 4 = 16 bytes. */
EXPORT wchar_t *my_wcsdup(wchar_t *src) {
    size_t n = wcslen(src) + 1;
    wchar_t *dst = (wchar_t *)malloc(n * sizeof(wchar_t));
    if (!dst) return NULL;
    memcpy(dst, src, n * sizeof(wchar_t));
    return dst;
}
EXPORT size_t my_wcslen(wchar_t *src) { return wcslen(src); }

/* Both results are dropped, so the calls show only through what the two functions do themselves.
   Both members have to be set. */
EXPORT int _testfunc_callfuncp(FuncPair *pair) {
    pair->first(1, 2);
    pair->second(3, 4);
    return 0;
}

EXPORT int _testfunc_deref_pointer(int *pi) { return *pi; }

/* table lives in this call's stack frame. The callback can use its ten ints while it runs but must
   not keep the pointer afterwards. */
EXPORT int _testfunc_callback_with_pointer(int (*func)(int *)) {
    int table[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    return func(table);
}

/* Calls func with value and its successive halves until zero: 20 gives 20, 10, 5, 2 and 1, so a
   func that returns its argument yields 38. Division truncates toward zero, so a negative start
   ends too, and a value of 0 makes no call. */
EXPORT int _testfunc_callback_i_if(int value, int (*func)(int)) {
    int sum = 0;
    while (value != 0) {
        sum += func(value);
        value /= 2;
    }
    return sum;
}

/* Uses the same halving as the int version, but arguments, results and sum are long long, so
   values beyond the int range survive the trip through the callback. */
EXPORT long long _testfunc_callback_q_qf(long long value, long long (*func)(long long)) {
    long long sum = 0;
    while (value != 0) {
        sum += func(value);
        value /= 2;
    }
    return sum;
}

/* Sets errno to value, calls func(value) and returns the errno the callback left. */
EXPORT int errno_around_callback(int value, int (*func)(int)) {
    /* These three steps have to stay adjacent. A print or an allocation between them could change
       errno, and with it what the callback sees or what is returned. */
    errno = value;
    func(value);
    return errno;
}

/* Hands out the address of static data, so later changes to my_groups show through it and the
   caller does not own it. */
EXPORT int getPAIRGROUPS(GroupEntry **presult) {
    *presult = my_groups;
    return 1;
}

/* in arrives as a copy, while pout is optional: with NULL the function just returns the sum. */
EXPORT int _testfunc_byval(IntPoint in, IntPoint *pout) {
    if (pout) {
        pout->x = in.x;
        pout->y = in.y;
    }
    return in.x + in.y;
}

EXPORT int get_an_integer(void) { return an_integer; }

EXPORT double integrate(double a, double b, double (*f)(double), long nstep) {
    double x, sum = 0.0, dx = (b - a) / (double)nstep;
    /* Samples f at the middle of each step: a = 0, b = 1 and nstep = 4 give dx = 0.25 and x =
       0.125, 0.375, 0.625 and 0.875. The product in the test is positive while x lies strictly
       between a and b in either order, so with a > b, where dx is negative, the loop walks
       downwards. */
    for (x = a + dx * 0.5; (b - x) * (x - a) > 0.0; x += dx) sum += f(x);
    return sum / (double)nstep;
}

/* Both arguments are functions supplied by the caller. What Xalloc returns is handed to Xfree
   without being dereferenced. */
EXPORT void _xxx_init(void *(*Xalloc)(int), void (*Xfree)(void *)) {
    void *ptr;
    printf("_xxx_init got %p %p\n", (void *)Xalloc, (void *)Xfree);
    printf("calling\n");
    ptr = Xalloc(32);
    Xfree(ptr);
    printf("calls done, ptr was %p\n", ptr);
}

EXPORT XxxLibrary _xxx_lib = {_xxx_init};
EXPORT XxxLibrary *library_get(void) { return &_xxx_lib; }

EXPORT void _zv_func_si(char *s, int i) { (void)s; (void)i; }
EXPORT void _zv_func(void) {}

/* A field keeps the low bits of value that fit its width: B has 2 bits, so 5 is stored as 1 and -1
   as 3. An unknown name changes nothing. */
EXPORT void set_bitfields(BitsRecord *bits, char name, int value) {
    switch (name) {
    case 'A': bits->A = value; break;
    case 'B': bits->B = value; break;
    case 'C': bits->C = value; break;
    case 'D': bits->D = value; break;
    case 'E': bits->E = value; break;
    case 'F': bits->F = value; break;
    case 'G': bits->G = value; break;
    case 'H': bits->H = value; break;
    case 'I': bits->I = value; break;
    case 'M': bits->M = value; break;
    case 'N': bits->N = value; break;
    case 'O': bits->O = value; break;
    case 'P': bits->P = value; break;
    case 'Q': bits->Q = value; break;
    case 'R': bits->R = value; break;
    case 'S': bits->S = value; break;
    default: break;
    }
}

/* An unknown name gives 0, which a caller cannot tell from a field that holds 0. */
EXPORT unsigned int unpack_bitfields(BitsRecord *bits, char name) {
    switch (name) {
    case 'A': return bits->A;
    case 'B': return bits->B;
    case 'C': return bits->C;
    case 'D': return bits->D;
    case 'E': return bits->E;
    case 'F': return bits->F;
    case 'G': return bits->G;
    case 'H': return bits->H;
    case 'I': return bits->I;
    case 'M': return bits->M;
    case 'N': return bits->N;
    case 'O': return bits->O;
    case 'P': return bits->P;
    case 'Q': return bits->Q;
    case 'R': return bits->R;
    case 'S': return bits->S;
    default: return 0;
    }
}

/* Bit-field layouts as this C compiler lays them out, numbered for bitlayout(): mixed
 * widths, a field that no longer fits its type's unit, ordinary members between bit
 * fields, signed fields, packed structures (fields straddling their units), bool fields
 * and unions. */
typedef struct WidthMix {
    /* On System V x86-64, a to d take 3 + 7 + 13 + 40 = 63 bits. The 5 bits of e would cross the
       end of its byte, so it starts at bit 64, and f follows at bits 69 to 79. */
    unsigned char a : 3; unsigned short b : 7; unsigned int c : 13; unsigned long long d : 40;
    unsigned char e : 5; unsigned short f : 11;
} WidthMix;
/* On the same platform three fields jump: 60 + 5 bits pass the end of b's 16-bit unit, so b starts
   at bit 64, then c at 72 and d at 96. */
typedef struct UnitJumps { unsigned long long a : 60; unsigned short b : 5; unsigned char c : 4; unsigned int d : 30; } UnitJumps;
typedef struct OrdinaryBetween {
    /* Ordinary members start on whole bytes after the bits before them: c ends at bit 27, so d
       takes byte 4. e then continues at bit 40, inside the same 32-bit unit. */
    unsigned char a; unsigned int b : 4; unsigned short c : 12; char d; unsigned int e : 20; short f;
} OrdinaryBetween;
typedef struct SignedBits { int a : 5; signed char b : 3; short c : 9; long long d : 33; signed char e : 7; int f : 17; } SignedBits;
#pragma pack(push, 1)
typedef struct Packed1Bits {
    /* b runs from bit 3 to bit 66 and so touches nine bytes, one more than its type has. */
    unsigned char a : 3; unsigned long long b : 64; unsigned int c : 7; unsigned int d : 30; unsigned short e : 9; char f;
} Packed1Bits;
typedef union Packed1Union { unsigned int a : 3; unsigned short b : 12; } Packed1Union;
#pragma pack(pop)
#pragma pack(push, 2)
typedef struct Packed2Bits {
    /* b takes bits 8 to 27 and c bits 28 to 42, so c lies in three bytes although its type has
       two. */
    unsigned char a; unsigned int b : 20; unsigned short c : 15; unsigned int d : 20; long long e : 40; char f;
} Packed2Bits;
#pragma pack(pop)
#pragma pack(push, 4)
/* b takes bits 33 to 65 and crosses a 64-bit boundary. c then starts at byte 9, the first whole
   byte after it. */
typedef struct Packed4Bits { unsigned long long a : 33; unsigned long long b : 33; unsigned char c; unsigned short d : 3; } Packed4Bits;
#pragma pack(pop)
typedef struct BoolBits {
    _Bool a : 1; _Bool b : 1; unsigned char c : 3; _Bool d : 1; _Bool e; unsigned char f : 7; unsigned char g : 2;
} BoolBits;
typedef union BitsUnion { unsigned int a : 3; unsigned short b : 12; unsigned char c; unsigned long long d : 40; } BitsUnion;

/* Assigning -1 sets all bits of a signed or unsigned field, whatever its width. A _Bool turns it
   into 1, so an ordinary _Bool member becomes the byte 1 and not 0xFF. */
#define SET_FIELD(n, f) case n: s.f = -1; break;
/* The memset clears padding along with the fields, so the bits set in the copy mark the chosen
   field. An unknown field returns before bytes or align is written. bytes needs room for the whole
   structure; a first call with NULL there yields the size. */
#define LAYOUT(which, T, FIELDS)                                   \
    case which: {                                                  \
        T s;                                                       \
        memset(&s, 0, sizeof s);                                   \
        switch (field) {                                           \
        case -1: break;                                            \
        FIELDS                                                     \
        default: return -1;                                        \
        }                                                          \
        if (bytes) memcpy(bytes, &s, sizeof s);                    \
        if (align) *align = (int)_Alignof(T);                      \
        return (int)sizeof s;                                      \
    }

/* Layout `which` with its field number `field` set to all ones (-1: none) and the others
 * zero: its raw bytes go to `bytes` (when not NULL), its alignment to `*align`; returns
 * its size, or -1 for an unknown layout or field. */
EXPORT int bitlayout(int which, int field, unsigned char *bytes, int *align) {
    switch (which) {
    LAYOUT(0, BitsRecord, SET_FIELD(0, A) SET_FIELD(1, B) SET_FIELD(2, C) SET_FIELD(3, D) SET_FIELD(4, E)
           SET_FIELD(5, F) SET_FIELD(6, G) SET_FIELD(7, H) SET_FIELD(8, I) SET_FIELD(9, M) SET_FIELD(10, N)
           SET_FIELD(11, O) SET_FIELD(12, P) SET_FIELD(13, Q) SET_FIELD(14, R) SET_FIELD(15, S))
    LAYOUT(1, WidthMix, SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d) SET_FIELD(4, e) SET_FIELD(5, f))
    LAYOUT(2, UnitJumps, SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d))
    LAYOUT(3, OrdinaryBetween,
           SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d) SET_FIELD(4, e) SET_FIELD(5, f))
    LAYOUT(4, SignedBits, SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d) SET_FIELD(4, e) SET_FIELD(5, f))
    LAYOUT(5, Packed1Bits, SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d) SET_FIELD(4, e) SET_FIELD(5, f))
    LAYOUT(6, Packed1Union, SET_FIELD(0, a) SET_FIELD(1, b))
    LAYOUT(7, Packed2Bits, SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d) SET_FIELD(4, e) SET_FIELD(5, f))
    LAYOUT(8, Packed4Bits, SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d))
    LAYOUT(9, BoolBits,
           SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d) SET_FIELD(4, e) SET_FIELD(5, f) SET_FIELD(6, g))
    LAYOUT(10, BitsUnion, SET_FIELD(0, a) SET_FIELD(1, b) SET_FIELD(2, c) SET_FIELD(3, d))
    default: return -1;
    }
}

/* Small aggregates by value whose register classes their element types alone do not
 * show: a union, an array of floats, bit fields before a double, a packed misaligned int
 * (which travels in memory). */
typedef union DoubleOrLong { double d; long l; } DoubleOrLong;
/* Under System V x86-64 the two floats share the first eight bytes and travel in a vector
   register, while i travels in a general one. */
typedef struct FloatsAndInt { float f[2]; int i; } FloatsAndInt;
/* The mirror case: the flags fill the first eight bytes with integer data, and d goes in a vector
   register. */
typedef struct FlagsAndDouble { unsigned int a : 1, b : 1, c : 1; double d; } FlagsAndDouble;
#pragma pack(push, 1)
typedef struct PackedCharInt { char c; int i; } PackedCharInt;
#pragma pack(pop)

/* When the caller stored d, the result is the bit pattern of that double, not its converted value. */
EXPORT long byval_union(DoubleOrLong u) { return u.l; }
/* The weights give each member its own decimal place: floats 1 and 2 with i = 3 return 1 + 20 +
   300 = 321, so swapped or lost members show in the result. */
EXPORT double byval_floats(FloatsAndInt s) { return s.f[0] + s.f[1] * 10 + s.i * 100; }
/* The flags weigh 1, 2 and 4: a and c set with d = 0.5 return 5.5. */
EXPORT double byval_flags(FlagsAndDouble s) { return s.d + s.a + s.b * 2 + s.c * 4; }
EXPORT int byval_packed(int pad, PackedCharInt s) { return pad + s.c + s.i; }
EXPORT FloatsAndInt ret_floats(float a, float b, int i) {
    FloatsAndInt s = {{a, b}, i};
    return s;
}
/* Takes the flags from the low three bits, so bits = 5 sets a and c and clears b. Higher bits are
   ignored. */
EXPORT FlagsAndDouble ret_flags(int bits, double d) {
    FlagsAndDouble s = {bits & 1, (bits >> 1) & 1, (bits >> 2) & 1, d};
    return s;
}

/* One signed and one unsigned family per width; the "b" twins take an ignored first
 * argument so that the value travels in the second register. */
#define TF_SIGNED(code, T)                                                  \
    EXPORT T tf_##code(T c) { last_tf_arg_s = (long long)c; return c / 3; } \
    EXPORT T tf_b##code(signed char x, T c) { (void)x; last_tf_arg_s = (long long)c; return c / 3; }
#define TF_UNSIGNED(code, T)                                                         \
    EXPORT T tf_##code(T c) { last_tf_arg_u = (unsigned long long)c; return c / 3; } \
    EXPORT T tf_b##code(signed char x, T c) { (void)x; last_tf_arg_u = (unsigned long long)c; return c / 3; }

/* TF_SIGNED(h, short) defines tf_h and tf_bh. tf_h(-7) records -7 and returns -2, as integer
   division truncates toward zero. The floating families divide with a fraction but record without
   one: tf_d(7.5) returns 2.5 and records 7. */
TF_SIGNED(b, signed char)
TF_UNSIGNED(B, unsigned char)
TF_SIGNED(h, short)
TF_UNSIGNED(H, unsigned short)
TF_SIGNED(i, int)
TF_UNSIGNED(I, unsigned int)
TF_SIGNED(l, long)
TF_UNSIGNED(L, unsigned long)
TF_SIGNED(q, long long)
TF_UNSIGNED(Q, unsigned long long)
TF_SIGNED(f, float)
TF_SIGNED(d, double)
TF_SIGNED(D, long double)

EXPORT void tv_i(int c) { last_tf_arg_s = c; }

/* Points on the four edges count as inside. The rectangle comes by address, the point by value. */
EXPORT int PointInRect(LongRect *prc, LongPoint pt) {
    if (pt.x < prc->left) return 0;
    if (pt.x > prc->right) return 0;
    if (pt.y < prc->top) return 0;
    if (pt.y > prc->bottom) return 0;
    return 1;
}

EXPORT ShortPair ret_2h_func(ShortPair inp) {
    inp.x *= 2;
    inp.y *= 3;
    return inp;
}

/* inp is a copy, so the caller's structure stays as it was. At 32 bytes it is too large for
   registers under System V x86-64 and goes through memory in both directions. */
EXPORT EightInts ret_8i_func(EightInts inp) {
    inp.a *= 2;
    inp.b *= 3;
    inp.c *= 4;
    inp.d *= 5;
    inp.e *= 6;
    inp.f *= 7;
    inp.g *= 8;
    inp.h *= 9;
    return inp;
}

/* A flag of 0 leaves *prect untouched. Otherwise the members count up from it: 5 gives 5, 6, 7 and
   8. */
EXPORT int GetRectangle(int flag, LongRect *prect) {
    if (flag == 0) return 0;
    prect->left = (long)flag;
    prect->top = (long)flag + 1;
    prect->right = (long)flag + 2;
    prect->bottom = (long)flag + 3;
    return 1;
}

/* Adds to what the two ints already hold, so the caller has to initialise them: a = 1 with *pi =
   10 leaves 11. */
EXPORT void TwoOutArgs(int a, int *pi, int b, int *pj) {
    *pi += a;
    *pj += b;
}

/* The module side: two functions that do nothing with their arguments. */
static ZvObject *module_func_si(ZvObject *self, ZvObject *args) {
    char *s;
    int i;
    (void)self;
    /* The arguments have to be one string and one int. On a mismatch the NULL passes the parser's
       failure on to the caller. */
    if (!ZvArg_ParseTuple(args, "si", &s, &i)) return NULL;
    /* None is a shared object, and the caller receives a reference of its own, so one is added
       before it is returned. */
    Zv_INCREF(Zv_None);
    return Zv_None;
}

static ZvObject *module_func(ZvObject *self, ZvObject *args) {
    (void)self;
    (void)args;
    Zv_INCREF(Zv_None);
    return Zv_None;
}

static ZvMethodEntry module_methods[] = {
    {"func_si", module_func_si, METH_POSITIONAL, NULL},
    {"func", module_func, METH_NO_ARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static ZvModuleDef sample_module = {
    ZvModuleDefHead_INIT, "_nativecall_test", NULL, -1, module_methods, NULL, NULL, NULL, NULL,
};

EXPORT ZvObject *ZvInit__nativecall_test(void) { return ZvModule_Create2(&sample_module, 1013); }
