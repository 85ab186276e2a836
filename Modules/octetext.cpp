// The octetext module: binary data to printable text and back in the mail and archive
// forms (uuencode, base64, BinHex 4.0 with its run-length coding and CRC, hexadecimal,
// quoted-printable) and CRC-32 through zlib. Every output is sized once for the worst
// case and cut to what was written; only the run-length decoder grows its output.
#include "method_table.hpp"
#include "zelvan.h"
#include "feed_pieces.hpp"
#include "module_guards.hpp"
#include "ref.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace {

using zv::kw_fn;

using zv::Ref;
using zv::ViewGuard;

// Raised for malformed input, while Incomplete is for input that stops too early and might succeed
// with more data. Both are set when the module is initialised.
ZvObject* Error = nullptr;
ZvObject* Incomplete = nullptr;

// ---- Tables, built at compile time from their rules --------------------------------------

template <class T, int N>
struct Table {
    T v[N];
    // Does no bounds check: the index must lie in [0, N), so a table of 128 needs its byte tested
    // first.
    constexpr T operator[](int i) const { return v[i]; }
};

// Above 63, so OR-ing several looked-up values gives more than 63 as soon as one of them is
// invalid.
constexpr unsigned char kInvalid64 = 0xFF;

// Values 0 to 25 are the capitals, 26 to 51 the small letters, 52 to 61 the digits; 27, for
// instance, gives 'b'.
constexpr Table<char, 64> make_b2a_base64() {
    Table<char, 64> t{};
    for (int i = 0; i < 26; i++) {
        t.v[i] = static_cast<char>('A' + i);
        t.v[26 + i] = static_cast<char>('a' + i);
    }
    for (int i = 0; i < 10; i++) t.v[52 + i] = static_cast<char>('0' + i);
    t.v[62] = '+';
    t.v[63] = '/';
    return t;
}
constexpr auto table_b2a_base64 = make_b2a_base64();

// The alphabet's values for every byte, 0xFF for all else, '=' included: the decoder's
// fast path over whole groups.
constexpr Table<unsigned char, 256> make_base64_digits() {
    Table<unsigned char, 256> t{};
    for (auto& e : t.v) e = kInvalid64;
    // Inverts the encoder's table, so the two cannot disagree: 'B' is entry 1 there and holds 1
    // here.
    for (int i = 0; i < 64; i++) t.v[static_cast<unsigned char>(table_b2a_base64[i])] = static_cast<unsigned char>(i);
    return t;
}
constexpr auto table_base64_digits = make_base64_digits();

// The inverse for the 7-bit characters; '=' reads as 0 (its bits are never used).
constexpr Table<unsigned char, 128> make_a2b_base64() {
    Table<unsigned char, 128> t{};
    for (int c = 0; c < 128; c++) t.v[c] = table_base64_digits[c];
    // Makes '=' count as a valid character for octetext_find_valid. The decoder handles '=' before
    // it looks anything up here.
    t.v['='] = 0;
    return t;
}
constexpr auto table_a2b_base64 = make_a2b_base64();

// The BinHex 4.0 alphabet: these ranges of printable characters, ascending.
constexpr Table<char, 64> make_b2a_hqx() {
    // Both ends are inclusive, and the lengths 13, 7, 2, 15, 7, 4, 7, 6 and 3 add up to exactly
    // 64.
    constexpr unsigned char ranges[][2] = {{0x21, 0x2D}, {0x30, 0x36}, {0x38, 0x39}, {0x40, 0x4E}, {0x50, 0x56},
                                           {0x58, 0x5B}, {0x60, 0x66}, {0x68, 0x6D}, {0x70, 0x72}};
    Table<char, 64> t{};
    int n = 0;
    for (const auto& r : ranges)
        for (int c = r[0]; c <= r[1]; c++) t.v[n++] = static_cast<char>(c);
    return t;
}
constexpr auto table_b2a_hqx = make_b2a_hqx();
// A range list that came out short would leave entry 63 zero and stop the build here.
static_assert(table_b2a_hqx[0] == '!' && table_b2a_hqx[63] == 'r');

// The three markers lie above 63, so they cannot be mistaken for a character's value.
constexpr unsigned char kSkip = 0x7E;  // line breaks between BinHex characters
constexpr unsigned char kDone = 0x7F;  // ':' ends the data
constexpr unsigned char kFail = 0x7D;

constexpr Table<unsigned char, 256> make_a2b_hqx() {
    Table<unsigned char, 256> t{};
    // Everything starts as a failure; the alphabet, the line breaks and the colon are then let in.
    for (auto& e : t.v) e = kFail;
    for (int i = 0; i < 64; i++) t.v[static_cast<unsigned char>(table_b2a_hqx[i])] = static_cast<unsigned char>(i);
    t.v['\n'] = kSkip;
    t.v['\r'] = kSkip;
    t.v[':'] = kDone;
    return t;
}
constexpr auto table_a2b_hqx = make_a2b_hqx();

