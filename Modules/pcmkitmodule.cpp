// The pcmkit module: operations on raw audio fragments, byte strings of signed linear
// samples 1, 2 or 4 bytes wide in this machine's byte order with the channels of a frame
// interleaved: measurements, sample-wise arithmetic, rate conversion, and the u-law, A-law
// and IMA ADPCM codecs. Every function is a pure function of its arguments; the streaming
// ones hand their state back to the caller.
#include "zelvan.h"
#include "ref.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

using zv::Ref;

// Each call goes the same way: parse the arguments, check width and length, allocate a new bytes
// object, then run one loop built for the sample width. The checks have to come before the loop,
// because load and store do no bounds checking of their own. Rate conversion, the codecs, lin2lin
// and reverse meet on a common 16-bit scale through to16 and from16, while the arithmetic
// functions work at full width and either clip or wrap. PcmError is shared by all the checks, so
// ZvInit_pcmkit has to create it before any function can fail. The streaming functions keep
// nothing between calls: their state comes in as an argument and goes out in the result tuple.
ZvObject* PcmError = nullptr;

// ---- Samples -----------------------------------------------------------------------------

template <int W> struct Width;
// The types are signed, so a 1-byte sample runs from -128 to 127. kMax is 64 bits wide so that
// clip can compare it with a sum that no longer fits in 32 bits.
template <> struct Width<1> { using T = int8_t;  static constexpr int64_t kMax = 127; };
template <> struct Width<2> { using T = int16_t; static constexpr int64_t kMax = 32767; };
template <> struct Width<4> { using T = int32_t; static constexpr int64_t kMax = 2147483647; };

// The value is always widened to int32_t, whatever the width, so callers can use one type. Exactly
// W bytes are read at p, and the caller guarantees that they lie inside the fragment.
template <int W>
inline int32_t load(const unsigned char* p) {
    // Copying through memcpy keeps the read valid at any address; a cast to a wider pointer would
    // need an aligned fragment.
    typename Width<W>::T v;
    std::memcpy(&v, p, W);
    return v;
}

// Stores the low W bytes of v: a value outside the width wraps around.
template <int W>
inline void store(unsigned char* p, int64_t v) {
    // Going through uint32_t first keeps just the low 32 bits, and the second cast keeps the low W
    // bytes of those. With W = 1 a value of 128 is stored as the byte 0x80, which load reads back
    // as -128.
    auto t = static_cast<typename Width<W>::T>(static_cast<uint32_t>(v));
    std::memcpy(p, &t, W);
}

// The 16-bit scale that the rate converter and the codecs work in: a 4-byte sample keeps
// only its upper half on the way there and comes back with a zero lower half.
template <int W>
inline int32_t to16(int32_t s) {
    // Multiplying instead of shifting avoids a left shift of a negative number. The 1-byte sample
    // -3 becomes -768.
    if constexpr (W == 1) return s * 256;
    else if constexpr (W == 2) return s;
    else return s >> 16;
}

// The inverse of to16, expecting v to be within 16 bits already. Going down to 1 byte loses the
// low byte, and the shift rounds toward minus infinity: 255 becomes 0 and -1 stays -1.
template <int W>
inline int32_t from16(int32_t v) {
    // In the 4-byte case the shift is done unsigned, since v may be negative; 0x1234 comes back as
    // 0x12340000.
    if constexpr (W == 1) return v >> 8;
    else if constexpr (W == 2) return v;
    else return static_cast<int32_t>(static_cast<uint32_t>(v) << 16);
}

// Calls f with the width as a compile-time constant, so each loop is built per width.
// The width has been checked.
template <class F>
inline decltype(auto) with_width(int width, F&& f) {
    // f is instantiated for all three widths, so it has to compile and return the same type for
    // each. The default branch stands for 4, so an unchecked width such as 3 would run the 4-byte
    // loop.
    switch (width) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    default: return f(std::integral_constant<int, 4>{});
    }
}

// A product clipped to [-maxval, maxval] and truncated toward zero; NaN becomes 0.
inline int64_t clip_trunc(double f, int64_t maxval) {
    // The range tests come before the cast because converting an out-of-range double to an integer
    // is undefined. A NaN fails both comparisons and is caught by the test against itself.
    if (f > static_cast<double>(maxval)) return maxval;
    if (f < -static_cast<double>(maxval)) return -maxval;
    if (f != f) return 0;
    return static_cast<int64_t>(f);
}

// The range is symmetric, so the most negative sample does not survive: with maxval 32767, an
// input of -32768 comes out as -32767.
inline int64_t clip(int64_t v, int64_t maxval) { return v > maxval ? maxval : v < -maxval ? -maxval : v; }

// ---- Arguments and results ------------------------------------------------------------------

ZvObject* pcm_error(const char* msg) {
    // Always returns null, so a function can report and leave in one statement; the bool helpers
    // ignore the result and return false themselves.
    ZvErr_SetString(PcmError, msg);
    return nullptr;
}

// This has to run before anything divides by the width or calls with_width. On failure the error
// is already set, and the caller just returns.
bool check_width(int width) {
    if (width == 1 || width == 2 || width == 4) return true;
    pcm_error("Size should be 1, 2 or 4");
    return false;
}

// A fragment must hold whole frames of frame bytes: a partial one at the end would be read
// past the fragment and written past an output sized by the sample count.
bool check_frames(int len, int frame) {
    // An empty fragment passes, since 0 is a multiple of any frame size. frame must not be 0,
    // which the callers ensure by checking the width first.
    if (len % frame == 0) return true;
    pcm_error("not a whole number of frames");
    return false;
}

// Used when an output size would not fit in an int, so the call fails before any allocation is
// tried with a wrapped size.
ZvObject* no_room() {
    ZvErr_SetString(ZvExc_MemoryError, "not enough memory for output buffer");
    return nullptr;
}

// Going to unsigned bytes matters for the codecs, which use a byte as a table index: as a signed
// char, codes from 128 up would become negative indexes.
inline const unsigned char* bytes_of(const char* cp) { return reinterpret_cast<const unsigned char*>(cp); }

// A fragment of whole samples of a valid width; data is null when the checks failed. It is
// handed around by value: the loops then read its fields from registers, where the output
// bytes they write could not alias them.
struct Fragment {
    // Validity hangs on the pointer and not on the length, so an empty fragment with a non-null
    // pointer is valid and yields an empty or neutral result.
    const unsigned char* data = nullptr;
    int len = 0;
    int width = 0;
    explicit operator bool() const { return data != nullptr; }
};

// The order of the two checks matters: the short circuit keeps a width of 0 from reaching the
// modulo in check_frames. Since len is then a multiple of width, a loop stepping by the width
// lands exactly on len and its counter cannot overflow.
Fragment checked_fragment(const char* cp, int len, int width) {
    if (!check_width(width) || !check_frames(len, width)) return {};
    return {bytes_of(cp), len, width};
}

