// Helpers of the text unit tests: the str core started once, strs read back as UTF-16.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zelvan.h"

namespace zvtest {

// Starts the str core once per process; later fixtures share it.
struct TextRuntime {
    TextRuntime() {
        static bool started = false;
        if (!started) {
            _ZvUnicodeUCS2_Init();
            started = true;
        }
    }
};

// The units of a new str, which is released; a null result fails the test.
inline std::u16string units_of(ZvObject* s) {
    EXPECT_NE(s, nullptr);
    if (!s) return u"<null>";
    std::u16string out(reinterpret_cast<const char16_t*>(ZvUnicode_AS_UNICODE(s)),
                       (size_t)ZvUnicode_GET_SIZE(s));
    Zv_DECREF(s);
    return out;
}

// The bytes of a new bytes object, which is released.
inline std::string bytes_of(ZvObject* b) {
    EXPECT_NE(b, nullptr);
    if (!b) return "<null>";
    std::string out(ZvBytes_AS_STRING(b), (size_t)ZvBytes_GET_SIZE(b));
    Zv_DECREF(b);
    return out;
}

}  // namespace zvtest
