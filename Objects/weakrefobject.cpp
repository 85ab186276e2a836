// The core of weak references: the reference record and its list in the referent,
// creating and sharing references, and detaching them when the referent dies.
#include "zelvan.h"
#include "ref.hpp"

using zv::Ref;

namespace {

using Weak = ZvWeakrefInstance;
// An unchecked cast: the caller must already know that o has the ZvWeakrefInstance layout, which
// both proxy types and the reference type share through tp_basicsize.
inline Weak* as_weak(ZvObject* o) { return reinterpret_cast<Weak*>(o); }
inline ZvObject* as_obj(Weak* w) { return reinterpret_cast<ZvObject*>(w); }

// Returns the address of the list slot inside the referent, so that callers can replace the head
// itself. Callers test ZvType_SUPPORTS_WEAKREFS before they get here.
inline Weak** list_head(ZvObject* obj) { return ZV_WEAKREF_LIST(obj); }

// Detaches a reference from its referent's list; the referent becomes None.
void detach(Weak* self) {
    // None marks a detached reference, so a second detach does nothing. This lets clearing,
    // destruction and the referent's death come in any order.
    if (self->referent == Zv_None) return;
    // The slot lies in the referent, so it has to be found before referent is overwritten below.
    Weak** head = list_head(self->referent);
    // Must read next before the links are reset, or the head would lose the rest of the list.
    if (*head == self) *head = self->next;
    self->referent = Zv_None;
    if (self->prev) self->prev->next = self->next;
    if (self->next) self->next->prev = self->prev;
    self->prev = nullptr;
    self->next = nullptr;
}

// Takes self off the list before the callback is released, because releasing it can run other
// code, which then finds the list consistent.
void clear(Weak* self) {
    detach(self);
    Zv_CLEAR(self->callback);
}

// The shared callback-less reference and proxy at the front of a list.
void basic_lookup(Weak* head, Weak** ref, Weak** proxy) {
    *ref = nullptr;
    *proxy = nullptr;
    // The exact type check keeps a subclass instance from being handed out as the shared
    // reference, even when it has no callback.
    if (head && !head->callback && ZvWeakref_CheckRefExact(as_obj(head))) {
        *ref = head;
        head = head->next;
    }
    // Head has moved on only if a shared reference was found, so the proxy is looked for in first
    // or second place. For the list [ref, proxy, ref with callback] both are found; for [proxy]
    // only the proxy is.
    if (head && !head->callback && ZvWeakref_CheckProxy(as_obj(head))) *proxy = head;
}

// Here prev must already be in a list. Self never becomes the first node, so the head slot needs
// no update.
void insert_after(Weak* self, Weak* prev) {
    self->prev = prev;
    self->next = prev->next;
    if (prev->next) prev->next->prev = self;
    // Comes last because the two steps above still need the old prev->next.
    prev->next = self;
}

// Links self in front of whatever is there; an empty list simply gives it a null next.
void insert_head(Weak* self, Weak** head) {
    Weak* next = *head;
    self->prev = nullptr;
    self->next = next;
    if (next) next->prev = self;
    *head = self;
}

// Makes a reference that is not yet in the referent's list; the caller must insert it. Null means
// that allocation failed.
Weak* new_weak(ZvTypeInstance* type, ZvObject* obj, ZvObject* callback) {
    Weak* w = ZvObject_GC_New(Weak, type);
    if (!w) return nullptr;
    // Stored without raising the count, which is what makes the reference weak. The callback, in
    // contrast, is owned.
    w->referent = obj;
    Zv_XINCREF(callback);
    w->callback = callback;
    // The value -1 means that no hash has been computed yet; weakref_hash fills it in.
    w->hash = -1;
    w->prev = nullptr;
    w->next = nullptr;
    // Tracking starts once the fields are set, since weakref_traverse reads callback as soon as
    // the collector visits the object.
    ZvObject_GC_Track(w);
    return w;
}

// Untracks first so that the collector cannot visit a half-dismantled object, then unlinks so that
// the referent's list keeps no pointer to freed memory.
void weakref_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    clear(as_weak(self));
    Zv_TYPE(self)->tp_free(self);
}

