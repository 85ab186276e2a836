// Internal view of the collector for the gc module and for tests.
#pragma once

#include "zelvan.h"

namespace zv {

struct GCState {
    int threshold[ZV_GC_NUM_GENERATIONS];
    int count[ZV_GC_NUM_GENERATIONS];
    int enabled;
    int debug;
    Zv_ssize_t long_lived_pending;
    Zv_ssize_t long_lived_size;
};

// Collects one generation (0, 1 or 2) unless a collection runs; unreachable objects found.
Zv_ssize_t gc_collect_generation(int generation);
GCState gc_state();
void gc_set_threshold(int generation, int value);
void gc_set_enabled(int on);
void gc_set_debug(int flags);
ZvObject* gc_garbage();  // borrowed; NULL until made
ZvObject* gc_garbage_list();  // borrowed; made on first use
ZvGCHeader* gc_generation_head(int generation);
Zv_ssize_t gc_generation_size(int generation);
double gc_time();
Zv_ssize_t gc_weakref_step(ZvGCHeader* unreachable, ZvGCHeader* old);
// Automatic collections wait from the first until start-up ends; the end moves what
// start-up made into the oldest generation.
void gc_begin_startup();
void gc_end_startup();

}  // namespace zv

namespace zv {

// Every tracked object, generation 0 first, as a new list that leaves out itself and any
// tuple whose slots are not all filled yet; NULL with an error when the list cannot grow.
ZvObject* gc_get_objects();
// Every tracked object whose references include a member of the tuple objs (by
// identity), each once, leaving out objs, the result and half-built tuples.
ZvObject* gc_get_referrers(ZvObject* objs);

}  // namespace zv

namespace zv {

// Whether freeing every object the collector tracks would run no code and write nothing:
// no collector debugging, and each object is of a type whose freeing only releases memory
// and references (a weak reference without a callback, a generator that needs no closing,
// one of streams), with no finaliser on it or, for a class, on its instances.
bool gc_freeing_all_is_silent(ZvObject* const* streams, int nstreams);

}  // namespace zv
