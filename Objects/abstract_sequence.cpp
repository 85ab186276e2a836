// The sequence, mapping and iteration protocols: length, subscription, item and slice
// assignment, membership and searches, conversion of any iterable to a tuple or list,
// the keys/items/values of mappings, and iteration.
#include <cstddef>

#include "abstract_common.hpp"
#include "recursion_guard.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;
using zv::null_error;
using zv::type_error;

namespace {

// Either table may be null for a type without that protocol, so callers test the pointer before
// reading a slot.
inline ZvSequenceSlots* seq_slots(ZvObject* o) { return Zv_TYPE(o)->tp_sequence_slots; }
inline ZvMappingSlots* map_slots(ZvObject* o) { return Zv_TYPE(o)->tp_mapping_slots; }

// null_error for calls that return int or Zv_ssize_t, where failure is -1.
int null_error_int() {
    null_error();
    return -1;
}

// A negative index has the length added when the type can tell it; false when the
// length failed (its error is set).
bool adjust_index(ZvObject* o, ZvSequenceSlots* sq, Zv_ssize_t& i) {
    // The length is added once and the result is not range-checked. With length 5, -2 becomes 3,
    // while -7 becomes -2 and reaches the slot still negative, so the slot has to reject it.
    if (i < 0 && sq->sq_len) {
        Zv_ssize_t n = sq->sq_len(o);
        if (n < 0) return false;
        i += n;
    }
    return true;
}

// The exported C text of a str key, for the *String calls.
Ref key_from_string(const char* key) { return Ref::steal(ZvUnicode_FromString(key)); }

// An exact dict goes straight to the dict function. Other objects, dict subclasses included, have
// the named method called so that an override is respected, and the result becomes a list or tuple
// through ZvSequence_Fast.
ZvObject* mapping_view(ZvObject* o, const char* method, const char* message,
                       ZvObject* (*exact)(ZvObject*)) {
    if (!o) return null_error();
    if (ZvDict_CheckExact(o)) return exact(o);
    Ref r = Ref::steal(ZvObject_CallMethod(o, method, nullptr));
    if (!r) return nullptr;
    return ZvSequence_Fast(r.get(), message);
}

}  // namespace

