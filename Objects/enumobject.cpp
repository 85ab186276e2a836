// enumerate (counting in a signed size, then in ints without limit) and reversed.
#include "enumobject.hpp"
#include "longobject.hpp"
#include "recursion_guard.hpp"
#include "ref.hpp"

using zv::Ref;

namespace {

// Implements two lazy iterators, one pairing a running count with each item of an iterable and one
// walking a sequence from its last position down to 0. The tp_new slots only parse arguments and
// pass them to enum_make and reversed_make, which fill the instance; after that the tp_next slots
// do the work. enum_next counts in the index field until that holds ZV_SSIZE_T_MAX, then hands
// over to enum_next_long, and both finish in pair, which reuses one cached tuple where it can. The
// destructors accept half-built instances, whose unset fields are still NULL.
struct EnumInstance {
    ZvObject ob_base;
    Zv_ssize_t index;      // the next count while it fits
    ZvObject* iterator;
    ZvObject* result;      // a 2-tuple reused when nobody else holds it
    ZvObject* long_index;  // the count as an int once it left the signed-size range
};

struct ReversedInstance {
    ZvObject ob_base;
    Zv_ssize_t index;  // the next position, -1 when exhausted
    ZvObject* seq;     // NULL once exhausted
};

EnumInstance* as_enum(ZvObject* o) { return reinterpret_cast<EnumInstance*>(o); }
ReversedInstance* as_reversed(ZvObject* o) { return reinterpret_cast<ReversedInstance*>(o); }

void enum_dealloc(ZvObject* o) {
    EnumInstance* en = as_enum(o);
    // Untracking comes first so that a collection started by one of the releases below cannot
    // visit a half-dismantled object.
    _ZvObject_GC_UnTrack(o);
    // Enumerates can be nested as each other's iterator; the trashcan keeps such a chain of
    // deallocations from using up the C stack.
    ZV_TRASHCAN_BEGIN(o)
    Zv_XDECREF(en->iterator);
    Zv_XDECREF(en->result);
    Zv_XDECREF(en->long_index);
    Zv_TYPE(o)->tp_free(o);
    ZV_TRASHCAN_END;
}

int enum_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    EnumInstance* en = as_enum(o);
    Zv_VISIT(en->iterator);
    Zv_VISIT(en->result);
    Zv_VISIT(en->long_index);
    return 0;
}

ZvObject* enum_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"iterable", "start", nullptr};
    ZvObject *iterable, *start = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "O|O:enumerate", const_cast<char**>(kwlist), &iterable, &start))
        return nullptr;
    return zv::enum_make(type, iterable, start);
}

// The cached result tuple when only the enumerate holds it, else a fresh one; takes over
// count and item (released on failure).
ZvObject* pair(EnumInstance* en, ZvObject* count, ZvObject* item) {
    ZvObject* result = en->result;
    // A count of 1 means only en holds the tuple, so no caller can see it change. A caller that
    // kept the previous pair makes the count 2 or more, and a new tuple is built instead.
    if (Zv_REFCNT(result) == 1) {
        Zv_INCREF(result);
        ZvObject* old_count = ZvTuple_GET_ITEM(result, 0);
        ZvObject* old_item = ZvTuple_GET_ITEM(result, 1);
        ZvTuple_SET_ITEM(result, 0, count);
        ZvTuple_SET_ITEM(result, 1, item);
        // The old entries go only after both slots hold their new values, since a release can run
        // arbitrary code that might reach the tuple.
        Zv_DECREF(old_count);
        Zv_DECREF(old_item);
        return result;
    }
    result = ZvTuple_New(2);
    if (!result) {
        Zv_DECREF(count);
        Zv_DECREF(item);
        return nullptr;
    }
    ZvTuple_SET_ITEM(result, 0, count);
    ZvTuple_SET_ITEM(result, 1, item);
    return result;
}

ZvObject* enum_next_long(EnumInstance* en, ZvObject* item) {
    static ZvObject* one;
    if (!en->long_index) {
        // Reached when index counted up to the limit or start was exactly ZV_SSIZE_T_MAX; a start
        // outside the range has already put its int here.
        en->long_index = ZvLong_FromSsize_t(ZV_SSIZE_T_MAX);
        if (!en->long_index) {
            Zv_DECREF(item);
            return nullptr;
        }
    }
    if (!one && !(one = ZvLong_FromLong(1))) {
        Zv_DECREF(item);
        return nullptr;
    }
    ZvObject* next = ZvNumber_Add(en->long_index, one);
    if (!next) {
        Zv_DECREF(item);
        return nullptr;
    }
    // The current value moves out to pair together with its reference and the sum takes its place,
    // so no reference count has to change.
    ZvObject* count = en->long_index;
    en->long_index = next;
    return pair(en, count, item);
}

ZvObject* enum_next(ZvObject* o) {
    if (zv::c_stack_exhausted("")) return nullptr;   // a chain of enumerates
    EnumInstance* en = as_enum(o);
    ZvObject* item = Zv_TYPE(en->iterator)->tp_next(en->iterator);
    if (!item) return nullptr;
    // ZV_SSIZE_T_MAX is a marker here, not a count to be incremented: index stays there for good,
    // which also keeps index++ below from overflowing.
    if (en->index == ZV_SSIZE_T_MAX) return enum_next_long(en, item);
    ZvObject* count = ZvLong_FromSsize_t(en->index);
    if (!count) {
        Zv_DECREF(item);
        return nullptr;
    }
    en->index++;
    return pair(en, count, item);
}

