// Slot functions of the bytes type shared between its source files.
#pragma once

#include "zelvan.h"

namespace zv::bytes {

ZvObject* repr(ZvObject* self);
ZvObject* str(ZvObject* self);
ZvObject* richcompare(ZvObject* a, ZvObject* b, int op);
ZvObject* concat(ZvObject* a, ZvObject* b);
ZvObject* iter(ZvObject* self);
ZvObject* new_(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds);
extern ZvSequenceSlots as_sequence;
extern ZvMappingSlots as_mapping;
extern ZvBufferSlots as_buffer;
extern ZvMethodEntry methods[];

// A simple view of obj; view.length, or -1 with TypeError when obj exports no buffer.
Zv_ssize_t getbuffer(ZvObject* obj, ZvBufferView* view);

}  // namespace zv::bytes
