// The str methods: case mapping, predicates, padding, stripping, tabs, counting and
// finding, prefix tests, splitting, joining, replacing, partitioning and translation
// tables; the exported calls behind them; and the method table of the type.
#include <cstring>

#include "formatter.hpp"
#include "stringlib/fastsearch.hpp"
#include "unicode_format_engine.hpp"
#include "unicodeobject.hpp"
#include "zv_unicodectype.h"

namespace zv {

namespace {

using Unit = ZvCodeUnit;

// An exact str returns itself; a subclass instance a new exact str of the same units.
ZvObject* self_or_copy(ZvObject* self) {
    // Sharing is limited to the exact type: a str method must not hand back an instance of the
    // subclass, which may carry more than its units.
    if (ZvUnicode_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    return ZvUnicodeUCS2_FromUnicode(str_units(self), str_length(self));
}

// The table covers units below 128 without a call into the character database.
inline bool is_space(Unit u) { return u < 128 ? _Zv_ascii_whitespace[u] != 0 : _ZvUnicodeUCS2_IsWhitespace(u) != 0; }

inline bool is_linebreak(Unit u) {
    if (u < 128) return u == 0x0A || u == 0x0D || u == 0x1C || u == 0x1D || u == 0x1E;
    // The bloom test is a cheap first filter that can let wrong units through, so a hit still
    // needs the exact lookup.
    return bloom_linebreak_may_hold(u) && _ZvUnicodeUCS2_IsLinebreak(u);
}

ZvObject* bool_of(bool b) { return ZvBool_FromLong(b ? 1 : 0); }

// Adapter with the signature an "O&" argument needs; count and the prefix tests use it to read
// start and end with slice rules.
int slice_index_conv(ZvObject* o, void* p) { return _ZvEval_SliceIndex(o, static_cast<Zv_ssize_t*>(p)); }

// ---- Case mapping ----------------------------------------------------------------------

using Fixup = bool (*)(Unit* s, Zv_ssize_t n);

// Maps every unit; reports whether any changed, so an unchanged text can be shared.
template <ZvCodeUnit (*Map)(ZvCodeUnit)>
bool fixmap(Unit* s, Zv_ssize_t n) {
    bool changed = false;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        Unit m = Map(s[i]);
        if (m != s[i]) {
            changed = true;
            s[i] = m;
        }
    }
    return changed;
}

// The mappings go one unit to one unit, so the result has the length of the input and can be
// edited in place.
constexpr Fixup fixupper = fixmap<_ZvUnicodeUCS2_ToUppercase>;
constexpr Fixup fixlower = fixmap<_ZvUnicodeUCS2_ToLowercase>;

bool fixswapcase(Unit* s, Zv_ssize_t n) {
    bool changed = false;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        // The else matters: a unit just made lower case must not reach the second test, which
        // would turn it back. Units that neither test accepts stay as they are.
        if (_ZvUnicodeUCS2_IsUppercase(s[i])) {
            s[i] = _ZvUnicodeUCS2_ToLowercase(s[i]);
            changed = true;
        } else if (_ZvUnicodeUCS2_IsLowercase(s[i])) {
            s[i] = _ZvUnicodeUCS2_ToUppercase(s[i]);
            changed = true;
        }
    }
    return changed;
}

bool fixcapitalize(Unit* s, Zv_ssize_t n) {
    if (n == 0) return false;
    bool changed = false;
    // The first unit is changed only when it counts as lower case, and it gets the upper case
    // mapping, not the title case one that fixtitle uses.
    if (_ZvUnicodeUCS2_IsLowercase(s[0])) {
        s[0] = _ZvUnicodeUCS2_ToUppercase(s[0]);
        changed = true;
    }
    for (Zv_ssize_t i = 1; i < n; ++i) {
        if (_ZvUnicodeUCS2_IsUppercase(s[i])) {
            s[i] = _ZvUnicodeUCS2_ToLowercase(s[i]);
            changed = true;
        }
    }
    return changed;
}

// A unit after a cased one is lowered and any other gets title case, so a word starts after any
// uncased unit. "they're" becomes "They'Re", because the apostrophe clears previous_cased. Texts
// of several units report a change without comparing, so fixup then returns a new str.
bool fixtitle(Unit* s, Zv_ssize_t n) {
    if (n == 1) {
        Unit m = _ZvUnicodeUCS2_ToTitlecase(s[0]);
        if (m == s[0]) return false;
        s[0] = m;
        return true;
    }
    bool previous_cased = false;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        Unit u = s[i];
        s[i] = previous_cased ? _ZvUnicodeUCS2_ToLowercase(u) : _ZvUnicodeUCS2_ToTitlecase(u);
        // The test looks at the original unit u, not at what was just written to s[i].
        previous_cased = _ZvUnicodeUCS2_IsLowercase(u) || _ZvUnicodeUCS2_IsUppercase(u) || _ZvUnicodeUCS2_IsTitlecase(u);
    }
    return true;
}

// Runs a mapping on a private copy, so self is not touched. When the mapping reports no change, an
// exact str is returned itself and the copy dropped; a subclass instance gets the copy, so the
// result is an exact str either way.
ZvObject* fixup(ZvObject* self, Fixup fn) {
    Zv_ssize_t n = str_length(self);
    ZvObject* out = _ZvUnicode_New(n);
    if (!out) return nullptr;
    // The empty text is settled before the mapping runs, with the same rule: an exact str is
    // shared, a subclass instance gets the new empty str.
    if (n == 0) {
        if (ZvUnicode_CheckExact(self)) {
            Zv_DECREF(out);
            Zv_INCREF(self);
            return self;
        }
        return out;
    }
    std::memcpy(str_units(out), str_units(self), (size_t)n * sizeof(Unit));
    if (!fn(str_units(out), n) && ZvUnicode_CheckExact(self)) {
        Zv_DECREF(out);
        Zv_INCREF(self);
        return self;
    }
    return out;
}

ZvObject* unicode_upper(ZvObject* self, ZvObject*) { return fixup(self, fixupper); }
ZvObject* unicode_lower(ZvObject* self, ZvObject*) { return fixup(self, fixlower); }
ZvObject* unicode_swapcase(ZvObject* self, ZvObject*) { return fixup(self, fixswapcase); }
ZvObject* unicode_capitalize(ZvObject* self, ZvObject*) { return fixup(self, fixcapitalize); }
ZvObject* unicode_title(ZvObject* self, ZvObject*) { return fixup(self, fixtitle); }

// ---- Predicates ------------------------------------------------------------------------

ZvObject* unicode_islower(ZvObject* self, ZvObject*) {
    const Unit* p = str_units(self);
    Zv_ssize_t n = str_length(self);
    bool cased = false;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        // One upper or title case unit decides the answer. Uncased units are passed over, but at
        // least one lower case unit must be seen: "a1" is true, while "1" and the empty text are
        // false.
        if (_ZvUnicodeUCS2_IsUppercase(p[i]) || _ZvUnicodeUCS2_IsTitlecase(p[i])) return bool_of(false);
        if (_ZvUnicodeUCS2_IsLowercase(p[i])) cased = true;
    }
    return bool_of(cased);
}

ZvObject* unicode_isupper(ZvObject* self, ZvObject*) {
    const Unit* p = str_units(self);
    Zv_ssize_t n = str_length(self);
    bool cased = false;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        // Mirror of unicode_islower: a lower or title case unit ends the scan with false, and a
        // text without any upper case unit is false as well.
        if (_ZvUnicodeUCS2_IsLowercase(p[i]) || _ZvUnicodeUCS2_IsTitlecase(p[i])) return bool_of(false);
        if (_ZvUnicodeUCS2_IsUppercase(p[i])) cased = true;
    }
    return bool_of(cased);
}