// The arguments (fragment, width) by a "s#i:name" format, checked.
Fragment parse_fragment(ZvObject* args, const char* format) {
    const char* cp;
    int len, width;
    // A failed parse and a failed check both return the empty fragment with an error set, so
    // callers need one test for either.
    if (!ZvArg_ParseTuple(args, format, &cp, &len, &width)) return {};
    return checked_fragment(cp, len, width);
}

// A new bytes object of n bytes for the caller to fill.
struct Output {
    // bytes owns the object and data points into it, so data must not be used once the object has
    // been given up or resized.
    Ref bytes;
    unsigned char* data = nullptr;
    explicit operator bool() const { return static_cast<bool>(bytes); }
};

// The size is fixed here, so the writing loop must produce exactly n bytes; pcm_ratecv, which
// knows only an upper bound, shrinks the object afterwards.
Output new_output(Zv_ssize_t n) {
    Output out{Ref::steal(ZvBytes_FromStringAndSize(nullptr, n))};
    if (out.bytes) out.data = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(out.bytes.get()));
    return out;
}

// Calls fn(W, sample) for each sample in order, W the width as a compile-time constant.
template <class F>
void for_each_sample(Fragment f, F&& fn) {
    // The sample arrives as int32_t and converts to whatever type fn declares. Callers use this to
    // pick their arithmetic: int64_t so that negation cannot overflow, double for sums.
    with_width(f.width, [&](auto W) {
        for (int i = 0; i < f.len; i += W()) fn(W, load<W()>(f.data + i));
    });
}

// A fragment of the same width and length whose samples are fn(W, sample, byte offset),
// stored wrapping around the width.
template <class F>
ZvObject* map_samples(Fragment f, F&& fn) {
    Output out = new_output(f.len);
    if (!out) return nullptr;
    // The output pointer is captured by value as o, so the loop does not reload it from out after
    // each byte written.
    with_width(f.width, [&, o = out.data](auto W) {
        for (int i = 0; i < f.len; i += W()) store<W()>(o + i, fn(W, load<W()>(f.data + i), i));
    });
    // release passes the ownership to the interpreter; on the earlier return the Ref has nothing
    // to give up.
    return out.bytes.release();
}

// ---- Measurements ---------------------------------------------------------------------------

ZvObject* pcm_getsample(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, width, index;
    if (!ZvArg_ParseTuple(args, "s#ii:getsample", &cp, &len, &width, &index)) return nullptr;
    Fragment f = checked_fragment(cp, len, width);
    if (!f) return nullptr;
    // The index counts single samples, not frames: in stereo the right channel of frame 3 is index
    // 7. Negative indexes are refused instead of counting from the end, and an empty fragment has
    // no valid index.
    if (index < 0 || index >= len / width) return pcm_error("Index out of range");
    return with_width(width, [&](auto W) { return ZvLong_FromLong(load<W()>(f.data + index * W())); });
}

ZvObject* pcm_max(ZvObject*, ZvObject* args) {
    Fragment f = parse_fragment(args, "s#i:max");
    if (!f) return nullptr;
    uint32_t best = 0;
    for_each_sample(f, [&](auto, int64_t v) {
        // A 4-byte sample of -2147483648 has the magnitude 2147483648, which overflows int but
        // fits uint32_t; that is why v is taken as int64_t and the result is returned as unsigned.
        uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);  // exact for the most negative sample
        if (a > best) best = a;
    });
    return ZvLong_FromUnsignedLong(best);
}

ZvObject* pcm_minmax(ZvObject*, ZvObject* args) {
    Fragment f = parse_fragment(args, "s#i:minmax");
    if (!f) return nullptr;
    // The starting values sit at opposite ends so that the first sample normally replaces both. An
    // empty fragment returns them unchanged, as (2147483647, -2147483647).
    int lo = 0x7fffffff, hi = -0x7fffffff;
    for_each_sample(f, [&](auto, int v) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    });
    return Zv_BuildValue("(ii)", lo, hi);
}

ZvObject* pcm_avg(ZvObject*, ZvObject* args) {
    Fragment f = parse_fragment(args, "s#i:avg");
    if (!f) return nullptr;
    double sum = 0.0;
    for_each_sample(f, [&](auto, double v) { sum += v; });
    int n = f.len / f.width;
    // The cast truncates toward zero, so samples -1 and -2 average to -1. The test on n keeps an
    // empty fragment from dividing by zero and gives 0.
    return ZvLong_FromLong(n ? static_cast<long>(sum / n) : 0);
}

ZvObject* pcm_rms(ZvObject*, ZvObject* args) {
    Fragment f = parse_fragment(args, "s#i:rms");
    if (!f) return nullptr;
    double sum = 0.0;
    for_each_sample(f, [&](auto, double v) { sum += v * v; });
    int n = f.len / f.width;
    // Samples 3 and 4 have a mean square of 12.5 and a root of about 3.54, which truncates to 3.
    // An empty fragment gives 0.
    return ZvLong_FromLong(n ? static_cast<long>(std::sqrt(sum / n)) : 0);
}

// The peak-to-peak values of the waveform: the distances between successive turns, where
// the differences of neighbouring samples change sign (a flat stretch keeps the direction).
// Differences are taken in 64 bits, so they are exact for every width.
struct Swings {
    // Swings are accumulated here for both pcm_maxpp and pcm_avgpp. count stays 0 until two turns
    // have been seen, and max and sum then stay 0 as well.
    int64_t max = 0;
    double sum = 0.0;
    long count = 0;
};

// Walks the samples once and measures from turn to turn. For 0, 10, 4, 8 the differences are 10,
// -6 and 4, so the turns are at 10 and 4 and the one swing is 6. The stretch before the first turn
// and the one after the last are not counted, because only one of their ends is a turn. Returns
// false with an error set if the arguments are bad; sw must come in freshly initialised.
bool swings_of(ZvObject* args, const char* format, Swings* sw) {
    Fragment f = parse_fragment(args, format);
    if (!f) return false;
    // No direction is known before the first change; that is the same as starting from
    // the difference of the first two samples.
    bool first = true, known = false;
    // prevextreme has no meaning until known is set, and prevdiff is 0 only while no change has
    // been seen.
    int64_t prevval = 0, prevdiff = 0, prevextreme = 0;
    for_each_sample(f, [&](auto, int64_t val) {
        if (first) {
            first = false;
            prevval = val;
            return;
        }
        int64_t diff = val - prevval;
        // val has already moved past the turn, so the turning point is the sample before it,
        // prevval.
        if (diff != 0 && prevdiff != 0 && (diff < 0) != (prevdiff < 0)) {
            if (known) {
                int64_t pp = prevval - prevextreme;
                if (pp < 0) pp = -pp;
                if (pp > sw->max) sw->max = pp;
                sw->sum += static_cast<double>(pp);
                sw->count++;
            }
            prevextreme = prevval;
            known = true;
        }
        prevval = val;
        // Zero differences are skipped so that a plateau does not erase the direction: 1, 5, 5, 2
        // still turns at 5.
        if (diff != 0) prevdiff = diff;
    });
    return true;
}

