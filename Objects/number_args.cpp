// Direct argument unpacking for the number types (see number_args.hpp).
#include "number_args.hpp"

#include <cstring>

namespace zv {

// Checks the shape of a call and spreads its arguments into a caller's array, or reads one str as
// C text. Both unpackers test the argument count before they write to out, so a bad count leaves
// it untouched. The stored pointers are not counted and last only as long as the tuple or dict
// that holds them. Failures return false or null with an exception set.
bool unpack_positional(const char* name, ZvObject* args, int min, int max, ZvObject** out) {
    Zv_ssize_t len = ZvTuple_GET_SIZE(args);
    if (len < min || len > max) {
        int shown = len < min ? min : max;
        ZvErr_Format(ZvExc_TypeError, "%.150s() takes %s %d argument%s (%zd given)", name,
                     min == max ? "exactly" : len < min ? "at least" : "at most", shown,
                     shown == 1 ? "" : "s", len);
        return false;
    }
    for (int i = 0; i < max; i++) out[i] = i < len ? ZvTuple_GET_ITEM(args, i) : nullptr;
    return true;
}

// Counts keywords down as parameters claim them. With names a and b, the call f(1, b=2) has npos 1
// and nkw 1, so out[0] is 1, out[1] is 2 and unused ends at 0.
bool unpack_keywords(const char* name, ZvObject* args, ZvObject* kwargs,
                     const char* const* names, int n, ZvObject** out) {
    Zv_ssize_t npos = ZvTuple_GET_SIZE(args);
    Zv_ssize_t nkw = kwargs ? ZvDict_Size(kwargs) : 0;
    if (npos + nkw > n) {
        ZvErr_Format(ZvExc_TypeError, "%s() takes at most %d argument%s (%zd given)", name, n,
                     n == 1 ? "" : "s", npos + nkw);
        return false;
    }
    Zv_ssize_t unused = nkw;
    for (int i = 0; i < n; i++) {
        ZvObject* v = nullptr;
        if (unused > 0) {
            v = ZvDict_GetItemString(kwargs, names[i]);
            // The keyword is looked up even for a slot already filled by position, because only
            // that shows the argument was given twice.
            if (v && i < npos) {
                ZvErr_Format(ZvExc_TypeError, "Argument given by name ('%s') and position (%d)",
                             names[i], i + 1);
                return false;
            }
            if (v) unused--;
        }
        if (!v && i < npos) v = ZvTuple_GET_ITEM(args, i);
        out[i] = v;
    }
    // Some key matched no parameter, so the dict is walked to find it and name it in the error.
    if (unused > 0) {
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        while (ZvDict_Next(kwargs, &pos, &key, &value)) {
            if (!ZvUnicode_Check(key)) {
                ZvErr_SetString(ZvExc_TypeError, "keywords must be strings");
                return false;
            }
            const char* text = _ZvUnicode_AsString(key);
            if (!text) return false;
            bool known = false;
            for (int i = 0; i < n && !known; i++) known = std::strcmp(text, names[i]) == 0;
            if (!known) {
                ZvErr_Format(ZvExc_TypeError, "'%s' is an invalid keyword argument for this function",
                             text);
                return false;
            }
        }
    }
    return true;
}

const char* text_argument(const char* name, int argno, ZvObject* arg) {
    if (ZvUnicode_Check(arg)) {
        Zv_ssize_t size;
        const char* text = _ZvUnicode_AsStringAndSize(arg, &size);
        if (!text) return nullptr;
        // strlen stops at the first NUL: a 3-byte text with a NUL in the middle gives 1 against 3
        // and is refused.
        if (std::strlen(text) == size_t(size)) return text;
        ZvErr_Format(ZvExc_TypeError, "%.200s() argument %d must be string without null bytes, not str",
                     name, argno);
        return nullptr;
    }
    ZvErr_Format(ZvExc_TypeError, "%.200s() argument %d must be string, not %.50s", name, argno,
                 arg == Zv_None ? "None" : Zv_TYPE(arg)->tp_name);
    return nullptr;
}

}  // namespace zv