// Upper or title case may stand only after an uncased unit or at the start, and lower case only
// after a cased one. "Ab C" passes; "Ab C1d" fails at "d", because the "1" cleared previous_cased.
ZvObject* unicode_istitle(ZvObject* self, ZvObject*) {
    const Unit* p = str_units(self);
    Zv_ssize_t n = str_length(self);
    bool cased = false, previous_cased = false;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        Unit u = p[i];
        if (_ZvUnicodeUCS2_IsUppercase(u) || _ZvUnicodeUCS2_IsTitlecase(u)) {
            if (previous_cased) return bool_of(false);
            previous_cased = cased = true;
        } else if (_ZvUnicodeUCS2_IsLowercase(u)) {
            if (!previous_cased) return bool_of(false);
            previous_cased = cased = true;
        } else {
            previous_cased = false;
        }
    }
    return bool_of(cased);
}

template <bool (*Test)(Unit)>
ZvObject* all_units(ZvObject* self, ZvObject*) {
    const Unit* p = str_units(self);
    Zv_ssize_t n = str_length(self);
    // The empty text is false here, although the loop below would find nothing against it.
    if (n == 0) return bool_of(false);
    for (Zv_ssize_t i = 0; i < n; ++i)
        if (!Test(p[i])) return bool_of(false);
    return bool_of(true);
}

// These wrappers give the database calls the exact type bool (*)(Unit) that the template argument
// of all_units requires.
bool t_space(Unit u) { return is_space(u); }
bool t_alpha(Unit u) { return _ZvUnicodeUCS2_IsAlpha(u); }
bool t_decimal(Unit u) { return _ZvUnicodeUCS2_IsDecimalDigit(u); }
bool t_digit(Unit u) { return _ZvUnicodeUCS2_IsDigit(u); }
bool t_numeric(Unit u) { return _ZvUnicodeUCS2_IsNumeric(u); }
// A unit passes when any one of the four tests accepts it, so the kinds may be mixed within a
// text.
bool t_alnum(Unit u) {
    return _ZvUnicodeUCS2_IsAlpha(u) || _ZvUnicodeUCS2_IsDecimalDigit(u) || _ZvUnicodeUCS2_IsDigit(u) ||
           _ZvUnicodeUCS2_IsNumeric(u);
}

ZvObject* unicode_isidentifier(ZvObject* self, ZvObject*) { return bool_of(ZvUnicodeUCS2_IsIdentifier(self)); }

ZvObject* unicode_isprintable(ZvObject* self, ZvObject*) {
    const Unit* p = str_units(self);
    Zv_ssize_t n = str_length(self);
    // There is no check for an empty text, so it counts as printable, unlike in the all_units
    // predicates.
    for (Zv_ssize_t i = 0; i < n; ++i)
        if (!_ZvUnicodeUCS2_IsPrintable(p[i])) return bool_of(false);
    return bool_of(true);
}

// ---- Padding ---------------------------------------------------------------------------

