// groupby with its group iterator, and tee: iterators that share one input through a
// chain of data objects holding the values some member has not passed yet.
#include "seqforge.hpp"

namespace seqforge {

namespace {

// ---- groupby ----------------------------------------------------------------------------

struct GroupBy {
    ZV_OBJECT_HEAD
    ZvObject* iterator;
    ZvObject* key_function;  // None for the identity
    ZvObject* target_key;    // key of the group last produced
    ZvObject* current_key;   // key of current_value
    ZvObject* current_value; // the item read ahead
};

struct Grouper {
    ZV_OBJECT_HEAD
    ZvObject* parent;
    ZvObject* target_key;
};

GroupBy* as_groupby(ZvObject* o) { return reinterpret_cast<GroupBy*>(o); }

// Reads the next item of the input and its key; false at the end of the input or on an
// error (the error stays set).
bool groupby_read(GroupBy* gb, Ref& key, Ref& value) {
    Ref item = Ref::steal(ZvIter_Next(gb->iterator));
    if (!item) return false;
    if (gb->key_function == Zv_None) {
        key = Ref::borrow(item.get());
    } else {
        key = Ref::steal(ZvObject_CallFunctionObjArgs(gb->key_function, item.get(), nullptr));
        if (!key) return false;
    }
    value = std::move(item);
    return true;
}

// Puts a freshly read key and item in the read-ahead fields; the old ones are released
// only once the new ones are in, as releasing them may run program code.
void groupby_store(GroupBy* gb, Ref key, Ref value) {
    Ref old_key = Ref::steal(gb->current_key);
    Ref old_value = Ref::steal(gb->current_value);
    gb->current_key = key.release();
    gb->current_value = value.release();
}

ZvObject* groupby_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"iterable", "key", nullptr};
    ZvObject* iterable;
    ZvObject* key = Zv_None;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|O:groupby", const_cast<char**>(kwlist), &iterable, &key))
        return nullptr;
    Ref self = Ref::steal(alloc<GroupBy>(type));
    if (!self) return nullptr;
    GroupBy* gb = self.as<GroupBy>();
    gb->key_function = Ref::borrow(key).release();
    gb->iterator = ZvObject_GetIter(iterable);
    if (!gb->iterator) return nullptr;
    return self.release();
}

ZvObject* grouper_create(ZvObject* parent, ZvObject* key) {
    Grouper* g = ZvObject_GC_New(Grouper, &GrouperType);
    if (!g) return nullptr;
    g->parent = Ref::borrow(parent).release();
    g->target_key = Ref::borrow(key).release();
    ZvObject_GC_Track(g);
    return reinterpret_cast<ZvObject*>(g);
}

ZvObject* groupby_next(ZvObject* op) {
    GroupBy* gb = as_groupby(op);
    // Skip what is left of the group last produced. The fields are read afresh on every
    // round: a key function or a comparison may have advanced this groupby meanwhile.
    for (;;) {
        if (gb->current_key && !gb->target_key) break;
        if (gb->current_key) {
            Ref target = Ref::borrow(gb->target_key);
            Ref current = Ref::borrow(gb->current_key);
            int eq = ZvObject_RichCompareBool(target.get(), current.get(), ZV_CMP_EQUAL);
            if (eq < 0) return nullptr;
            if (!eq) {
                if (gb->current_key == current.get()) break;
                continue;
            }
        }
        Ref key, value;
        if (!groupby_read(gb, key, value)) return nullptr;
        groupby_store(gb, std::move(key), std::move(value));
    }
    Ref key = Ref::borrow(gb->current_key);
    Ref old_target = Ref::steal(gb->target_key);
    gb->target_key = Ref::borrow(key.get()).release();
    Ref group = Ref::steal(grouper_create(op, key.get()));
    if (!group) return nullptr;
    return ZvTuple_Pack(2, key.get(), group.get());
}

ZvObject* grouper_next(ZvObject* op) {
    Grouper* g = reinterpret_cast<Grouper*>(op);
    GroupBy* gb = as_groupby(g->parent);
    for (;;) {
        if (!gb->current_value) {
            Ref key, value;
            if (!groupby_read(gb, key, value)) return nullptr;
            groupby_store(gb, std::move(key), std::move(value));
        }
        Ref current = Ref::borrow(gb->current_key);
        int eq = ZvObject_RichCompareBool(g->target_key, current.get(), ZV_CMP_EQUAL);
        if (eq <= 0) return nullptr;
        // The comparison may have taken the item away through the parent: look again.
        if (!gb->current_value || gb->current_key != current.get()) continue;
        ZvObject* value = gb->current_value;
        gb->current_value = nullptr;
        Zv_CLEAR(gb->current_key);
        return value;
    }
}