// Reports the callback alone, as it is the one counted reference held here. Reporting the referent
// would make the collector subtract a count that was never added.
int weakref_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    if (ZvObject* cb = as_weak(self)->callback) return visit(cb, arg);
    return 0;
}

// Breaks cycles that run through the callback. It also detaches, so calling the reference
// afterwards gives None.
int weakref_clear(ZvObject* self) {
    clear(as_weak(self));
    return 0;
}

// Returns a new reference to the referent. A dead reference needs no branch of its own, because
// its referent field already holds None.
ZvObject* weakref_call(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if ((args && ZvTuple_GET_SIZE(args) > 0) || (kwargs && ZvDict_Size(kwargs) > 0)) {
        ZvErr_SetString(ZvExc_TypeError, "__call__() takes no arguments");
        return nullptr;
    }
    ZvObject* r = as_weak(self)->referent;
    Zv_INCREF(r);
    return r;
}

Zv_hash_t weakref_hash(ZvObject* self) {
    Weak* w = as_weak(self);
    // A hash taken while the referent lived stays valid after its death, so a dictionary can still
    // find the dead reference as a key. One that was never hashed in time raises TypeError
    // instead.
    if (w->hash != -1) return w->hash;
    if (w->referent == Zv_None) {
        ZvErr_SetString(ZvExc_TypeError, "weak object has gone away");
        return -1;
    }
    // If hashing fails, the stored -1 still reads as not computed, so a later call tries again.
    w->hash = ZvObject_Hash(w->referent);
    return w->hash;
}

ZvObject* weakref_repr(ZvObject* self) {
    Weak* w = as_weak(self);
    if (w->referent == Zv_None) return ZvUnicode_FromFormat("<weakref at %p; dead>", self);
    // Reading __name__ can run code of the referent's class, which may drop the last
    // other reference to it: it is held until the text is made.
    Ref referent = Ref::borrow(w->referent);
    // A missing __name__ leaves name empty, and a value that is not a string is ignored. Both lead
    // to the shorter text without a name.
    Ref name = Ref::steal(ZvObject_GetAttrString(referent.get(), "__name__"));
    const char* text = name && ZvUnicode_Check(name.get()) ? _ZvUnicode_AsString(name.get()) : nullptr;
    // Drops the error of the failed lookup or conversion, since a missing name must not make repr
    // fail.
    if (!text) ZvErr_Clear();
    char buf[256];
    if (text)
        ZvOS_snprintf(buf, sizeof buf, "<weakref at %p; to '%.50s' at %p (%s)>", static_cast<void*>(self),
                      Zv_TYPE(referent.get())->tp_name, static_cast<void*>(referent.get()), text);
    else
        ZvOS_snprintf(buf, sizeof buf, "<weakref at %p; to '%.50s' at %p>", static_cast<void*>(self),
                      Zv_TYPE(referent.get())->tp_name, static_cast<void*>(referent.get()));
    return ZvUnicode_FromString(buf);
}

// The type check covers subclasses of the reference type; proxies are types of their own and need
// the second test.
bool is_weak(ZvObject* o) {
    return ZvObject_TypeCheck(o, &_ZvWeakref_RefType) || ZvWeakref_CheckProxy(o);
}

ZvObject* weakref_richcompare(ZvObject* a, ZvObject* b, int op) {
    if ((op != ZV_CMP_EQUAL && op != ZV_CMP_NOT_EQUAL) || !is_weak(a) || !is_weak(b))
        Zv_RETURN_NOTIMPLEMENTED;
    ZvObject* ra = as_weak(a)->referent;
    ZvObject* rb = as_weak(b)->referent;
    // With a dead side only identity counts. For two different objects a == b gives false == true,
    // so False, and a != b gives false == false, so True.
    if (ra == Zv_None || rb == Zv_None) return ZvBool_FromLong((a == b) == (op == ZV_CMP_EQUAL));
    return ZvObject_RichCompare(ra, rb, op);
}