ZvObject* pad(ZvObject* self, Zv_ssize_t left, Zv_ssize_t right, Unit fill) {
    // Negative amounts count as zero, so ljust and rjust can pass width minus length for a
    // subclass instance that is already wide enough and get a plain copy.
    if (left < 0) left = 0;
    if (right < 0) right = 0;
    if (left == 0 && right == 0 && ZvUnicode_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    Zv_ssize_t n = str_length(self);
    // The order of the tests matters: once left is known to fit beside n, the sum left + n in the
    // second test cannot overflow.
    if (left > ZV_SSIZE_T_MAX - n || right > ZV_SSIZE_T_MAX - (left + n)) {
        ZvErr_SetString(ZvExc_OverflowError, "padded string is too long");
        return nullptr;
    }
    ZvObject* out = _ZvUnicode_New(left + n + right);
    if (!out) return nullptr;
    Unit* w = str_units(out);
    for (Zv_ssize_t i = 0; i < left; ++i) w[i] = fill;
    std::memcpy(w + left, str_units(self), (size_t)n * sizeof(Unit));
    for (Zv_ssize_t i = 0; i < right; ++i) w[left + n + i] = fill;
    return out;
}

// Converter for the "O&" fill argument: returns 1 after storing the unit, or 0 with an exception
// set and *fill left alone. The callers preset the fill to a space, which stands when the argument
// is missing.
int convert_uc(ZvObject* obj, void* addr) {
    Unit* fill = static_cast<Unit*>(addr);
    ZvObject* s = ZvUnicodeUCS2_FromObject(obj);
    if (!s) {
        // The error of the conversion is dropped in favour of a message that names the fill
        // character.
        ZvErr_Clear();
        ZvErr_SetString(ZvExc_TypeError, "The fill character cannot be converted to Unicode");
        return 0;
    }
    if (str_length(s) != 1) {
        ZvErr_SetString(ZvExc_TypeError, "The fill character must be exactly one character long");
        Zv_DECREF(s);
        return 0;
    }
    *fill = str_units(s)[0];
    // The unit has been copied out by now, so s can be released.
    Zv_DECREF(s);
    return 1;
}

ZvObject* unicode_center(ZvObject* self, ZvObject* args) {
    Zv_ssize_t width;
    Unit fill = ' ';
    if (!_ZvArg_ParseTuple_SizeT(args, "n|O&:center", &width, convert_uc, &fill)) return nullptr;
    Zv_ssize_t n = str_length(self);
    if (n >= width && ZvUnicode_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    Zv_ssize_t margin = width - n;
    // An odd margin leaves one unit over, which goes left when width is odd and right when it is
    // even. "ab" in 5: margin 3, left 1 + 1 = 2, right 1. "abc" in 6: margin 3, left 1 + 0 = 1,
    // right 2.
    Zv_ssize_t left = margin / 2 + (margin & width & 1);
    return pad(self, left, margin - left, fill);
}

ZvObject* unicode_ljust(ZvObject* self, ZvObject* args) {
    Zv_ssize_t width;
    Unit fill = ' ';
    if (!_ZvArg_ParseTuple_SizeT(args, "n|O&:ljust", &width, convert_uc, &fill)) return nullptr;
    // An exact str that is wide enough is shared. A subclass instance goes on to pad, which sees
    // an amount of zero or less and copies the text.
    if (str_length(self) >= width && ZvUnicode_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    return pad(self, 0, width - str_length(self), fill);
}

ZvObject* unicode_rjust(ZvObject* self, ZvObject* args) {
    Zv_ssize_t width;
    Unit fill = ' ';
    if (!_ZvArg_ParseTuple_SizeT(args, "n|O&:rjust", &width, convert_uc, &fill)) return nullptr;
    // Same rule as in unicode_ljust; here the padding goes on the left.
    if (str_length(self) >= width && ZvUnicode_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    return pad(self, width - str_length(self), 0, fill);
}

ZvObject* unicode_zfill(ZvObject* self, ZvObject* args) {
    Zv_ssize_t width;
    if (!_ZvArg_ParseTuple_SizeT(args, "n:zfill", &width)) return nullptr;
    if (str_length(self) >= width) return self_or_copy(self);
    // The test above makes fill at least 1, so pad returns a new str and not self, and the result
    // can be edited in place.
    Zv_ssize_t fill = width - str_length(self);
    ZvObject* out = pad(self, fill, 0, '0');
    if (!out) return nullptr;
    Unit* w = str_units(out);
    // A sign that ended up behind the zeros is swapped to the front. For "-7" in width 4, fill is
    // 2 and pad gives "00-7"; w[2] is the sign, so w[0] takes it and w[2] becomes '0', giving
    // "-007".
    if (w[fill] == '+' || w[fill] == '-') {
        w[0] = w[fill];
        w[fill] = '0';
    }
    return out;
}

// ---- Stripping -------------------------------------------------------------------------

constexpr int LEFTSTRIP = 0, RIGHTSTRIP = 1, BOTHSTRIP = 2;
// Indexed by striptype, so the order must follow LEFTSTRIP, RIGHTSTRIP, BOTHSTRIP.
const char* const kStripNames[] = {"lstrip", "rstrip", "strip"};

ZvObject* strip_result(ZvObject* self, Zv_ssize_t i, Zv_ssize_t j) {
    // When nothing was cut off, an exact str comes back itself; otherwise a new str is made from
    // [i, j), which may be empty.
    if (i == 0 && j == str_length(self)) return self_or_copy(self);
    return ZvUnicodeUCS2_FromUnicode(str_units(self) + i, j - i);
}

ZvObject* do_strip(ZvObject* self, int striptype) {
    const Unit* s = str_units(self);
    Zv_ssize_t len = str_length(self), i = 0, j = len;
    if (striptype != RIGHTSTRIP)
        while (i < len && is_space(s[i])) ++i;
    // The right scan stops at i, so a text of whitespace alone is used up by the left scan and
    // leaves i equal to j, an empty range.
    if (striptype != LEFTSTRIP)
        while (j > i && is_space(s[j - 1])) --j;
    return strip_result(self, i, j);
}

ZvObject* do_argstrip(ZvObject* self, int striptype, ZvObject* args) {
    ZvObject* chars = Zv_None;
    // The format also carries the method name for argument errors, so it has to be chosen by
    // striptype.
    if (!ZvArg_ParseTuple(args, striptype == LEFTSTRIP ? "|O:lstrip" : striptype == RIGHTSTRIP ? "|O:rstrip" : "|O:strip",
                          &chars))
        return nullptr;
    // None and a missing argument mean the same: strip whitespace. A str goes to _ZvUnicode_XStrip
    // as a set of units, and any other type is refused.
    if (chars == Zv_None) return do_strip(self, striptype);
    if (ZvUnicode_Check(chars)) return _ZvUnicode_XStrip(self, striptype, chars);
    ZvErr_Format(ZvExc_TypeError, "%s arg must be None or str", kStripNames[striptype]);
    return nullptr;
}

ZvObject* unicode_strip(ZvObject* self, ZvObject* args) { return do_argstrip(self, BOTHSTRIP, args); }
ZvObject* unicode_lstrip(ZvObject* self, ZvObject* args) { return do_argstrip(self, LEFTSTRIP, args); }
ZvObject* unicode_rstrip(ZvObject* self, ZvObject* args) { return do_argstrip(self, RIGHTSTRIP, args); }

// ---- Tabs ------------------------------------------------------------------------------

ZvObject* unicode_expandtabs(ZvObject* self, ZvObject* args) {
    int tabsize = 8;
    if (!ZvArg_ParseTuple(args, "|i:expandtabs", &tabsize)) return nullptr;
    const Unit* p = str_units(self);
    Zv_ssize_t n = str_length(self);
    Zv_ssize_t total = 0, col = 0;
    // Returning nullptr from the lambda lets the measuring loop set the error and leave in one
    // statement.
    auto too_long = [] {
        ZvErr_SetString(ZvExc_OverflowError, "new string is too long");
        return nullptr;
    };
    for (Zv_ssize_t i = 0; i < n; ++i) {
        Unit u = p[i];
        if (u == '\t') {
            if (tabsize > 0) {
                // A tab fills up to the next multiple of tabsize. For "ab\tc" with tabsize 4, col
                // is 2, inc is 2 and "c" lands in column 4, so the result has 5 units. At a column
                // that is already a multiple, the tab takes the full tabsize.
                Zv_ssize_t inc = tabsize - (col % tabsize);
                if (col > ZV_SSIZE_T_MAX - inc) return too_long();
                col += inc;
            }
        } else {
            if (col > ZV_SSIZE_T_MAX - 1) return too_long();
            ++col;
            // A line end is counted in its own line; then the line moves to total and columns
            // start again at 0. A tabsize of zero or less drops the tabs.
            if (u == '\n' || u == '\r') {
                if (total > ZV_SSIZE_T_MAX - col) return too_long();
                total += col;
                col = 0;
            }
        }
    }
    // The last line has no break behind it, so its columns are still in col and are added here.
    if (total > ZV_SSIZE_T_MAX - col) return too_long();
    ZvObject* out = _ZvUnicode_New(total + col);
    if (!out) return nullptr;
    Unit* w = str_units(out);
    // The second pass needs its own column count; the one left over from measuring would misplace
    // the first tabs.
    col = 0;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        Unit u = p[i];
        if (u == '\t') {
            if (tabsize > 0) {
                Zv_ssize_t inc = tabsize - (col % tabsize);
                col += inc;
                while (inc-- > 0) *w++ = ' ';
            }
        } else {
            *w++ = u;
            ++col;
            if (u == '\n' || u == '\r') col = 0;
        }
    }
    return out;
}

// ---- Counting and finding --------------------------------------------------------------

ZvObject* unicode_count(ZvObject* self, ZvObject* args) {
    ZvObject* sub_obj;
    Zv_ssize_t start = 0, end = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, "O|O&O&:count", &sub_obj, slice_index_conv, &start, slice_index_conv, &end))
        return nullptr;
    // Accepts what ZvUnicodeUCS2_FromObject can convert. The reference it returns is owned here
    // and released after the count.
    ZvObject* sub = ZvUnicodeUCS2_FromObject(sub_obj);
    if (!sub) return nullptr;
    Zv_ssize_t c = stringlib::count_slice(str_units(self), str_length(self), str_units(sub), str_length(sub), start, end);
    Zv_DECREF(sub);
    return ZvLong_FromSsize_t(c);
}

// Shared body of find, rfind, index and rindex: forward picks the search and raise decides whether
// a miss becomes ValueError or the negative result is returned as an int.
ZvObject* find_common(ZvObject* self, ZvObject* args, bool forward, bool raise) {
    ZvObject* sub;
    Zv_ssize_t start, end;
    if (!_ParseTupleFinds(args, &sub, &start, &end)) return nullptr;
    Zv_ssize_t r = forward
                       ? stringlib::find_slice(str_units(self), str_length(self), str_units(sub), str_length(sub), start, end)
                       : stringlib::rfind_slice(str_units(self), str_length(self), str_units(sub), str_length(sub), start, end);
    // sub is owned by this function after the parse, and it is released before the result is
    // looked at so that both exits are covered.
    Zv_DECREF(sub);
    if (r < 0 && raise) {
        ZvErr_SetString(ZvExc_ValueError, "substring not found");
        return nullptr;
    }
    return ZvLong_FromSsize_t(r);
}

ZvObject* unicode_find(ZvObject* self, ZvObject* args) { return find_common(self, args, true, false); }
ZvObject* unicode_rfind(ZvObject* self, ZvObject* args) { return find_common(self, args, false, false); }
ZvObject* unicode_index(ZvObject* self, ZvObject* args) { return find_common(self, args, true, true); }
ZvObject* unicode_rindex(ZvObject* self, ZvObject* args) { return find_common(self, args, false, true); }

// ---- Prefix and suffix -----------------------------------------------------------------

int tailmatch(ZvObject* self, ZvObject* sub, Zv_ssize_t start, Zv_ssize_t end, int direction) {
    Zv_ssize_t m = str_length(sub);
    // An empty sub matches before the slice is looked at, so start and end have no influence on
    // it.
    if (m == 0) return 1;
    stringlib::adjust_slice(str_length(self), start, end);
    // end turns into the last position where sub could begin; if that lies before start, sub is
    // longer than the slice. For "hello" and the suffix "lo", end is 5 - 2 = 3 and the comparison
    // starts at index 3.
    end -= m;
    if (end < start) return 0;
    const Unit* s = str_units(self);
    const Unit* p = str_units(sub);
    Zv_ssize_t at = direction > 0 ? end : start;
    // Comparing the first and last units rejects most mismatches before the memcmp. Both reads are
    // in range because m is at least 1 and the slice holds m units from at.
    if (s[at] != p[0] || s[at + m - 1] != p[m - 1]) return 0;
    return std::memcmp(s + at, p, (size_t)m * sizeof(Unit)) == 0;
}

// The format names the method for argument errors, and direction selects the prefix (negative) or
// suffix (positive) test, so the two must be passed as a matching pair.
ZvObject* startsendswith(ZvObject* self, ZvObject* args, const char* format, int direction) {
    ZvObject* subobj;
    Zv_ssize_t start = 0, end = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, format, &subobj, slice_index_conv, &start, slice_index_conv, &end)) return nullptr;
    if (ZvTuple_Check(subobj)) {
        // Tuple items are converted one by one and the first match ends the loop, so an unsuitable
        // item behind it raises nothing. An empty tuple gives false.
        for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(subobj); ++i) {
            ZvObject* sub = ZvUnicodeUCS2_FromObject(ZvTuple_GET_ITEM(subobj, i));
            if (!sub) return nullptr;
            int r = tailmatch(self, sub, start, end, direction);
            Zv_DECREF(sub);
            if (r) return bool_of(true);
        }
        return bool_of(false);
    }
    ZvObject* sub = ZvUnicodeUCS2_FromObject(subobj);
    if (!sub) return nullptr;
    int r = tailmatch(self, sub, start, end, direction);
    Zv_DECREF(sub);
    return bool_of(r);
}