ZvObject* pcm_maxpp(ZvObject*, ZvObject* args) {
    Swings sw;
    if (!swings_of(args, "s#i:maxpp", &sw)) return nullptr;
    // A swing between 4-byte samples can reach 4294967295, more than a 32-bit long holds, hence
    // the long long.
    return ZvLong_FromLongLong(sw.max);
}

ZvObject* pcm_avgpp(ZvObject*, ZvObject* args) {
    Swings sw;
    if (!swings_of(args, "s#i:avgpp", &sw)) return nullptr;
    // With fewer than two turns there is no swing, and the average is 0 instead of a division by
    // zero.
    return ZvLong_FromLong(sw.count ? static_cast<long>(sw.sum / static_cast<double>(sw.count)) : 0);
}

ZvObject* pcm_cross(ZvObject*, ZvObject* args) {
    Fragment f = parse_fragment(args, "s#i:cross");
    if (!f) return nullptr;
    // Starting at -1 cancels the first sample, which always differs from prevsign. An empty
    // fragment therefore returns -1.
    long count = -1;
    int prevsign = -1;  // no sample yet: the first one always counts
    for_each_sample(f, [&](auto, int v) {
        // Zero counts as positive, so 5, 0, -3, 2 has two crossings: into -3 and out of it.
        int sign = v < 0;
        if (sign != prevsign) count++;
        prevsign = sign;
    });
    return ZvLong_FromLong(count);
}

// ---- Best-fit searches over 16-bit samples -------------------------------------------------

inline double s16(const unsigned char* p, int i) { return load<2>(p + 2 * i); }

// The dot product of two runs of n samples, or the energy of one run when both pointers are the
// same. Working in double avoids int overflow: two products of -32768 with itself already sum to
// 2147483648.
double sum2(const unsigned char* a, const unsigned char* b, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) sum += s16(a, i) * s16(b, i);
    return sum;
}

// Slides the second fragment along the first and finds the offset where the two match best in
// shape regardless of loudness, then returns that offset in samples with the scale factor there.
// For 3, 2, 4 against 1, 2 the residual is 16/13 at offset 0 and 0 at offset 1, so the result is
// (1, 2.0).
ZvObject* pcm_findfit(ZvObject*, ZvObject* args) {
    const char *cp1, *cp2;
    int len1, len2;
    if (!ZvArg_ParseTuple(args, "s#s#:findfit", &cp1, &len1, &cp2, &len2)) return nullptr;
    if ((len1 & 1) || (len2 & 1)) return pcm_error("Strings should be even-sized");
    const unsigned char* a = bytes_of(cp1);
    const unsigned char* r = bytes_of(cp2);
    int la = len1 / 2, lr = len2 / 2;
    // The reference has to fit at offset 0 at least, or the first sums would read past the end of
    // the first fragment. Equal lengths are allowed and leave that one offset.
    if (la < lr) return pcm_error("First sample should be longer");
    double sum_ri_2 = sum2(r, r, lr);
    double sum_aij_2 = sum2(a, a, lr);
    double sum_aij_ri = sum2(a, r, lr);
    // This equals sum_ri_2 - sum_aij_ri² / sum_aij_2, the error left when the window is scaled to
    // fit the reference as well as it can. A smaller value is a better match.
    double best = (sum_ri_2 * sum_aij_2 - sum_aij_ri * sum_aij_ri) / sum_aij_2;
    int best_j = 0;
    for (int j = 1; j <= la - lr; j++) {
        double head = s16(a, j + lr - 1), tail = s16(a, j - 1);
        // The window's energy is updated by adding the sample that enters and taking off the one
        // that leaves. The cross product has no such shortcut, since each pair changes with j, so
        // it is summed afresh at each offset.
        sum_aij_2 += head * head - tail * tail;
        sum_aij_ri = sum2(a + 2 * j, r, lr);
        double result = (sum_ri_2 * sum_aij_2 - sum_aij_ri * sum_aij_ri) / sum_aij_2;
        // The strict comparison keeps the earliest offset when several fit equally well.
        if (result < best) {
            best = result;
            best_j = j;
        }
    }
    // The factor is relative to the reference: multiplying the reference by it comes closest to
    // the window that was found.
    double factor = sum2(a + 2 * best_j, r, lr) / sum_ri_2;
    return Zv_BuildValue("(if)", best_j, factor);
}

// Gives the factor by which the second fragment has to be multiplied to come closest to the first
// in the least-squares sense. For 2, 4 against 1, 2 that is 10 / 5 = 2.0.
ZvObject* pcm_findfactor(ZvObject*, ZvObject* args) {
    const char *cp1, *cp2;
    int len1, len2;
    if (!ZvArg_ParseTuple(args, "s#s#:findfactor", &cp1, &len1, &cp2, &len2)) return nullptr;
    if ((len1 & 1) || (len2 & 1)) return pcm_error("Strings should be even-sized");
    if (len1 != len2) return pcm_error("Samples should be same size");
    int n = len1 / 2;
    return ZvFloat_FromDouble(sum2(bytes_of(cp1), bytes_of(cp2), n) / sum2(bytes_of(cp2), bytes_of(cp2), n));
}

// Finds the window of length samples with the most energy and returns its offset in samples. For
// 1, 3, 2 and a length of 1 the energies are 1, 9 and 4, so the answer is 1.
ZvObject* pcm_findmax(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, length;
    if (!ZvArg_ParseTuple(args, "s#i:findmax", &cp, &len, &length)) return nullptr;
    if (len & 1) return pcm_error("Strings should be even-sized");
    int n = len / 2;
    // length counts 16-bit samples, not bytes. A length of 0 is accepted and returns 0, because
    // the energy never rises above its start.
    if (length < 0 || length > n) return pcm_error("Input sample should be longer");
    const unsigned char* a = bytes_of(cp);
    double result = sum2(a, a, length), best = result;
    int best_j = 0;
    for (int j = 1; j <= n - length; j++) {
        double head = s16(a, j + length - 1), tail = s16(a, j - 1);
        // Moving the window one sample costs one addition and one subtraction, so the search is
        // linear in n whatever the length.
        result += head * head - tail * tail;
        if (result > best) {
            best = result;
            best_j = j;
        }
    }
    return ZvLong_FromLong(best_j);
}

// ---- Sample-wise arithmetic ---------------------------------------------------------------