// CRC-CCITT, polynomial 0x1021, most significant bit first: entry i is the register
// after i << 8 is shifted through eight steps.
constexpr Table<uint16_t, 256> make_crctab_hqx() {
    Table<uint16_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        uint32_t crc = static_cast<uint32_t>(i) << 8;
        // Bits above the sixteenth pile up in the wider register but are never tested, and the
        // cast below cuts them off. For i = 1, 0x0100 reaches 0x8000 after seven steps; the eighth
        // gives 0x10000 ^ 0x1021, stored as 0x1021.
        for (int k = 0; k < 8; k++) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        t.v[i] = static_cast<uint16_t>(crc);
    }
    return t;
}
constexpr auto crctab_hqx = make_crctab_hqx();
static_assert(crctab_hqx[1] == 0x1021 && crctab_hqx[255] == 0x1ef0);

// A full line of 45 bytes becomes 60 characters, with 'M' (32 + 45) as its length character.
constexpr int kUuLineMax = 45;
// Marks a run in the run-length coding: the byte after it is the run's length, or 0 for a literal
// 0x90.
constexpr unsigned char kRunChar = 0x90;
// Longest encoded line, counting the '=' of a soft break but not the line break itself.
constexpr int kQpLineMax = 76;
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// ---- Helpers -------------------------------------------------------------------------------

const unsigned char* bytes_of(const ZvBufferView& view) { return static_cast<const unsigned char*>(view.data); }

// The functions of one buffer argument: parses it by format (with its view released on
// every path) and gives back body(bytes, length).
template <class Body>
ZvObject* with_bytes(ZvObject* args, const char* format, Body body) {
    // The format must hold a single unit that fills a buffer view. Nothing is held if parsing
    // fails, so the guard starts only after it. The body must not keep the pointer, because the
    // view is released as soon as it returns.
    ZvBufferView view;
    if (!_ZvArg_ParseTuple_SizeT(args, format, &view)) return nullptr;
    ViewGuard guard(&view);
    return body(bytes_of(view), view.length);
}

// A bytes object made at its worst-case size, written from the front and cut once to
// what was written.
class Output {
public:
    // Covers the early error returns of the encoders and decoders; after a successful finish the
    // pointer is null and nothing is dropped.
    ~Output() { Zv_XDECREF(bytes_); }
    // The first byte to write, or null with MemoryError.
    unsigned char* start(Zv_ssize_t cap) {
        // Writers go through the returned pointer without a bounds check, so cap has to cover the
        // worst case for the input.
        bytes_ = ZvBytes_FromStringAndSize(nullptr, cap);
        return bytes_ ? base() : nullptr;
    }
    unsigned char* base() { return reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(bytes_)); }
    // The bytes up to end, as a new reference (null on failure).
    ZvObject* finish(const unsigned char* end) {
        Zv_ssize_t n = end - base();
        // The resize is given the address of bytes_ because it can replace the object, so pointers
        // from start must not be used afterwards. The call is skipped when the size is already
        // exact.
        if (n != ZvBytes_GET_SIZE(bytes_) && _ZvBytes_Resize(&bytes_, n) < 0) return nullptr;
        ZvObject* r = bytes_;
        // Hands the reference to the caller, so finish can be used once.
        bytes_ = nullptr;
        return r;
    }

private:
    ZvObject* bytes_ = nullptr;
};

// The decoders of the 6-bit forms: bits gathered most significant first, a byte taken
// whenever eight or more are held.
class SixBits {
public:
    // Adds the 6 bits of v; true when that completed a byte, written at o.
    bool add(unsigned int v, unsigned char*& o) {
        bits_ = bits_ << 6 | v;
        count_ += 6;
        // From empty, four additions hold 6, 12, 10 and 8 bits. The last three each give a byte
        // and leave 4, 2 and 0, so four characters make three bytes.
        if (count_ < 8) return false;
        count_ -= 8;
        *o++ = static_cast<unsigned char>(bits_ >> count_);
        // Clears the bits already written; otherwise they would be shifted up on later additions.
        bits_ &= (1u << count_) - 1;
        return true;
    }
    // True in the middle of a group, when the characters so far do not end on a byte boundary.
    bool left_over() const { return count_ != 0; }
    void drop() { bits_ = count_ = 0; }

private:
    uint32_t bits_ = 0;
    unsigned int count_ = 0;
};

// A raw block from ZvMem_Malloc, zero-filled, freed on every path.
class ZeroedBlock {
public:
    ~ZeroedBlock() { ZvMem_Free(p_); }
    unsigned char* start(Zv_ssize_t n) {
        p_ = static_cast<unsigned char*>(ZvMem_Malloc(static_cast<size_t>(n)));
        if (!p_) {
            // The raw allocator's failure is turned into an exception here, so callers need only
            // return null.
            ZvErr_NoMemory();
            return nullptr;
        }
        std::memset(p_, 0, static_cast<size_t>(n));
        return p_;
    }

private:
    unsigned char* p_ = nullptr;
};

// Returns null so that an error can be set and returned in one statement.
ZvObject* raise(ZvObject* exc, const char* text) {
    ZvErr_SetString(exc, text);
    return nullptr;
}


// ---- uuencode --------------------------------------------------------------------------------

