// Weak references, proxies and their callbacks: sharing, list order, detaching before
// callbacks, forwarding through proxies, the collector's clearing and the _weakref module.
#include <string>
#include <vector>

#include "gcmodule.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "types/type_fixture.hpp"

// Puts small collected nodes through creation, destruction and cyclic collection and checks what
// their weak references report at each stage. A dying node logs its id in freed, and
// record_callback logs each notification in calls together with the state of the references listed
// in watched. The fixture empties these globals before a test and switches automatic collection
// off, so nodes die just where a test drops or collects them. Tests that kill a node by hand hold
// it as a raw pointer and release it with Zv_DECREF; the others leave it to a Ref. Expected
// numbers are built from node ids, so a wrong receiver or operand shows in the result.
extern "C" ZvObject* ZvInit__weakref(void);

using zv::Ref;

namespace {

// A collected object that can be weakly referenced, with one reference of its own,
// an addition that reports id * 100 + the other operand, and a length of id.
struct WNode {
    ZvObject ob_base;
    ZvObject* ref;
    long id;
    // Head of this node's list of references and proxies, found by the runtime through
    // tp_weakrefoffset; it must be null before the first one is made.
    ZvWeakrefInstance* weakrefs;
};

std::vector<long> freed;

void wnode_destroy(ZvObject* o) {
    WNode* n = reinterpret_cast<WNode*>(o);
    // Untracking comes first because the callbacks run below can execute arbitrary code, and a
    // collection started there must not visit a half-destroyed node.
    ZvObject_GC_UnTrack(o);
    freed.push_back(n->id);
    // The list head lives inside the node, so the references have to be detached while its memory
    // still exists; otherwise they would keep a dangling pointer.
    ZvObject_ClearWeakRefs(o);
    Zv_CLEAR(n->ref);
    ZvObject_GC_Del(o);
}

// Reports the one strong reference the node owns. The weakrefs list is left out because those
// references are not owned by the node.
int wnode_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<WNode*>(o)->ref);
    return 0;
}

// Lets the collector break a cycle that runs through ref; Zv_CLEAR leaves the field null, so the
// later Zv_CLEAR in wnode_destroy finds nothing to release.
int wnode_clear(ZvObject* o) {
    Zv_CLEAR(reinterpret_cast<WNode*>(o)->ref);
    return 0;
}

// Declared ahead of its definition because wnode_add compares against its address while the type's
// slot tables in turn need wnode_add.
extern ZvTypeInstance WNodeType;

// Takes the node from whichever side has exactly WNodeType and assumes the right operand is one
// otherwise, so a proxy must be unwrapped before the call gets here. Id 7 plus 3 gives 703 in
// either order.
ZvObject* wnode_add(ZvObject* a, ZvObject* b) {
    bool left = Zv_TYPE(a) == &WNodeType;
    WNode* n = reinterpret_cast<WNode*>(left ? a : b);
    long other = ZvLong_AsLong(left ? b : a);
    return ZvLong_FromLong(n->id * 100 + other);
}

Zv_ssize_t wnode_len(ZvObject* o) { return reinterpret_cast<WNode*>(o)->id; }

ZvNumberSlots wnode_number = {.nb_add = wnode_add};
ZvSequenceSlots wnode_sequence = {.sq_len = wnode_len};

ZvTypeInstance WNodeType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "wnode",
    .tp_basicsize = sizeof(WNode),
    .tp_destroy = wnode_destroy,
    .tp_number_slots = &wnode_number,
    .tp_sequence_slots = &wnode_sequence,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = wnode_traverse,
    .tp_clear_refs = wnode_clear,
    .tp_weakrefoffset = offsetof(WNode, weakrefs),
};

ZvObject* wnode_call(ZvObject* self, ZvObject* args, ZvObject*) {
    return ZvLong_FromLong(reinterpret_cast<WNode*>(self)->id * 10 + ZvTuple_GET_SIZE(args));
}

