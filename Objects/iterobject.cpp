// The sequence iterator: walks any object that supports indexing from position 0 until
// the item access raises IndexError or StopIteration.
#include "zelvan.h"

namespace {

// Iterates over a sequence by asking for items 0, 1, 2 and so on, without needing its length. The
// state is the sequence and the next index; a null sequence marks the end, and once iter_iternext
// has set it the iterator stays exhausted. The length hint is computed from the same two fields.
inline ZvSeqIterInstance* as_seqiter(ZvObject* o) { return reinterpret_cast<ZvSeqIterInstance*>(o); }

void iter_dealloc(ZvObject* o) {
    _ZvObject_GC_UnTrack(o);
    Zv_XDECREF(as_seqiter(o)->seq);
    ZvObject_GC_Del(o);
}

int iter_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_seqiter(o)->seq);
    return 0;
}

ZvObject* iter_iternext(ZvObject* o) {
    ZvSeqIterInstance* it = as_seqiter(o);
    if (!it->seq) return nullptr;
    ZvObject* item = ZvSequence_GetItem(it->seq, it->index);
    if (item) {
        // The index moves on only after a successful fetch, and the new reference from
        // ZvSequence_GetItem goes straight to the caller.
        ++it->index;
        return item;
    }
    // Any other error leaves the iterator where it was, so a later step retries it.
    if (ZvErr_ExceptionMatches(ZvExc_IndexError) || ZvErr_ExceptionMatches(ZvExc_StopIteration)) {
        ZvErr_Clear();
        // The end is reported as null with no exception set; dropping the sequence makes it final
        // even if the sequence grows later.
        Zv_CLEAR(it->seq);
    }
    return nullptr;
}

ZvObject* iter_len(ZvObject* o, ZvObject*) {
    ZvSeqIterInstance* it = as_seqiter(o);
    if (it->seq) {
        Zv_ssize_t n = ZvSequence_Size(it->seq);
        if (n == -1) return nullptr;
        // The sequence may have shrunk behind the iterator: index 5 with length 3 gives a hint of
        // 0, not -2.
        if (n - it->index >= 0) return ZvLong_FromSsize_t(n - it->index);
    }
    return ZvLong_FromSsize_t(0);
}

ZvMethodEntry seqiter_methods[] = {
    {"__length_hint__", iter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" {

ZvTypeInstance ZvSeqIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "iterator",
    .tp_basicsize = sizeof(ZvSeqIterInstance),
    .tp_destroy = iter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = iter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = iter_iternext,
    .tp_method_entries = seqiter_methods,
};

ZvObject* ZvSeqIter_New(ZvObject* seq) {
    if (!ZvSequence_Check(seq)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    ZvSeqIterInstance* it = ZvObject_GC_New(ZvSeqIterInstance, &ZvSeqIter_Type);
    if (!it) return nullptr;
    it->index = 0;
    Zv_INCREF(seq);
    it->seq = seq;
    // Tracked last, when the collector can already visit a valid seq.
    ZvObject_GC_Track(it);
    return reinterpret_cast<ZvObject*>(it);
}

}  // extern "C"