void reversed_dealloc(ZvObject* o) {
    _ZvObject_GC_UnTrack(o);
    Zv_XDECREF(as_reversed(o)->seq);
    Zv_TYPE(o)->tp_free(o);
}

int reversed_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_reversed(o)->seq);
    return 0;
}

ZvObject* reversed_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    // Only the exact type refuses keywords; a subclass may take its own in its __init__.
    if (type == &ZvReversed_Type && !_ZvArg_NoKeywords("reversed()", kwargs)) return nullptr;
    ZvObject* seq;
    if (!ZvArg_UnpackTuple(args, "reversed", 1, 1, &seq)) return nullptr;
    return zv::reversed_make(type, seq);
}

ZvObject* reversed_next(ZvObject* o) {
    ReversedInstance* ro = as_reversed(o);
    if (ro->index >= 0) {
        ZvObject* item = ZvSequence_GetItem(ro->seq, ro->index);
        if (item) {
            ro->index--;
            return item;
        }
        // Either of these counts as a normal end, for example when the sequence has become
        // shorter; another exception stays set for the caller.
        if (ZvErr_ExceptionMatches(ZvExc_IndexError) || ZvErr_ExceptionMatches(ZvExc_StopIteration)) ZvErr_Clear();
    }
    // The end, also after an error: the iterator stays exhausted.
    ro->index = -1;
    Zv_CLEAR(ro->seq);
    return nullptr;
}

ZvObject* reversed_len(ZvObject* o, ZvObject*) {
    ReversedInstance* ro = as_reversed(o);
    if (!ro->seq) return ZvLong_FromLong(0);
    Zv_ssize_t n = ZvSequence_Size(ro->seq);
    if (n == -1) return nullptr;
    // index + 1 items remain. With 5 items and index 2 that gives 3; if the sequence has since
    // shrunk to 2 items, fewer than 3, the answer is 0.
    return ZvLong_FromSsize_t(n < ro->index + 1 ? 0 : ro->index + 1);
}

ZvMethodEntry reversed_methods[] = {
    {"__length_hint__", reversed_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace zv {

ZvObject* enum_make(ZvTypeInstance* type, ZvObject* iterable, ZvObject* start) {
    Ref o = Ref::steal(type->tp_allocate(type, 0));
    if (!o) return nullptr;
    EnumInstance* en = as_enum(o.get());
    if (start) {
        // s is an owned reference: it either moves into long_index or is released once its value
        // is in i.
        ZvObject* s = index_of(start);
        if (!s) return nullptr;
        Zv_ssize_t i = ZvLong_AsSsize_t(s);
        // -1 is also a legal start, so only a pending error tells the two cases apart.
        if (i == -1 && ZvErr_Occurred()) {
            // Beyond the signed-size range: int objects count from the first step.
            ZvErr_Clear();
            en->index = ZV_SSIZE_T_MAX;
            en->long_index = s;
        } else {
            en->index = i;
            Zv_DECREF(s);
        }
    } else {
        en->index = 0;
    }
    en->iterator = ZvObject_GetIter(iterable);
    if (!en->iterator) return nullptr;
    // The placeholder entries give pair two old objects to release when it first reuses the tuple.
    en->result = ZvTuple_Pack(2, Zv_None, Zv_None);
    if (!en->result) return nullptr;
    return o.release();
}

ZvObject* reversed_make(ZvTypeInstance* type, ZvObject* seq) {
    static ZvObject* reversed_name;
    ZvObject* method = _ZvObject_LookupSpecial(seq, "__reversed__", &reversed_name);
    if (method) {
        ZvObject* r = ZvObject_CallFunctionObjArgs(method, nullptr);
        Zv_DECREF(method);
        return r;
    }
    if (ZvErr_Occurred()) return nullptr;
    if (!ZvSequence_Check(seq)) {
        ZvErr_SetString(ZvExc_TypeError, "argument to reversed() must be a sequence");
        return nullptr;
    }
    Zv_ssize_t n = ZvSequence_Size(seq);
    if (n == -1) return nullptr;
    ZvObject* o = type->tp_allocate(type, 0);
    if (!o) return nullptr;
    ReversedInstance* ro = as_reversed(o);
    // An empty sequence gives -1, the exhausted state, so the first reversed_next ends at once.
    ro->index = n - 1;
    Zv_INCREF(seq);
    ro->seq = seq;
    return o;
}

}  // namespace zv

extern "C" {

ZvTypeInstance ZvEnum_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "enumerate",
    .tp_basicsize = sizeof(EnumInstance),
    .tp_destroy = enum_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "enumerate(iterable) -> iterator for index, value of iterable\n\nReturn an enumerate object.  iterable "
              "must be another object that supports\niteration.  The enumerate object yields pairs containing a "
              "count (from\nzero) and a value yielded by the iterable argument.  enumerate is useful\nfor "
              "obtaining an indexed list: (0, seq[0]), (1, seq[1]), (2, seq[2]), ...",
    .tp_visit_refs = enum_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = enum_next,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = enum_new,
    .tp_free = ZvObject_GC_Del,
};

ZvTypeInstance ZvReversed_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "reversed",
    .tp_basicsize = sizeof(ReversedInstance),
    .tp_destroy = reversed_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "reversed(sequence) -> reverse iterator over values of the sequence\n\nReturn a reverse iterator",
    .tp_visit_refs = reversed_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = reversed_next,
    .tp_method_entries = reversed_methods,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = reversed_new,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
