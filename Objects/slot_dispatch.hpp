// The dispatchers that classes get in their slots: each implements one slot by looking up
// and calling the class's special method. The slot table refers to them by address.
#pragma once

#include "zelvan.h"

namespace zv::dispatch {

// Fills both the sequence and the mapping length slot, since the table has a __len__ row for each.
Zv_ssize_t slot_sq_length(ZvObject* self);
ZvObject* slot_sq_item(ZvObject* self, Zv_ssize_t i);
// Serves __setitem__ and __delitem__ through one slot, so a null value means delete.
int slot_sq_ass_item(ZvObject* self, Zv_ssize_t i, ZvObject* value);
int slot_sq_contains(ZvObject* self, ZvObject* value);
ZvObject* slot_mp_subscript(ZvObject* self, ZvObject* key);
// The mapping counterpart of slot_sq_ass_item: the key stays an object, and a null value again
// means delete.
int slot_mp_ass_subscript(ZvObject* self, ZvObject* key, ZvObject* value);

// Shared by the __add__ and __radd__ rows. The sequence sq_add row names no dispatcher, so a
// class's own __add__ is reached through the number slot.
ZvObject* slot_nb_add(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_subtract(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_multiply(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_remainder(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_divmod(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_power(ZvObject* self, ZvObject* other, ZvObject* modulus);
ZvObject* slot_nb_lshift(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_rshift(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_and(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_xor(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_or(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_floor_divide(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_true_divide(ZvObject* self, ZvObject* other);

ZvObject* slot_nb_negative(ZvObject* self);
ZvObject* slot_nb_positive(ZvObject* self);
ZvObject* slot_nb_absolute(ZvObject* self);
ZvObject* slot_nb_invert(ZvObject* self);
ZvObject* slot_nb_int(ZvObject* self);
ZvObject* slot_nb_float(ZvObject* self);
ZvObject* slot_nb_index(ZvObject* self);
int slot_nb_bool(ZvObject* self);

// In-place slots have no reflected row, so __iadd__ alone selects this one.
ZvObject* slot_nb_inplace_add(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_subtract(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_multiply(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_remainder(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_power(ZvObject* self, ZvObject* other, ZvObject* modulus);
ZvObject* slot_nb_inplace_lshift(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_rshift(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_and(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_xor(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_or(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_floor_divide(ZvObject* self, ZvObject* other);
ZvObject* slot_nb_inplace_true_divide(ZvObject* self, ZvObject* other);

ZvObject* slot_tp_repr(ZvObject* self);
ZvObject* slot_tp_str(ZvObject* self);
// Not installed when __hash__ is None: update_one_slot then stores ZvObject_HashNotImplemented.
Zv_hash_t slot_tp_hash(ZvObject* self);
ZvObject* slot_tp_call(ZvObject* self, ZvObject* args, ZvObject* kwargs);
ZvObject* slot_tp_getattro(ZvObject* self, ZvObject* name);
// Both the __getattribute__ and the __getattr__ row name this hook, so defining either one
// installs it.
ZvObject* slot_tp_getattr_hook(ZvObject* self, ZvObject* name);
int slot_tp_setattro(ZvObject* self, ZvObject* name, ZvObject* value);
// Six rows share this slot and op tells them apart. A class that defines just __eq__ therefore
// gets this dispatcher for <, <=, !=, > and >= as well.
ZvObject* slot_tp_richcompare(ZvObject* self, ZvObject* other, int op);
ZvObject* slot_tp_iter(ZvObject* self);
// When no __next__ is found, the slot gets _ZvObject_NextNotImplemented instead of staying null.
ZvObject* slot_tp_iternext(ZvObject* self);
ZvObject* slot_tp_descr_get(ZvObject* self, ZvObject* obj, ZvObject* type);
int slot_tp_descr_set(ZvObject* self, ZvObject* obj, ZvObject* value);
int slot_tp_init(ZvObject* self, ZvObject* args, ZvObject* kwargs);
// slot_tp_init(self, (args[0], ...), NULL) with the n values in an array.
int slot_init_array(ZvObject* self, ZvObject* const* args, Zv_ssize_t n);
// Installed when the __new__ found is not a tp_new_wrapper function; otherwise the type keeps the
// tp_new it already has.
ZvObject* slot_tp_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs);
// Its row has no wrapper, so _ZvType_AddOperators publishes no __del__ for a native tp_del.
void slot_tp_del(ZvObject* self);

}  // namespace zv::dispatch
