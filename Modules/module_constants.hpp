// The integer constants a module publishes, from a table of (name, value) rows.
#pragma once

#include <cstddef>

#include "zelvan.h"

namespace zv {

struct IntConstant {
    const char* name;
    long value;
};

// Adds every row; 0, or -1 with the first failure's error set (the rest are still tried).
template <size_t N>
int add_int_constants(ZvObject* m, const IntConstant (&table)[N]) {
    int result = 0;
    for (const auto& c : table)
        if (ZvModule_AddIntConstant(m, c.name, c.value) < 0) result = -1;
    return result;
}

}  // namespace zv