ZvObject* unicode_startswith(ZvObject* self, ZvObject* args) {
    return startsendswith(self, args, "O|O&O&:startswith", -1);
}
ZvObject* unicode_endswith(ZvObject* self, ZvObject* args) { return startsendswith(self, args, "O|O&O&:endswith", 1); }

// ---- Splitting -------------------------------------------------------------------------

// Appends a new str of units [i, j) to the list; false on failure.
bool append_piece(ZvObject* list, const Unit* s, Zv_ssize_t i, Zv_ssize_t j) {
    ZvObject* piece = ZvUnicodeUCS2_FromUnicode(s + i, j - i);
    if (!piece) return false;
    int r = ZvList_Append(list, piece);
    // The local reference goes whether or not the append worked, so the caller has no piece to
    // clean up.
    Zv_DECREF(piece);
    return r == 0;
}

// Drops a partly filled list together with its pieces and gives the null to return; the exception
// is already set by the step that failed.
ZvObject* fail_list(ZvObject* list) {
    Zv_DECREF(list);
    return nullptr;
}

// The right-hand splitters append pieces from the end of the text backwards; reversing once at the
// end restores text order.
ZvObject* finish_reversed(ZvObject* list) {
    if (ZvList_Reverse(list) < 0) return fail_list(list);
    return list;
}

// Cuts at runs of whitespace, so no empty pieces arise. When maxcount runs out, the rest is kept
// as one piece with its inner and trailing whitespace: " a b  c " with maxcount 1 gives "a" and "b
// c ".
ZvObject* split_whitespace(const Unit* s, Zv_ssize_t len, Zv_ssize_t maxcount) {
    ZvObject* list = ZvList_New(0);
    if (!list) return nullptr;
    Zv_ssize_t i = 0, j;
    while (i < len && is_space(s[i])) ++i;
    while (i < len) {
        // The count is tested before a word is cut, so a limit of 0 still skips leading whitespace
        // and leaves the rest as one piece.
        if (maxcount-- <= 0) break;
        j = i;
        while (i < len && !is_space(s[i])) ++i;
        if (!append_piece(list, s, j, i)) return fail_list(list);
        while (i < len && is_space(s[i])) ++i;
    }
    // i is below len only when the limit stopped the loop. A text that is empty or all whitespace
    // therefore gives an empty list.
    if (i < len && !append_piece(list, s, i, len)) return fail_list(list);
    return list;
}

// Mirror of split_whitespace, walking i down from the end. At the limit the rest keeps its leading
// whitespace: " a b  c " with maxcount 1 collects "c", then " a b", and is reversed.
ZvObject* rsplit_whitespace(const Unit* s, Zv_ssize_t len, Zv_ssize_t maxcount) {
    ZvObject* list = ZvList_New(0);
    if (!list) return nullptr;
    Zv_ssize_t i = len, j;
    while (i > 0 && is_space(s[i - 1])) --i;
    while (i > 0) {
        if (maxcount-- <= 0) break;
        j = i;
        while (i > 0 && !is_space(s[i - 1])) --i;
        if (!append_piece(list, s, i, j)) return fail_list(list);
        while (i > 0 && is_space(s[i - 1])) --i;
    }
    if (i > 0 && !append_piece(list, s, 0, i)) return fail_list(list);
    return finish_reversed(list);
}

inline bool match_at(const Unit* s, Zv_ssize_t at, const Unit* p, Zv_ssize_t m) {
    // The caller makes sure that m is at least 1 and that m units from at lie within the text. The
    // two single comparisons spare most positions the memcmp.
    return s[at] == p[0] && s[at + m - 1] == p[m - 1] && std::memcmp(s + at, p, (size_t)m * sizeof(Unit)) == 0;
}

ZvObject* split_substring(const Unit* s, Zv_ssize_t len, const Unit* p, Zv_ssize_t m, Zv_ssize_t maxcount) {
    ZvObject* list = ZvList_New(0);
    if (!list) return nullptr;
    // i is the scanning position and cut the start of the piece not yet appended.
    Zv_ssize_t i = 0, cut = 0;
    if (m == 1) {
        // One unit: jump from match to match with the block search.
        Zv_ssize_t at;
        // find_unit searches from cut, so at is relative to it. In "a,b" the first match has cut 0
        // and at 1, the piece is [0, 1) and cut moves to 2.
        while ((at = stringlib::find_unit(s + cut, len - cut, p[0])) >= 0) {
            if (maxcount-- <= 0) break;
            if (!append_piece(list, s, cut, cut + at)) return fail_list(list);
            cut += at + 1;
        }
        // The last piece is appended even when empty, so a text that ends in the separator gives a
        // final empty piece, and a text without the separator gives one piece.
        if (!append_piece(list, s, cut, len)) return fail_list(list);
        return list;
    }
    while (i + m <= len) {
        if (match_at(s, i, p, m)) {
            if (maxcount-- <= 0) break;
            if (!append_piece(list, s, cut, i)) return fail_list(list);
            // The scan goes on behind the match, so matches do not overlap: "aaa" split at "aa"
            // gives an empty piece and then "a".
            i = cut = i + m;
        } else {
            ++i;
        }
    }
    if (!append_piece(list, s, cut, len)) return fail_list(list);
    return list;
}

// Scans from the end: j is the end of the candidate match and cut the end of the piece not yet
// appended. "aaa" split at "aa" matches at 1, which gives an empty piece and then "a"; reversed,
// that is "a" and the empty piece, the other way round from split_substring.
ZvObject* rsplit_substring(const Unit* s, Zv_ssize_t len, const Unit* p, Zv_ssize_t m, Zv_ssize_t maxcount) {
    ZvObject* list = ZvList_New(0);
    if (!list) return nullptr;
    Zv_ssize_t j = len, cut = len;
    while (j - m >= 0) {
        if (match_at(s, j - m, p, m)) {
            if (maxcount-- <= 0) break;
            if (!append_piece(list, s, j, cut)) return fail_list(list);
            j = cut = j - m;
        } else {
            --j;
        }
    }
    if (!append_piece(list, s, 0, cut)) return fail_list(list);
    return finish_reversed(list);
}

