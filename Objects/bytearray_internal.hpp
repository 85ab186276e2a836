// Helpers shared by the bytearray object, its slots and its method files.
#pragma once

#include "bytes_internal.hpp"
#include "zelvan.h"

namespace zv::bytearray {

inline ZvByteArrayInstance* as_ba(ZvObject* o) { return reinterpret_cast<ZvByteArrayInstance*>(o); }
inline Zv_ssize_t size_of(ZvObject* o) { return Zv_SIZE(o); }
// The bytes in use; the shared empty string when there are none.
inline char* bytes_of(ZvObject* o) { return ZvByteArray_AS_STRING(o); }

// The int value 0..255 of a byte argument; false with TypeError or ValueError.
bool getbytevalue(ZvObject* arg, int* value);
// A simple view of obj: its length, or -1 with TypeError when obj exports no buffer.
using zv::bytes::getbuffer;
// False with BufferError while exports are alive.
bool canresize(ZvByteArrayInstance* self);
// Replaces self[lo:hi] by the bytes of values, or deletes it when values is null.
int setslice(ZvByteArrayInstance* self, Zv_ssize_t lo, Zv_ssize_t hi, ZvObject* values);
// The shared empty bytearray without a buffer (borrowed); made on first use.
ZvObject* nullbytes();

extern ZvMethodEntry methods[];
int contains(ZvObject* self, ZvObject* arg);

}  // namespace zv::bytearray
