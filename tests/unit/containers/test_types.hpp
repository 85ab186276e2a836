// Small native types for the container and collector tests: an atomic key with a chosen
// hash and a comparison hook, and a collected node that holds one reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zelvan.h"

namespace zvtest {

// ---- Key: hash and identity chosen by the test; equality by id ---------------------------
struct Key {
    ZvObject ob_base;
    Zv_hash_t hash;
    long id;
};

// Called before each comparison of a Key on the left; a non-zero result makes the
// comparison raise.
inline int (*key_compare_hook)(Key* self, ZvObject* other) = nullptr;
inline int key_comparisons = 0;

inline void key_destroy(ZvObject* o) { ZvObject_Free(o); }
inline Zv_hash_t key_hash(ZvObject* o) { return reinterpret_cast<Key*>(o)->hash; }

inline ZvObject* key_richcompare(ZvObject* a, ZvObject* b, int op);

inline ZvTypeInstance KeyType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "testkey",
    .tp_basicsize = sizeof(Key),
    .tp_destroy = key_destroy,
    .tp_hash = key_hash,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_richcompare = key_richcompare,
};

inline ZvObject* key_richcompare(ZvObject* a, ZvObject* b, int op) {
    if (Zv_TYPE(a) != &KeyType || Zv_TYPE(b) != &KeyType) Zv_RETURN_NOTIMPLEMENTED;
    ++key_comparisons;
    Key* k = reinterpret_cast<Key*>(a);
    if (key_compare_hook && key_compare_hook(k, b)) {
        ZvErr_SetString(ZvExc_RuntimeError, "comparison failed");
        return nullptr;
    }
    long x = k->id, y = reinterpret_cast<Key*>(b)->id;
    bool r = false;
    switch (op) {
        case ZV_CMP_LESS: r = x < y; break;
        case ZV_CMP_LESS_EQUAL: r = x <= y; break;
        case ZV_CMP_EQUAL: r = x == y; break;
        case ZV_CMP_NOT_EQUAL: r = x != y; break;
        case ZV_CMP_GREATER: r = x > y; break;
        case ZV_CMP_GREATER_EQUAL: r = x >= y; break;
    }
    ZvObject* res = r ? Zv_True : Zv_False;
    Zv_INCREF(res);
    return res;
}

inline ZvObject* new_key(long id, Zv_hash_t hash) {
    Key* k = static_cast<Key*>(ZvObject_Malloc(sizeof(Key)));
    k->ob_base.refcount = 1;
    k->ob_base.type = &KeyType;
    k->hash = hash;
    k->id = id;
    return reinterpret_cast<ZvObject*>(k);
}
inline ZvObject* new_key(long id) { return new_key(id, id); }

// ---- Node: a collected container with one reference ------------------------------------
struct Node {
    ZvObject ob_base;
    ZvObject* ref;
    long id;
};

inline std::vector<long> freed_nodes;
inline void (*node_destroy_hook)(Node* self) = nullptr;

inline void node_destroy(ZvObject* o) {
    Node* n = reinterpret_cast<Node*>(o);
    ZvObject_GC_UnTrack(o);
    freed_nodes.push_back(n->id);
    if (node_destroy_hook) node_destroy_hook(n);
    Zv_CLEAR(n->ref);
    ZvObject_GC_Del(o);
}

inline int node_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<Node*>(o)->ref);
    return 0;
}

inline int node_clear(ZvObject* o) {
    Zv_CLEAR(reinterpret_cast<Node*>(o)->ref);
    return 0;
}

inline void node_finaliser(ZvObject*) {}

inline ZvTypeInstance NodeType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "testnode",
    .tp_basicsize = sizeof(Node),
    .tp_destroy = node_destroy,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = node_traverse,
    .tp_clear_refs = node_clear,
};

// The same node with a finaliser: the collector must not break cycles through it.
inline ZvTypeInstance FinalNodeType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "testfinalnode",
    .tp_basicsize = sizeof(Node),
    .tp_destroy = node_destroy,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = node_traverse,
    .tp_clear_refs = node_clear,
    .tp_del = node_finaliser,
};

inline ZvObject* new_node(long id, ZvTypeInstance* type = &NodeType) {
    Node* n = ZvObject_GC_New(Node, type);
    n->ref = nullptr;
    n->id = id;
    ZvObject_GC_Track(n);
    return reinterpret_cast<ZvObject*>(n);
}

inline void link(ZvObject* from, ZvObject* to) {
    Zv_INCREF(to);
    Zv_XDECREF(reinterpret_cast<Node*>(from)->ref);
    reinterpret_cast<Node*>(from)->ref = to;
}

// Takes the pending exception and says whether it was of the given class.
inline bool took_error(ZvObject* cls) {
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    bool match = t != nullptr && ZvErr_GivenExceptionMatches(t, cls);
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    return match;
}

// Resets the hooks every test may set.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_compare_hook = nullptr;
        key_comparisons = 0;
        node_destroy_hook = nullptr;
        freed_nodes.clear();
        ZvErr_Clear();
    }
    void TearDown() override {
        key_compare_hook = nullptr;
        node_destroy_hook = nullptr;
        EXPECT_EQ(ZvErr_Occurred(), nullptr);
        ZvErr_Clear();
    }
};

}  // namespace zvtest