// The one-unit splitters are the substring splitters with m == 1.
ZvObject* split(ZvObject* self, ZvObject* sep, Zv_ssize_t maxcount, bool reverse) {
    // A negative limit means no limit. The largest size serves, since a text cannot have that many
    // cuts.
    if (maxcount < 0) maxcount = ZV_SSIZE_T_MAX;
    const Unit* s = str_units(self);
    Zv_ssize_t len = str_length(self);
    // A null sep selects whitespace splitting. An empty one is an error, because match_at reads
    // the first unit of the separator and the scans advance by its length.
    if (!sep) return reverse ? rsplit_whitespace(s, len, maxcount) : split_whitespace(s, len, maxcount);
    Zv_ssize_t m = str_length(sep);
    if (m == 0) {
        ZvErr_SetString(ZvExc_ValueError, "empty separator");
        return nullptr;
    }
    return reverse ? rsplit_substring(s, len, str_units(sep), m, maxcount)
                   : split_substring(s, len, str_units(sep), m, maxcount);
}

ZvObject* split_method(ZvObject* self, ZvObject* args, bool reverse) {
    ZvObject* sep = Zv_None;
    Zv_ssize_t maxsplit = -1;
    if (!_ZvArg_ParseTuple_SizeT(args, reverse ? "|On:rsplit" : "|On:split", &sep, &maxsplit)) return nullptr;
    // None becomes the null that split reads as whitespace. A str goes straight to split; other
    // types take the exported call, which converts them first.
    if (sep == Zv_None) return split(self, nullptr, maxsplit, reverse);
    if (ZvUnicode_Check(sep)) return split(self, sep, maxsplit, reverse);
    return reverse ? ZvUnicodeUCS2_RSplit(self, sep, maxsplit) : ZvUnicodeUCS2_Split(self, sep, maxsplit);
}

ZvObject* unicode_split(ZvObject* self, ZvObject* args) { return split_method(self, args, false); }
ZvObject* unicode_rsplit(ZvObject* self, ZvObject* args) { return split_method(self, args, true); }

ZvObject* splitlines(ZvObject* self, bool keepends) {
    ZvObject* list = ZvList_New(0);
    if (!list) return nullptr;
    const Unit* s = str_units(self);
    Zv_ssize_t len = str_length(self);
    Zv_ssize_t i = 0;
    while (i < len) {
        Zv_ssize_t j = i;
        while (i < len && !is_linebreak(s[i])) ++i;
        Zv_ssize_t eol = i;
        if (i < len) {
            // CR followed by LF is one break. For "a\r\nb", the first round finds eol at 1 and
            // moves i to 3, so the pieces are "a" and "b", or "a\r\n" and "b" with keepends.
            if (s[i] == '\r' && i + 1 < len && s[i + 1] == '\n')
                i += 2;
            else
                ++i;
            if (keepends) eol = i;
        }
        // Runs only while text is left, so a break at the very end adds no empty line: "a\n" gives
        // one piece, and the empty text gives an empty list.
        if (!append_piece(list, s, j, eol)) return fail_list(list);
    }
    return list;
}

ZvObject* unicode_splitlines(ZvObject* self, ZvObject* args) {
    int keepends = 0;
    if (!ZvArg_ParseTuple(args, "|i:splitlines", &keepends)) return nullptr;
    return splitlines(self, keepends != 0);
}

// ---- Replace ---------------------------------------------------------------------------

// A private copy to edit in place (never a shared one-unit str).
ZvObject* fresh_copy(const Unit* s, Zv_ssize_t len) {
    ZvObject* out = _ZvUnicode_New(len);
    if (out && len > 0) std::memcpy(str_units(out), s, (size_t)len * sizeof(Unit));
    return out;
}

// Three ways to work: one unit for one unit, equal lengths written over a copy, and different
// lengths, where matches are counted first to size the result. When there is no match,
// self_or_copy decides between self and a copy. A negative maxcount means no limit.
ZvObject* replace(ZvObject* self, ZvObject* old, ZvObject* repl, Zv_ssize_t maxcount) {
    if (maxcount < 0) maxcount = ZV_SSIZE_T_MAX;
    const Unit* s = str_units(self);
    Zv_ssize_t len = str_length(self);
    const Unit* o = str_units(old);
    Zv_ssize_t olen = str_length(old);
    const Unit* r = str_units(repl);
    Zv_ssize_t rlen = str_length(repl);
    if (olen == rlen && olen == 1) {
        Unit u1 = o[0], u2 = r[0];
        // A search before the copy avoids allocating when there is nothing to replace.
        if (stringlib::find_unit(s, len, u1) < 0) return self_or_copy(self);
        ZvObject* out = fresh_copy(s, len);
        if (!out) return nullptr;
        Unit* w = str_units(out);
        for (Zv_ssize_t i = 0; i < len && maxcount > 0; ++i) {
            if (w[i] == u1) {
                w[i] = u2;
                --maxcount;
            }
        }
        return out;
    }
    if (olen == rlen) {
        // Equal lengths of zero mean that both are empty and the replacement would change nothing,
        // so this counts as no match.
        Zv_ssize_t first = olen == 0 ? -1 : stringlib::find(s, len, o, olen, 0);
        if (first < 0) return self_or_copy(self);
        ZvObject* out = fresh_copy(s, len);
        if (!out) return nullptr;
        Unit* w = str_units(out);
        // Each match is written over the copy; the search goes on after it.
        Zv_ssize_t i = first;
        while (maxcount > 0) {
            copy_units(w + i, r, rlen);
            i += olen;
            if (--maxcount == 0) break;
            // The search runs over the original s, not the copy, so replaced text is not matched
            // again. The last argument is added to the result, which makes next an index from the
            // start of s.
            Zv_ssize_t next = stringlib::find(s + i, len - i, o, olen, i);
            if (next < 0) break;
            i = next;
        }
        return out;
    }
    // An empty old matches before each unit and at the end, which makes len + 1 places. For "ab"
    // that is 3.
    Zv_ssize_t n = olen == 0 ? len + 1 : stringlib::count(s, len, o, olen);
    if (n > maxcount) n = maxcount;
    if (n == 0) return self_or_copy(self);
    Zv_ssize_t product, newlen;
    // rlen - olen is negative when the text shrinks, so the product is signed. For "a-b-c" with
    // "-" replaced by "--", n is 2, product 2 and newlen 7.
    if (__builtin_mul_overflow(n, rlen - olen, &product) || __builtin_add_overflow(len, product, &newlen)) {
        ZvErr_SetString(ZvExc_OverflowError, "replace string is too long");
        return nullptr;
    }
    ZvObject* out = _ZvUnicode_New(newlen);
    if (!out) return nullptr;
    // Removing the whole text leaves nothing to write.
    if (newlen == 0) return out;
    Unit* w = str_units(out);
    // The replacement goes to the front and then after each of the next n - 1 units. "ab" with "-"
    // gives "-a-b-"; with a count of 2 it gives "-a-" and the final memcpy adds the remaining "b".
    if (olen == 0) {
        std::memcpy(w, r, (size_t)rlen * sizeof(Unit));
        w += rlen;
        Zv_ssize_t i = 0;
        for (; i < n - 1; ++i) {
            *w++ = s[i];
            std::memcpy(w, r, (size_t)rlen * sizeof(Unit));
            w += rlen;
        }
        std::memcpy(w, s + i, (size_t)(len - i) * sizeof(Unit));
        return out;
    }
    // cut marks how far s has been used. A round copies the text before the match, then the
    // replacement, and moves cut behind the match.
    Zv_ssize_t cut = 0;
    while (n > 0) {
        Zv_ssize_t at = stringlib::find(s + cut, len - cut, o, olen, cut);
        if (at < 0) break;
        copy_units(w, s + cut, at - cut);
        w += at - cut;
        copy_units(w, r, rlen);
        w += rlen;
        cut = at + olen;
        --n;
    }
    // Copies what follows the last replacement, including matches beyond the limit, and so fills
    // out to its newlen units.
    std::memcpy(w, s + cut, (size_t)(len - cut) * sizeof(Unit));
    return out;
}