ZvObject* pcm_mul(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, width;
    double factor;
    if (!ZvArg_ParseTuple(args, "s#id:mul", &cp, &len, &width, &factor)) return nullptr;
    Fragment f = checked_fragment(cp, len, width);
    if (!f) return nullptr;
    // The product is formed in double and clipped per sample, so a large factor saturates instead
    // of wrapping. Even with a factor of 1.0, a 16-bit -32768 becomes -32767 because of the
    // symmetric range.
    return map_samples(f, [factor](auto W, int32_t s, int) { return clip_trunc(s * factor, Width<W()>::kMax); });
}

ZvObject* pcm_tomono(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    int width;
    double lfactor, rfactor;
    if (!ZvArg_ParseTuple(args, "s*idd:tomono", &view, &width, &lfactor, &rfactor)) return nullptr;
    // The view must be released on every way out after a successful parse. The guard is created
    // after the parse, so a failed one releases nothing here.
    struct ViewGuard {
        ZvBufferView* v;
        ~ViewGuard() { ZvBuffer_Release(v); }
    } guard{&view};
    if (!check_width(width)) return nullptr;
    // The loop counts in int, so a longer buffer is refused before the cast would cut its length.
    if (view.length > INT_MAX) return no_room();
    const int len = static_cast<int>(view.length);
    // Each step reads a left and a right sample, so the length must be a multiple of two samples,
    // not just of one.
    if (!check_frames(len, 2 * width)) return nullptr;
    Output out = new_output(len / 2);
    if (!out) return nullptr;
    const unsigned char* in = static_cast<const unsigned char*>(view.data);
    with_width(width, [&, o = out.data](auto W) {
        for (int i = 0; i < len; i += 2 * W()) {
            // Both channels are added before the single clip, so a left and a right that cancel
            // each other lose nothing. With factors of 0.5, 100 and 301 give 200.5, stored as 200.
            double v = load<W()>(in + i) * lfactor + load<W()>(in + i + W()) * rfactor;
            store<W()>(o + i / 2, clip_trunc(v, Width<W()>::kMax));
        }
    });
    return out.bytes.release();
}

ZvObject* pcm_tostereo(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, width;
    double lfactor, rfactor;
    if (!ZvArg_ParseTuple(args, "s#idd:tostereo", &cp, &len, &width, &lfactor, &rfactor)) return nullptr;
    if (!check_width(width)) return nullptr;
    // Staying below 2^30 keeps both the doubled size and the offset 2 * i in the loop within an
    // int.
    if (len >= (1 << 30)) return no_room();
    Fragment f = checked_fragment(cp, len, width);
    if (!f) return nullptr;
    Output out = new_output(static_cast<Zv_ssize_t>(len) * 2);
    if (!out) return nullptr;
    with_width(width, [&, o = out.data](auto W) {
        constexpr int64_t kMax = Width<W()>::kMax;
        for (int i = 0; i < f.len; i += W()) {
            double v = load<W()>(f.data + i);
            store<W()>(o + 2 * i, clip_trunc(v * lfactor, kMax));
            store<W()>(o + 2 * i + W(), clip_trunc(v * rfactor, kMax));
        }
    });
    return out.bytes.release();
}

ZvObject* pcm_add(ZvObject*, ZvObject* args) {
    const char *cp1, *cp2;
    int len1, len2, width;
    if (!ZvArg_ParseTuple(args, "s#s#i:add", &cp1, &len1, &cp2, &len2, &width)) return nullptr;
    // Only the first fragment goes through checked_fragment; equal lengths make its checks hold
    // for the second and keep the offset i valid in both.
    if (len1 != len2) return pcm_error("Lengths should be the same");
    Fragment f = checked_fragment(cp1, len1, width);
    if (!f) return nullptr;
    // The exact sum, clipped.
    return map_samples(f, [other = bytes_of(cp2)](auto W, int32_t s, int i) {
        return clip(static_cast<int64_t>(s) + load<W()>(other + i), Width<W()>::kMax);
    });
}

ZvObject* pcm_bias(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, width, bias;
    if (!ZvArg_ParseTuple(args, "s#ii:bias", &cp, &len, &width, &bias)) return nullptr;
    Fragment f = checked_fragment(cp, len, width);
    if (!f) return nullptr;
    // The sum is taken in 64 bits and wraps when stored, unlike in pcm_add. This allows changing
    // between signed and unsigned samples: with width 1 and a bias of 128, -128 becomes the byte 0
    // and 127 the byte 255.
    return map_samples(f, [bias](auto, int32_t s, int) { return static_cast<int64_t>(s) + bias; });
}

ZvObject* pcm_reverse(ZvObject*, ZvObject* args) {
    Fragment f = parse_fragment(args, "s#i:reverse");
    if (!f) return nullptr;
    Output out = new_output(f.len);
    if (!out) return nullptr;
    with_width(f.width, [&, o = out.data](auto W) {
        // Order is reversed sample by sample, so in an interleaved stereo fragment the channels
        // change places as well. Passing through the 16-bit scale clears the lower half of each
        // 4-byte sample.
        for (int i = 0; i < f.len; i += W())
            store<W()>(o + (f.len - W() - i), from16<W()>(to16<W()>(load<W()>(f.data + i))));
    });
    return out.bytes.release();
}

ZvObject* pcm_lin2lin(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, width, newwidth;
    if (!ZvArg_ParseTuple(args, "s#ii:lin2lin", &cp, &len, &width, &newwidth)) return nullptr;
    Fragment f = checked_fragment(cp, len, width);
    if (!f || !check_width(newwidth)) return nullptr;
    int size;
    // Widening can multiply the size by four, so the product is checked before it is used.
    // Narrowing to 2 bytes from 4 halves it.
    if (__builtin_mul_overflow(len / width, newwidth, &size)) return no_room();
    Output out = new_output(size);
    if (!out) return nullptr;
    // The two nested dispatches build one loop for each pair of widths. As each sample goes
    // through 16 bits, 4 to 4 bytes is not a plain copy: 0x12345678 becomes 0x12340000.
    with_width(width, [&](auto W) {
        with_width(newwidth, [&, o = out.data](auto NW) {
            for (int i = 0, j = 0; i < f.len; i += W(), j += NW())
                store<NW()>(o + j, from16<NW()>(to16<W()>(load<W()>(f.data + i))));
        });
    });
    return out.bytes.release();
}

// ---- Rate conversion ------------------------------------------------------------------------

