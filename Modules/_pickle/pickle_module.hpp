// Shared parts of the _pickle module: the opcode bytes, the module state that the
// pickler and the unpickler both read, and the one-argument call helper.
#pragma once

#include <initializer_list>
#include <utility>

#include "ref.hpp"
#include "zelvan.h"

namespace zv::pickle {

using zv::Ref;

enum Opcode : unsigned char {
    MARK = '(',
    STOP = '.',
    POP = '0',
    POP_MARK = '1',
    DUP = '2',
    BINBYTES = 'B',
    SHORT_BINBYTES = 'C',
    FLOAT = 'F',
    BINFLOAT = 'G',
    INT = 'I',
    BININT = 'J',
    BININT1 = 'K',
    LONG = 'L',
    BININT2 = 'M',
    NONE = 'N',
    PERSID = 'P',
    BINPERSID = 'Q',
    REDUCE = 'R',
    STRING = 'S',
    BINSTRING = 'T',
    SHORT_BINSTRING = 'U',
    UNICODE = 'V',
    BINUNICODE = 'X',
    EMPTY_LIST = ']',
    APPEND = 'a',
    BUILD = 'b',
    GLOBAL = 'c',
    DICT = 'd',
    APPENDS = 'e',
    GET = 'g',
    BINGET = 'h',
    INST = 'i',
    LONG_BINGET = 'j',
    LIST = 'l',
    OBJ = 'o',
    PUT = 'p',
    BINPUT = 'q',
    LONG_BINPUT = 'r',
    SETITEM = 's',
    TUPLE = 't',
    SETITEMS = 'u',
    EMPTY_DICT = '}',
    EMPTY_TUPLE = ')',
    PROTO = 0x80,
    NEWOBJ = 0x81,
    EXT1 = 0x82,
    EXT2 = 0x83,
    EXT4 = 0x84,
    TUPLE1 = 0x85,
    TUPLE2 = 0x86,
    TUPLE3 = 0x87,
    NEWTRUE = 0x88,
    NEWFALSE = 0x89,
    LONG1 = 0x8A,
    LONG4 = 0x8B,
};

constexpr int kHighestProtocol = 3;
constexpr int kDefaultProtocol = 3;
constexpr int kBatchSize = 1000;

// Made when the module loads and kept for the life of the process.
struct State {
    ZvObject* PickleError;
    ZvObject* PicklingError;
    ZvObject* UnpicklingError;
    // From copyreg.
    ZvObject* dispatch_table;
    ZvObject* extension_registry;
    ZvObject* inverted_registry;
    ZvObject* extension_cache;
    // From _compat_pickle: names of older streams to ours, and back.
    ZvObject* name_mapping_2to3;
    ZvObject* import_mapping_2to3;
    ZvObject* name_mapping_3to2;
    ZvObject* import_mapping_3to2;
    ZvObject* empty_tuple;
    // Reused as the lookup key of the extension registry; never tracked.
    ZvObject* two_tuple;
    // Interned names.
    ZvObject* str_name;
    ZvObject* str_module;
    ZvObject* str_main;
    ZvObject* str_reduce;
    ZvObject* str_reduce_ex;
    ZvObject* str_newobj;
};

extern State state;

extern ZvTypeInstance Pickler_Type;
extern ZvTypeInstance Unpickler_Type;
extern ZvTypeInstance Pdata_Type;

// Calls func with arg (stolen) through the one-item tuple kept in *slot. When the callee
// kept a reference to the tuple, the slot lets it go and the next call makes a new one.
ZvObject* call_one(ZvObject** slot, ZvObject* func, ZvObject* arg);

// The native recursion guard around saves that can recurse into themselves.
int enter_recursive_call(const char* where);
void leave_recursive_call();

// The object attributes of Pickler and Unpickler. The getter returns a new reference
// to the field, or raises AttributeError(name) while it is unset; the setters refuse
// deletion and a value of the wrong kind, then replace the field.
ZvObject* get_field(ZvObject* field, const char* name);
int set_memo_field(ZvObject** field, ZvObject* value);
int set_callable_field(ZvObject** field, ZvObject* value, const char* message);

}  // namespace zv::pickle