ZvObject* unicode_replace(ZvObject* self, ZvObject* args) {
    ZvObject *old_obj, *new_obj;
    Zv_ssize_t maxcount = -1;
    if (!_ZvArg_ParseTuple_SizeT(args, "OO|n:replace", &old_obj, &new_obj, &maxcount)) return nullptr;
    ZvObject* old = ZvUnicodeUCS2_FromObject(old_obj);
    if (!old) return nullptr;
    ZvObject* repl = ZvUnicodeUCS2_FromObject(new_obj);
    // A failed second conversion still has to give back old; from here on both references are
    // owned until replace has returned.
    if (!repl) {
        Zv_DECREF(old);
        return nullptr;
    }
    ZvObject* out = replace(self, old, repl, maxcount);
    Zv_DECREF(old);
    Zv_DECREF(repl);
    return out;
}

// ---- Join, partition -------------------------------------------------------------------

ZvObject* unicode_join(ZvObject* self, ZvObject* seq) { return ZvUnicodeUCS2_Join(self, seq); }
ZvObject* unicode_partition(ZvObject* self, ZvObject* sep) { return ZvUnicodeUCS2_Partition(self, sep); }
ZvObject* unicode_rpartition(ZvObject* self, ZvObject* sep) { return ZvUnicodeUCS2_RPartition(self, sep); }

// ---- Translation tables ----------------------------------------------------------------

ZvObject* unicode_maketrans(ZvObject*, ZvObject* args) {
    ZvObject *x, *y = nullptr, *z = nullptr;
    if (!ZvArg_ParseTuple(args, "O|UU:maketrans", &x, &y, &z)) return nullptr;
    ZvObject* table = ZvDict_New();
    if (!table) return nullptr;
    // Used by the exits after the table exists: it releases the table and returns null, with the
    // exception already set.
    auto fail = [&] {
        Zv_DECREF(table);
        return nullptr;
    };
    // Takes over the reference to key but not the one to value, so callers can pass a freshly made
    // key inline. A null key or value, left by a failed allocation, counts as a failure.
    auto store = [&](ZvObject* key, ZvObject* value) {
        int r = key && value ? ZvDict_SetItem(table, key, value) : -1;
        Zv_XDECREF(key);
        return r;
    };
    if (y) {
        if (!ZvUnicode_Check(x)) {
            ZvErr_SetString(ZvExc_TypeError, "first maketrans argument must be a string if there is a second argument");
            return fail();
        }
        // The loop below indexes y with positions of x, so unequal lengths must be stopped first.
        if (str_length(x) != str_length(y)) {
            ZvErr_SetString(ZvExc_ValueError, "the first two maketrans arguments must have equal length");
            return fail();
        }
        for (Zv_ssize_t i = 0; i < str_length(x); ++i) {
            ZvObject* value = ZvLong_FromLong(str_units(y)[i]);
            int r = store(ZvLong_FromLong(str_units(x)[i]), value);
            // The table has its own hold on the value by now, and the XDECREF covers a value that
            // could not be made.
            Zv_XDECREF(value);
            if (r < 0) return fail();
        }
        // Runs after the pairs, so None wins for a unit in both: with "ab", "cd" and "a", 97 first
        // maps to 99 and then to None.
        if (z) {
            for (Zv_ssize_t i = 0; i < str_length(z); ++i)
                if (store(ZvLong_FromLong(str_units(z)[i]), Zv_None) < 0) return fail();
        }
        return table;
    }
    if (!ZvDict_CheckExact(x)) {
        ZvErr_SetString(ZvExc_TypeError, "if you give only one argument to maketrans it must be a dict");
        return fail();
    }
    Zv_ssize_t pos = 0;
    ZvObject *key, *value;
    // key and value are borrowed from x, so they are not released here. The ordinal made for a str
    // key is a new reference, which store gives back.
    while (ZvDict_Next(x, &pos, &key, &value)) {
        if (ZvUnicode_Check(key)) {
            if (str_length(key) != 1) {
                ZvErr_SetString(ZvExc_ValueError, "string keys in translate table must be of length 1");
                return fail();
            }
            if (store(ZvLong_FromLong(str_units(key)[0]), value) < 0) return fail();
        } else if (ZvLong_Check(key)) {
            // An integer key goes in unchanged, without a range check. If a str key and an integer
            // name the same ordinal, the one visited later wins.
            if (ZvDict_SetItem(table, key, value) < 0) return fail();
        } else {
            ZvErr_SetString(ZvExc_TypeError, "keys in translate table must be strings or integers");
            return fail();
        }
    }
    return table;
}

ZvObject* unicode_translate(ZvObject* self, ZvObject* table) {
    // The error handling is fixed to "ignore", so it cannot be chosen through the method. self is
    // read as units, whatever its subclass.
    return ZvUnicodeUCS2_TranslateCharmap(str_units(self), str_length(self), table, "ignore");
}

// Builds the table entry from the name alone: #name gives the method name and is joined into the
// doc string by literal concatenation.
#define PRED(name, fn) {#name, fn, METH_NO_ARGS, "S." #name "() -> bool\n\nReturn the result of the " #name " test on S."}

}  // namespace

