// Helpers of the float and complex unit tests: readied types, method calls through the
// type's method table, values built from text, and the current error as text.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "ref.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

namespace zvtest {

using zv::Ref;

inline void ready_number_types() {
    for (ZvTypeInstance* t : {&ZvLong_Type, &ZvBool_Type, &ZvFloat_Type, &ZvComplex_Type, &ZvUnicode_Type,
                              &ZvTuple_Type, &ZvBytes_Type})
        if (!t->tp_dict) {
            ASSERT_EQ(ZvType_Ready(t), 0);
        }
    _ZvFloat_Init();
}

// Calls the native method name of type t on self: arg is the argument tuple, the one
// argument or NULL, as the method's calling convention wants it.
inline Ref call_method(ZvTypeInstance* t, ZvObject* self, const char* name, ZvObject* arg = nullptr) {
    for (ZvMethodEntry* e = t->tp_method_entries; e->name; e++)
        if (std::strcmp(e->name, name) == 0) return Ref::steal(e->function(self, arg));
    ADD_FAILURE() << "no method " << name;
    return {};
}

inline Ref flt(double x) { return Ref::steal(ZvFloat_FromDouble(x)); }
inline Ref str(const char* s) { return Ref::steal(ZvUnicodeUCS2_FromString(s)); }
inline Ref integer(const char* decimal) { return Ref::steal(ZvLong_FromString(decimal, nullptr, 10)); }
inline Ref cplx(double re, double im) { return Ref::steal(ZvComplex_FromDoubles(re, im)); }

inline Ref tuple(std::initializer_list<ZvObject*> items) {
    Ref t = Ref::steal(ZvTuple_New(Zv_ssize_t(items.size())));
    Zv_ssize_t i = 0;
    for (ZvObject* o : items) {
        Zv_INCREF(o);
        ZvTuple_SET_ITEM(t.get(), i++, o);
    }
    return t;
}

inline uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// "Type: message" of the current error, which is cleared; "" when none is set.
inline std::string take_error() {
    if (!ZvErr_Occurred()) return "";
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    ZvErr_NormalizeException(&t, &v, &tb);
    std::string out = ZvType_Check(t) ? reinterpret_cast<ZvTypeInstance*>(t)->tp_name : "?";
    if (v) {
        ZvObject* s = ZvObject_Str(v);
        if (s) {
            out += ": " + text_of(s);
            Zv_DECREF(s);
        } else {
            ZvErr_Clear();
        }
    }
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    return out;
}

inline std::string repr(ZvObject* o) {
    Ref r = Ref::steal(ZvObject_Repr(o));
    return r ? text_of(r.get()) : "<error " + take_error() + ">";
}

inline std::string str_of(ZvObject* o) {
    Ref r = Ref::steal(ZvObject_Str(o));
    return r ? text_of(r.get()) : "<error " + take_error() + ">";
}

}  // namespace zvtest