// The same node, callable: it answers id * 10 + the number of arguments.
ZvTypeInstance WCallNodeType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "wcallnode",
    .tp_basicsize = sizeof(WNode),
    .tp_destroy = wnode_destroy,
    .tp_call = wnode_call,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = wnode_traverse,
    .tp_clear_refs = wnode_clear,
    .tp_weakrefoffset = offsetof(WNode, weakrefs),
};

// Returns a new reference that the caller owns.
ZvObject* new_wnode(long id, ZvTypeInstance* type = &WNodeType) {
    WNode* n = ZvObject_GC_New(WNode, type);
    n->ref = nullptr;
    n->id = id;
    n->weakrefs = nullptr;
    // Tracking comes last, since from here on a collection may visit the node and read ref.
    ZvObject_GC_Track(n);
    return reinterpret_cast<ZvObject*>(n);
}

// Callbacks record which reference they got and whether it was dead already.
struct Call {
    // Borrowed and kept for identity checks; the entry does not keep the reference alive.
    ZvObject* ref;
    bool dead;
    std::vector<bool> all_dead;  // the state of every watched reference at that moment
};
std::vector<Call> calls;
// Borrowed pointers that record_callback dereferences, so the test must hold these references for
// as long as callbacks can run.
std::vector<ZvObject*> watched;
bool raise_in_callback = false;

ZvObject* record_callback(ZvObject*, ZvObject* ref) {
    Call c{ref, ZvWeakref_GET_OBJECT(ref) == Zv_None, {}};
    for (ZvObject* w : watched) c.all_dead.push_back(ZvWeakref_GET_OBJECT(w) == Zv_None);
    calls.push_back(c);
    // This call has already been pushed, so a size of 1 means the first callback: that one fails
    // and later ones succeed.
    if (raise_in_callback && calls.size() == 1) {
        ZvErr_SetString(ZvExc_ValueError, "callback failed");
        return nullptr;
    }
    Zv_RETURN_NONE;
}

ZvMethodEntry record_entry = {"record", record_callback, METH_ONE_ARG, nullptr};

class Weakref : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
        ASSERT_EQ(ZvType_Ready(&WNodeType), 0);
        ASSERT_EQ(ZvType_Ready(&WCallNodeType), 0);
        // An automatic collection in the middle of a test could destroy nodes or run callbacks at
        // a point the test does not expect.
        zv::gc_set_enabled(0);
        freed.clear();
        calls.clear();
        watched.clear();
        raise_in_callback = false;
        cb_ = Ref::steal(ZvCFunction_New(&record_entry, nullptr));
        ASSERT_TRUE(cb_);
    }
    void TearDown() override {
        zv::gc_set_enabled(1);
        // An error left behind fails the test that caused it, and is then cleared so that it
        // cannot leak into the next one.
        EXPECT_EQ(ZvErr_Occurred(), nullptr);
        ZvErr_Clear();
    }
    ZvObject* cb() { return cb_.get(); }
    Ref cb_;
};

// Returns the repr of the object. If that fails, the error stays set and TearDown reports it as
// well.
std::string str_of(ZvObject* o) {
    Ref s = Ref::steal(ZvObject_Repr(o));
    return s ? _ZvUnicode_AsString(s.get()) : "<error>";
}

// Walks the list from its head, so the result shows the internal order. The pointers are borrowed.
std::vector<ZvObject*> refs_of(ZvObject* obj) {
    std::vector<ZvObject*> out;
    for (ZvWeakrefInstance* w = *ZV_WEAKREF_LIST(obj); w; w = w->next)
        out.push_back(reinterpret_cast<ZvObject*>(w));
    return out;
}