ZvObject* uu_decode(const unsigned char* in, Zv_ssize_t left) {
    // An empty line has no length byte to read: it holds no data.
    if (left == 0) return ZvBytes_FromStringAndSize(nullptr, 0);
    // The first character gives the number of data bytes: 'M' is 77 - 32 = 45. The mask turns a
    // backquote (96 - 32 = 64) into 0, the same as a space.
    Zv_ssize_t need = (*in++ - ' ') & 0x3F;
    left--;
    Output out;
    unsigned char* o = out.start(need);
    if (!o) return nullptr;
    SixBits bits;
    // Runs until the promised number of bytes is written, not until the input ends. left may go
    // below zero, and then no input is read. The output cannot exceed need, its allocated size.
    for (; need > 0; left--, in++) {
        // Past the end of the line, and at its line break, a short line reads as padded.
        unsigned int c = left > 0 ? *in : 0;
        if (left <= 0 || c == '\n' || c == '\r') {
            c = 0;
        } else {
            // 65 characters are accepted for 64 values, since both space and backquote stand for
            // 0.
            if (c < ' ' || c > ' ' + 64) return raise(Error, "Illegal char");
            c = (c - ' ') & 0x3F;
        }
        if (bits.add(c, o)) need--;
    }
    for (; left > 0; left--, in++) {
        // What follows the counted bytes may only be padding or a line break. With a length of 1,
        // two characters are decoded and the other two of the group end up here.
        unsigned char c = *in;
        if (c != ' ' && c != ' ' + 64 && c != '\n' && c != '\r') return raise(Error, "Trailing garbage");
    }
    return out.finish(o);
}

ZvObject* octetext_a2b_uu(ZvObject*, ZvObject* args) { return with_bytes(args, "y*:a2b_uu", uu_decode); }

ZvObject* uu_encode(const unsigned char* in, Zv_ssize_t n) {
    // Keeps the length within its one character, which has room for 6 bits.
    if (n > kUuLineMax) return raise(Error, "At most 45 bytes at once");
    Output out;
    // One length character, four characters for each started group of three bytes, and the
    // newline: 4 bytes need 2 + 4 * 2 = 10.
    unsigned char* o = out.start(2 + 4 * ((n + 2) / 3));
    if (!o) return nullptr;
    *o++ = static_cast<unsigned char>(' ' + (n & 0x3F));
    for (Zv_ssize_t i = 0; i < n; i += 3) {
        // Bytes missing from the last group stay zero, yet four characters are written; the length
        // character tells the decoder how many bytes count. "Cat" becomes "#0V%T" and a newline.
        uint32_t group = uint32_t(in[i]) << 16;
        if (i + 1 < n) group |= uint32_t(in[i + 1]) << 8;
        if (i + 2 < n) group |= in[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) *o++ = static_cast<unsigned char>(' ' + ((group >> shift) & 0x3F));
    }
    *o++ = '\n';
    return out.finish(o);
}

ZvObject* octetext_b2a_uu(ZvObject*, ZvObject* args) { return with_bytes(args, "y*:b2a_uu", uu_encode); }

// ---- base64 ------------------------------------------------------------------------------------

// The num-th valid base64 character of [s, s + n), counting from 0 ('=' counts as valid),
// or -1 when there are not that many.
int octetext_find_valid(const unsigned char* s, Zv_ssize_t n, int num) {
    for (; n > 0; s++, n--) {
        // The range test must come first, as the table has only 128 entries.
        if (*s <= 0x7F && table_a2b_base64[*s] != kInvalid64) {
            if (num == 0) return *s;
            num--;
        }
    }
    return -1;
}

ZvObject* base64_decode(const unsigned char* in, Zv_ssize_t left) {
    // Keeps left + 3 in the next size from overflowing.
    if (left > ZV_SSIZE_T_MAX - 3) return ZvErr_NoMemory();
    Output out;
    unsigned char* o = out.start((left + 3) / 4 * 3);
    if (!o) return nullptr;
    SixBits bits;
    // Alphabet characters seen in the current group, modulo 4. It is 0 exactly when bits holds
    // nothing, which is what allows the fast path to bypass bits.
    int quad_pos = 0;
    for (; left > 0; left--, in++) {
        // Four alphabet characters at a group boundary (where no bits are held) make
        // three bytes at once; anything else takes the character-by-character rules.
        while (quad_pos == 0 && left >= 4) {
            unsigned v0 = table_base64_digits[in[0]], v1 = table_base64_digits[in[1]];
            unsigned v2 = table_base64_digits[in[2]], v3 = table_base64_digits[in[3]];
            // Padding is invalid in this table, so a group containing '=' also leaves the fast
            // path. No input has been consumed at that point, and the slower rules see all four
            // characters.
            if ((v0 | v1 | v2 | v3) > 63) break;
            // "TWFu" has the values 19, 22, 5 and 46, which join into the three bytes of "Man".
            uint32_t group = v0 << 18 | v1 << 12 | v2 << 6 | v3;
            o[0] = static_cast<unsigned char>(group >> 16);
            o[1] = static_cast<unsigned char>(group >> 8);
            o[2] = static_cast<unsigned char>(group);
            o += 3;
            in += 4;
            left -= 4;
        }
        // The fast path may have used up the input, and the read below would then be past its end.
        if (left == 0) break;
        unsigned char c = *in;
        if (c > 0x7F || c == '\r' || c == '\n' || c == ' ') continue;
        if (c == '=') {
            // Padding ends the data only where a group can end: after two characters
            // and before a second '=', or after three.
            if (quad_pos < 2 || (quad_pos == 2 && octetext_find_valid(in, left, 1) != '=')) continue;
            // Two characters leave 4 spare bits and three leave 2. Dropping them marks the group
            // as complete for the check after the loop; whatever follows the padding is ignored.
            bits.drop();
            break;
        }
        unsigned char v = table_a2b_base64[c];
        // Characters outside the alphabet are skipped, not rejected, and do not move quad_pos.
        if (v == kInvalid64) continue;
        quad_pos = (quad_pos + 1) & 3;
        bits.add(v, o);
    }
    if (bits.left_over()) return raise(Error, "Incorrect padding");
    return out.finish(o);
}