extern "C" {

// ---- Generic object calls -----------------------------------------------------------

ZvObject* ZvObject_Type(ZvObject* o) {
    if (!o) return null_error();
    // Zv_TYPE gives a borrowed pointer; the added reference belongs to the caller.
    ZvObject* t = reinterpret_cast<ZvObject*>(Zv_TYPE(o));
    Zv_INCREF(t);
    return t;
}

// The sequence length wins over the mapping length. When neither exists, the TypeError comes from
// ZvMapping_Size.
Zv_ssize_t ZvObject_Size(ZvObject* o) {
    if (!o) return null_error_int();
    ZvSequenceSlots* sq = seq_slots(o);
    if (sq && sq->sq_len) return sq->sq_len(o);
    return ZvMapping_Size(o);
}

Zv_ssize_t ZvObject_Length(ZvObject* o) { return ZvObject_Size(o); }

// Estimates a length for preallocation: the real length, then __length_hint__, then defaultvalue.
// The answer may be wrong, so callers must cope with more or fewer items. -1 with an error set
// means failure.
Zv_ssize_t _ZvObject_LengthHint(ZvObject* o, Zv_ssize_t defaultvalue) {
    Zv_ssize_t n = ZvObject_Size(o);
    if (n >= 0) return n;
    // A TypeError is read as "has no length" and leads on to the hint; other errors raised while
    // taking the length are real and are passed on.
    if (!ZvErr_ExceptionMatches(ZvExc_TypeError)) return -1;
    ZvErr_Clear();
    static ZvObject* hint_name;
    Ref hint = Ref::steal(_ZvObject_LookupSpecial(o, "__length_hint__", &hint_name));
    // The lookup returns null both for a missing method and for a failed lookup; the error state
    // tells them apart.
    if (!hint) return ZvErr_Occurred() ? -1 : defaultvalue;
    Ref r = Ref::steal(ZvObject_CallFunctionObjArgs(hint.get(), nullptr));
    if (!r) {
        if (!ZvErr_ExceptionMatches(ZvExc_TypeError)) return -1;
        ZvErr_Clear();
        return defaultvalue;
    }
    // A hint that is not an int is ignored instead of raising.
    if (!ZvLong_Check(r.get())) return defaultvalue;
    return ZvLong_AsSsize_t(r.get());
}

// The mapping slot is tried first and receives the key unconverted, so slices and arbitrary keys
// work there. The sequence path needs an integer key.
ZvObject* ZvObject_GetItem(ZvObject* o, ZvObject* key) {
    if (!o || !key) return null_error();
    ZvMappingSlots* mp = map_slots(o);
    if (mp && mp->mp_getitem) return mp->mp_getitem(o, key);
    if (ZvSequenceSlots* sq = seq_slots(o)) {
        if (ZvIndex_Check(key)) {
            // An index too large for Zv_ssize_t becomes IndexError, as an out-of-range index
            // would, instead of OverflowError.
            Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
            if (i == -1 && ZvErr_Occurred()) return nullptr;
            return ZvSequence_GetItem(o, i);
        }
        // This message is for types that can be indexed but got a wrong key; without sq_getitem
        // the object is reported as not subscriptable.
        if (sq->sq_getitem) return type_error("sequence index must be integer, not '%.200s'", key);
    }
    return type_error("'%.200s' object is not subscriptable", o);
}

int ZvObject_SetItem(ZvObject* o, ZvObject* key, ZvObject* value) {
    // A null value must be stopped here, because the store slots take null to mean deletion.
    if (!o || !key || !value) return null_error_int();
    // An exact dict's store slot is ZvDict_SetItem itself.
    if (Zv_TYPE(o) == &ZvDict_Type) return ZvDict_SetItem(o, key, value);
    ZvMappingSlots* mp = map_slots(o);
    if (mp && mp->mp_setitem) return mp->mp_setitem(o, key, value);
    if (ZvSequenceSlots* sq = seq_slots(o)) {
        if (ZvIndex_Check(key)) {
            Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
            if (i == -1 && ZvErr_Occurred()) return -1;
            return ZvSequence_SetItem(o, i, value);
        }
        if (sq->sq_setitem) {
            type_error("sequence index must be integer, not '%.200s'", key);
            return -1;
        }
    }
    type_error("'%.200s' object does not support item assignment", o);
    return -1;
}

// Mirrors ZvObject_SetItem through the same mp_setitem slot, with a null value as the request to
// delete.
int ZvObject_DelItem(ZvObject* o, ZvObject* key) {
    if (!o || !key) return null_error_int();
    ZvMappingSlots* mp = map_slots(o);
    if (mp && mp->mp_setitem) return mp->mp_setitem(o, key, nullptr);
    if (ZvSequenceSlots* sq = seq_slots(o)) {
        if (ZvIndex_Check(key)) {
            Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
            if (i == -1 && ZvErr_Occurred()) return -1;
            return ZvSequence_DelItem(o, i);
        }
        if (sq->sq_setitem) {
            type_error("sequence index must be integer, not '%.200s'", key);
            return -1;
        }
    }
    type_error("'%.200s' object does not support item deletion", o);
    return -1;
}

int ZvObject_DelItemString(ZvObject* o, const char* key) {
    if (!o || !key) return null_error_int();
    // The temporary key object is owned by k and released on return, whether or not the deletion
    // succeeds.
    Ref k = key_from_string(key);
    if (!k) return -1;
    return ZvObject_DelItem(o, k.get());
}

// ---- Iteration -----------------------------------------------------------------------

ZvObject* ZvObject_GetIter(ZvObject* o) {
    if (!o) return null_error();
    ZvUnaryFn iter = Zv_TYPE(o)->tp_iter;
    if (!iter) {
        // A type without tp_iter is still iterable if it passes the sequence check; ZvSeqIter_New
        // then wraps it.
        if (ZvSequence_Check(o)) return ZvSeqIter_New(o);
        // ZvSequence_Check answers 0 even when its instance test raised, so that error is reported
        // in place of "not iterable".
        if (ZvErr_Occurred()) return nullptr;
        return type_error("'%.200s' object is not iterable", o);
    }
    ZvObject* r = iter(o);
    // A bad __iter__ result is caught here, which lets later code call tp_next without checking
    // the type again.
    if (r && !ZvIter_Check(r)) {
        ZvErr_Format(ZvExc_TypeError, "iter() returned non-iterator of type '%.100s'", Zv_TYPE(r)->tp_name);
        Zv_DECREF(r);
        return nullptr;
    }
    return r;
}

ZvObject* ZvIter_Next(ZvObject* iter) {
    // Iterators that read other iterators through this call nest in the C stack, one frame
    // per link of the chain.
    if (zv::c_stack_exhausted("")) return nullptr;
    // The argument must be an iterator: tp_next is called untested.
    ZvObject* r = Zv_TYPE(iter)->tp_next(iter);
    // The end of iteration reaches the caller as null with no error set, whether the iterator
    // raised StopIteration or just returned null. Callers therefore check ZvErr_Occurred to tell
    // the end from a failure.
    if (!r && ZvErr_Occurred() && ZvErr_ExceptionMatches(ZvExc_StopIteration)) ZvErr_Clear();
    return r;
}

// ---- Sequences -------------------------------------------------------------------------

int ZvSequence_Check(ZvObject* o) {
    if (!o) return 0;
    ZvSequenceSlots* sq = seq_slots(o);
    // Without the slot the answer is 0 whatever the instance test would say.
    if (!sq || !sq->sq_getitem) return 0;
    // Dicts are mappings even if a subclass supplies sq_getitem. This quick type test spares them
    // the general instance test below.
    if (ZvDict_Check(o)) return 0;
    int is_dict = ZvObject_IsInstance(o, reinterpret_cast<ZvObject*>(&ZvDict_Type));
    // A failed instance test gives -1, so the result is 0 with the error still set.
    return is_dict == 0;
}

Zv_ssize_t ZvSequence_Size(ZvObject* o) {
    if (!o) return null_error_int();
    ZvSequenceSlots* sq = seq_slots(o);
    // Unlike ZvObject_Size, there is no fallback to the mapping length.
    if (sq && sq->sq_len) return sq->sq_len(o);
    type_error("object of type '%.200s' has no len()", o);
    return -1;
}

Zv_ssize_t ZvSequence_Length(ZvObject* o) { return ZvSequence_Size(o); }

// Prefers o1's sq_add, then lets two sequences join through nb_add, which covers types that define
// addition in the number table alone.
ZvObject* ZvSequence_Concat(ZvObject* o1, ZvObject* o2) {
    if (!o1 || !o2) return null_error();
    ZvSequenceSlots* sq = seq_slots(o1);
    if (sq && sq->sq_add) return sq->sq_add(o1, o2);
    // Both operands must look like sequences, or this call would add plain numbers.
    if (ZvSequence_Check(o1) && ZvSequence_Check(o2)) {
        ZvObject* r = zv::binary_op1(o1, o2, ZV_NB_SLOT(nb_add));
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    return type_error("'%.200s' object can't be concatenated", o1);
}

// The slot takes the count directly; the nb_mul route needs it boxed as an int object first.
ZvObject* ZvSequence_Repeat(ZvObject* o, Zv_ssize_t count) {
    if (!o) return null_error();
    ZvSequenceSlots* sq = seq_slots(o);
    if (sq && sq->sq_mul) return sq->sq_mul(o, count);
    if (ZvSequence_Check(o)) {
        Ref n = Ref::steal(ZvLong_FromSsize_t(count));
        if (!n) return nullptr;
        ZvObject* r = zv::binary_op1(o, n.get(), ZV_NB_SLOT(nb_mul));
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    return type_error("'%.200s' object can't be repeated", o);
}

// Tries sq_iadd, sq_add, then the number slots. The returned object may or may not be o1, so the
// caller must use the result.
ZvObject* ZvSequence_InPlaceConcat(ZvObject* o1, ZvObject* o2) {
    if (!o1 || !o2) return null_error();
    if (ZvSequenceSlots* sq = seq_slots(o1)) {
        if (sq->sq_iadd) return sq->sq_iadd(o1, o2);
        if (sq->sq_add) return sq->sq_add(o1, o2);
    }
    if (ZvSequence_Check(o1) && ZvSequence_Check(o2)) {
        ZvObject* r = zv::binary_iop1(o1, o2, ZV_NB_SLOT(nb_iadd), ZV_NB_SLOT(nb_add));
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    return type_error("'%.200s' object can't be concatenated", o1);
}

// Follows the order of ZvSequence_InPlaceConcat, with the count boxed for the number slots.
ZvObject* ZvSequence_InPlaceRepeat(ZvObject* o, Zv_ssize_t count) {
    if (!o) return null_error();
    if (ZvSequenceSlots* sq = seq_slots(o)) {
        if (sq->sq_imul) return sq->sq_imul(o, count);
        if (sq->sq_mul) return sq->sq_mul(o, count);
    }
    if (ZvSequence_Check(o)) {
        Ref n = Ref::steal(ZvLong_FromSsize_t(count));
        if (!n) return nullptr;
        ZvObject* r = zv::binary_iop1(o, n.get(), ZV_NB_SLOT(nb_imul), ZV_NB_SLOT(nb_mul));
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    return type_error("'%.200s' object can't be repeated", o);
}

// Negative indexes count from the end if the type has sq_len; without it they reach the slot
// unchanged.
ZvObject* ZvSequence_GetItem(ZvObject* o, Zv_ssize_t i) {
    if (!o) return null_error();
    ZvSequenceSlots* sq = seq_slots(o);
    if (sq && sq->sq_getitem) {
        if (!adjust_index(o, sq, i)) return nullptr;
        return sq->sq_getitem(o, i);
    }
    return type_error("'%.200s' object does not support indexing", o);
}

// v is passed on unchecked, and a null v is what ZvSequence_DelItem sends to the same slot to
// delete.
int ZvSequence_SetItem(ZvObject* o, Zv_ssize_t i, ZvObject* v) {
    if (!o) return null_error_int();
    ZvSequenceSlots* sq = seq_slots(o);
    if (sq && sq->sq_setitem) {
        if (!adjust_index(o, sq, i)) return -1;
        return sq->sq_setitem(o, i, v);
    }
    type_error("'%.200s' object does not support item assignment", o);
    return -1;
}

// Deletion shares sq_setitem with assignment, so a type that supports one operation must handle or
// refuse the other in that slot.
int ZvSequence_DelItem(ZvObject* o, Zv_ssize_t i) {
    if (!o) return null_error_int();
    ZvSequenceSlots* sq = seq_slots(o);
    if (sq && sq->sq_setitem) {
        if (!adjust_index(o, sq, i)) return -1;
        return sq->sq_setitem(o, i, nullptr);
    }
    type_error("'%.200s' object doesn't support item deletion", o);
    return -1;
}

// Slices go through the mapping slot with a slice object built from the two indexes. Negative
// bounds are not adjusted here, so the type's own slot interprets them.
ZvObject* ZvSequence_GetSlice(ZvObject* o, Zv_ssize_t i1, Zv_ssize_t i2) {
    if (!o) return null_error();
    ZvMappingSlots* mp = map_slots(o);
    if (mp && mp->mp_getitem) {
        Ref slice = Ref::steal(_ZvSlice_FromIndices(i1, i2));
        if (!slice) return nullptr;
        return mp->mp_getitem(o, slice.get());
    }
    return type_error("'%.200s' object is unsliceable", o);
}

// Uses the same slice object as ZvSequence_GetSlice, but with the store slot, so a type can be
// sliceable and still refuse this call.
int ZvSequence_SetSlice(ZvObject* o, Zv_ssize_t i1, Zv_ssize_t i2, ZvObject* v) {
    if (!o) return null_error_int();
    ZvMappingSlots* mp = map_slots(o);
    if (mp && mp->mp_setitem) {
        Ref slice = Ref::steal(_ZvSlice_FromIndices(i1, i2));
        if (!slice) return -1;
        return mp->mp_setitem(o, slice.get(), v);
    }
    type_error("'%.200s' object doesn't support slice assignment", o);
    return -1;
}

// Deletes by storing null over the slice.
int ZvSequence_DelSlice(ZvObject* o, Zv_ssize_t i1, Zv_ssize_t i2) {
    if (!o) return null_error_int();
    ZvMappingSlots* mp = map_slots(o);
    if (mp && mp->mp_setitem) {
        Ref slice = Ref::steal(_ZvSlice_FromIndices(i1, i2));
        if (!slice) return -1;
        return mp->mp_setitem(o, slice.get(), nullptr);
    }
    type_error("'%.200s' object doesn't support slice deletion", o);
    return -1;
}

// Fills a tuple sized by a length hint, growing it as items arrive and trimming it at the end. The
// tuple stays private until it is returned, which is what makes resizing it possible.
ZvObject* ZvSequence_Tuple(ZvObject* o) {
    if (!o) return null_error();
    // An exact tuple is immutable and can be shared; a tuple subclass is iterated so that the
    // result is a plain tuple.
    if (ZvTuple_CheckExact(o)) {
        Zv_INCREF(o);
        return o;
    }
    if (ZvList_Check(o)) return ZvList_AsTuple(o);
    Ref it = Ref::steal(ZvObject_GetIter(o));
    if (!it) return nullptr;
    // 10 is the starting size when the object offers no usable hint.
    Zv_ssize_t n = _ZvObject_LengthHint(o, 10);
    if (n == -1 && ZvErr_Occurred()) return nullptr;
    // A hint below zero from a program's __length_hint__ starts from an empty tuple.
    if (n < 0) n = 0;
    ZvObject* t = ZvTuple_New(n);
    if (!t) return nullptr;
    Ref tuple = Ref::steal(t);
    Zv_ssize_t j = 0;
    for (;; ++j) {
        ZvObject* item = ZvIter_Next(it.get());
        if (!item) {
            // Null with an error set is a failure, and the Ref releases the partly filled tuple;
            // null alone ends the loop.
            if (ZvErr_Occurred()) return nullptr;
            break;
        }
        if (j >= n) {
            Zv_ssize_t old = n;
            // Adds 10 and then a quarter of the sum, so that long inputs need few resizes: 0 grows
            // to 12, 10 to 25, and 25 to 43.
            n = (n + 10) + ((n + 10) >> 2);
            if (n < old) {
                Zv_DECREF(item);
                return ZvErr_NoMemory();
            }
            // The resize may replace the tuple, so the Ref gives up its pointer first and takes
            // the updated one afterwards.
            ZvObject* grown = tuple.release();
            if (_ZvTuple_Resize(&grown, n) < 0) {
                // item is not in the tuple yet, so its reference has to be dropped separately.
                Zv_DECREF(item);
                return nullptr;
            }
            tuple = Ref::steal(grown);
        }
        // The item's reference moves into the tuple, so there is no release after this line.
        ZvTuple_SET_ITEM(tuple.get(), j, item);
    }
    // An overestimated hint leaves unused places at the end. With a hint of 10 and 7 items, j is 7
    // and the tuple is cut to 7.
    if (j < n) {
        ZvObject* cut = tuple.release();
        if (_ZvTuple_Resize(&cut, j) < 0) return nullptr;
        tuple = Ref::steal(cut);
    }
    return tuple.release();
}

// Builds a new list even when o is already one, so the caller may change the result without
// affecting o.
ZvObject* ZvSequence_List(ZvObject* o) {
    if (!o) return null_error();
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    // The extend call returns an object on success; r exists to test for failure and to release
    // it.
    Ref r = Ref::steal(_ZvList_Extend(list.get(), o));
    if (!r) return nullptr;
    return list.release();
}

// Returns a list or tuple for quick indexed access. An exact list or tuple is returned itself, so
// the caller must not modify the result, and later changes to such a list show through.
ZvObject* ZvSequence_Fast(ZvObject* o, const char* message) {
    if (!o) return null_error();
    if (ZvList_CheckExact(o) || ZvTuple_CheckExact(o)) {
        Zv_INCREF(o);
        return o;
    }
    Ref it = Ref::steal(ZvObject_GetIter(o));
    if (!it) {
        // A TypeError is reworded with the caller's message; other errors keep their own type and
        // text.
        if (ZvErr_ExceptionMatches(ZvExc_TypeError)) ZvErr_SetString(ZvExc_TypeError, message);
        return nullptr;
    }
    // The list is filled from the iterator already obtained, so o is not asked for a second one.
    return ZvSequence_List(it.get());
}

// One loop serves count, index and membership, comparing by equality. n counts matches for COUNT
// and the current position for INDEX; CONTAINS leaves it at 0. A failed comparison ends the search
// with -1.
Zv_ssize_t _ZvSequence_IterSearch(ZvObject* seq, ZvObject* obj, int operation) {
    if (!seq || !obj) return null_error_int();
    Ref it = Ref::steal(ZvObject_GetIter(seq));
    if (!it) {
        // Whatever error ZvObject_GetIter set is replaced by this message.
        type_error("argument of type '%.200s' is not iterable", seq);
        return -1;
    }
    Zv_ssize_t n = 0;
    bool wrapped = false;
    for (;;) {
        Ref item = Ref::steal(ZvIter_Next(it.get()));
        if (!item) {
            if (ZvErr_Occurred()) return -1;
            break;
        }
        int cmp = ZvObject_RichCompareBool(obj, item.get(), ZV_CMP_EQUAL);
        if (cmp < 0) return -1;
        if (cmp > 0) {
            switch (operation) {
            case ZV_ITERSEARCH_COUNT:
                // Checked before the increment, since signed overflow is undefined.
                if (n == ZV_SSIZE_T_MAX) {
                    ZvErr_SetString(ZvExc_OverflowError, "count exceeds C integer size");
                    return -1;
                }
                ++n;
                break;
            case ZV_ITERSEARCH_INDEX:
                // A match at position ZV_SSIZE_T_MAX can still be returned; wrapped marks that the
                // search has gone past it, and a match from then on has no valid index.
                if (wrapped) {
                    ZvErr_SetString(ZvExc_OverflowError, "index exceeds C integer size");
                    return -1;
                }
                return n;
            case ZV_ITERSEARCH_CONTAINS:
                return 1;
            }
        }
        if (operation == ZV_ITERSEARCH_INDEX) {
            // n stays at the maximum instead of overflowing. Running past it is no error in
            // itself, because a value that is absent must still end in the ValueError below.
            if (n == ZV_SSIZE_T_MAX) wrapped = true;
            else ++n;
        }
    }
    switch (operation) {
    case ZV_ITERSEARCH_COUNT:
        return n;
    case ZV_ITERSEARCH_CONTAINS:
        return 0;
    // Reached by INDEX when the iterator ends without a match.
    default:
        ZvErr_SetString(ZvExc_ValueError, "sequence.index(x): x not in sequence");
        return -1;
    }
}

Zv_ssize_t ZvSequence_Count(ZvObject* o, ZvObject* value) {
    return _ZvSequence_IterSearch(o, value, ZV_ITERSEARCH_COUNT);
}

// Uses the type's own test when there is one; otherwise it walks the object, so plain iterators
// work too but are consumed up to the match.
int ZvSequence_Contains(ZvObject* o, ZvObject* value) {
    if (!o || !value) return null_error_int();
    ZvSequenceSlots* sq = seq_slots(o);
    if (sq && sq->sq_contains) return sq->sq_contains(o, value);
    // The search yields -1, 0 or 1 for this operation, so the narrowing cast loses nothing.
    return static_cast<int>(_ZvSequence_IterSearch(o, value, ZV_ITERSEARCH_CONTAINS));
}

int ZvSequence_In(ZvObject* o, ZvObject* value) { return ZvSequence_Contains(o, value); }

Zv_ssize_t ZvSequence_Index(ZvObject* o, ZvObject* value) {
    return _ZvSequence_IterSearch(o, value, ZV_ITERSEARCH_INDEX);
}

// ---- Mappings ----------------------------------------------------------------------------

int ZvMapping_Check(ZvObject* o) {
    if (!o) return 0;
    ZvMappingSlots* mp = map_slots(o);
    return mp && mp->mp_getitem;
}

Zv_ssize_t ZvMapping_Size(ZvObject* o) {
    // Reads the mapping slot alone; ZvObject_Size arrives here after finding no sequence length.
    if (!o) return null_error_int();
    ZvMappingSlots* mp = map_slots(o);
    if (mp && mp->mp_len) return mp->mp_len(o);
    type_error("object of type '%.200s' has no len()", o);
    return -1;
}

Zv_ssize_t ZvMapping_Length(ZvObject* o) { return ZvMapping_Size(o); }

ZvObject* ZvMapping_GetItemString(ZvObject* o, const char* key) {
    // Just the key is tested here, because a null o is caught by ZvObject_GetItem.
    if (!key) return null_error();
    Ref k = key_from_string(key);
    if (!k) return nullptr;
    return ZvObject_GetItem(o, k.get());
}

int ZvMapping_SetItemString(ZvObject* o, const char* key, ZvObject* value) {
    if (!key) return null_error_int();
    Ref k = key_from_string(key);
    if (!k) return -1;
    // ZvObject_SetItem checks o and value for null, and k releases the temporary key afterwards.
    return ZvObject_SetItem(o, k.get(), value);
}

// Tests for the key by fetching the value, so a __getitem__ written in the program runs. Failures
// of every kind are cleared and reported as 0, so a caller that needs to see errors should call
// ZvObject_GetItem.
int ZvMapping_HasKey(ZvObject* o, ZvObject* key) {
    Ref v = Ref::steal(ZvObject_GetItem(o, key));
    if (v) return 1;
    ZvErr_Clear();
    return 0;
}

// As ZvMapping_HasKey: a null key or a failure to build the key object also gives 0.
int ZvMapping_HasKeyString(ZvObject* o, const char* key) {
    Ref v = Ref::steal(ZvMapping_GetItemString(o, key));
    if (v) return 1;
    ZvErr_Clear();
    return 0;
}

// The message is used when the method's result cannot be iterated; an error raised by the method
// itself is passed on unchanged.
ZvObject* ZvMapping_Keys(ZvObject* o) {
    return mapping_view(o, "keys", "o.keys() are not iterable", ZvDict_Keys);
}

ZvObject* ZvMapping_Items(ZvObject* o) {
    return mapping_view(o, "items", "o.items() are not iterable", ZvDict_Items);
}

ZvObject* ZvMapping_Values(ZvObject* o) {
    return mapping_view(o, "values", "o.values() are not iterable", ZvDict_Values);
}

}  // extern "C"
