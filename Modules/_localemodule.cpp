// The _locale module: the C library's locale services (setlocale, localeconv, collation,
// nl_langinfo) and its message catalogues. Every C string goes through the multibyte to
// wide conversion of the current locale.
#include <langinfo.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Wraps C locale and libintl calls as module functions: arguments are parsed, the C function runs,
// and str2uni turns its text into a str. Collation goes the other way first, copying str arguments
// into wide strings for the C library. setlocale changes the state of the whole process, so it
// decides how later calls decode, collate and translate. langinfo_constants serves both as the
// list of items nl_langinfo accepts and as the source of the module's constants. locale_error is
// created by the init function, which must run before a method raises it.
constinit ZvObject* locale_error = nullptr;

// A C string in the locale's multibyte encoding as a str.
ZvObject* str2uni(const char* s) {
    // Without a destination mbstowcs only counts: needed leaves out the terminating 0, and
    // (size_t)-1 means bytes that are invalid in the current locale.
    size_t needed = std::mbstowcs(nullptr, s, 0);
    if (needed == static_cast<size_t>(-1)) {
        ZvErr_SetString(ZvExc_ValueError, "Cannot convert byte to string");
        return nullptr;
    }
    wchar_t small[30];
    wchar_t* dest = small;
    // 29 characters and their 0 just fill the 30 places on the stack; from 30 characters on the
    // text goes to the heap.
    if (needed * sizeof(wchar_t) >= sizeof small) {
        if (needed >= SIZE_MAX / sizeof(wchar_t) - 1) return ZvErr_NoMemory();
        dest = static_cast<wchar_t*>(ZvMem_Malloc((needed + 1) * sizeof(wchar_t)));
        if (!dest) return ZvErr_NoMemory();
    }
    size_t n = std::mbstowcs(dest, s, needed + 1);
    ZvObject* res = n == static_cast<size_t>(-1)
                        ? (ZvErr_SetString(ZvExc_ValueError, "Cannot convert byte to string"), nullptr)
                        : ZvUnicode_FromWideChar(dest, static_cast<Zv_ssize_t>(n));
    // Reached on failure of the second conversion too, so a heap buffer is released either way.
    if (dest != small) ZvMem_Free(dest);
    return res;
}

// Without a locale the pointer stays null and the call is a pure query; the two branches differ in
// the message of the locale.Error they raise.
ZvObject* locale_setlocale(ZvObject*, ZvObject* args) {
    int category;
    const char* locale = nullptr;
    if (!ZvArg_ParseTuple(args, "i|z:setlocale", &category, &locale)) return nullptr;
    const char* result;
    if (locale) {
        result = setlocale(category, locale);
        if (!result) {
            ZvErr_SetString(locale_error, "unsupported locale setting");
            return nullptr;
        }
    } else {
        result = setlocale(category, nullptr);
        if (!result) {
            ZvErr_SetString(locale_error, "locale query failed");
            return nullptr;
        }
    }
    // The change is already in effect here: if it touched LC_CTYPE, the returned name is decoded
    // by the new locale's rules.
    return str2uni(result);
}

// The C grouping string as a list, up to and including its terminating 0 or CHAR_MAX.
ZvObject* copy_grouping(const char* s) {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    // An empty C string gives [] and not [0], whereas the bytes 3, 3, 0 give [3, 3, 0].
    if (s[0] == '\0') return list.release();
    // The string's own terminating 0 ends the loop when no CHAR_MAX comes first.
    for (size_t i = 0;; ++i) {
        signed char v = static_cast<signed char>(s[i]);
        Ref n = Ref::steal(ZvLong_FromLong(v));
        if (!n || ZvList_Append(list.get(), n.get()) < 0) return nullptr;
        if (v == 0 || v == CHAR_MAX) break;
    }
    return list.release();
}

