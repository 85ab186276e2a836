// Layout of the binary interface: sizes and offsets that extension modules rely on.
#include <gtest/gtest.h>

#include <cstddef>

#include "zelvan.h"

static_assert(sizeof(ZvObject) == 2 * sizeof(void*));
static_assert(sizeof(ZvVarSizeObject) == 3 * sizeof(void*));
static_assert(sizeof(ZvTypeInstance) == 49 * sizeof(void*));
static_assert(sizeof(ZvTypeInstance) == 392);
static_assert(offsetof(ZvTypeInstance, tp_name) == 3 * sizeof(void*));
static_assert(offsetof(ZvTypeInstance, tp_flags) == 21 * sizeof(void*));
static_assert(offsetof(ZvTypeInstance, tp_version) == 48 * sizeof(void*));
static_assert(sizeof(ZvNumberSlots) == 34 * sizeof(void*));
static_assert(sizeof(ZvSequenceSlots) == 10 * sizeof(void*));
static_assert(sizeof(ZvMappingSlots) == 3 * sizeof(void*));
static_assert(sizeof(ZvBufferSlots) == 2 * sizeof(void*));
static_assert(sizeof(ZvGCHeader) == 32);
static_assert(offsetof(ZvHeapTypeInstance, as_number) == sizeof(ZvTypeInstance));
static_assert(offsetof(ZvHeapTypeInstance, as_mapping) ==
              sizeof(ZvTypeInstance) + sizeof(ZvNumberSlots));

TEST(Abi, TypeFlagValues) {
    EXPECT_EQ(ZV_TYPE_HEAP, 0x200);
    EXPECT_EQ(ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE, 0x40400);
    EXPECT_EQ(ZV_TYPE_TYPE_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
              0x80044400LL);
    EXPECT_EQ(ZV_BUF_FULL, 0x11d);
    EXPECT_EQ(ZV_BUF_FULL_RO, 0x11c);
}
