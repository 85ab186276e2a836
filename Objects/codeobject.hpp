// The private part of code objects, allocated after the public record.
#pragma once

#include <stdint.h>

#include "zelvan.h"

namespace zv {

// PUSH_GLOBAL's remembered answer for one name of a code object: the entry of the
// globals or builtins dict that held the name when the frame ran with these two dicts.
// It holds while zv::dict_watched_version equals version (both dicts are watched, so
// nothing added, removed or moved their keys since); the value is read from the entry.
struct GlobalCacheEntry {
    uint64_t version;
    ZvObject* globals;
    ZvObject* builtins;
    ZvDictEntry* entry;
};

struct CodeRecord {
    ZvCodeInstance pub;
    // One entry per name of co_names, made on the first global lookup; NULL before.
    GlobalCacheEntry* global_cache;
    // Followed by one uint32_t per name of co_names (see code_attr_slots).
};

inline GlobalCacheEntry* code_global_cache(ZvCodeInstance* co) {
    return reinterpret_cast<CodeRecord*>(co)->global_cache;
}

// Attribute loads and stores of an instance dict try the slot index kept here for the
// name first: the slot is the name's entry exactly when it holds that very key object
// (a table has one entry per key), else the dict's lookup runs and the index is renewed.
// A guess needs no invalidation; all start at 0.
inline uint32_t* code_attr_slots(ZvCodeInstance* co) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<CodeRecord*>(co) + 1);
}

// The cache of co, made empty when missing; NULL when there is no memory for it (the
// lookups then go without it; no error is set).
GlobalCacheEntry* code_make_global_cache(ZvCodeInstance* co);

}  // namespace zv