// localeconv returns a pointer to storage owned by the C library, which a later localeconv or
// setlocale call may overwrite, so the fields are converted at once and the pointer is not kept.
ZvObject* locale_localeconv(ZvObject*, ZvObject*) {
    Ref result = Ref::steal(ZvDict_New());
    if (!result) return nullptr;
    struct lconv* l = localeconv();
    // Takes over the caller's reference to value: the dict holds its own, so this one is dropped.
    // A null value means that the conversion failed with its exception set, and false passes that
    // on.
    auto put = [&](const char* key, ZvObject* value) {
        if (!value) return false;
        (void)ZvDict_SetItemString(result.get(), key, value);
        Zv_DECREF(value);
        return true;
    };
    auto put_char = [&](const char* key, char c) {
        return put(key, ZvLong_FromLong(static_cast<signed char>(c)));
    };
    // The && chain stops at the first failed conversion, so no further call is made with an
    // exception pending; result then releases the partly filled dict.
    bool ok = put("decimal_point", str2uni(l->decimal_point)) &&
              put("thousands_sep", str2uni(l->thousands_sep)) && put("grouping", copy_grouping(l->grouping)) &&
              put("int_curr_symbol", str2uni(l->int_curr_symbol)) &&
              put("currency_symbol", str2uni(l->currency_symbol)) &&
              put("mon_decimal_point", str2uni(l->mon_decimal_point)) &&
              put("mon_thousands_sep", str2uni(l->mon_thousands_sep)) &&
              put("mon_grouping", copy_grouping(l->mon_grouping)) &&
              put("positive_sign", str2uni(l->positive_sign)) &&
              put("negative_sign", str2uni(l->negative_sign)) && put_char("int_frac_digits", l->int_frac_digits) &&
              put_char("frac_digits", l->frac_digits) && put_char("p_cs_precedes", l->p_cs_precedes) &&
              put_char("p_sep_by_space", l->p_sep_by_space) && put_char("n_cs_precedes", l->n_cs_precedes) &&
              put_char("n_sep_by_space", l->n_sep_by_space) && put_char("p_sign_posn", l->p_sign_posn) &&
              put_char("n_sign_posn", l->n_sign_posn);
    if (!ok) return nullptr;
    return result.release();
}

// A str as a 0-terminated wide string (ZvMem_Free it); NULL with MemoryError.
wchar_t* wide_copy(ZvObject* s) {
    Zv_ssize_t len = ZvUnicode_GET_SIZE(s);
    if (static_cast<size_t>(len) >= SIZE_MAX / sizeof(wchar_t) - 1) {
        ZvErr_NoMemory();
        return nullptr;
    }
    auto* w = static_cast<wchar_t*>(ZvMem_Malloc((static_cast<size_t>(len) + 1) * sizeof(wchar_t)));
    if (!w) {
        ZvErr_NoMemory();
        return nullptr;
    }
    // The conversion reports how many wide characters it wrote, and the 0 goes after those. The
    // buffer has len + 1 places, so a full copy still leaves room for it.
    Zv_ssize_t n = ZvUnicode_AsWideChar(s, w, len);
    if (n < 0) {
        ZvMem_Free(w);
        return nullptr;
    }
    w[n] = L'\0';
    return w;
}

// Only the sign of the result has a meaning. wcscoll stops at the first 0, so text after an
// embedded 0 plays no part in the order.
ZvObject* locale_strcoll(ZvObject*, ZvObject* args) {
    ZvObject *a, *b;
    if (!ZvArg_ParseTuple(args, "UU:strcoll", &a, &b)) return nullptr;
    wchar_t* ws1 = wide_copy(a);
    if (!ws1) return nullptr;
    wchar_t* ws2 = wide_copy(b);
    if (!ws2) {
        ZvMem_Free(ws1);
        return nullptr;
    }
    ZvObject* result = ZvLong_FromLong(std::wcscoll(ws1, ws2));
    ZvMem_Free(ws1);
    ZvMem_Free(ws2);
    return result;
}