TEST_F(Weakref, BasicOnesAreSharedAndTheListKeepsItsOrder) {
    Ref node = Ref::steal(new_wnode(1));
    // Made first on purpose: the basic reference and proxy created later must still end up ahead
    // of it.
    Ref c1 = Ref::steal(ZvWeakref_NewRef(node.get(), cb()));
    Ref p = Ref::steal(ZvWeakref_NewProxy(node.get(), nullptr));
    // None as callback counts as no callback, which is why the later request with nullptr must
    // return this same object.
    Ref r = Ref::steal(ZvWeakref_NewRef(node.get(), Zv_None));
    Ref c2 = Ref::steal(ZvWeakref_NewProxy(node.get(), cb()));
    Ref r_again = Ref::steal(ZvWeakref_NewRef(node.get(), nullptr));
    Ref p_again = Ref::steal(ZvWeakref_NewProxy(node.get(), nullptr));
    EXPECT_EQ(r_again.get(), r.get());
    EXPECT_EQ(p_again.get(), p.get());
    EXPECT_NE(c1.get(), r.get());
    EXPECT_EQ(Zv_TYPE(p.get()), &_ZvWeakref_ProxyType);
    // basic reference, basic proxy, then the others newest first
    std::vector<ZvObject*> want = {r.get(), p.get(), c2.get(), c1.get()};
    EXPECT_EQ(refs_of(node.get()), want);
}

TEST_F(Weakref, ProxyOfACallableIsACallableProxy) {
    Ref node = Ref::steal(new_wnode(5, &WCallNodeType));
    Ref p = Ref::steal(ZvWeakref_NewProxy(node.get(), nullptr));
    ASSERT_TRUE(p);
    EXPECT_EQ(Zv_TYPE(p.get()), &_ZvWeakref_CallableProxyType);
    // The callable receives two arguments, so id 5 answers 5 * 10 + 2 = 52.
    Ref res = Ref::steal(ZvObject_CallFunctionObjArgs(p.get(), p.get(), p.get(), nullptr));
    ASSERT_TRUE(res) << zvtest::take_error();
    EXPECT_EQ(ZvLong_AsLong(res.get()), 52);
    // The two proxy types differ in their slots: the plain one has __bytes__ in its dictionary,
    // the callable one does not.
    EXPECT_EQ(ZvDict_GetItemString(_ZvWeakref_CallableProxyType.tp_dict, "__bytes__"), nullptr);
    EXPECT_NE(ZvDict_GetItemString(_ZvWeakref_ProxyType.tp_dict, "__bytes__"), nullptr);
}

TEST_F(Weakref, EveryReferenceIsDeadBeforeTheFirstCallbackRuns) {
    ZvObject* node = new_wnode(1);
    Ref basic = Ref::steal(ZvWeakref_NewRef(node, nullptr));
    Ref a = Ref::steal(ZvWeakref_NewRef(node, cb()));
    Ref b = Ref::steal(ZvWeakref_NewRef(node, cb()));
    Ref c = Ref::steal(ZvWeakref_NewRef(node, cb()));
    watched = {a.get(), b.get(), c.get()};
    // Drops the sole strong reference, so the node is destroyed and the callbacks run before this
    // statement ends.
    Zv_DECREF(node);
    ASSERT_EQ(calls.size(), 3u);
    // newest first
    EXPECT_EQ(calls[0].ref, c.get());
    EXPECT_EQ(calls[1].ref, b.get());
    EXPECT_EQ(calls[2].ref, a.get());
    // If references were detached one at a time just before their callbacks, the first call, for
    // c, would record {false, false, true}.
    for (const Call& call : calls) EXPECT_EQ(call.all_dead, std::vector<bool>({true, true, true}));
    EXPECT_EQ(ZvWeakref_GET_OBJECT(basic.get()), Zv_None);
    Ref called = Ref::steal(ZvObject_CallObject(a.get(), nullptr));
    EXPECT_EQ(called.get(), Zv_None);
}