ZvObject* octetext_a2b_base64(ZvObject*, ZvObject* args) { return with_bytes(args, "y*:a2b_base64", base64_decode); }

ZvObject* base64_encode(const unsigned char* in, Zv_ssize_t n) {
    // Bounds n so that the size below, about four thirds of it, cannot overflow.
    if (n > (ZV_SSIZE_T_MAX - 3) / 2) return raise(Error, "Too much data for base64 line");
    Output out;
    // Four characters for each started group, plus the newline: 1 byte needs 5, and empty input
    // gives just the newline.
    unsigned char* o = out.start((n + 2) / 3 * 4 + 1);
    if (!o) return nullptr;
    // Three bytes, the last one or two of them perhaps missing (zero bits), as 2 to 4
    // characters.
    auto put_group = [&o](uint32_t group, int chars) {
        // Takes the 6-bit values from the top down, at shifts 18, 12, 6 and 0.
        for (int k = 0; k < chars; k++) *o++ = table_b2a_base64[(group >> (18 - 6 * k)) & 0x3F];
    };
    Zv_ssize_t whole = n - n % 3;
    for (Zv_ssize_t i = 0; i < whole; i += 3) put_group(uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2], 4);
    if (n % 3 == 1) {
        // The byte 'M' (0x4D) gives the values 19 and 16, so the line is "TQ==" and a newline.
        put_group(uint32_t(in[whole]) << 16, 2);
        *o++ = '=';
        *o++ = '=';
    } else if (n % 3 == 2) {
        // Sixteen bits need three characters, the last with two zero bits: "Ma" becomes "TWE=".
        put_group(uint32_t(in[whole]) << 16 | uint32_t(in[whole + 1]) << 8, 3);
        *o++ = '=';
    }
    *o++ = '\n';
    return out.finish(o);
}

ZvObject* octetext_b2a_base64(ZvObject*, ZvObject* args) { return with_bytes(args, "y*:b2a_base64", base64_encode); }

// ---- BinHex 4.0 --------------------------------------------------------------------------------

ZvObject* octetext_a2b_hqx(ZvObject*, ZvObject* args) {
    const char* text;
    Zv_ssize_t left;
    if (!_ZvArg_ParseTuple_SizeT(args, "t#:a2b_hqx", &text, &left)) return nullptr;
    if (left > ZV_SSIZE_T_MAX - 2) return ZvErr_NoMemory();
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    Output out;
    // Up to three characters beyond the whole groups hold 18 bits, hence two more bytes: 7
    // characters make at most 3 + 2 = 5.
    unsigned char* o = out.start(left / 4 * 3 + 2);
    if (!o) return nullptr;
    SixBits bits;
    int done = 0;
    for (; left > 0; left--, in++) {
        unsigned char v = table_a2b_hqx[*in];
        if (v == kSkip) continue;
        if (v == kFail) return raise(Error, "Illegal char");
        // Input after the colon is not looked at.
        if (v == kDone) {
            done = 1;
            break;
        }
        bits.add(v, o);
    }
    // Bits held at a colon are padding and are dropped. Without the colon they mean that the text
    // was cut inside a group, as after three characters, where 2 bits remain.
    if (bits.left_over() && !done) return raise(Incomplete, "String has incomplete number of bytes");
    Ref data = Ref::steal(out.finish(o));
    if (!data) return nullptr;
    // The tuple takes its own reference to the data, and Ref gives up the one held here. A done of
    // 0 tells the caller that no colon was found.
    return Zv_BuildValue("Oi", data.get(), done);
}

// Checks the size rule of the BinHex encoders: n input bytes must leave room for 2n + 2.
bool hqx_size_ok(Zv_ssize_t n) {
    if (n > ZV_SSIZE_T_MAX / 2 - 2) {
        ZvErr_NoMemory();
        return false;
    }
    return true;
}

