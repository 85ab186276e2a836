// The private part of code objects, allocated after the public record.
#pragma once

#include <stdint.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The caches below keep a type by its tag alone, stored complemented (type_tag_key): the
// tags of one epoch (type_tag_epoch) are never 0xffffffff and a valid one is never 0, so a
// zeroed key equals no type's and an invalid type's key equals no stored one. The caches
// hold keys of the current epoch only (code_forget_types).
[[gnu::always_inline]] inline uint32_t type_tag_key(ZvTypeInstance* type) { return ~type->tp_version; }

// Bit k set when keys[k] is key, for the four keys of a cache entry's ways: all four are
// compared at once, so that which way a type takes (sites that see several types) costs no
// branch.
[[gnu::always_inline]] inline unsigned type_key_ways(const uint32_t keys[4], uint32_t key) {
#if defined(__SSE2__)
    __m128i eq = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys)),
                                 _mm_set1_epi32(static_cast<int>(key)));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(eq)));
#else
    return unsigned{keys[0] == key} | unsigned{keys[1] == key} << 1 | unsigned{keys[2] == key} << 2 |
           unsigned{keys[3] == key} << 3;
#endif
}

// What GET_ATTRIBUTE and SET_ATTRIBUTE remember for one name of a code object: instances
// of the types whose keys (type_tag_key) are among key (up to kAttrWays of them, as sites in
// methods of a base class see the instances of several subclasses; 0 for a way not taken)
// find nothing of that name along the type's MRO, load and store attributes by the generic
// hooks and keep their attributes in an instance dict at tp_dictoffset, which is offset for
// all of them (so that the dict is read without the type's field); slot is where the name
// was last found in such a dict. The slot is only a guess: it is the name's entry exactly
// when it holds that very key object (a table has one entry per key). name is the name
// itself (borrowed from co_names), so that a hit reads no more than the entry and the dict.
inline constexpr int kAttrWays = 4;

struct AttrCacheEntry {
    uint32_t key[kAttrWays];
    ZvObject* name;
    uint32_t slot;
    int16_t offset;
    uint16_t next;  // the way the next type takes when all are taken
};

// What GET_ATTRIBUTE remembers for one name of a code object whose load was answered by
// the type: per receiver type (up to kMethodWays of them, whose keys are key, as above),
// what the type's lookup found: a non-data descriptor or a plain value whose class is a
// built-in type, so that it stays what it is (a function, a method descriptor, a class
// attribute ...). It is borrowed: reachable from the type's MRO while the type keeps its
// tag; a type so remembered loads attributes by the generic hook and has no negative dict
// offset. The instance dict is still searched on every load, as it comes before such an
// answer. The keys sit together, ahead of the ways' answers, so that a load reads the line
// of the keys and the line of its way.
struct MethodWay {
    ZvObject* descr;
    // For a method descriptor of exactly that type that a method call can run straight
    // from its values, its entry, and bit n of counts set when it takes n values (0 to 3);
    // NULL and 0 for anything else.
    const ZvMethodEntry* entry;
    // The stamps (dict_keys_stamp) of instance dicts found without the name, the last two
    // (0: none), and which of them the next one replaces. A dict keeps its stamp exactly
    // while its keys stay the same, so it still lacks the name.
    uint64_t absent[2];
    unsigned char counts;
    bool function;  // descr is a plain function
    unsigned char next_absent;
};

inline constexpr int kMethodWays = 4;

// Whether stamp is one of the two stamps of a MethodWay's absent, told without a branch on
// which of them it is.
[[gnu::always_inline]] inline bool stamp_among_two(const uint64_t two[2], uint64_t stamp) {
#if defined(__SSE2__)
    __m128i eq = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(two)),
                                 _mm_set1_epi64x(static_cast<long long>(stamp)));
    unsigned halves = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(eq)));
    return (halves & (halves >> 1) & 5) != 0;
#else
    return (two[0] == stamp) | (two[1] == stamp);
#endif
}

struct MethodCacheEntry {
    uint32_t key[kMethodWays];
    uint32_t next;  // the way the next fill replaces when all are taken
    MethodWay ways[kMethodWays];
    ZvTypeInstance* type[kMethodWays];  // only compared, to choose the way that a fill replaces
};

// The code flags of a function that the call fast paths fill straight from the stack:
// fast locals, new locals, no cells, nothing else (in particular not a generator).
constexpr int kSimpleFunctionFlags = CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_NO_CELLS;

struct ExprRun;

struct CodeRecord {
    ZvCodeInstance pub;
    // One entry per name of co_names, made on the first global lookup; NULL before.
    GlobalCacheEntry* global_cache;
    // Likewise for attribute loads and stores.
    AttrCacheEntry* attr_cache;
    // Likewise for loads answered by the type (methods, class attributes).
    MethodCacheEntry* method_ways;
    // The code objects whose attr_cache or method_ways is made, linked both ways (see
    // code_forget_types).
    CodeRecord* typed_next;
    CodeRecord* typed_prev;
    // The loop's copy of co_code, with fused sequences marked (Zelvan/quicken.hpp); made on
    // the first run, NULL before.
    unsigned char* quick;
    bool quick_is_code;  // quick is co_code's own bytes (no memory for a copy)
    // The expression run that is the whole body of the code, up to its RETURN_TOP, on its
    // parameters only (Zelvan/quicken.hpp), while the run stands in the copy; else NULL.
    // A call that gives every parameter can take the run's value without a frame.
    ExprRun* return_run;
    // co_argcount when a call with positional values can fill the frame's parameters
    // straight from them (fast locals, new locals, no cells, no other flags, no keyword-only
    // parameters), else -1.
    int loop_argcount;
    // The finished frames kept for the next calls, linked from co_cached_frame through
    // f_back (see frame_release_contents).
    int cached_frames;
};

inline int code_loop_argcount(ZvCodeInstance* co) { return reinterpret_cast<CodeRecord*>(co)->loop_argcount; }

inline int& code_cached_frames(ZvCodeInstance* co) { return reinterpret_cast<CodeRecord*>(co)->cached_frames; }

inline GlobalCacheEntry* code_global_cache(ZvCodeInstance* co) {
    return reinterpret_cast<CodeRecord*>(co)->global_cache;
}

inline MethodCacheEntry* code_method_ways(ZvCodeInstance* co) {
    return reinterpret_cast<CodeRecord*>(co)->method_ways;
}

inline AttrCacheEntry* code_attr_cache(ZvCodeInstance* co) {
    return reinterpret_cast<CodeRecord*>(co)->attr_cache;
}

// The cache of co, made empty when missing; NULL when there is no memory for it (the
// lookups then go without it; no error is set).
GlobalCacheEntry* code_make_global_cache(ZvCodeInstance* co);
AttrCacheEntry* code_make_attr_cache(ZvCodeInstance* co);
MethodCacheEntry* code_make_method_ways(ZvCodeInstance* co);

// Has the loop run co from co_code's own bytes, as it does when there is no memory for its
// copy: for code that runs once while the process starts (the bodies of the interpreter's
// own start-up modules and of their classes), making the copy costs more than it saves.
inline void code_run_plain(ZvCodeInstance* co) {
    auto* record = reinterpret_cast<CodeRecord*>(co);
    if (record->quick != nullptr) return;
    record->quick = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(co->co_code));
    record->quick_is_code = true;
}

// Every attribute cache and method-way cache forgets the types it keeps: called when the
// tags start again (a new type_tag_epoch), after which a key could name another type.
void code_forget_types();

// Frees the attribute and method-way caches of co (as it goes away).
void code_free_typed_caches(ZvCodeInstance* co);

}  // namespace zv
