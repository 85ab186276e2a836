// Helpers shared by the argument-parsing, value-building and module tests.
#pragma once

#include <string>

#include "support/runtime.hpp"

namespace modtest {

// The message of the pending error (cleared) and its class in *type; "<no error>" when
// nothing is pending.
inline std::string take_error(ZvObject** type = nullptr) {
    if (!ZvErr_Occurred()) {
        if (type) *type = nullptr;
        return "<no error>";
    }
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    ZvErr_NormalizeException(&t, &v, &tb);
    ZvObject* s = v ? ZvObject_Str(v) : nullptr;
    std::string text = s ? zvtest::text_of(s) : "<no message>";
    Zv_XDECREF(s);
    ZvErr_Clear();
    if (type) *type = t;
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    return text;
}

}  // namespace modtest