// Transforms in at most two passes: the first tries a buffer as long as the input, and the second
// runs only when the key turns out longer.
ZvObject* locale_strxfrm(ZvObject*, ZvObject* args) {
    ZvObject* s;
    if (!ZvArg_ParseTuple(args, "U:strxfrm", &s)) return nullptr;
    Zv_ssize_t units = ZvUnicode_GET_SIZE(s);
    if (static_cast<size_t>(units) >= SIZE_MAX / sizeof(wchar_t) - 1) return ZvErr_NoMemory();
    // The units and the terminating 0, widened one by one; an embedded 0 ends the text.
    auto* in = static_cast<wchar_t*>(ZvMem_Malloc((static_cast<size_t>(units) + 1) * sizeof(wchar_t)));
    if (!in) return ZvErr_NoMemory();
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(s);
    for (Zv_ssize_t i = 0; i <= units; ++i) in[i] = u[i];
    size_t n = std::wcslen(in) + 1;
    auto* buf = static_cast<wchar_t*>(ZvMem_Malloc(n * sizeof(wchar_t)));
    if (!buf) {
        ZvMem_Free(in);
        return ZvErr_NoMemory();
    }
    // wcsxfrm returns the key's length without its 0. For "abc" n is 4; a return of 9 means that
    // the key did not fit and the contents of buf cannot be used, so buf grows to 10 places and
    // the call is repeated.
    size_t n2 = std::wcsxfrm(buf, in, n);
    if (n2 >= n) {
        auto* bigger = static_cast<wchar_t*>(ZvMem_Realloc(buf, (n2 + 1) * sizeof(wchar_t)));
        if (!bigger) {
            // A failed reallocation leaves the old block allocated, so buf has to be freed here as
            // well as in.
            ZvMem_Free(buf);
            ZvMem_Free(in);
            return ZvErr_NoMemory();
        }
        buf = bigger;
        n2 = std::wcsxfrm(buf, in, n2 + 1);
    }
    ZvObject* result = ZvUnicode_FromWideChar(buf, static_cast<Zv_ssize_t>(n2));
    ZvMem_Free(buf);
    ZvMem_Free(in);
    return result;
}

// A name and its integer value, used for the langinfo items and also for the LC_* constants in the
// init function.
struct LangInfo {
    const char* name;
    int value;
};

// #n takes the spelling before macro expansion, so the name stays DAY_1 even where DAY_1 is itself
// a macro, while the second n yields its value.
#define ZV_L(n) {#n, n},
const LangInfo langinfo_constants[] = {
    ZV_L(DAY_1) ZV_L(DAY_2) ZV_L(DAY_3) ZV_L(DAY_4) ZV_L(DAY_5) ZV_L(DAY_6) ZV_L(DAY_7)
    ZV_L(ABDAY_1) ZV_L(ABDAY_2) ZV_L(ABDAY_3) ZV_L(ABDAY_4) ZV_L(ABDAY_5) ZV_L(ABDAY_6) ZV_L(ABDAY_7)
    ZV_L(MON_1) ZV_L(MON_2) ZV_L(MON_3) ZV_L(MON_4) ZV_L(MON_5) ZV_L(MON_6) ZV_L(MON_7) ZV_L(MON_8)
    ZV_L(MON_9) ZV_L(MON_10) ZV_L(MON_11) ZV_L(MON_12)
    ZV_L(ABMON_1) ZV_L(ABMON_2) ZV_L(ABMON_3) ZV_L(ABMON_4) ZV_L(ABMON_5) ZV_L(ABMON_6)
    ZV_L(ABMON_7) ZV_L(ABMON_8) ZV_L(ABMON_9) ZV_L(ABMON_10) ZV_L(ABMON_11) ZV_L(ABMON_12)
    ZV_L(RADIXCHAR) ZV_L(THOUSEP) ZV_L(CRNCYSTR) ZV_L(D_T_FMT) ZV_L(D_FMT) ZV_L(T_FMT)
    ZV_L(AM_STR) ZV_L(PM_STR) ZV_L(CODESET) ZV_L(T_FMT_AMPM) ZV_L(ERA) ZV_L(ERA_D_FMT)
    ZV_L(ERA_D_T_FMT) ZV_L(ERA_T_FMT) ZV_L(ALT_DIGITS) ZV_L(YESEXPR) ZV_L(NOEXPR)
#ifdef _DATE_FMT
    ZV_L(_DATE_FMT)
#endif
};
#undef ZV_L