ZvObject* hqx_encode(const unsigned char* in, Zv_ssize_t n) {
    if (!hqx_size_ok(n)) return nullptr;
    Output out;
    // Leftover bytes need one character more than their number: 4 bytes take 4 + 2 = 6. No padding
    // character or newline is added.
    unsigned char* o = out.start(n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0));
    if (!o) return nullptr;
    uint32_t leftchar = 0;
    int leftbits = 0;
    for (Zv_ssize_t i = 0; i < n; i++) {
        leftchar = (leftchar << 8) | in[i];
        leftbits += 8;
        // Between bytes 0, 2 or 4 bits are held, so a byte yields one character, or two when 4
        // were waiting.
        while (leftbits >= 6) {
            leftbits -= 6;
            *o++ = table_b2a_hqx[(leftchar >> leftbits) & 0x3F];
        }
        leftchar &= (1u << leftbits) - 1;
    }
    // The last 2 or 4 bits move to the top of a character, with zeros below. The single byte 0xFF
    // gives 63 and then 48, written as "r" and a backquote.
    if (leftbits) *o++ = table_b2a_hqx[(leftchar << (6 - leftbits)) & 0x3F];
    return out.finish(o);
}

ZvObject* octetext_b2a_hqx(ZvObject*, ZvObject* args) { return with_bytes(args, "y*:b2a_hqx", hqx_encode); }

ZvObject* rle_encode(const unsigned char* in, Zv_ssize_t n) {
    if (!hqx_size_ok(n)) return nullptr;
    Output out;
    // The worst case is input made up of 0x90 alone, where each byte becomes two.
    unsigned char* o = out.start(2 * n + 2);
    if (!o) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        // The marker byte itself is not run-coded: each 0x90 is written as 0x90 0x00, however many
        // follow one another.
        if (c == kRunChar) {
            *o++ = kRunChar;
            *o++ = 0;
            continue;
        }
        Zv_ssize_t end = i + 1;
        while (end < n && in[end] == c && end < i + 255) end++;
        *o++ = c;
        // A coded run takes three bytes, so it pays only from four equal bytes on: five of 'a'
        // become 'a', 0x90, 5. For a shorter run one byte is written and the loop goes on with the
        // next. Runs are cut at 255 to fit the count byte; 300 equal bytes become runs of 255 and
        // 45.
        if (end - i > 3) {
            *o++ = kRunChar;
            *o++ = static_cast<unsigned char>(end - i);
            // One short of the run's end, since the loop adds one.
            i = end - 1;
        }
    }
    return out.finish(o);
}

ZvObject* octetext_rlecode_hqx(ZvObject*, ZvObject* args) { return with_bytes(args, "y*:rlecode_hqx", rle_encode); }

// The decoder's output, which alone grows: doubled whenever it is full.
class GrowingOutput {
public:
    ~GrowingOutput() { Zv_XDECREF(bytes_); }
    // The capacity must be above zero: doubling zero would never make room, and repeat_last would
    // loop without end.
    bool start(Zv_ssize_t cap) {
        bytes_ = ZvBytes_FromStringAndSize(nullptr, cap);
        return bytes_ != nullptr;
    }
    bool put(unsigned char c) {
        if (used_ == ZvBytes_GET_SIZE(bytes_) && !grow()) return false;
        ZvBytes_AS_STRING(bytes_)[used_++] = static_cast<char>(c);
        return true;
    }
    // count more copies of the last byte written (there is one).
    bool repeat_last(int count) {
        // Read before any growth, and valid only once a byte has been put; rle_decode ensures that
        // by writing its first byte separately.
        unsigned char c = static_cast<unsigned char>(ZvBytes_AS_STRING(bytes_)[used_ - 1]);
        // Several doublings may be needed, because one count can add up to 254 bytes to a small
        // buffer.
        while (used_ + count > ZvBytes_GET_SIZE(bytes_))
            if (!grow()) return false;
        std::memset(ZvBytes_AS_STRING(bytes_) + used_, c, static_cast<size_t>(count));
        used_ += count;
        return true;
    }
    ZvObject* finish() {
        if (used_ != ZvBytes_GET_SIZE(bytes_) && _ZvBytes_Resize(&bytes_, used_) < 0) return nullptr;
        ZvObject* r = bytes_;
        bytes_ = nullptr;
        return r;
    }

private:
    bool grow() {
        Zv_ssize_t cap = ZvBytes_GET_SIZE(bytes_);
        // Refuses before the doubled size could overflow.
        if (cap > ZV_SSIZE_T_MAX / 2) {
            ZvErr_NoMemory();
            return false;
        }
        return _ZvBytes_Resize(&bytes_, 2 * cap) == 0;
    }
    ZvObject* bytes_ = nullptr;
    // Bytes written so far; the object's own size is the capacity until finish cuts it.
    Zv_ssize_t used_ = 0;
};

