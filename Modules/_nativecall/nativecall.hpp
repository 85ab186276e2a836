// Shared records of the _nativecall module: the type storage that replaces the dict of
// every C type, the record of C data instances, the argument record, the accessor rows
// and the routines the type families call in one another.
#pragma once

#include <ffi.h>
#include <errno.h>
#include <stddef.h>

#include "ref.hpp"
#include "zelvan.h"

namespace nativecall {

using zv::Ref;

using SetterFn = ZvObject* (*)(void* ptr, ZvObject* value, Zv_ssize_t size);
using GetterFn = ZvObject* (*)(void* ptr, Zv_ssize_t size);

struct CArgInstance;
struct CDataInstance;
using ParamFn = CArgInstance* (*)(CDataInstance* self);

constexpr int TYPEFLAG_ISPOINTER = 0x100;
constexpr int TYPEFLAG_HASPOINTER = 0x200;
constexpr int DICTFLAG_FINAL = 0x1000;

// A size word above this is a bit-field descriptor: bit count << 16 | bit offset. The
// offset counts from the least significant bit of the field's storage read in the type's
// byte order. That storage is a unit of the type's own size, except in a packed structure,
// where a field lies wherever the previous one ended: there the storage is the bytes that
// hold the field (1 to type size + 1), and the field descriptor hands their count to the
// accessor in the bits from kBitFieldWindowShift up.
constexpr Zv_ssize_t kBitFieldLimit = 0xFFFF;
constexpr int kBitFieldWindowShift = 32;
constexpr Zv_ssize_t kInlineSize = 16;

struct StgDictInstance {
    ZvDictInstance dict;
    Zv_ssize_t size;
    Zv_ssize_t align;
    Zv_ssize_t length;
    ffi_type ffi_type_pointer;
    ZvObject* proto;
    SetterFn setfunc;
    GetterFn getfunc;
    ParamFn paramfunc;
    ZvObject* argtypes;
    ZvObject* converters;
    ZvObject* restype;
    ZvObject* checker;
    int flags;
    char* format;
    int ndim;
    Zv_ssize_t* shape;
};

struct CDataInstance {
    ZvObject ob_base;
    char* b_ptr;
    int b_needsfree;
    CDataInstance* b_base;
    Zv_ssize_t b_size;
    Zv_ssize_t b_length;
    Zv_ssize_t b_index;
    ZvObject* b_objects;
    alignas(16) unsigned char b_value[kInlineSize];
};

union CArgValue {
    char c;
    signed char b;
    short h;
    int i;
    long l;
    long long q;
    long double D;
    double d;
    float f;
    void* p;
};

struct CArgInstance {
    ZvObject ob_base;
    ffi_type* pffi_type;
    char tag;
    CArgValue value;
    ZvObject* obj;
    Zv_ssize_t size;
};

struct FieldDesc {
    char code;
    SetterFn setfunc;
    GetterFn getfunc;
    ffi_type* pffi_type;
    SetterFn setfunc_swapped;
    GetterFn getfunc_swapped;
};

extern ZvTypeInstance StgDict_Type;
extern ZvTypeInstance CData_Type;
extern ZvTypeInstance CArg_Type;
extern ZvTypeInstance DictRemover_Type;
extern ZvTypeInstance SimpleType_Type;
extern ZvTypeInstance Simple_Type;
extern ZvTypeInstance StructType_Type;
extern ZvTypeInstance UnionType_Type;
extern ZvTypeInstance Struct_Type;
extern ZvTypeInstance Union_Type;
extern ZvTypeInstance CField_Type;
extern ZvTypeInstance PointerType_Type;
extern ZvTypeInstance ArrayType_Type;
extern ZvTypeInstance Pointer_Type;
extern ZvTypeInstance Array_Type;

extern ZvMethodEntry kCDataTypeMethods[];
extern ZvSequenceSlots kCDataTypeSequence;
extern ZvObject* unpickle_function;
extern const char* conversion_encoding;
extern const char* conversion_errors;

// Type storage.
StgDictInstance* type_stgdict(ZvObject* type);
StgDictInstance* object_stgdict(ZvObject* obj);
StgDictInstance* new_stgdict();
int stgdict_clone(StgDictInstance* dst, StgDictInstance* src);
// Puts the storage in place of the class's dict, carrying the dict's entries over.
int install_stgdict(ZvTypeInstance* type, StgDictInstance* dict);
char* alloc_format_string(const char* prefix, const char* suffix);

inline bool CData_Check(ZvObject* o) { return ZvType_IsSubtype(Zv_TYPE(o), &CData_Type); }
bool simple_instance(ZvObject* type);
bool is_pointer_instance(ZvObject* o);
bool is_array_instance(ZvObject* o);

// Instances; the collector slots every C data class shares.
int cdata_traverse(ZvObject* self, ZvVisitFn visit, void* arg);
int cdata_clear(ZvObject* self);
ZvObject* generic_cdata_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds);
ZvObject* cdata_from_base(ZvObject* type, CDataInstance* base, Zv_ssize_t index, char* adr);
ZvObject* cdata_at_address(ZvObject* type, void* adr);
ZvObject* cdata_get(ZvObject* type, GetterFn getfunc, CDataInstance* src, Zv_ssize_t index,
                    Zv_ssize_t size, char* adr);
int cdata_set(CDataInstance* dst, ZvObject* type, SetterFn setfunc, ZvObject* value,
              Zv_ssize_t index, Zv_ssize_t size, char* adr);