int gcd(int a, int b) {
    // Euclid's algorithm. Both arguments are positive when pcm_ratecv calls it, so the result is
    // at least 1 and safe to divide by; 44100 and 48000 give 300, leaving 147 and 160.
    while (b > 0) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The two per-channel arrays of the converter, freed on every exit.
struct ChannelArrays {
    // Both pointers start as null, so freeing is harmless even if an allocation failed. The memory
    // is not cleared: it has to be filled from zeros or from the caller's state before use.
    int* prev = nullptr;
    int* cur = nullptr;
    ~ChannelArrays() {
        std::free(prev);
        std::free(cur);
    }
};

// Reads a state given by the caller into d and the channel arrays. Only states with a
// negative phase are taken: every state the converter returns has one, and the output is
// sized for it.
bool read_rate_state(ZvObject* state, int nchannels, int* d, ChannelArrays& ch) {
    ZvObject* samps;
    if (!ZvTuple_Check(state)) {
        ZvErr_SetString(ZvExc_TypeError, "pcmkit.ratecv: illegal state argument");
        return false;
    }
    if (!ZvArg_ParseTuple(state, "iO!;pcmkit.ratecv: illegal state argument", d, &ZvTuple_Type, &samps))
        return false;
    // The length has to match exactly, because the loop below reads and writes one entry per
    // channel.
    if (ZvTuple_GET_SIZE(samps) != nchannels) {
        pcm_error("illegal state argument");
        return false;
    }
    for (int c = 0; c < nchannels; c++) {
        ZvObject* item = ZvTuple_GET_ITEM(samps, c);
        if (!ZvTuple_Check(item)) {
            pcm_error("illegal state argument");
            return false;
        }
        if (!ZvArg_ParseTuple(item, "ii:ratecv", &ch.prev[c], &ch.cur[c])) return false;
    }
    // A phase of 0 or more would make the converter emit frames before reading any input, beyond
    // the number the output was sized for.
    if (*d >= 0) {
        pcm_error("illegal state argument");
        return false;
    }
    return true;
}

// Resamples by linear interpolation between the previous and the current input frame. The phase
// rises by the output rate for each frame read and falls by the input rate for each frame written.
// From rate 1 to 2, samples 100, 200 start at phase -2 and give 100, 150, 200, ending at phase -1.
// That phase and the last two values of each channel form the state that lets the next fragment
// continue without a seam.
ZvObject* pcm_ratecv(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, width, nchannels, inrate, outrate, weightA = 1, weightB = 0;
    ZvObject* state;
    if (!ZvArg_ParseTuple(args, "s#iiiiO|ii:ratecv", &cp, &len, &width, &nchannels, &inrate, &outrate, &state,
                          &weightA, &weightB))
        return nullptr;
    if (!check_width(width)) return nullptr;
    if (nchannels < 1) return pcm_error("# of channels should be >= 1");
    int bytes_per_frame;
    if (__builtin_mul_overflow(width, nchannels, &bytes_per_frame)) {
        ZvErr_SetString(ZvExc_OverflowError, "width * nchannels too big for a C int");
        return nullptr;
    }
    // These limits keep the weight sum at 1 or more, so the filter never divides by zero.
    if (weightA < 1 || weightB < 0) return pcm_error("weightA should be >= 1, weightB should be >= 0");
    if (!check_frames(len, bytes_per_frame)) return nullptr;
    if (inrate <= 0 || outrate <= 0) return pcm_error("sampling rate not > 0");
    // Dividing by the common factor keeps the phase steps and the output bound small. The returned
    // phase is in these reduced units, so a continued stream has to keep the same rate ratio.
    int g = gcd(inrate, outrate);
    inrate /= g;
    outrate /= g;

    ChannelArrays ch;
    size_t array_size = static_cast<size_t>(nchannels) * sizeof(int);
    ch.prev = static_cast<int*>(std::malloc(array_size));
    ch.cur = static_cast<int*>(std::malloc(array_size));
    if (!ch.prev || !ch.cur) return ZvErr_NoMemory();
    int nframes = len / bytes_per_frame;
    int d;
    if (state == Zv_None) {
        // Starting one output step below zero forces a frame to be read first and brings the phase
        // to exactly 0, where the interpolation gives that frame itself.
        d = -outrate;
        for (int c = 0; c < nchannels; c++) ch.prev[c] = ch.cur[c] = 0;
    } else if (!read_rate_state(state, nchannels, &d, ch)) {
        return nullptr;
    }

    // With a negative starting phase at most (nframes / inrate + 1) * outrate frames come out.
    int frames_out, size;
    if (__builtin_mul_overflow(nframes / inrate + 1, outrate, &frames_out) ||
        __builtin_mul_overflow(frames_out, bytes_per_frame, &size))
        return no_room();
    Output out = new_output(size);
    if (!out) return nullptr;

    int* prev = ch.prev;
    int* cur = ch.cur;
    // The loop works on copies: the output is written through a byte pointer, which could
    // alias anything that lives in memory.
    unsigned char* end = with_width(width, [&, in_rate = inrate, out_rate = outrate, nch = nchannels,
                                            wa = static_cast<int64_t>(weightA),
                                            wb = static_cast<int64_t>(weightB)](auto W) {
        const unsigned char* in = bytes_of(cp);
        unsigned char* o = out.data;
        int frames_left = nframes;
        int phase = d;
        for (;;) {
            while (phase < 0) {
                // Input can only run out while the phase is negative, so the state handed back
                // always passes the check in read_rate_state.
                if (frames_left == 0) {
                    d = phase;
                    return o;
                }
                for (int c = 0; c < nch; c++) {
                    // p is the channel's last filtered value, not the raw input, so the smoothing
                    // feeds back on itself. With weights 1 and 1, a sample of 100 after 50 becomes
                    // 75.
                    int p = cur[c];
                    int s = to16<W()>(load<W()>(in));
                    in += W();
                    // With no weight on the previous sample the filter is the identity.
                    if (wb != 0) s = static_cast<int>((wa * s + wb * p) / (wa + wb));
                    prev[c] = p;
                    cur[c] = s;
                }
                frames_left--;
                phase += out_rate;
            }
            while (phase >= 0) {
                for (int c = 0; c < nch; c++) {
                    // Here phase lies between 0 and out_rate - 1, so the two weights are
                    // non-negative and add up to out_rate, and v stays between prev and cur. With
                    // out_rate 2 and phase 1, 100 and 200 give 150. The products need 64 bits.
                    int64_t v = (static_cast<int64_t>(prev[c]) * phase + static_cast<int64_t>(cur[c]) * (out_rate - phase)) /
                                out_rate;
                    store<W()>(o, from16<W()>(static_cast<int32_t>(v)));
                    o += W();
                }
                phase -= in_rate;
            }
        }
    });

    Ref channels = Ref::steal(ZvTuple_New(nchannels));
    if (!channels) return nullptr;
    for (int c = 0; c < nchannels; c++) {
        ZvObject* pair = Zv_BuildValue("(ii)", prev[c], cur[c]);
        if (!pair) return nullptr;
        // The tuple takes over the reference to pair, which is why it is not released here.
        ZvTuple_SET_ITEM(channels.get(), c, pair);
    }
    // The resize takes the pointer by address and may replace it, so the Ref gives up the object
    // first and takes back whatever comes out. It cuts the buffer from the upper bound down to the
    // bytes actually written.
    ZvObject* bytes = out.bytes.release();
    if (_ZvBytes_Resize(&bytes, end - out.data) < 0) return nullptr;
    out.bytes = Ref::steal(bytes);
    return Zv_BuildValue("(O(iO))", out.bytes.get(), d, channels.get());
}

// ---- G.711 u-law and A-law -----------------------------------------------------------------

constexpr int16_t kSegUEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
// These ends apply to the sample shifted right by 3, whose largest magnitude is 4095, so the last
// segment covers any 16-bit input. The u-law ends apply after a shift by 2 and the added 33.
constexpr int16_t kSegAEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// The first segment whose end is at least v, 8 when there is none: the ends ascend, so
// that is the number of ends below v, counted without branches.
inline int search(int v, const int16_t* table) {
    // A value equal to an end belongs to that segment: in the u-law table 63 gives segment 0 and
    // 64 gives segment 1.
    int seg = 0;
    for (int i = 0; i < 8; i++) seg += v > table[i];
    return seg;
}

// The 16-bit linear value of each u-law code.
constexpr int16_t kUlawToLinear[256] = {
    -32124, -31100, -30076, -29052, -28028, -27004, -25980, -24956,
    -23932, -22908, -21884, -20860, -19836, -18812, -17788, -16764,
    -15996, -15484, -14972, -14460, -13948, -13436, -12924, -12412,
    -11900, -11388, -10876, -10364, -9852, -9340, -8828, -8316,
    -7932, -7676, -7420, -7164, -6908, -6652, -6396, -6140,
    -5884, -5628, -5372, -5116, -4860, -4604, -4348, -4092,
    -3900, -3772, -3644, -3516, -3388, -3260, -3132, -3004,
    -2876, -2748, -2620, -2492, -2364, -2236, -2108, -1980,
    -1884, -1820, -1756, -1692, -1628, -1564, -1500, -1436,
    -1372, -1308, -1244, -1180, -1116, -1052, -988, -924,
    -876, -844, -812, -780, -748, -716, -684, -652,
    -620, -588, -556, -524, -492, -460, -428, -396,
    -372, -356, -340, -324, -308, -292, -276, -260,
    -244, -228, -212, -196, -180, -164, -148, -132,
    -120, -112, -104, -96, -88, -80, -72, -64,
    -56, -48, -40, -32, -24, -16, -8, 0,
    32124, 31100, 30076, 29052, 28028, 27004, 25980, 24956,
    23932, 22908, 21884, 20860, 19836, 18812, 17788, 16764,
    15996, 15484, 14972, 14460, 13948, 13436, 12924, 12412,
    11900, 11388, 10876, 10364, 9852, 9340, 8828, 8316,
    7932, 7676, 7420, 7164, 6908, 6652, 6396, 6140,
    5884, 5628, 5372, 5116, 4860, 4604, 4348, 4092,
    3900, 3772, 3644, 3516, 3388, 3260, 3132, 3004,
    2876, 2748, 2620, 2492, 2364, 2236, 2108, 1980,
    1884, 1820, 1756, 1692, 1628, 1564, 1500, 1436,
    1372, 1308, 1244, 1180, 1116, 1052, 988, 924,
    876, 844, 812, 780, 748, 716, 684, 652,
    620, 588, 556, 524, 492, 460, 428, 396,
    372, 356, 340, 324, 308, 292, 276, 260,
    244, 228, 212, 196, 180, 164, 148, 132,
    120, 112, 104, 96, 88, 80, 72, 64,
    56, 48, 40, 32, 24, 16, 8, 0,
};

// The 16-bit linear value of each A-law code.
constexpr int16_t kAlawToLinear[256] = {
    -5504, -5248, -6016, -5760, -4480, -4224, -4992, -4736,
    -7552, -7296, -8064, -7808, -6528, -6272, -7040, -6784,
    -2752, -2624, -3008, -2880, -2240, -2112, -2496, -2368,
    -3776, -3648, -4032, -3904, -3264, -3136, -3520, -3392,
    -22016, -20992, -24064, -23040, -17920, -16896, -19968, -18944,
    -30208, -29184, -32256, -31232, -26112, -25088, -28160, -27136,
    -11008, -10496, -12032, -11520, -8960, -8448, -9984, -9472,
    -15104, -14592, -16128, -15616, -13056, -12544, -14080, -13568,
    -344, -328, -376, -360, -280, -264, -312, -296,
    -472, -456, -504, -488, -408, -392, -440, -424,
    -88, -72, -120, -104, -24, -8, -56, -40,
    -216, -200, -248, -232, -152, -136, -184, -168,
    -1376, -1312, -1504, -1440, -1120, -1056, -1248, -1184,
    -1888, -1824, -2016, -1952, -1632, -1568, -1760, -1696,
    -688, -656, -752, -720, -560, -528, -624, -592,
    -944, -912, -1008, -976, -816, -784, -880, -848,
    5504, 5248, 6016, 5760, 4480, 4224, 4992, 4736,
    7552, 7296, 8064, 7808, 6528, 6272, 7040, 6784,
    2752, 2624, 3008, 2880, 2240, 2112, 2496, 2368,
    3776, 3648, 4032, 3904, 3264, 3136, 3520, 3392,
    22016, 20992, 24064, 23040, 17920, 16896, 19968, 18944,
    30208, 29184, 32256, 31232, 26112, 25088, 28160, 27136,
    11008, 10496, 12032, 11520, 8960, 8448, 9984, 9472,
    15104, 14592, 16128, 15616, 13056, 12544, 14080, 13568,
    344, 328, 376, 360, 280, 264, 312, 296,
    472, 456, 504, 488, 408, 392, 440, 424,
    88, 72, 120, 104, 24, 8, 56, 40,
    216, 200, 248, 232, 152, 136, 184, 168,
    1376, 1312, 1504, 1440, 1120, 1056, 1248, 1184,
    1888, 1824, 2016, 1952, 1632, 1568, 1760, 1696,
    688, 656, 752, 720, 560, 528, 624, 592,
    944, 912, 1008, 976, 816, 784, 880, 848,
};

// A 16-bit sample to its u-law code (the low two bits are dropped first).
inline unsigned char linear_to_ulaw(int sample) {
    // Sample 1000 becomes 250, then 283 with the bias, which falls in segment 3; 283 >> 4 is 17,
    // whose low four bits are 1. The code 0x31 XOR 0xFF is 0xCE, and the table decodes that to
    // 988.
    int v = sample >> 2;
    int mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    // The bias guarantees a leading one bit at position seg + 5, so the four bits below it can be
    // taken as the step within the segment, and the leading bit need not be stored.
    v += 33;
    int seg = search(v, kSegUEnd);
    // Reached by the loudest samples: 32767 gives 8191 + 33 = 8224, above the last end, and is
    // clipped to the largest code, which decodes to 32124.
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    return static_cast<unsigned char>(((seg << 4) | ((v >> (seg + 1)) & 0xF)) ^ mask);
}

// A 16-bit sample to its A-law code (the low three bits are dropped first).
inline unsigned char linear_to_alaw(int sample) {
    // Sample 1000 becomes 125 in segment 2; 125 >> 2 is 31, whose low four bits are 15. The code
    // 0x2F XOR 0xD5 is 0xFA, and the table decodes that to 1008.
    int v = sample >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        // The extra -1 makes the negative side start at 0 as well: samples -1 to -8 all shift to
        // -1, become 0, and decode to -8, mirroring 0 to 7, which decode to 8.
        v = -v - 1;
    }
    int seg = search(v, kSegAEnd);
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    // The first two segments share the same step size, hence the same shift by 1; from segment 2
    // on the step doubles each time.
    int code = (seg << 4) | ((seg < 2 ? v >> 1 : v >> seg) & 0xF);
    return static_cast<unsigned char>(code ^ mask);
}