ZvObject* rle_decode(const unsigned char* in, Zv_ssize_t n) {
    const unsigned char* end = in + n;
    // Also keeps the starting capacity of 2 * n above zero.
    if (n == 0) return ZvBytes_FromStringAndSize(nullptr, 0);
    if (n > ZV_SSIZE_T_MAX / 2) return ZvErr_NoMemory();
    GrowingOutput out;
    if (!out.start(2 * n)) return nullptr;
    unsigned char c = *in++;
    // At the start there is no byte for a run to repeat, so a marker is accepted only as the
    // literal pair 0x90 0x00. c still holds 0x90 and is written below.
    if (c == kRunChar) {
        if (in == end) return raise(Incomplete, "");
        if (*in++ != 0) return raise(Error, "Orphaned RLE code at start");
    }
    if (!out.put(c)) return nullptr;
    while (in < end) {
        c = *in++;
        if (c != kRunChar) {
            if (!out.put(c)) return nullptr;
            continue;
        }
        // The input was cut between a marker and its count, so more data could complete it.
        if (in == end) return raise(Incomplete, "");
        // After 'a', the pair 0x90 5 adds four copies, five in all. A count of 1 adds none, and 0
        // stands for a literal 0x90, which a following run may repeat in turn.
        unsigned char count = *in++;
        // A count is the run's whole length, its first byte already written.
        bool ok = count == 0 ? out.put(kRunChar) : out.repeat_last(count - 1);
        if (!ok) return nullptr;
    }
    return out.finish();
}

ZvObject* octetext_rledecode_hqx(ZvObject*, ZvObject* args) { return with_bytes(args, "s*:rledecode_hqx", rle_decode); }

ZvObject* octetext_crc_hqx(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    unsigned int crc;
    if (!_ZvArg_ParseTuple_SizeT(args, "y*i:crc_hqx", &view, &crc)) return nullptr;
    ViewGuard guard(&view);
    const unsigned char* in = bytes_of(view);
    // The register's high byte, mixed with the input byte, picks the table entry, and the low byte
    // moves up. The mask keeps the register to 16 bits. From 0, the byte 1 gives 0x1021. Passing a
    // result back in continues the sum, and empty data returns the given value.
    for (Zv_ssize_t i = 0; i < view.length; i++) crc = ((crc << 8) & 0xFF00) ^ crctab_hqx[((crc >> 8) & 0xFF) ^ in[i]];
    return Zv_BuildValue("i", static_cast<int>(crc));
}

ZvObject* octetext_crc32(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    unsigned int start = 0;
    if (!_ZvArg_ParseTuple_SizeT(args, "y*|I:crc32", &view, &start)) return nullptr;
    ViewGuard guard(&view);
    uLong crc = start;
    // zlib takes its length as a uInt, which can be narrower than the view's length, so crc is
    // carried from piece to piece.
    zv::feed_in_pieces(bytes_of(view), view.length,
                       [&crc](const unsigned char* p, int count) { crc = crc32(crc, p, static_cast<uInt>(count)); });
    // uLong can be wider than 32 bits; the mask keeps the result to the CRC's range.
    return ZvLong_FromUnsignedLong(crc & 0xFFFFFFFFUL);
}

// ---- hexadecimal -------------------------------------------------------------------------------

ZvObject* hex_encode(const unsigned char* in, Zv_ssize_t n) {
    if (n > ZV_SSIZE_T_MAX / 2) return ZvErr_NoMemory();
    Output out;
    // The size is exact, so finish has nothing to cut: 0xAF always becomes the two characters
    // "af".
    unsigned char* o = out.start(2 * n);
    if (!o) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        *o++ = kLowerHex[in[i] >> 4];
        *o++ = kLowerHex[in[i] & 0xF];
    }
    return out.finish(o);
}

ZvObject* octetext_hexlify(ZvObject*, ZvObject* args) { return with_bytes(args, "y*:b2a_hex", hex_encode); }

// The value of each hexadecimal digit (either case), -1 for every other byte.
constexpr Table<signed char, 256> make_hex_values() {
    Table<signed char, 256> t{};
    for (int c = 0; c < 256; c++) {
        // Negative marks a byte that is no digit, which is why the table's element type is signed.
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        t.v[c] = static_cast<signed char>(v);
    }
    return t;
}
constexpr auto hex_values = make_hex_values();

int to_int(unsigned char c) { return hex_values[c]; }

ZvObject* hex_decode(const unsigned char* in, Zv_ssize_t n) {
    if (n % 2 != 0) return raise(Error, "Odd-length string");
    Output out;
    unsigned char* o = out.start(n / 2);
    if (!o) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i += 2) {
        int hi = to_int(in[i]), lo = to_int(in[i + 1]);
        // Tested before the halves are joined, as a -1 would spoil the byte. "4a" gives 4 and 10,
        // hence 0x4A.
        if (hi < 0 || lo < 0) return raise(Error, "Non-hexadecimal digit found");
        *o++ = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out.finish(o);
}

ZvObject* octetext_unhexlify(ZvObject*, ZvObject* args) { return with_bytes(args, "s*:a2b_hex", hex_decode); }

// ---- quoted-printable ----------------------------------------------------------------------------