ZvObject* locale_nl_langinfo(ZvObject*, ZvObject* args) {
    int item;
    if (!ZvArg_ParseTuple(args, "i:nl_langinfo", &item)) return nullptr;
    // Only items in the table reach the C library; other integers raise ValueError. An item added
    // to the table is thereby accepted here and exported by the init function.
    for (const LangInfo& l : langinfo_constants) {
        if (l.value == item) {
            // A null answer is replaced before str2uni, which passes its argument straight to
            // mbstowcs.
            const char* result = nl_langinfo(static_cast<nl_item>(item));
            return str2uni(result ? result : "");
        }
    }
    ZvErr_SetString(ZvExc_ValueError, "unsupported langinfo constant");
    return nullptr;
}

// gettext returns msg itself when the catalogue has no translation, so an unknown message comes
// back as text and not as an error.
ZvObject* locale_gettext(ZvObject*, ZvObject* args) {
    const char* msg;
    if (!ZvArg_ParseTuple(args, "s", &msg)) return nullptr;
    return str2uni(gettext(msg));
}

// A None domain arrives as a null pointer, which libintl takes as the current domain set by
// textdomain.
ZvObject* locale_dgettext(ZvObject*, ZvObject* args) {
    const char *domain, *msg;
    if (!ZvArg_ParseTuple(args, "zs", &domain, &msg)) return nullptr;
    return str2uni(dgettext(domain, msg));
}

// The category selects which locale setting picks the catalogue; gettext and dgettext use
// LC_MESSAGES.
ZvObject* locale_dcgettext(ZvObject*, ZvObject* args) {
    const char *domain, *msg;
    int category;
    if (!ZvArg_ParseTuple(args, "zsi", &domain, &msg, &category)) return nullptr;
    return str2uni(dcgettext(domain, msg, category));
}

// None passes a null pointer, which asks for the current domain without changing it.
ZvObject* locale_textdomain(ZvObject*, ZvObject* args) {
    const char* domain;
    if (!ZvArg_ParseTuple(args, "z", &domain)) return nullptr;
    const char* result = textdomain(domain);
    if (!result) return ZvErr_SetFromErrno(ZvExc_OSError);
    return str2uni(result);
}

ZvObject* locale_bindtextdomain(ZvObject*, ZvObject* args) {
    const char *domain, *dirname;
    if (!ZvArg_ParseTuple(args, "sz", &domain, &dirname)) return nullptr;
    // An empty name is refused up front with locale.Error, which leaves the OSError below for
    // failures of the C call. A None dirname only queries the binding.
    if (!domain[0]) {
        ZvErr_SetString(locale_error, "domain must be a non-empty string");
        return nullptr;
    }
    const char* result = bindtextdomain(domain, dirname);
    if (!result) return ZvErr_SetFromErrno(ZvExc_OSError);
    return str2uni(result);
}

ZvObject* locale_bind_textdomain_codeset(ZvObject*, ZvObject* args) {
    const char *domain, *codeset;
    if (!ZvArg_ParseTuple(args, "sz", &domain, &codeset)) return nullptr;
    const char* result = bind_textdomain_codeset(domain, codeset);
    // Unlike in bindtextdomain, null is an ordinary answer here, as when no codeset has been
    // chosen for the domain, and becomes None.
    if (!result) Zv_RETURN_NONE;
    return str2uni(result);
}