// Encode is a template argument, so the encoder is known at compile time inside the loop. One code
// byte comes out per sample, whatever the input width.
template <unsigned char (*Encode)(int)>
ZvObject* encode_g711(ZvObject* args, const char* format) {
    Fragment f = parse_fragment(args, format);
    if (!f) return nullptr;
    Output out = new_output(f.len / f.width);
    if (!out) return nullptr;
    with_width(f.width, [&, o = out.data](auto W) {
        const int n = f.len / W();
        for (int i = 0; i < n; i++) o[i] = Encode(to16<W()>(load<W()>(f.data + i * W())));
    });
    return out.bytes.release();
}

// The fragment holds one code per byte, and width describes the output instead. Any length is
// therefore valid, and only the width is checked.
ZvObject* decode_g711(ZvObject* args, const char* format, const int16_t* table) {
    const char* cp;
    int len, width;
    if (!ZvArg_ParseTuple(args, format, &cp, &len, &width)) return nullptr;
    if (!check_width(width)) return nullptr;
    int size;
    // The output is width times as long as the input, so the product can overflow an int for long
    // input.
    if (__builtin_mul_overflow(len, width, &size)) return no_room();
    Output out = new_output(size);
    if (!out) return nullptr;
    with_width(width, [&, in = bytes_of(cp), n = len, o = out.data](auto W) {
        for (int i = 0; i < n; i++) store<W()>(o + i * W(), from16<W()>(table[in[i]]));
    });
    return out.bytes.release();
}