ZvObject* octetext_a2b_qp(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"data", "header", nullptr};
    ZvBufferView view;
    int header = 0;
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kwargs, "s*|i:a2b_qp", const_cast<char**>(kwlist), &view, &header))
        return nullptr;
    ViewGuard guard(&view);
    const unsigned char* data = bytes_of(view);
    Zv_ssize_t n = view.length;
    ZeroedBlock block;
    // Decoding does not lengthen the data: each byte written uses up at least one byte of input,
    // so n is enough.
    unsigned char* odata = block.start(n);
    if (!odata) return nullptr;
    Zv_ssize_t in = 0, out = 0;
    while (in < n) {
        unsigned char c = data[in];
        if (c != '=') {
            // In header text an underscore stands for a space; elsewhere it is kept.
            odata[out++] = header && c == '_' ? ' ' : c;
            in++;
            continue;
        }
        in++;
        // A lone '=' at the very end is dropped.
        if (in >= n) break;
        c = data[in];
        if (c == '\n') {
            in++;
        } else if (c == '\r') {
            // A soft line break: the rest of the line goes, its '\n' included.
            while (in < n && data[in] != '\n') in++;
            if (in < n) in++;
        } else if (c == '=') {
            odata[out++] = '=';
            in++;
        } else if (in + 1 < n && to_int(c) >= 0 && to_int(data[in + 1]) >= 0) {
            // "=41" becomes 0x41, the letter 'A'; digits of either case are read.
            odata[out++] = static_cast<unsigned char>(to_int(c) << 4 | to_int(data[in + 1]));
            in += 2;
        } else {
            // An '=' that starts no known sequence is kept. The character after it is not
            // consumed, so the next round treats it as ordinary text and "=zz" comes out
            // unchanged.
            odata[out++] = '=';
        }
    }
    return ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(odata), out);
}

struct QpOptions {
    bool quotetabs, istext, header, crlf;
};

// One pass of the quoted-printable encoder over data[0, n). With Write false it only
// counts, and for the whitespace before a hard line break it looks at the input byte
// instead of the output, which never counts less than the writing pass writes.
template <bool Write>
Zv_ssize_t qp_encode(const unsigned char* data, Zv_ssize_t n, const QpOptions& opt, unsigned char* odata) {
    Zv_ssize_t in = 0, out = 0;
    // Characters on the current output line. Both passes update it alike, so they break lines at
    // the same places.
    int linelen = 0;
    auto put = [&](unsigned char c) {
        // The counting pass is given a null odata, so the store must not even be compiled into it.
        if constexpr (Write) odata[out] = c;
        out++;
    };
    auto line_break = [&] {
        if (opt.crlf) put('\r');
        put('\n');
    };
    auto soft_break = [&] {
        put('=');
        line_break();
        linelen = 0;
    };
    auto put_hex = [&](unsigned char c) {
        put(kUpperHex[c >> 4]);
        put(kUpperHex[c & 0xF]);
    };
    while (in < n) {
        unsigned char c = data[in];
        bool last = in + 1 == n;
        unsigned char next = last ? 0 : data[in + 1];
        // Quoted are bytes above 126, '=', an underscore in header mode (where it stands for a
        // space), and a dot alone on its line, which would end a message in SMTP. So are line
        // breaks when the data is not text, a blank at the end of the data, and control
        // characters; other tabs and spaces only if quotetabs asks for it.
        bool encode = c > 126 || c == '=' || (opt.header && c == '_') ||
                      (c == '.' && linelen == 0 && (last || next == '\n' || next == '\r' || next == 0)) ||
                      (!opt.istext && (c == '\r' || c == '\n')) || ((c == '\t' || c == ' ') && last) ||
                      (c < 33 && c != '\r' && c != '\n' && (opt.quotetabs || (c != '\t' && c != ' ')));
        if (encode) {
            // Keeps the three characters together and leaves a column for a later '='. At 72 they
            // still fit, ending at 75; at 73 the line is broken first.
            if (linelen + 3 >= kQpLineMax) soft_break();
            put('=');
            put_hex(c);
            linelen += 3;
            in++;
        } else if (opt.istext && (c == '\n' || (c == '\r' && next == '\n'))) {
            // No line may end in whitespace: a blank written last is quoted.
            if constexpr (Write) {
                // The blank's place takes the '=' and two digits follow, a growth of two bytes: "a
                // " before a newline becomes "a=20". A blank already quoted, or written as an
                // underscore, ends in another character and is left alone.
                if (out > 0 && (odata[out - 1] == ' ' || odata[out - 1] == '\t')) {
                    unsigned char blank = odata[out - 1];
                    odata[out - 1] = '=';
                    put_hex(blank);
                }
            } else if (in > 0 && (data[in - 1] == ' ' || data[in - 1] == '\t')) {
                // Looks at the input, so it also counts blanks the writing pass will not expand;
                // the size may come out too large.
                out += 2;
            }
            line_break();
            linelen = 0;
            in += c == '\r' ? 2 : 1;
        } else {
            // With 75 characters on the line, the 76th column is kept for the '=' of a soft break.
            // The last character of the data, or one just before a newline, may use that column
            // itself.
            if (!last && next != '\n' && linelen + 1 >= kQpLineMax) soft_break();
            linelen++;
            put(opt.header && c == ' ' ? '_' : c);
            in++;
        }
    }
    return out;
}