// The all-null entry marks the end of the table, so new methods go above it.
ZvMethodEntry locale_methods[] = {
    {"setlocale", locale_setlocale, METH_POSITIONAL,
     "setlocale(category, locale=None) -> the locale in effect; sets it first when given."},
    {"localeconv", locale_localeconv, METH_NO_ARGS,
     "localeconv() -> dict of the numeric and monetary conventions of the locale."},
    {"strcoll", locale_strcoll, METH_POSITIONAL,
     "strcoll(a, b) -> int below, equal to or above 0 as a sorts before, with or after b."},
    {"strxfrm", locale_strxfrm, METH_POSITIONAL,
     "strxfrm(s) -> str whose plain order is the locale's collation order of s."},
    {"nl_langinfo", locale_nl_langinfo, METH_POSITIONAL,
     "nl_langinfo(item) -> str of the locale information item (CODESET, D_FMT, ...)."},
    {"gettext", locale_gettext, METH_POSITIONAL, "gettext(msg) -> the translation of msg."},
    {"dgettext", locale_dgettext, METH_POSITIONAL, "dgettext(domain, msg) -> the translation of msg in domain."},
    {"dcgettext", locale_dcgettext, METH_POSITIONAL,
     "dcgettext(domain, msg, category) -> the translation of msg in domain for category."},
    {"textdomain", locale_textdomain, METH_POSITIONAL,
     "textdomain(domain) -> the current message domain; sets it first when domain is given."},
    {"bindtextdomain", locale_bindtextdomain, METH_POSITIONAL,
     "bindtextdomain(domain, dir) -> the directory of domain's catalogues; binds it first."},
    {"bind_textdomain_codeset", locale_bind_textdomain_codeset, METH_POSITIONAL,
     "bind_textdomain_codeset(domain, codeset) -> the codeset of domain's messages, or None."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef locale_module = {
    ZvModuleDefHead_INIT,
    "_locale",
    "Support for POSIX locales.",
    -1,
    locale_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Creates the module, then fills its dict. m owns the module until release, so the early return
// after a failed exception class drops it.
extern "C" ZV_API ZvObject* ZvInit__locale(void) {
    Ref m = Ref::steal(ZvModule_Create2(&locale_module, ZV_API_VERSION));
    if (!m) return nullptr;
    ZvObject* d = ZvModule_GetDict(m.get());
    // CHAR_MAX is exported with the categories so that callers can recognise it as the end marker
    // in a grouping list.
    const LangInfo constants[] = {
        {"LC_CTYPE", LC_CTYPE},       {"LC_TIME", LC_TIME}, {"LC_COLLATE", LC_COLLATE},
        {"LC_MONETARY", LC_MONETARY}, {"LC_MESSAGES", LC_MESSAGES}, {"LC_NUMERIC", LC_NUMERIC},
        {"LC_ALL", LC_ALL},           {"CHAR_MAX", CHAR_MAX},
    };
    for (const LangInfo& c : constants) {
        Ref v = Ref::steal(ZvLong_FromLong(c.value));
        if (v) (void)ZvDict_SetItemString(d, c.name, v.get());
    }
    // The class is created once and kept in the static, so a second initialisation reuses it and
    // handlers that name the earlier class still match.
    if (!locale_error) locale_error = ZvErr_NewException("locale.Error", nullptr, nullptr);
    if (!locale_error) return nullptr;
    (void)ZvDict_SetItemString(d, "Error", locale_error);
    for (const LangInfo& l : langinfo_constants) (void)ZvModule_AddIntConstant(m.get(), l.name, l.value);
    // A constant that could not be added is left out without failing the import; its exception
    // must be cleared, or the module would be returned with an error pending. This comes after the
    // check of locale_error, whose failure does end the import.
    ZvErr_Clear();
    return m.release();
}
