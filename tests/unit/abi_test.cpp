// Layout of the binary interface: sizes and offsets that extension modules rely on.
#include <gtest/gtest.h>

#include <cstddef>

#include "zelvan.h"

// Checks the binary layout mostly while compiling: a moved field or a resized record stops the
// build with a failed assertion, and just the flag values at the end wait for the test run. Whole
// sizes come first, then the type record field by field, then the slot tables, the class record
// that embeds them, the collector header and the method record. The groups lean on each other,
// since class record offsets are sums of the sizes asserted at the top. Several expectations are
// plain byte counts, so they hold only with 8-byte pointers.
static_assert(sizeof(ZvObject) == 2 * sizeof(void*));
static_assert(sizeof(ZvVarSizeObject) == 3 * sizeof(void*));
static_assert(sizeof(ZvTypeInstance) == 49 * sizeof(void*));
// Together with the line above this fixes the pointer size: 49 * 8 = 392, while 4-byte pointers
// would give 196.
static_assert(sizeof(ZvTypeInstance) == 392);
static_assert(offsetof(ZvTypeInstance, tp_name) == 3 * sizeof(void*));
static_assert(offsetof(ZvTypeInstance, tp_flags) == 21 * sizeof(void*));
// The last word starts at 48 * 8 = 384, which leaves 8 bytes up to the end of the record.
static_assert(offsetof(ZvTypeInstance, tp_version) == 48 * sizeof(void*));
static_assert(sizeof(ZvNumberSlots) == 34 * sizeof(void*));
static_assert(sizeof(ZvSequenceSlots) == 10 * sizeof(void*));
static_assert(sizeof(ZvMappingSlots) == 3 * sizeof(void*));
static_assert(sizeof(ZvBufferSlots) == 2 * sizeof(void*));
// A multiple of 16, so an object placed right after an aligned header is aligned too; 24 bytes
// would break that.
static_assert(sizeof(ZvGCHeader) == 32);
// The first table starts where the type record ends, at byte 392; the mapping table then follows
// 34 words later, at 392 + 272 = 664.
static_assert(offsetof(ZvHeapTypeInstance, as_number) == sizeof(ZvTypeInstance));
static_assert(offsetof(ZvHeapTypeInstance, as_mapping) ==
              sizeof(ZvTypeInstance) + sizeof(ZvNumberSlots));

