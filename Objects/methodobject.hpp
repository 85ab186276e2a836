// Native functions that take their positional arguments as an array and a count: the
// call paths hand them the caller's values in place, with no argument tuple. Internal:
// such an entry's flags hold METH_VECTOR and its function is a VectorFn, cast.
#pragma once

#include "zelvan.h"

namespace zv {

inline constexpr int METH_VECTOR = 0x4000;

using VectorFn = ZvObject* (*)(ZvObject* self, ZvObject* const* args, Zv_ssize_t nargs);

inline ZvCFunctionFn vector_entry(VectorFn f) {
    return reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(f));
}

inline VectorFn vector_function(const ZvMethodEntry* e) {
    return reinterpret_cast<VectorFn>(reinterpret_cast<void (*)()>(e->function));
}

// TypeError for a count outside [min, max], in the words of ZvArg_UnpackTuple.
void arg_count_error(const char* name, Zv_ssize_t given, Zv_ssize_t min, Zv_ssize_t max);

// ZvArg_UnpackTuple over an array: out[i] = args[i] for the n given (borrowed); the
// others keep their values.
template <class... Out>
inline bool unpack_args(ZvObject* const* args, Zv_ssize_t n, const char* name, Zv_ssize_t min, Zv_ssize_t max,
                        Out**... out) {
    static_assert(sizeof...(Out) > 0);
    if (n < min || n > max) [[unlikely]] {
        arg_count_error(name, n, min, max);
        return false;
    }
    ZvObject** outs[] = {out...};
    for (Zv_ssize_t i = 0; i < n; i++) *outs[i] = args[i];
    return true;
}

}  // namespace zv