// ---- tee --------------------------------------------------------------------------------

constexpr int kLinkCells = 57;

struct TeeData {
    ZV_OBJECT_HEAD
    ZvObject* iterator;
    int read_count;
    int reading;  // a read from the input is under way: a nested one would overwrite it
    ZvObject* next_link;
    ZvObject* values[kLinkCells];
};

struct Tee {
    ZV_OBJECT_HEAD
    ZvObject* data;
    int index;
    ZvObject* weak_refs;
};

TeeData* as_data(ZvObject* o) { return reinterpret_cast<TeeData*>(o); }
Tee* as_tee(ZvObject* o) { return reinterpret_cast<Tee*>(o); }

// Deallocation of the types whose clear slot releases everything.
template <ZvInquiryFn Clear>
void destroy_cleared(ZvObject* op) {
    ZvObject_GC_UnTrack(op);
    Clear(op);
    Zv_TYPE(op)->tp_free(op);
}

ZvObject* teedata_create(ZvObject* iterator) {
    TeeData* d = ZvObject_GC_New(TeeData, &TeeDataType);
    if (!d) return nullptr;
    d->iterator = Ref::borrow(iterator).release();
    d->read_count = 0;
    d->reading = 0;
    d->next_link = nullptr;
    ZvObject_GC_Track(d);
    return reinterpret_cast<ZvObject*>(d);
}

// Drops one reference to a chain of data objects. Each link the chain alone holds is
// cut off from its successor before it goes, so a chain of any length is freed in this
// loop instead of one nested destructor per link.
void release_chain(ZvObject* link) {
    while (link && Zv_TYPE(link) == &TeeDataType && Zv_REFCNT(link) == 1) {
        TeeData* d = as_data(link);
        ZvObject* next = d->next_link;
        d->next_link = nullptr;
        Zv_DECREF(link);
        link = next;
    }
    Zv_XDECREF(link);
}

int teedata_clear(ZvObject* op) {
    TeeData* d = as_data(op);
    int n = d->read_count;
    d->read_count = 0;
    for (int i = 0; i < n; i++) Zv_CLEAR(d->values[i]);
    Zv_CLEAR(d->iterator);
    ZvObject* next = d->next_link;
    d->next_link = nullptr;
    release_chain(next);
    return 0;
}

int teedata_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    TeeData* d = as_data(op);
    Zv_VISIT(d->iterator);
    for (int i = 0; i < d->read_count; i++) Zv_VISIT(d->values[i]);
    Zv_VISIT(d->next_link);
    return 0;
}

// Value i of the data object (a new reference); values are asked for in order, so a
// value not read yet is the next one of the input.
ZvObject* teedata_getitem(TeeData* d, int i) {
    if (i < d->read_count) return Ref::borrow(d->values[i]).release();
    if (d->reading) {
        ZvErr_SetString(ZvExc_RuntimeError, "cannot re-enter the tee iterator");
        return nullptr;
    }
    if (!d->iterator) return nullptr;  // cleared by the collector
    d->reading = 1;
    ZvObject* value = ZvIter_Next(d->iterator);
    d->reading = 0;
    if (!value) return nullptr;
    d->values[d->read_count++] = value;
    return Ref::borrow(value).release();
}

ZvObject* teedata_jumplink(TeeData* d) {
    if (!d->next_link) {
        d->next_link = teedata_create(d->iterator);
        if (!d->next_link) return nullptr;
    }
    return Ref::borrow(d->next_link).release();
}

ZvObject* tee_next(ZvObject* op) {
    Tee* t = as_tee(op);
    if (!t->data) return nullptr;
    if (t->index >= kLinkCells) {
        ZvObject* link = teedata_jumplink(as_data(t->data));
        if (!link) return nullptr;
        Ref old = Ref::steal(t->data);
        t->data = link;
        t->index = 0;
    }
    ZvObject* value = teedata_getitem(as_data(t->data), t->index);
    if (value) t->index++;
    return value;
}

ZvObject* tee_make(ZvObject* data, int index) {
    Tee* t = ZvObject_GC_New(Tee, &TeeType);
    if (!t) return nullptr;
    t->data = Ref::borrow(data).release();
    t->index = index;
    t->weak_refs = nullptr;
    ZvObject_GC_Track(t);
    return reinterpret_cast<ZvObject*>(t);
}