// The flags must agree with the signature behind each entry. do_string_format takes a third
// argument for the keywords, so it is cast through a plain function pointer and marked
// METH_WITH_KEYWORDS. The static maketrans ignores its first parameter. The null entry at the end
// stops whoever walks the table.
ZvMethodEntry unicode_methods[] = {
    {"encode", unicode_encode, METH_POSITIONAL,
     "S.encode([encoding[, errors]]) -> bytes\n\nEncode S with the codec registered for encoding."},
    {"replace", unicode_replace, METH_POSITIONAL,
     "S.replace (old, new[, count]) -> str\n\nReturn a copy of S with occurrences of old replaced by new; only the "
     "first count when count is given."},
    {"split", unicode_split, METH_POSITIONAL,
     "S.split([sep[, maxsplit]]) -> list of strings\n\nReturn the words of S split at sep, or at whitespace when "
     "sep is None; at most maxsplit splits."},
    {"rsplit", unicode_rsplit, METH_POSITIONAL,
     "S.rsplit([sep[, maxsplit]]) -> list of strings\n\nLike split, splitting from the right."},
    {"join", unicode_join, METH_ONE_ARG,
     "S.join(iterable) -> str\n\nReturn the strings of iterable joined with S between them."},
    {"capitalize", unicode_capitalize, METH_NO_ARGS,
     "S.capitalize() -> str\n\nReturn S with its first character upper case and the rest lower case."},
    {"title", unicode_title, METH_NO_ARGS,
     "S.title() -> str\n\nReturn S with each word starting in title case and continuing in lower case."},
    {"center", unicode_center, METH_POSITIONAL,
     "S.center(width[, fillchar]) -> str\n\nReturn S centred in a string of length width, padded with fillchar."},
    {"count", unicode_count, METH_POSITIONAL,
     "S.count(sub[, start[, end]]) -> int\n\nReturn the number of non-overlapping occurrences of sub in "
     "S[start:end]."},
    {"expandtabs", unicode_expandtabs, METH_POSITIONAL,
     "S.expandtabs([tabsize]) -> str\n\nReturn S with tabs expanded to spaces (tabsize defaults to 8)."},
    {"find", unicode_find, METH_POSITIONAL,
     "S.find(sub[, start[, end]]) -> int\n\nReturn the lowest index of sub in S[start:end], or -1."},
    {"partition", unicode_partition, METH_ONE_ARG,
     "S.partition(sep) -> (head, sep, tail)\n\nSplit S at the first occurrence of sep."},
    {"index", unicode_index, METH_POSITIONAL,
     "S.index(sub[, start[, end]]) -> int\n\nLike find, but raise ValueError when sub is not found."},
    {"ljust", unicode_ljust, METH_POSITIONAL,
     "S.ljust(width[, fillchar]) -> str\n\nReturn S left-justified in a string of length width."},
    {"lower", unicode_lower, METH_NO_ARGS, "S.lower() -> str\n\nReturn S converted to lower case."},
    {"lstrip", unicode_lstrip, METH_POSITIONAL,
     "S.lstrip([chars]) -> str\n\nReturn S with leading whitespace, or the characters of chars, removed."},
    {"rfind", unicode_rfind, METH_POSITIONAL,
     "S.rfind(sub[, start[, end]]) -> int\n\nReturn the highest index of sub in S[start:end], or -1."},
    {"rindex", unicode_rindex, METH_POSITIONAL,
     "S.rindex(sub[, start[, end]]) -> int\n\nLike rfind, but raise ValueError when sub is not found."},
    {"rjust", unicode_rjust, METH_POSITIONAL,
     "S.rjust(width[, fillchar]) -> str\n\nReturn S right-justified in a string of length width."},
    {"rstrip", unicode_rstrip, METH_POSITIONAL,
     "S.rstrip([chars]) -> str\n\nReturn S with trailing whitespace, or the characters of chars, removed."},
    {"rpartition", unicode_rpartition, METH_ONE_ARG,
     "S.rpartition(sep) -> (head, sep, tail)\n\nSplit S at the last occurrence of sep."},
    {"splitlines", unicode_splitlines, METH_POSITIONAL,
     "S.splitlines([keepends]) -> list of strings\n\nReturn the lines of S, with their line breaks when keepends "
     "is true."},
    {"strip", unicode_strip, METH_POSITIONAL,
     "S.strip([chars]) -> str\n\nReturn S with leading and trailing whitespace, or the characters of chars, "
     "removed."},
    {"swapcase", unicode_swapcase, METH_NO_ARGS,
     "S.swapcase() -> str\n\nReturn S with upper case characters made lower case and the other way round."},
    {"translate", unicode_translate, METH_ONE_ARG,
     "S.translate(table) -> str\n\nReturn S with each character mapped through table: an ordinal or a string "
     "replaces it, None deletes it, a missing entry leaves it."},
    {"upper", unicode_upper, METH_NO_ARGS, "S.upper() -> str\n\nReturn S converted to upper case."},
    {"startswith", unicode_startswith, METH_POSITIONAL,
     "S.startswith(prefix[, start[, end]]) -> bool\n\nReturn True when S[start:end] starts with prefix, or with "
     "one of a tuple of prefixes."},
    {"endswith", unicode_endswith, METH_POSITIONAL,
     "S.endswith(suffix[, start[, end]]) -> bool\n\nReturn True when S[start:end] ends with suffix, or with one "
     "of a tuple of suffixes."},
    PRED(islower, unicode_islower),
    PRED(isupper, unicode_isupper),
    PRED(istitle, unicode_istitle),
    PRED(isspace, all_units<t_space>),
    PRED(isdecimal, all_units<t_decimal>),
    PRED(isdigit, all_units<t_digit>),
    PRED(isnumeric, all_units<t_numeric>),
    PRED(isalpha, all_units<t_alpha>),
    PRED(isalnum, all_units<t_alnum>),
    PRED(isidentifier, unicode_isidentifier),
    PRED(isprintable, unicode_isprintable),
    {"zfill", unicode_zfill, METH_POSITIONAL,
     "S.zfill(width) -> str\n\nReturn S padded on the left with zeros to length width, after any sign."},
    {"format", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(do_string_format)),
     METH_POSITIONAL | METH_WITH_KEYWORDS, kFormatDoc},
    {"__format__", unicode__format__, METH_POSITIONAL,
     "S.__format__(format_spec) -> str\n\nReturn S formatted by format_spec."},
    {"_formatter_field_name_split", formatter_field_name_split, METH_NO_ARGS, nullptr},
    {"_formatter_parser", formatter_parser, METH_NO_ARGS, nullptr},
    {"maketrans", unicode_maketrans, METH_POSITIONAL | METH_STATIC,
     "str.maketrans(x[, y[, z]]) -> dict (static method)\n\nReturn a translation table for translate."},
    {"__sizeof__", unicode__sizeof__, METH_NO_ARGS,
     "S.__sizeof__() -> size of S in memory, in bytes"},
    {"__getnewargs__", unicode_getnewargs, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zv

using namespace zv;

extern "C" {

// Converts both arguments and counts in the slice; -1 means a failed conversion, which cannot be
// confused with a count.
Zv_ssize_t ZvUnicodeUCS2_Count(ZvObject* str, ZvObject* sub, Zv_ssize_t start, Zv_ssize_t end) {
    ZvObject* s = ZvUnicodeUCS2_FromObject(str);
    if (!s) return -1;
    ZvObject* p = ZvUnicodeUCS2_FromObject(sub);
    if (!p) {
        Zv_DECREF(s);
        return -1;
    }
    Zv_ssize_t c = stringlib::count_slice(str_units(s), str_length(s), str_units(p), str_length(p), start, end);
    Zv_DECREF(s);
    Zv_DECREF(p);
    return c;
}

// A conversion failure gives -2, because a negative result of the search itself means that sub was
// not found. A direction of zero or less searches from the right.
Zv_ssize_t ZvUnicodeUCS2_Find(ZvObject* str, ZvObject* sub, Zv_ssize_t start, Zv_ssize_t end, int direction) {
    ZvObject* s = ZvUnicodeUCS2_FromObject(str);
    if (!s) return -2;
    ZvObject* p = ZvUnicodeUCS2_FromObject(sub);
    if (!p) {
        Zv_DECREF(s);
        return -2;
    }
    Zv_ssize_t r = direction > 0
                       ? stringlib::find_slice(str_units(s), str_length(s), str_units(p), str_length(p), start, end)
                       : stringlib::rfind_slice(str_units(s), str_length(s), str_units(p), str_length(p), start, end);
    Zv_DECREF(s);
    Zv_DECREF(p);
    return r;
}

// Gives 1 for a match, 0 for none and -1 when a conversion fails, so the result must not be read
// as a plain bool. A positive direction tests the end of the slice, any other its start.
Zv_ssize_t ZvUnicodeUCS2_Tailmatch(ZvObject* str, ZvObject* sub, Zv_ssize_t start, Zv_ssize_t end, int direction) {
    ZvObject* s = ZvUnicodeUCS2_FromObject(str);
    if (!s) return -1;
    ZvObject* p = ZvUnicodeUCS2_FromObject(sub);
    if (!p) {
        Zv_DECREF(s);
        return -1;
    }
    int r = tailmatch(s, p, start, end, direction);
    Zv_DECREF(s);
    Zv_DECREF(p);
    return r;
}

// Converts both objects and hands them to split. A null sep means whitespace and skips the
// conversion; None has no such meaning here, since the method turns it into null before it would
// get this far.
static ZvObject* split_exported(ZvObject* str, ZvObject* sep, Zv_ssize_t maxsplit, bool reverse) {
    ZvObject* s = ZvUnicodeUCS2_FromObject(str);
    if (!s) return nullptr;
    ZvObject* p = nullptr;
    if (sep) {
        p = ZvUnicodeUCS2_FromObject(sep);
        if (!p) {
            Zv_DECREF(s);
            return nullptr;
        }
    }
    ZvObject* out = split(s, p, maxsplit, reverse);
    Zv_DECREF(s);
    // p is null for whitespace splitting, hence the XDECREF.
    Zv_XDECREF(p);
    return out;
}

ZvObject* ZvUnicodeUCS2_Split(ZvObject* str, ZvObject* sep, Zv_ssize_t maxsplit) {
    return split_exported(str, sep, maxsplit, false);
}

ZvObject* ZvUnicodeUCS2_RSplit(ZvObject* str, ZvObject* sep, Zv_ssize_t maxsplit) {
    return split_exported(str, sep, maxsplit, true);
}

ZvObject* ZvUnicodeUCS2_Splitlines(ZvObject* obj, int keepends) {
    // The conversion gives an owned str that must outlive splitlines, which reads its units while
    // it builds the pieces.
    ZvObject* s = ZvUnicodeUCS2_FromObject(obj);
    if (!s) return nullptr;
    ZvObject* out = splitlines(s, keepends != 0);
    Zv_DECREF(s);
    return out;
}

// Measures first and copies second, so the result is allocated once at its final size. seq may be
// any iterable that ZvSequence_Fast accepts; a null separator stands for one space.
ZvObject* ZvUnicodeUCS2_Join(ZvObject* separator, ZvObject* seq) {
    ZvObject* fseq = ZvSequence_Fast(seq, "");
    if (!fseq) return nullptr;
    Zv_ssize_t n = ZvSequence_Fast_GET_SIZE(fseq);
    // The items are borrowed from fseq, so it stays held until the copying is done, and each early
    // exit below has to release it.
    ZvObject** items = ZvSequence_Fast_ITEMS(fseq);
    ZvObject* out = nullptr;
    if (n == 0) {
        out = _ZvUnicode_New(0);
    } else if (n == 1 && ZvUnicode_CheckExact(items[0])) {
        // A single exact str is shared as the result. On this path and for an empty sequence the
        // separator is not looked at, so its type goes unchecked.
        out = items[0];
        Zv_INCREF(out);
    } else {
        static const Unit kSpace = ' ';
        const Unit* sep;
        Zv_ssize_t seplen;
        if (!separator) {
            sep = &kSpace;
            seplen = 1;
        } else if (!ZvUnicode_Check(separator)) {
            ZvErr_Format(ZvExc_TypeError, "separator: expected str instance, %.80s found", Zv_TYPE(separator)->tp_name);
            Zv_DECREF(fseq);
            return nullptr;
        } else {
            sep = str_units(separator);
            seplen = str_length(separator);
        }
        Zv_ssize_t total = 0;
        // Checks the type of each item before any text is copied, so a wrong item fails without a
        // result having been allocated.
        for (Zv_ssize_t i = 0; i < n; ++i) {
            ZvObject* item = items[i];
            if (!ZvUnicode_Check(item)) {
                ZvErr_Format(ZvExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                             Zv_TYPE(item)->tp_name);
                Zv_DECREF(fseq);
                return nullptr;
            }
            // A separator counts only between items, so none is added after the last one. For "ab"
            // and "c" joined by ",", total goes 2, 3, 4.
            if (__builtin_add_overflow(total, str_length(item), &total) ||
                (i + 1 < n && __builtin_add_overflow(total, seplen, &total))) {
                ZvErr_SetString(ZvExc_OverflowError, "join() result is too long for a Zelvan string");
                Zv_DECREF(fseq);
                return nullptr;
            }
        }
        out = _ZvUnicode_New(total);
        // The copying loop repeats the layout of the measuring loop and fills total units. With a
        // total of 0 there is nothing to copy, and a failed allocation falls through as null.
        if (out && total > 0) {
            Unit* w = str_units(out);
            for (Zv_ssize_t i = 0; i < n; ++i) {
                if (i > 0 && seplen) {
                    copy_units(w, sep, seplen);
                    w += seplen;
                }
                Zv_ssize_t len = str_length(items[i]);
                copy_units(w, str_units(items[i]), len);
                w += len;
            }
        }
    }
    Zv_DECREF(fseq);
    return out;
}

ZvObject* ZvUnicodeUCS2_Replace(ZvObject* str, ZvObject* old, ZvObject* repl, Zv_ssize_t maxcount) {
    ZvObject* s = ZvUnicodeUCS2_FromObject(str);
    if (!s) return nullptr;
    ZvObject* o = ZvUnicodeUCS2_FromObject(old);
    // The conversions are chained: after a failure the later ones are skipped and out becomes
    // null. The XDECREFs below accept whichever reference was not made.
    ZvObject* r = o ? ZvUnicodeUCS2_FromObject(repl) : nullptr;
    ZvObject* out = r ? replace(s, o, r, maxcount) : nullptr;
    Zv_DECREF(s);
    Zv_XDECREF(o);
    Zv_XDECREF(r);
    return out;
}

static ZvObject* partition_exported(ZvObject* str, ZvObject* sep, bool reverse) {
    ZvObject* s = ZvUnicodeUCS2_FromObject(str);
    if (!s) return nullptr;
    ZvObject* p = ZvUnicodeUCS2_FromObject(sep);
    if (!p) {
        Zv_DECREF(s);
        return nullptr;
    }
    // The helpers take the objects as well as their units. s and p are released only after the
    // result has been built.
    ZvObject* out = reverse ? stringlib::rpartition<stringlib::StrTraits>(s, str_units(s), str_length(s), p,
                                                                           str_units(p), str_length(p))
                            : stringlib::partition<stringlib::StrTraits>(s, str_units(s), str_length(s), p,
                                                                          str_units(p), str_length(p));
    Zv_DECREF(s);
    Zv_DECREF(p);
    return out;
}

ZvObject* ZvUnicodeUCS2_Partition(ZvObject* str, ZvObject* sep) { return partition_exported(str, sep, false); }
ZvObject* ZvUnicodeUCS2_RPartition(ZvObject* str, ZvObject* sep) { return partition_exported(str, sep, true); }

// Returns 0 for an empty str. The first unit must be an XID start or '_', which is tested
// separately, and the others XID continue units. The argument is read as a str without a check, so
// callers must pass one.
int ZvUnicodeUCS2_IsIdentifier(ZvObject* str) {
    const Unit* p = str_units(str);
    Zv_ssize_t n = str_length(str);
    if (n == 0) return 0;
    if (!_ZvUnicodeUCS2_IsXidStart(p[0]) && p[0] != '_') return 0;
    for (Zv_ssize_t i = 1; i < n; ++i)
        if (!_ZvUnicodeUCS2_IsXidContinue(p[i])) return 0;
    return 1;
}

// Strips units found in chars, which is a set and not a prefix: "xxaxy" with "xy" gives i = 2 and
// j = 3, leaving "a". chars is read without a type check; do_argstrip makes sure it is a str.
ZvObject* _ZvUnicode_XStrip(ZvObject* self, int striptype, ZvObject* chars) {
    const Unit* s = str_units(self);
    Zv_ssize_t len = str_length(self);
    const Unit* set = str_units(chars);
    Zv_ssize_t setlen = str_length(chars);
    BloomMask mask = make_bloom_mask(set, setlen);
    // A unit whose bit is missing from the mask is surely not in the set. A set bit may come from
    // another unit, so unicode_member has to confirm it.
    auto member = [&](Unit u) { return (mask & bloom_bit(u)) && unicode_member(u, set, setlen); };
    Zv_ssize_t i = 0, j = len;
    if (striptype != RIGHTSTRIP)
        while (i < len && member(s[i])) ++i;
    if (striptype != LEFTSTRIP)
        while (j > i && member(s[j - 1])) --j;
    return strip_result(self, i, j);
}

}  // extern "C"
