// The list sort and its key wrappers.
#pragma once

#include "zelvan.h"

extern "C" {

// An item carried through a keyed sort together with its key; compares by the key.
typedef struct ZvSortWrapperInstance {
    ZvObject ob_base;
    ZvObject* key;    // owned
    ZvObject* value;  // owned
} ZvSortWrapperInstance;

ZV_API extern ZvTypeInstance ZvSortWrapper_Type;

}  // extern "C"

namespace zv {

// Sorts the list in place with an optional key callable (NULL: none) and direction:
// None, or NULL with the error set; a failed sort leaves a permutation of the input.
ZvObject* list_sort_items(ZvObject* list, ZvObject* keyfunc, int reverse);

// The run length below which runs are extended by binary insertion: n itself below 64,
// else a value between 32 and 64 such that n / minrun is a power of two or just below.
Zv_ssize_t merge_compute_minrun(Zv_ssize_t n);

// A wrapper that takes over both references; NULL with MemoryError leaves them the caller's.
ZvObject* build_sortwrapper(ZvObject* key, ZvObject* value);
// New reference to the wrapped item; TypeError for anything but a wrapper.
ZvObject* sortwrapper_getvalue(ZvObject* wrapper);

}  // namespace zv
