// Destroying very deep nests of lists, tuples and dicts: the destructors park deep
// objects and release them later, so the stack stays shallow whatever the depth.
#include "test_types.hpp"
#include "ref.hpp"

using namespace zvtest;
using zv::Ref;

namespace {

class Nesting : public ContainerTest {};

// The lowest stack address seen by a node destructor.
uintptr_t g_lowest_frame = 0;
void note_frame(Node*) {
    int marker;
    auto here = reinterpret_cast<uintptr_t>(&marker);
    if (g_lowest_frame == 0 || here < g_lowest_frame) g_lowest_frame = here;
}

enum class Kind { List, Tuple, Dict };

// One level: a container of a fresh node and the previous level (stolen).
ZvObject* wrap(Kind kind, ZvObject* inner, long id) {
    ZvObject* node = new_node(id);
    ZvObject* outer = nullptr;
    switch (kind) {
        case Kind::List:
            outer = ZvList_New(2);
            ZvList_SET_ITEM(outer, 0, node);
            ZvList_SET_ITEM(outer, 1, inner);
            return outer;
        case Kind::Tuple:
            outer = ZvTuple_New(2);
            ZvTuple_SET_ITEM(outer, 0, node);
            ZvTuple_SET_ITEM(outer, 1, inner);
            return outer;
        case Kind::Dict: {
            outer = ZvDict_New();
            Ref k0 = Ref::steal(new_key(0));
            Ref k1 = Ref::steal(new_key(1));
            ZvDict_SetItem(outer, k0.get(), node);
            ZvDict_SetItem(outer, k1.get(), inner);
            Zv_DECREF(node);
            Zv_DECREF(inner);
            return outer;
        }
    }
    return nullptr;
}

TEST_F(Nesting, HundredThousandLevelsAreFreedOnAShallowStack) {
    constexpr long kDepth = 100000;
    for (Kind kind : {Kind::List, Kind::Tuple, Kind::Dict}) {
        freed_nodes.clear();
        ZvObject* nest = ZvTuple_New(0);
        for (long i = 0; i < kDepth; i++) {
            nest = wrap(kind, nest, i);
            ASSERT_NE(nest, nullptr);
        }
        int base_marker;
        auto base = reinterpret_cast<uintptr_t>(&base_marker);
        g_lowest_frame = 0;
        node_destroy_hook = note_frame;
        Zv_DECREF(nest);
        node_destroy_hook = nullptr;
        EXPECT_EQ(freed_nodes.size(), static_cast<size_t>(kDepth)) << "kind " << static_cast<int>(kind);
        ASSERT_NE(g_lowest_frame, 0u);
        // Fifty nested container destructors take a few kilobytes; a hundred thousand
        // would take megabytes.
        EXPECT_LT(base - g_lowest_frame, 256u * 1024) << "kind " << static_cast<int>(kind);
        EXPECT_EQ(_ZvTrash_delete_nesting, 0);
        EXPECT_EQ(_ZvTrash_delete_later, nullptr);
    }
}

}  // namespace