TEST_F(Weakref, FailingCallbackNeitherStopsTheOthersNorReplacesThePendingError) {
    ZvObject* node = new_wnode(1);
    Ref a = Ref::steal(ZvWeakref_NewRef(node, cb()));
    Ref b = Ref::steal(ZvWeakref_NewRef(node, cb()));
    raise_in_callback = true;
    // The node is destroyed with this error already set, and it has to survive both callbacks.
    ZvErr_SetString(ZvExc_KeyError, "pending");
    std::string out;
    {
        zvtest::StderrCapture cap;
        Zv_DECREF(node);
        out = cap.text();
    }
    EXPECT_EQ(calls.size(), 2u);
    // An exception from a callback has no caller to reach, so its message is expected on stderr.
    EXPECT_NE(out.find("callback failed"), std::string::npos) << out;
    ASSERT_TRUE(ZvErr_ExceptionMatches(ZvExc_KeyError));
    ZvErr_Clear();
}

TEST_F(Weakref, DeadReferenceReprCompareAndHash) {
    ZvObject* node = new_wnode(1);
    // Both references carry a callback because two without one would be the same shared object,
    // and the comparisons below need two distinct ones.
    Ref hashed = Ref::steal(ZvWeakref_NewRef(node, cb()));
    Ref unhashed = Ref::steal(ZvWeakref_NewRef(node, cb()));
    Zv_hash_t h = ZvObject_Hash(hashed.get());
    ASSERT_NE(h, -1);
    EXPECT_EQ(h, ZvObject_Hash(node));
    // live references compare their referents
    EXPECT_EQ(ZvObject_RichCompareBool(hashed.get(), unhashed.get(), ZV_CMP_EQUAL), 1);
    Zv_DECREF(node);
    // The hash was taken while the node lived and is remembered. The other reference was not
    // hashed in time, so it has no referent left to ask and fails.
    EXPECT_EQ(ZvObject_Hash(hashed.get()), h);
    EXPECT_EQ(ZvObject_Hash(unhashed.get()), -1);
    EXPECT_EQ(zvtest::take_error(), "weak object has gone away");
    char want[64];
    snprintf(want, sizeof want, "<weakref at %p; dead>", (void*)hashed.get());
    EXPECT_EQ(str_of(hashed.get()), want);
    // Once dead, references compare by identity, so two that were equal through their node no
    // longer are.
    EXPECT_EQ(ZvObject_RichCompareBool(hashed.get(), unhashed.get(), ZV_CMP_EQUAL), 0);
    EXPECT_EQ(ZvObject_RichCompareBool(hashed.get(), hashed.get(), ZV_CMP_EQUAL), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(hashed.get(), unhashed.get(), ZV_CMP_NOT_EQUAL), 1);
}

TEST_F(Weakref, ProxyForwardsBothSidesAndFailsOnceDead) {
    ZvObject* node = new_wnode(7);
    Ref p = Ref::steal(ZvWeakref_NewProxy(node, nullptr));
    Ref three = Ref::steal(ZvLong_FromLong(3));
    Ref left = Ref::steal(ZvNumber_Add(p.get(), three.get()));
    // The proxy is the right operand here, so it must be unwrapped on that side too; both sums are
    // 7 * 100 + 3.
    Ref right = Ref::steal(ZvNumber_Add(three.get(), p.get()));
    ASSERT_TRUE(left && right);
    EXPECT_EQ(ZvLong_AsLong(left.get()), 703);
    EXPECT_EQ(ZvLong_AsLong(right.get()), 703);
    EXPECT_EQ(ZvObject_Size(p.get()), 7);
    char want[96];
    snprintf(want, sizeof want, "<weakproxy at %p to wnode at %p>", (void*)p.get(), (void*)node);
    EXPECT_EQ(str_of(p.get()), want);
    Zv_DECREF(node);
    EXPECT_EQ(ZvObject_Size(p.get()), -1);
    EXPECT_EQ(zvtest::take_error(), "weakly-referenced object no longer exists");
    EXPECT_EQ(ZvNumber_Add(three.get(), p.get()), nullptr);
    EXPECT_EQ(zvtest::take_error(), "weakly-referenced object no longer exists");
    // A dead proxy reports an error for its truth value instead of passing as false.
    EXPECT_EQ(ZvObject_IsTrue(p.get()), -1);
    EXPECT_EQ(zvtest::take_error(), "weakly-referenced object no longer exists");
}