ZvObject* get_container(CDataInstance* self);
int keep_ref(CDataInstance* target, Zv_ssize_t index, ZvObject* keep);

// Arguments and errors.
CArgInstance* new_carg();
// A by-address argument (tag 'P') of p, keeping obj (a new reference is taken).
CArgInstance* pointer_carg(void* p, ZvObject* obj);
void extend_error(ZvObject* exc_class, const char* fmt, ...);
int dict_set_item_proxy(ZvObject* dict, ZvObject* key, ZvObject* item);
ZvObject* dict_get_item_proxy(ZvObject* dict, ZvObject* key);

// Accessors and type families.
const FieldDesc* get_fielddesc(const char* code);
bool is_getter(GetterFn fn, char code);
bool is_setter(SetterFn fn, char code);
ZvObject* array_type_from_ctype(ZvObject* itemtype, Zv_ssize_t length);
int pointer_type_set_proto(StgDictInstance* dict, ZvObject* type);
ZvObject* cdata_type_from_param(ZvObject* type, ZvObject* value);
CArgInstance* byref_instance(ZvObject* obj);
int struct_update_stgdict(ZvObject* type, ZvObject* fields, bool is_struct);
// Traverse and clear of the metatypes whose classes own an item type in their storage.
int proto_traverse(ZvObject* self, ZvVisitFn visit, void* arg);
int proto_clear(ZvObject* self);

// Text conversions under the module's conversion mode.
ZvObject* encode_text(ZvObject* str);
ZvObject* decode_bytes(ZvObject* bytes);

inline const char* tp_name_of(ZvObject* o) { return Zv_TYPE(o)->tp_name; }

}  // namespace nativecall

namespace nativecall {

ZvObject* from_address(ZvObject* type, ZvObject* value);
ZvObject* from_buffer(ZvObject* type, ZvObject* args);
ZvObject* from_buffer_copy(ZvObject* type, ZvObject* args);
ZvObject* in_dll(ZvObject* type, ZvObject* args);
// The address of name in the library object dll (its _handle attribute); missing_exc when absent.
void* library_symbol(ZvObject* dll, const char* name, ZvObject* missing_exc);

}  // namespace nativecall

// The method table rows every metatype carries, with its own from_param.
#define ZV_CDATA_TYPE_METHODS(from_param_fn)                                                         \
    {"from_param", from_param_fn, METH_ONE_ARG, "Convert a Zelvan object into a function call parameter."}, \
    {"from_address", nativecall::from_address, METH_ONE_ARG,                                          \
     "C.from_address(integer) -> C instance\naccess a C instance at the specified address"},          \
    {"from_buffer", nativecall::from_buffer, METH_POSITIONAL,                                         \
     "C.from_buffer(object, offset=0) -> C instance\ncreate a C instance from a writeable buffer"},    \
    {"from_buffer_copy", nativecall::from_buffer_copy, METH_POSITIONAL,                               \
     "C.from_buffer_copy(object, offset=0) -> C instance\ncreate a C instance from a readable buffer"}, \
    {"in_dll", nativecall::in_dll, METH_POSITIONAL, "C.in_dll(dll, name) -> C instance\naccess a C instance in a dll"}

namespace nativecall {

constexpr int FUNCFLAG_CDECL = 0x1;
constexpr int FUNCFLAG_ZELVANAPI = 0x4;
constexpr int FUNCFLAG_USE_ERRNO = 0x8;
constexpr int FUNCFLAG_USE_LASTERROR = 0x10;

// The foreign call and its services.
extern ZvObject* ArgError;
ZvObject* call_proc(void* address, ZvObject* args, int flags, ZvObject* converters, ZvObject* restype,
                    ZvObject* checker);
// The thread's errno record (a capsule of two ints); *space points at them.
ZvObject* get_errobj(int** space);
// Adds an entry to the traceback of the pending exception.
void add_traceback(const char* funcname, const char* filename, int lineno);
ZvObject* get_errno_func(ZvObject*, ZvObject*);
ZvObject* set_errno_func(ZvObject*, ZvObject* args);

// Function pointers.
struct CFuncPtrInstance {
    CDataInstance base;
    ZvObject* thunk;
    ZvObject* callable;
    ZvObject* converters;
    ZvObject* argtypes;
    ZvObject* restype;
    ZvObject* checker;
    ZvObject* errcheck;
    ZvObject* paramflags;
};

extern ZvTypeInstance CFuncPtrType_Type;
extern ZvTypeInstance CFuncPtr_Type;
ZvObject* converters_from_argtypes(ZvObject* argtypes);
// A pointer type, a type of other_meta, or a simple type whose code is one of codes.
bool pointer_like(ZvObject* type, ZvTypeInstance* other_meta, const char* codes);

}  // namespace nativecall

namespace nativecall {

// Callbacks: a thunk whose closure runs callable with arguments of the given C types.
ZvObject* alloc_callback(ZvObject* callable, ZvObject* argtypes, ZvObject* restype, int flags);
void* thunk_address(ZvObject* thunk);
int ready_thunk_type();

}  // namespace nativecall

namespace nativecall {

// Exchanges errno with the thread's private copy, around a foreign call or a callback.
inline void swap_errno(int* space) {
    int temp = space[0];
    space[0] = errno;
    errno = temp;
}

}  // namespace nativecall