// Plain references go to ZvWeakref_NewRef, which may return a shared one. A subclass gets a fresh
// object each time, since its instances can carry state of their own.
ZvObject* weakref_new(ZvTypeInstance* type, ZvObject* args, ZvObject*) {
    Zv_ssize_t n = args ? ZvTuple_GET_SIZE(args) : 0;
    if (n < 1 || n > 2) {
        ZvErr_Format(ZvExc_TypeError, "__new__ expected 1 or 2 arguments, got %zd", n);
        return nullptr;
    }
    ZvObject* obj = ZvTuple_GET_ITEM(args, 0);
    ZvObject* callback = n == 2 ? ZvTuple_GET_ITEM(args, 1) : nullptr;
    if (type == &_ZvWeakref_RefType) return ZvWeakref_NewRef(obj, callback);
    if (!ZvType_SUPPORTS_WEAKREFS(Zv_TYPE(obj))) {
        ZvErr_Format(ZvExc_TypeError, "cannot create weak reference to '%s' object",
                     Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    // None as callback means the same as no callback, and the list code tests for null.
    if (callback == Zv_None) callback = nullptr;
    Weak* w = as_weak(type->tp_allocate(type, 0));
    if (!w) return nullptr;
    w->referent = obj;
    Zv_XINCREF(callback);
    w->callback = callback;
    w->hash = -1;
    // The head is read after the allocation, which may run a collection and change the list.
    Weak* head = *list_head(obj);
    Weak *ref, *proxy;
    basic_lookup(head, &ref, &proxy);
    // New entries go behind the shared reference and proxy, so that basic_lookup keeps finding
    // those at the front.
    if (proxy) insert_after(w, proxy);
    else if (ref) insert_after(w, ref);
    else insert_head(w, list_head(obj));
    return as_obj(w);
}

// Checks only the argument count, as weakref_new has already done the work. Running it again on a
// shared reference therefore changes nothing.
int weakref_init(ZvObject*, ZvObject* args, ZvObject*) {
    Zv_ssize_t n = args ? ZvTuple_GET_SIZE(args) : 0;
    if (n < 1 || n > 2) {
        ZvErr_Format(ZvExc_TypeError, "__init__ expected 1 or 2 arguments, got %zd", n);
        return -1;
    }
    return 0;
}


// ---- Proxies: every operation goes to the referent -------------------------------------

// Replaces a proxy operand by its referent; false (with ReferenceError) when it is dead.
bool unwrap(ZvObject*& o) {
    // Null and ordinary objects pass unchanged, so callers can hand over optional operands such as
    // the kwargs of a call.
    if (!o || !ZvWeakref_CheckProxy(o)) return true;
    ZvObject* r = as_weak(o)->referent;
    if (r == Zv_None) {
        ZvErr_SetString(ZvExc_ReferenceError, "weakly-referenced object no longer exists");
        return false;
    }
    o = r;
    return true;
}

// The wrapped function is a template argument, so each use yields a plain function whose signature
// fits a type slot.
template <ZvObject* (*F)(ZvObject*)>
ZvObject* proxy_unary(ZvObject* a) {
    if (!unwrap(a)) return nullptr;
    return F(a);
}

// Both operands are unwrapped because the proxy may stand on either side, as in 5 + p. A dead
// first operand ends the call before the second is looked at.
template <ZvObject* (*F)(ZvObject*, ZvObject*)>
ZvObject* proxy_binary(ZvObject* a, ZvObject* b) {
    if (!unwrap(a) || !unwrap(b)) return nullptr;
    return F(a, b);
}

// Serves power with its optional modulus; None in third place is no proxy and passes through.
template <ZvObject* (*F)(ZvObject*, ZvObject*, ZvObject*)>
ZvObject* proxy_ternary(ZvObject* a, ZvObject* b, ZvObject* c) {
    if (!unwrap(a) || !unwrap(b) || !unwrap(c)) return nullptr;
    return F(a, b, c);
}

ZvObject* proxy_getattr(ZvObject* self, ZvObject* name) {
    return proxy_binary<ZvObject_GetAttr>(self, name);
}

// Slots that return int report a dead referent as -1 with the exception set, where the object
// slots return null.
int proxy_setattr(ZvObject* self, ZvObject* name, ZvObject* value) {
    if (!unwrap(self)) return -1;
    return ZvObject_SetAttr(self, name, value);
}

ZvObject* proxy_str(ZvObject* self) { return proxy_unary<ZvObject_Str>(self); }

ZvObject* proxy_call(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (!unwrap(self) || !unwrap(args) || !unwrap(kwargs)) return nullptr;
    return ZvEval_CallObjectWithKeywords(self, args, kwargs);
}

// Unlike weakref_richcompare this forwards every operator, and a dead operand raises
// ReferenceError instead of falling back to identity.
ZvObject* proxy_richcompare(ZvObject* a, ZvObject* b, int op) {
    if (!unwrap(a) || !unwrap(b)) return nullptr;
    return ZvObject_RichCompare(a, b, op);
}

int proxy_bool(ZvObject* self) {
    if (!unwrap(self)) return -1;
    return ZvObject_IsTrue(self);
}

Zv_ssize_t proxy_length(ZvObject* self) {
    if (!unwrap(self)) return -1;
    return ZvObject_Size(self);
}

int proxy_contains(ZvObject* self, ZvObject* item) {
    if (!unwrap(self)) return -1;
    return ZvSequence_Contains(self, item);
}

// The slot serves both assignment and deletion; a null value means delete.
int proxy_setitem(ZvObject* self, ZvObject* key, ZvObject* value) {
    if (!unwrap(self)) return -1;
    return value ? ZvObject_SetItem(self, key, value) : ZvObject_DelItem(self, key);
}

ZvObject* proxy_iternext(ZvObject* self) {
    if (!unwrap(self)) return nullptr;
    // Proxy types fill tp_next whatever the referent is, so a proxy looks like an iterator even
    // when its referent is none. This check turns that case into a TypeError instead of a call
    // through null.
    if (!Zv_TYPE(self)->tp_next) {
        ZvErr_Format(ZvExc_TypeError, "Weakref proxy referenced a non-iterator '%.200s' object",
                     Zv_TYPE(self)->tp_name);
        return nullptr;
    }
    return ZvIter_Next(self);
}

ZvObject* proxy_bytes(ZvObject* self, ZvObject*) {
    if (!unwrap(self)) return nullptr;
    return ZvObject_CallMethod(self, "__bytes__", "");
}

// Does not unwrap, so a dead proxy can still be printed; it then shows the type and address of
// None.
ZvObject* proxy_repr(ZvObject* self) {
    ZvObject* r = as_weak(self)->referent;
    return ZvUnicode_FromFormat("<weakproxy at %p to %.100s at %p>", self, Zv_TYPE(r)->tp_name, r);
}

// The in-place slots return the referent's result as it is, so after p += x the name p holds that
// result and no longer the proxy.
ZvNumberSlots proxy_number_slots = {
    .nb_add = proxy_binary<ZvNumber_Add>,
    .nb_sub = proxy_binary<ZvNumber_Subtract>,
    .nb_mul = proxy_binary<ZvNumber_Multiply>,
    .nb_mod = proxy_binary<ZvNumber_Remainder>,
    .nb_divmod = proxy_binary<ZvNumber_Divmod>,
    .nb_pow = proxy_ternary<ZvNumber_Power>,
    .nb_neg = proxy_unary<ZvNumber_Negative>,
    .nb_pos = proxy_unary<ZvNumber_Positive>,
    .nb_abs = proxy_unary<ZvNumber_Absolute>,
    .nb_bool = proxy_bool,
    .nb_invert = proxy_unary<ZvNumber_Invert>,
    .nb_lshift = proxy_binary<ZvNumber_Lshift>,
    .nb_rshift = proxy_binary<ZvNumber_Rshift>,
    .nb_and = proxy_binary<ZvNumber_And>,
    .nb_xor = proxy_binary<ZvNumber_Xor>,
    .nb_or = proxy_binary<ZvNumber_Or>,
    .nb_int = proxy_unary<ZvNumber_Long>,
    .nb_reserved = nullptr,
    .nb_float = proxy_unary<ZvNumber_Float>,
    .nb_iadd = proxy_binary<ZvNumber_InPlaceAdd>,
    .nb_isub = proxy_binary<ZvNumber_InPlaceSubtract>,
    .nb_imul = proxy_binary<ZvNumber_InPlaceMultiply>,
    .nb_imod = proxy_binary<ZvNumber_InPlaceRemainder>,
    .nb_ipow = proxy_ternary<ZvNumber_InPlacePower>,
    .nb_ilshift = proxy_binary<ZvNumber_InPlaceLshift>,
    .nb_irshift = proxy_binary<ZvNumber_InPlaceRshift>,
    .nb_iand = proxy_binary<ZvNumber_InPlaceAnd>,
    .nb_ixor = proxy_binary<ZvNumber_InPlaceXor>,
    .nb_ior = proxy_binary<ZvNumber_InPlaceOr>,
    .nb_floordiv = proxy_binary<ZvNumber_FloorDivide>,
    .nb_truediv = proxy_binary<ZvNumber_TrueDivide>,
    .nb_ifloordiv = proxy_binary<ZvNumber_InPlaceFloorDivide>,
    .nb_itruediv = proxy_binary<ZvNumber_InPlaceTrueDivide>,
    .nb_index = proxy_unary<ZvNumber_Index>,
};

ZvSequenceSlots proxy_sequence_slots = {
    .sq_len = proxy_length,
    .sq_contains = proxy_contains,
};

ZvMappingSlots proxy_mapping_slots = {
    .mp_len = proxy_length,
    .mp_getitem = proxy_binary<ZvObject_GetItem>,
    .mp_setitem = proxy_setitem,
};

ZvMethodEntry proxy_methods[] = {
    {"__bytes__", proxy_bytes, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Leaves out ZV_TYPE_SUBCLASSABLE, which the reference type has.
constexpr int64_t kProxyFlags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED;

}  // namespace

extern "C" {

ZvTypeInstance _ZvWeakref_RefType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "weakref",
    .tp_basicsize = sizeof(ZvWeakrefInstance),
    .tp_destroy = weakref_destroy,
    .tp_repr = weakref_repr,
    .tp_hash = weakref_hash,
    .tp_call = weakref_call,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_visit_refs = weakref_traverse,
    .tp_clear_refs = weakref_clear,
    .tp_richcompare = weakref_richcompare,
    .tp_init = weakref_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = weakref_new,
    .tp_free = ZvObject_GC_Del,
};

// Given by ZvWeakref_NewProxy to referents that are not callable, so it has no tp_call.
ZvTypeInstance _ZvWeakref_ProxyType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "weakproxy",
    .tp_basicsize = sizeof(ZvWeakrefInstance),
    .tp_destroy = weakref_destroy,
    .tp_repr = proxy_repr,
    .tp_number_slots = &proxy_number_slots,
    .tp_sequence_slots = &proxy_sequence_slots,
    .tp_mapping_slots = &proxy_mapping_slots,
    .tp_str = proxy_str,
    .tp_getattr_obj = proxy_getattr,
    .tp_setattr_obj = proxy_setattr,
    .tp_flags = kProxyFlags,
    .tp_visit_refs = weakref_traverse,
    .tp_clear_refs = weakref_clear,
    .tp_richcompare = proxy_richcompare,
    .tp_iter = proxy_unary<ZvObject_GetIter>,
    .tp_next = proxy_iternext,
    .tp_method_entries = proxy_methods,
    .tp_free = ZvObject_GC_Del,
};

// A separate type because callability is judged by the type: only proxies of callable referents
// should have tp_call.
ZvTypeInstance _ZvWeakref_CallableProxyType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "weakcallableproxy",
    .tp_basicsize = sizeof(ZvWeakrefInstance),
    .tp_destroy = weakref_destroy,
    .tp_repr = proxy_repr,
    .tp_number_slots = &proxy_number_slots,
    .tp_sequence_slots = &proxy_sequence_slots,
    .tp_mapping_slots = &proxy_mapping_slots,
    .tp_call = proxy_call,
    .tp_str = proxy_str,
    .tp_getattr_obj = proxy_getattr,
    .tp_setattr_obj = proxy_setattr,
    .tp_flags = kProxyFlags,
    .tp_visit_refs = weakref_traverse,
    .tp_clear_refs = weakref_clear,
    .tp_richcompare = proxy_richcompare,
    .tp_iter = proxy_unary<ZvObject_GetIter>,
    .tp_next = proxy_iternext,
    .tp_free = ZvObject_GC_Del,
};

// Returns a new reference in either case, to an existing shared object or to a fresh one, so the
// caller always owns one count.
ZvObject* ZvWeakref_NewRef(ZvObject* obj, ZvObject* callback) {
    if (!ZvType_SUPPORTS_WEAKREFS(Zv_TYPE(obj))) {
        ZvErr_Format(ZvExc_TypeError, "cannot create weak reference to '%s' object",
                     Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (callback == Zv_None) callback = nullptr;
    Weak** head = list_head(obj);
    Weak *ref, *proxy;
    basic_lookup(*head, &ref, &proxy);
    // Only references without a callback can be shared, because each callback has to be called
    // with its own reference.
    if (!callback && ref) {
        Zv_INCREF(ref);
        return as_obj(ref);
    }
    Weak* w = new_weak(&_ZvWeakref_RefType, obj, callback);
    if (!w) return nullptr;
    // Allocation may have run a collection that changed the list.
    basic_lookup(*head, &ref, &proxy);
    if (!callback) {
        if (ref) {
            // The collection made a shared reference appear, so the new one is dropped. It was
            // never linked: its links are null and it is not the head, so its destruction leaves
            // the list as it is.
            Zv_DECREF(w);
            Zv_INCREF(ref);
            return as_obj(ref);
        }
        // The shared reference goes before even the shared proxy, because basic_lookup expects it
        // first.
        insert_head(w, head);
    } else if (proxy) {
        insert_after(w, proxy);
    } else if (ref) {
        insert_after(w, ref);
    } else {
        insert_head(w, head);
    }
    return as_obj(w);
}

// The result is borrowed, and it is None once the referent is dead. A null or foreign argument is
// an internal error.
ZvObject* ZvWeakref_GetObject(ZvObject* ref) {
    if (!ref || !is_weak(ref)) {
        ZvErr_BadInternalCall();
        return nullptr;
    }
    return as_weak(ref)->referent;
}

// Counts from the given node to the end of the list, shared entries included; a null head gives 0.
Zv_ssize_t _ZvWeakref_GetWeakrefCount(ZvWeakrefInstance* head) {
    Zv_ssize_t n = 0;
    for (; head; head = head->next) n++;
    return n;
}

// The callback is neither called nor released; it stays with ref until ref is cleared or
// destroyed.
void _ZvWeakref_ClearRef(ZvWeakrefInstance* ref) { detach(ref); }

void ZvObject_ClearWeakRefs(ZvObject* obj) {
    // Meant for an object under destruction: a count other than 0 is refused, since its references
    // must not die while it is still in use.
    if (!obj || !ZvType_SUPPORTS_WEAKREFS(Zv_TYPE(obj)) || Zv_REFCNT(obj) != 0) {
        ZvErr_BadInternalCall();
        return;
    }
    Weak** head = list_head(obj);
    // Callback-less references (the shared ones at the front) need no call.
    for (int i = 0; i < 2 && *head && !(*head)->callback; i++) clear(*head);
    if (!*head) return;

    ZvObject *err_type, *err_value, *err_tb;
    bool saved = ZvErr_Occurred() != nullptr;
    // Callbacks must not run with an exception pending, nor lose it; it is put aside here and
    // restored at the end.
    if (saved) ZvErr_Fetch(&err_type, &err_value, &err_tb);

    Zv_ssize_t n = _ZvWeakref_GetWeakrefCount(*head);
    // Each reference takes two slots, itself and then its callback. Three references need six, the
    // second pair being slots 2 and 3.
    Ref calls = Ref::steal(ZvTuple_New(2 * n));
    if (!calls) {
        // Without room for the calls every reference is still detached, so none is left
        // pointing at the dying object; the callbacks are dropped uncalled.
        ZvErr_Clear();
        while (*head) clear(*head);
    } else {
        Zv_ssize_t i = 0;
        for (Weak* w = *head; w;) {
            // Taken now because detach resets w->next.
            Weak* next = w->next;
            ZvObject* cb = w->callback;
            // Ownership of the callback moves out of the reference, to the tuple or to the release
            // below.
            w->callback = nullptr;
            // A count of 0 means that this reference is itself being destroyed, so it must not be
            // revived for a call.
            if (Zv_REFCNT(w) > 0) {
                Zv_INCREF(w);
                ZvTuple_SET_ITEM(calls.get(), 2 * i, as_obj(w));
                ZvTuple_SET_ITEM(calls.get(), 2 * i + 1, cb);
                i++;
            } else {
                Zv_XDECREF(cb);
            }
            detach(w);
            w = next;
        }
        // Calls start only when the whole list is detached. Each callback thus sees all these
        // references as dead, and nothing it does can disturb the walk above.
        for (Zv_ssize_t k = 0; k < i; k++) {
            ZvObject* cb = ZvTuple_GET_ITEM(calls.get(), 2 * k + 1);
            // Subclass instances without a callback can stand behind the shared entries and arrive
            // here with an empty slot.
            if (!cb) continue;
            ZvObject* res = ZvObject_CallFunctionObjArgs(cb, ZvTuple_GET_ITEM(calls.get(), 2 * k),
                                                         nullptr);
            // There is no caller to raise to, so a failing callback is reported and the remaining
            // ones still run.
            if (res) Zv_DECREF(res);
            else ZvErr_WriteUnraisable(cb);
        }
    }
    if (saved) ZvErr_Restore(err_type, err_value, err_tb);
}

ZvObject* ZvWeakref_NewProxy(ZvObject* obj, ZvObject* callback) {
    if (!ZvType_SUPPORTS_WEAKREFS(Zv_TYPE(obj))) {
        ZvErr_Format(ZvExc_TypeError, "cannot create weak reference to '%s' object",
                     Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (callback == Zv_None) callback = nullptr;
    Weak** head = list_head(obj);
    Weak *ref, *proxy;
    basic_lookup(*head, &ref, &proxy);
    if (!callback && proxy) {
        Zv_INCREF(proxy);
        return as_obj(proxy);
    }
    // Chosen once, when the proxy is made, from whether the referent is callable at that moment.
    ZvTypeInstance* type =
        ZvCallable_Check(obj) ? &_ZvWeakref_CallableProxyType : &_ZvWeakref_ProxyType;
    Weak* w = new_weak(type, obj, callback);
    if (!w) return nullptr;
    // Allocation may have run a collection that changed the list.
    basic_lookup(*head, &ref, &proxy);
    if (!callback) {
        if (proxy) {
            // As in ZvWeakref_NewRef, the surplus object was never linked, so dropping it does not
            // touch the list.
            Zv_DECREF(w);
            Zv_INCREF(proxy);
            return as_obj(proxy);
        }
        // The shared proxy belongs right behind the shared reference, or first when there is none,
        // as basic_lookup expects.
        if (ref) insert_after(w, ref);
        else insert_head(w, head);
    } else if (proxy) {
        insert_after(w, proxy);
    } else if (ref) {
        insert_after(w, ref);
    } else {
        insert_head(w, head);
    }
    return as_obj(w);
}

}  // extern "C"