TEST_F(Weakref, CollectorClearsThenCallsOnlyReferencesFromOutside) {
    // Clears out garbage left by earlier work, so that the count checked below comes from this
    // test's own cycle.
    zv::gc_collect_generation(2);
    ZvObject* a = new_wnode(1);
    ZvObject* b = new_wnode(2);
    Ref outside_a = Ref::steal(ZvWeakref_NewRef(a, cb()));
    Ref outside_b = Ref::steal(ZvWeakref_NewRef(b, cb()));
    // a -> b -> (a, inner): inner, a reference with a callback, belongs to the garbage
    // itself, so its callback must never run.
    ZvObject* inner = ZvWeakref_NewRef(a, cb());
    // The field ref of a takes its own reference to b; the local one is dropped further down.
    Zv_INCREF(b);
    reinterpret_cast<WNode*>(a)->ref = b;
    reinterpret_cast<WNode*>(b)->ref = ZvTuple_Pack(2, a, inner);
    // The tuple now holds inner, which leaves it reachable from the cycle alone.
    Zv_DECREF(inner);
    watched = {outside_a.get(), outside_b.get()};
    Zv_DECREF(a);
    Zv_DECREF(b);
    // Each node is still held by the cycle, a through the tuple and b through a, so dropping the
    // local references frees nothing.
    EXPECT_TRUE(freed.empty());
    EXPECT_GT(zv::gc_collect_generation(2), 0);
    EXPECT_EQ(freed.size(), 2u);
    // Two calls stand for outside_a and outside_b; a third would mean that inner's callback had
    // run.
    ASSERT_EQ(calls.size(), 2u);
    // The references point to different nodes, yet both must be dead in the first call: the
    // collector clears across the whole garbage set before it calls anything.
    for (const Call& call : calls) EXPECT_EQ(call.all_dead, std::vector<bool>({true, true}));
}

TEST_F(Weakref, ModuleCountsListsAndMakesProxies) {
    Ref m = Ref::steal(ZvInit__weakref());
    ASSERT_TRUE(m);
    Ref node = Ref::steal(new_wnode(1));
    Ref r = Ref::steal(ZvWeakref_NewRef(node.get(), nullptr));
    Ref c = Ref::steal(ZvWeakref_NewRef(node.get(), cb()));
    // An integer has no weak reference list, and the module functions must answer 0 and an empty
    // list for it, not an error.
    Ref num = Ref::steal(ZvLong_FromLong(12345));
    struct Case {
        ZvObject* obj;
        long count;
    } cases[] = {{node.get(), 2}, {num.get(), 0}};
    for (const Case& k : cases) {
        Ref n = Ref::steal(ZvObject_CallMethod(m.get(), "getweakrefcount", "O", k.obj));
        ASSERT_TRUE(n);
        EXPECT_EQ(ZvLong_AsLong(n.get()), k.count);
        Ref l = Ref::steal(ZvObject_CallMethod(m.get(), "getweakrefs", "O", k.obj));
        ASSERT_TRUE(l);
        EXPECT_EQ(ZvList_GET_SIZE(l.get()), k.count);
    }
    Ref l = Ref::steal(ZvObject_CallMethod(m.get(), "getweakrefs", "O", node.get()));
    // getweakrefs keeps the internal order, with the basic reference ahead of the one with a
    // callback.
    EXPECT_EQ(ZvList_GET_ITEM(l.get(), 0), r.get());
    EXPECT_EQ(ZvList_GET_ITEM(l.get(), 1), c.get());
    Ref p = Ref::steal(ZvObject_CallMethod(m.get(), "proxy", "O", node.get()));
    ASSERT_TRUE(p);
    EXPECT_EQ(Zv_TYPE(p.get()), &_ZvWeakref_ProxyType);
    Ref type = Ref::steal(ZvObject_GetAttrString(m.get(), "ProxyType"));
    EXPECT_EQ(type.get(), reinterpret_cast<ZvObject*>(&_ZvWeakref_ProxyType));
}

}  // namespace