ZvObject* pcm_lin2ulaw(ZvObject*, ZvObject* args) { return encode_g711<linear_to_ulaw>(args, "s#i:lin2ulaw"); }
ZvObject* pcm_lin2alaw(ZvObject*, ZvObject* args) { return encode_g711<linear_to_alaw>(args, "s#i:lin2alaw"); }
ZvObject* pcm_ulaw2lin(ZvObject*, ZvObject* args) { return decode_g711(args, "s#i:ulaw2lin", kUlawToLinear); }
ZvObject* pcm_alaw2lin(ZvObject*, ZvObject* args) { return decode_g711(args, "s#i:alaw2lin", kAlawToLinear); }

// ---- IMA ADPCM -----------------------------------------------------------------------------

constexpr int kIndexTable[16] = {
    -1, -1, -1, -1, 2, 4, 6, 8,
    -1, -1, -1, -1, 2, 4, 6, 8,
};

// Quantiser steps, rising by roughly a tenth each time. The index moves down by 1 after a small
// code and up by as much as 8 after a large one, so the step follows the loudness of the signal.
constexpr int kStepsizeTable[89] = {
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17,
    19, 21, 23, 25, 28, 31, 34, 37, 41, 45,
    50, 55, 60, 66, 73, 80, 88, 97, 107, 118,
    130, 143, 157, 173, 190, 209, 230, 253, 279, 307,
    337, 371, 408, 449, 494, 544, 598, 658, 724, 796,
    876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066,
    2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358,
    5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899,
    15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};
constexpr int kMaxIndex = 88;
// clamp_index and the check on the caller's state both rely on kMaxIndex being the last entry of
// the table.
static_assert(sizeof kStepsizeTable / sizeof kStepsizeTable[0] == kMaxIndex + 1);

// The coder's state between fragments. The predicted value is kept wide: a state given by
// the caller may hold any C int, and the first step brings it back into 16 bits.
struct AdpcmState {
    // index has to stay between 0 and kMaxIndex, since it selects a step without a further check.
    // The defaults are the start of a new stream.
    int64_t valpred = 0;
    int index = 0;
};

bool read_adpcm_state(ZvObject* state, AdpcmState* st) {
    // None leaves the defaults of the struct in place, so st must come in freshly initialised.
    if (state == Zv_None) return true;
    int valpred, index;
    if (!ZvTuple_Check(state)) {
        pcm_error("illegal state argument");
        return false;
    }
    if (!ZvArg_ParseTuple(state, "ii", &valpred, &index)) return false;
    // The index is refused when out of range instead of clamped, because it is used for a table
    // lookup before the first clamp_index.
    if (index < 0 || index > kMaxIndex) {
        pcm_error("illegal state argument");
        return false;
    }
    st->valpred = valpred;
    st->index = index;
    return true;
}

// Unlike clip, this keeps -32768, and encoder and decoder both use it so that their predictions
// stay equal.
inline int64_t clamp16(int64_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }
inline int clamp_index(int i) { return i < 0 ? 0 : i > kMaxIndex ? kMaxIndex : i; }

ZvObject* adpcm_result(const Output& out, const AdpcmState& st) {
    // The cast loses nothing: after any sample the value is within 16 bits, and without one it is
    // still the int that the caller passed.
    return Zv_BuildValue("(O(ii))", out.bytes.get(), static_cast<int>(st.valpred), st.index);
}