// Runs the encoder twice with the same options, first to get a size that is large enough and then
// to write. istext is on unless the caller turns it off.
ZvObject* octetext_b2a_qp(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"data", "quotetabs", "istext", "header", nullptr};
    ZvBufferView view;
    int quotetabs = 0, istext = 1, header = 0;
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kwargs, "y*|iii:b2a_qp", const_cast<char**>(kwlist), &view,
                                            &quotetabs, &istext, &header))
        return nullptr;
    ViewGuard guard(&view);
    const unsigned char* data = bytes_of(view);
    Zv_ssize_t n = view.length;
    // The first line break decides the style of every break written.
    const void* nl = n ? std::memchr(data, '\n', static_cast<size_t>(n)) : nullptr;
    // A newline in the first position has nothing before it, so that is tested before looking
    // back. "a\r\nb" selects CRLF.
    bool crlf = nl && nl != data && static_cast<const unsigned char*>(nl)[-1] == '\r';
    QpOptions opt{quotetabs != 0, istext != 0, header != 0, crlf};
    Zv_ssize_t size = qp_encode<false>(data, n, opt, nullptr);
    ZeroedBlock block;
    unsigned char* odata = block.start(size);
    if (!odata) return nullptr;
    Zv_ssize_t written = qp_encode<true>(data, n, opt, odata);
    // Copies only what was written, since size may be larger.
    return ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(odata), written);
}

// ---- Module --------------------------------------------------------------------------------------

ZvMethodEntry octetext_methods[] = {
    {"a2b_uu", octetext_a2b_uu, METH_POSITIONAL, "(ascii) -> bin. Decode a line of uuencoded data"},
    {"b2a_uu", octetext_b2a_uu, METH_POSITIONAL, "(bin) -> ascii. Uuencode line of data"},
    {"a2b_base64", octetext_a2b_base64, METH_POSITIONAL, "(ascii) -> bin. Decode a line of base64 data"},
    {"b2a_base64", octetext_b2a_base64, METH_POSITIONAL, "(bin) -> ascii. Base64-code line of data"},
    {"a2b_hqx", octetext_a2b_hqx, METH_POSITIONAL, "ascii -> bin, done. Decode .hqx coding"},
    {"b2a_hqx", octetext_b2a_hqx, METH_POSITIONAL, "Encode .hqx data"},
    {"b2a_hex", octetext_hexlify, METH_POSITIONAL,
     "b2a_hex(data) -> s; Hexadecimal representation of binary data.\n\n"
     "This function is also available as \"hexlify()\"."},
    {"a2b_hex", octetext_unhexlify, METH_POSITIONAL,
     "a2b_hex(hexstr) -> s; Binary data of hexadecimal representation.\n\n"
     "hexstr must contain an even number of hex digits (upper or lower case).\n"
     "This function is also available as \"unhexlify()\""},
    {"hexlify", octetext_hexlify, METH_POSITIONAL, "b2a_hex(data) -> s; Hexadecimal representation of binary data."},
    {"unhexlify", octetext_unhexlify, METH_POSITIONAL,
     "a2b_hex(hexstr) -> s; Binary data of hexadecimal representation."},
    {"rlecode_hqx", octetext_rlecode_hqx, METH_POSITIONAL, "Binhex RLE-code binary data"},
    {"rledecode_hqx", octetext_rledecode_hqx, METH_POSITIONAL, "Decode hexbin RLE-coded string"},
    {"crc_hqx", octetext_crc_hqx, METH_POSITIONAL, "(data, oldcrc) -> newcrc. Compute hqx CRC incrementally"},
    {"crc32", octetext_crc32, METH_POSITIONAL, "(data, oldcrc = 0) -> newcrc. Compute CRC-32 incrementally"},
    {"a2b_qp", kw_fn(octetext_a2b_qp), METH_POSITIONAL | METH_WITH_KEYWORDS, "Decode a string of qp-encoded data"},
    {"b2a_qp", kw_fn(octetext_b2a_qp), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "b2a_qp(data, quotetabs=0, istext=1, header=0) -> s; \n"
     " Encode a string using quoted-printable encoding. \n\n"
     "On encoding, when istext is set, newlines are not encoded, and white \n"
     "space at end of lines is.  When istext is not set, \\r and \\n (CR/LF) are \n"
     "both encoded.  When quotetabs is set, space and tabs are encoded."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef octetext_module = {
    ZvModuleDefHead_INIT,
    "octetext",
    "Conversion between binary data and ASCII",
    -1,
    octetext_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_octetext(void) {
    ZvObject* m = ZvModule_Create2(&octetext_module, 1013);
    if (!m) return nullptr;
    Ref module = Ref::steal(m);
    ZvObject* d = ZvModule_GetDict(m);
    if (!d) return nullptr;
    // Deriving from ValueError lets callers catch malformed input as such; Incomplete is not given
    // that base.
    Error = ZvErr_NewException("octetext.Error", ZvExc_ValueError, nullptr);
    // The dictionary takes a reference of its own, so the static pointer keeps the one from
    // creation.
    if (Error) ZvDict_SetItemString(d, "Error", Error);
    Incomplete = ZvErr_NewException("octetext.Incomplete", nullptr, nullptr);
    if (Incomplete) ZvDict_SetItemString(d, "Incomplete", Incomplete);
    // One test covers the four steps above, whose results are not checked singly; the module is
    // dropped if any left an error set.
    if (ZvErr_Occurred()) return nullptr;
    return module.release();
}