ZvObject* tee_copy(ZvObject* op, ZvObject*) {
    Tee* t = as_tee(op);
    return tee_make(t->data, t->index);
}

ZvObject* tee_fromiterable(ZvObject* iterable) {
    Ref it = Ref::steal(ZvObject_GetIter(iterable));
    if (!it) return nullptr;
    if (ZvObject_TypeCheck(it.get(), &TeeType)) return tee_copy(it.get(), nullptr);
    Ref data = Ref::steal(teedata_create(it.get()));
    if (!data) return nullptr;
    return tee_make(data.get(), 0);
}

ZvObject* tee_new(ZvTypeInstance*, ZvObject* args, ZvObject*) {
    ZvObject* iterable;
    if (!ZvArg_UnpackTuple(args, "tee", 1, 1, &iterable)) return nullptr;
    return tee_fromiterable(iterable);
}

int tee_clear(ZvObject* op) {
    Tee* t = as_tee(op);
    if (t->weak_refs) ZvObject_ClearWeakRefs(op);
    ZvObject* data = t->data;
    t->data = nullptr;
    release_chain(data);
    return 0;
}

ZvMethodEntry tee_methods[] = {
    {"__copy__", tee_copy, METH_NO_ARGS, "Returns an independent iterator."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZvObject* tee(ZvObject*, ZvObject* args) {
    ZvObject* iterable;
    Zv_ssize_t n = 2;
    if (!_ZvArg_ParseTuple_SizeT(args, "O|n", &iterable, &n)) return nullptr;
    if (n < 0) {
        ZvErr_SetString(ZvExc_ValueError, "n must be >= 0");
        return nullptr;
    }
    Ref result = Ref::steal(ZvTuple_New(n));
    if (!result || n == 0) return result.release();
    Ref it = Ref::steal(ZvObject_GetIter(iterable));
    if (!it) return nullptr;
    if (!ZvObject_HasAttrString(it.get(), "__copy__")) {
        it = Ref::steal(tee_fromiterable(it.get()));
        if (!it) return nullptr;
    }
    ZvTuple_SET_ITEM(result.get(), 0, it.release());
    for (Zv_ssize_t i = 1; i < n; i++) {
        ZvObject* copy = ZvObject_CallMethod(ZvTuple_GET_ITEM(result.get(), i - 1), "__copy__", nullptr);
        if (!copy) return nullptr;
        ZvTuple_SET_ITEM(result.get(), i, copy);
    }
    return result.release();
}

ZvTypeInstance GroupbyType = iter_type({
    .name = "seqforge.groupby",
    .size = sizeof(GroupBy),
    .destroy = destroy_fields<GroupBy, &GroupBy::iterator, &GroupBy::key_function, &GroupBy::target_key,
                              &GroupBy::current_key, &GroupBy::current_value>,
    .traverse = visit_fields<GroupBy, &GroupBy::iterator, &GroupBy::key_function, &GroupBy::target_key,
                             &GroupBy::current_key, &GroupBy::current_value>,
    .next = groupby_next,
    .make = groupby_new,
    .doc = "groupby(iterable, key=None): pairs (key, group) for each run of consecutive items with equal keys.",
});

ZvTypeInstance GrouperType = iter_type({
    .name = "seqforge._grouper",
    .size = sizeof(Grouper),
    .destroy = destroy_fields<Grouper, &Grouper::parent, &Grouper::target_key>,
    .traverse = visit_fields<Grouper, &Grouper::parent, &Grouper::target_key>,
    .next = grouper_next,
    .subclassable = false,
});

ZvTypeInstance TeeDataType = iter_type({
    .name = "seqforge.tee_dataobject",
    .size = sizeof(TeeData),
    .destroy = destroy_cleared<teedata_clear>,
    .traverse = teedata_traverse,
    .next = nullptr,
    .doc = "A block of the values shared by tee iterators.",
    .subclassable = false,
    .clear = teedata_clear,
});

ZvTypeInstance TeeType = iter_type({
    .name = "seqforge.tee",
    .size = sizeof(Tee),
    .destroy = destroy_cleared<tee_clear>,
    .traverse = visit_fields<Tee, &Tee::data>,
    .next = tee_next,
    .make = tee_new,
    .doc = "An iterator that can be copied: the copies share one input.",
    .subclassable = false,
    .methods = tee_methods,
    .clear = tee_clear,
    .weakref_offset = offsetof(Tee, weak_refs),
});

}  // namespace seqforge