// Codes each sample as a 4-bit difference from a prediction, and updates that prediction as the
// decoder will, so errors do not build up. From a fresh state the step is 7: sample 10 gives code
// 6, a prediction of 7 + 3 = 10, and index 6 with step 13 for the next sample.
ZvObject* pcm_lin2adpcm(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, width;
    ZvObject* state;
    if (!ZvArg_ParseTuple(args, "s#iO:lin2adpcm", &cp, &len, &width, &state)) return nullptr;
    Fragment f = checked_fragment(cp, len, width);
    if (!f) return nullptr;
    AdpcmState st;
    if (!read_adpcm_state(state, &st)) return nullptr;
    // One byte per two samples, rounded down, which matches the loop: three samples write one
    // byte.
    Output out = new_output(len / (2 * width));
    if (!out) return nullptr;
    with_width(width, [&, o = out.data](auto W) mutable {
        int64_t valpred = st.valpred;
        int index = st.index;
        int step = kStepsizeTable[index];
        int pending = 0;
        bool high = true;
        for (int i = 0; i < f.len; i += W()) {
            int64_t diff = to16<W()>(load<W()>(f.data + i)) - valpred;
            int sign = 0;
            if (diff < 0) {
                sign = 8;
                diff = -diff;
            }
            int delta = 0;
            // The eighth of a step is always added, standing in for the part that the three
            // magnitude bits cannot express. The decoder adds the same amount.
            int vpdiff = step >> 3;
            if (diff >= step) {
                delta = 4;
                diff -= step;
                vpdiff += step;
            }
            // The three tests compare the remainder with the step, its half and its quarter,
            // setting bits 4, 2 and 1. The halves are rounded down by the shifts, exactly as in
            // the decoder.
            step >>= 1;
            if (diff >= step) {
                delta |= 2;
                diff -= step;
                vpdiff += step;
            }
            step >>= 1;
            if (diff >= step) {
                delta |= 1;
                vpdiff += step;
            }
            valpred = clamp16(sign ? valpred - vpdiff : valpred + vpdiff);
            delta |= sign;
            // The sign bit may be included in the lookup, since the second half of the index table
            // repeats the first.
            index = clamp_index(index + kIndexTable[delta]);
            step = kStepsizeTable[index];
            // Two codes to a byte, the first in the high half; an odd last code is dropped.
            if (high)
                pending = delta << 4;
            else
                *o++ = static_cast<unsigned char>(pending | delta);
            high = !high;
        }
        // The state has advanced over every sample, including one whose code was not written, so
        // fragments of a stream join cleanly when each but the last holds an even number of
        // samples.
        st.valpred = valpred;
        st.index = index;
    });
    return adpcm_result(out, st);
}

ZvObject* pcm_adpcm2lin(ZvObject*, ZvObject* args) {
    const char* cp;
    int len, width;
    ZvObject* state;
    if (!ZvArg_ParseTuple(args, "s#iO:adpcm2lin", &cp, &len, &width, &state)) return nullptr;
    if (!check_width(width)) return nullptr;
    AdpcmState st;
    if (!read_adpcm_state(state, &st)) return nullptr;
    int size;
    // This check also covers 2 * len, the number of codes, because width is at least 1.
    if (__builtin_mul_overflow(len, width * 2, &size)) return no_room();
    Output out = new_output(size);
    if (!out) return nullptr;
    with_width(width, [&, in = bytes_of(cp), n = 2 * len, o = out.data](auto W) mutable {
        int64_t valpred = st.valpred;
        int index = st.index;
        int step = kStepsizeTable[index];
        for (int i = 0; i < n; i++) {
            unsigned char byte = in[i >> 1];
            // The high half comes first, matching the order in which pcm_lin2adpcm packs the
            // codes.
            int code = (i & 1) ? byte & 0xF : byte >> 4;
            // The index moves on at once, but step still holds the size this code was made with;
            // it is reloaded only after the prediction is updated. Swapping those steps would
            // break the match with the encoder.
            index = clamp_index(index + kIndexTable[code]);
            int vpdiff = step >> 3;
            if (code & 4) vpdiff += step;
            if (code & 2) vpdiff += step >> 1;
            if (code & 1) vpdiff += step >> 2;
            // For code 6 at step 7 the change is 0 + 7 + 3 = 10, the same prediction the encoder
            // reached.
            valpred = clamp16((code & 8) ? valpred - vpdiff : valpred + vpdiff);
            step = kStepsizeTable[index];
            store<W()>(o, from16<W()>(static_cast<int32_t>(valpred)));
            o += W();
        }
        st.valpred = valpred;
        st.index = index;
    });
    return adpcm_result(out, st);
}

// ---- The module ----------------------------------------------------------------------------

ZvMethodEntry pcm_methods[] = {
    {"max", pcm_max, METH_POSITIONAL, nullptr},
    {"minmax", pcm_minmax, METH_POSITIONAL, nullptr},
    {"avg", pcm_avg, METH_POSITIONAL, nullptr},
    {"maxpp", pcm_maxpp, METH_POSITIONAL, nullptr},
    {"avgpp", pcm_avgpp, METH_POSITIONAL, nullptr},
    {"rms", pcm_rms, METH_POSITIONAL, nullptr},
    {"findfit", pcm_findfit, METH_POSITIONAL, nullptr},
    {"findmax", pcm_findmax, METH_POSITIONAL, nullptr},
    {"findfactor", pcm_findfactor, METH_POSITIONAL, nullptr},
    {"cross", pcm_cross, METH_POSITIONAL, nullptr},
    {"mul", pcm_mul, METH_POSITIONAL, nullptr},
    {"add", pcm_add, METH_POSITIONAL, nullptr},
    {"bias", pcm_bias, METH_POSITIONAL, nullptr},
    {"ulaw2lin", pcm_ulaw2lin, METH_POSITIONAL, nullptr},
    {"lin2ulaw", pcm_lin2ulaw, METH_POSITIONAL, nullptr},
    {"alaw2lin", pcm_alaw2lin, METH_POSITIONAL, nullptr},
    {"lin2alaw", pcm_lin2alaw, METH_POSITIONAL, nullptr},
    {"lin2lin", pcm_lin2lin, METH_POSITIONAL, nullptr},
    {"adpcm2lin", pcm_adpcm2lin, METH_POSITIONAL, nullptr},
    {"lin2adpcm", pcm_lin2adpcm, METH_POSITIONAL, nullptr},
    {"tomono", pcm_tomono, METH_POSITIONAL, nullptr},
    {"tostereo", pcm_tostereo, METH_POSITIONAL, nullptr},
    {"getsample", pcm_getsample, METH_POSITIONAL, nullptr},
    {"reverse", pcm_reverse, METH_POSITIONAL, nullptr},
    {"ratecv", pcm_ratecv, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Ties the method table to the module's name; it has static storage, so it outlives the call that
// creates the module.
ZvModuleDef pcm_module = {
    ZvModuleDefHead_INIT,
    "pcmkit",
    nullptr,
    -1,
    pcm_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The entry point stays outside the unnamed namespace and has C linkage, so that it can be found
// under this exact name.
extern "C" ZV_API ZvObject* ZvInit_pcmkit(void) {
    ZvObject* m = ZvModule_Create2(&pcm_module, 1013);
    if (!m) return nullptr;
    ZvObject* d = ZvModule_GetDict(m);
    // The class is created once and kept in the global, so a repeated initialisation reuses it and
    // earlier references to the class still match the errors raised.
    if (!PcmError && d) PcmError = ZvErr_NewException("pcmkit.error", nullptr, nullptr);
    if (!PcmError || ZvDict_SetItemString(d, "error", PcmError) < 0) {
        // On failure the half-built module is dropped and null is returned, so a module without
        // its error class is not handed out.
        Zv_DECREF(m);
        return nullptr;
    }
    return m;
}
