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
};

inline GlobalCacheEntry* code_global_cache(ZvCodeInstance* co) {
    return reinterpret_cast<CodeRecord*>(co)->global_cache;
}

// The cache of co, made empty when missing; NULL when there is no memory for it (the
// lookups then go without it; no error is set).
GlobalCacheEntry* code_make_global_cache(ZvCodeInstance* co);

}  // namespace zv