// Every field of the type record at its word: extension modules fill static records in
// this order, so a field that moves breaks them all.
#define ZV_TYPE_FIELD_AT(field, word) \
    static_assert(offsetof(ZvTypeInstance, field) == ((word) - 1) * sizeof(void*), #field)
// Words count from 1 here but offsets from 0: word 1 is byte 0, and tp_name at word 4 is byte 24,
// as asserted above.
ZV_TYPE_FIELD_AT(ob_base.base.refcount, 1);
ZV_TYPE_FIELD_AT(ob_base.base.type, 2);
ZV_TYPE_FIELD_AT(ob_base.item_count, 3);
ZV_TYPE_FIELD_AT(tp_name, 4);
ZV_TYPE_FIELD_AT(tp_basicsize, 5);
ZV_TYPE_FIELD_AT(tp_itemsize, 6);
ZV_TYPE_FIELD_AT(tp_destroy, 7);
ZV_TYPE_FIELD_AT(tp_print, 8);
ZV_TYPE_FIELD_AT(tp_getattr_cstr, 9);
ZV_TYPE_FIELD_AT(tp_setattr_cstr, 10);
ZV_TYPE_FIELD_AT(tp_reserved, 11);
ZV_TYPE_FIELD_AT(tp_repr, 12);
ZV_TYPE_FIELD_AT(tp_number_slots, 13);
ZV_TYPE_FIELD_AT(tp_sequence_slots, 14);
ZV_TYPE_FIELD_AT(tp_mapping_slots, 15);
ZV_TYPE_FIELD_AT(tp_hash, 16);
ZV_TYPE_FIELD_AT(tp_call, 17);
ZV_TYPE_FIELD_AT(tp_str, 18);
ZV_TYPE_FIELD_AT(tp_getattr_obj, 19);
ZV_TYPE_FIELD_AT(tp_setattr_obj, 20);
ZV_TYPE_FIELD_AT(tp_buffer_slots, 21);
ZV_TYPE_FIELD_AT(tp_flags, 22);
ZV_TYPE_FIELD_AT(tp_doc, 23);
ZV_TYPE_FIELD_AT(tp_visit_refs, 24);
ZV_TYPE_FIELD_AT(tp_clear_refs, 25);
ZV_TYPE_FIELD_AT(tp_richcompare, 26);
ZV_TYPE_FIELD_AT(tp_weakrefoffset, 27);
ZV_TYPE_FIELD_AT(tp_iter, 28);
ZV_TYPE_FIELD_AT(tp_next, 29);
ZV_TYPE_FIELD_AT(tp_method_entries, 30);
ZV_TYPE_FIELD_AT(tp_member_entries, 31);
ZV_TYPE_FIELD_AT(tp_getset_entries, 32);
ZV_TYPE_FIELD_AT(tp_base, 33);
ZV_TYPE_FIELD_AT(tp_dict, 34);
ZV_TYPE_FIELD_AT(tp_get, 35);
ZV_TYPE_FIELD_AT(tp_set, 36);
ZV_TYPE_FIELD_AT(tp_dictoffset, 37);
ZV_TYPE_FIELD_AT(tp_init, 38);
ZV_TYPE_FIELD_AT(tp_allocate, 39);
ZV_TYPE_FIELD_AT(tp_new, 40);
ZV_TYPE_FIELD_AT(tp_free, 41);
ZV_TYPE_FIELD_AT(tp_is_collected, 42);
ZV_TYPE_FIELD_AT(tp_bases, 43);
ZV_TYPE_FIELD_AT(tp_mro, 44);
ZV_TYPE_FIELD_AT(tp_unused, 45);
ZV_TYPE_FIELD_AT(tp_subclasses, 46);
ZV_TYPE_FIELD_AT(tp_weakrefs, 47);
ZV_TYPE_FIELD_AT(tp_del, 48);
// Word 49 is the last one in the record, so the list covers each word from 1 to 49 without a gap.
ZV_TYPE_FIELD_AT(tp_version, 49);
#undef ZV_TYPE_FIELD_AT
// The field takes four bytes of its eight-byte word, so reading it as a full word would be wrong.
static_assert(sizeof(ZvTypeInstance::tp_version) == 4);
static_assert(sizeof(ZvTypeInstance::tp_flags) == 8);

// The slot tables: the entries whose position is easiest to get wrong.
static_assert(offsetof(ZvNumberSlots, nb_reserved) == 17 * sizeof(void*));
static_assert(offsetof(ZvNumberSlots, nb_index) == 33 * sizeof(void*));
static_assert(offsetof(ZvSequenceSlots, sq_contains) == 7 * sizeof(void*));
static_assert(offsetof(ZvSequenceSlots, sq_imul) == 9 * sizeof(void*));
static_assert(offsetof(ZvMappingSlots, mp_setitem) == 2 * sizeof(void*));
static_assert(offsetof(ZvBufferSlots, bf_release) == sizeof(void*));

// A class record: the embedded tables (mapping before sequence), then name and slots.
static_assert(offsetof(ZvHeapTypeInstance, as_sequence) ==
              sizeof(ZvTypeInstance) + sizeof(ZvNumberSlots) + sizeof(ZvMappingSlots));
static_assert(offsetof(ZvHeapTypeInstance, as_buffer) ==
              offsetof(ZvHeapTypeInstance, as_sequence) + sizeof(ZvSequenceSlots));
// By the sizes above, as_sequence is at 688, as_buffer at 768, heap_name at 784 and heap_slots at
// 792.
static_assert(offsetof(ZvHeapTypeInstance, heap_name) ==
              offsetof(ZvHeapTypeInstance, as_buffer) + sizeof(ZvBufferSlots));
static_assert(offsetof(ZvHeapTypeInstance, heap_slots) ==
              offsetof(ZvHeapTypeInstance, heap_name) + sizeof(void*));

// The collector header: the object follows it 16-byte aligned.
static_assert(offsetof(ZvGCHeader, next) == 0);
static_assert(offsetof(ZvGCHeader, prev) == 8);
static_assert(offsetof(ZvGCHeader, refs) == 16);

// The method definition record.
static_assert(offsetof(ZvMethodEntry, name) == 0);
static_assert(offsetof(ZvMethodEntry, function) == 8);
static_assert(offsetof(ZvMethodEntry, flags) == 16);
static_assert(offsetof(ZvMethodEntry, doc) == 24);

TEST(Abi, TypeFlagValues) {
    EXPECT_EQ(ZV_TYPE_HEAP, 0x200);
    EXPECT_EQ(ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE, 0x40400);
    // Bit 31 is set, which a signed 32-bit int cannot hold, hence the LL constant.
    EXPECT_EQ(ZV_TYPE_TYPE_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
              0x80044400LL);
    // The two request masks differ in the lowest bit alone.
    EXPECT_EQ(ZV_BUF_FULL, 0x11d);
    EXPECT_EQ(ZV_BUF_FULL_RO, 0x11c);
}
