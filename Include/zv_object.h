/* The object header, the type record with its four slot tables, the function shapes of
 * the slots, the type flags and the definition records. Every field order and width here
 * is binary interface: extension modules define static type records in this layout. */
#ifndef ZV_OBJECT_H
#define ZV_OBJECT_H

#include "zv_port.h"

ZV_BEGIN_DECLS

typedef struct ZvTypeInstance ZvTypeInstance;

typedef struct ZvObject {
    Zv_ssize_t refcount;
    ZvTypeInstance *type;
} ZvObject;

typedef struct ZvVarSizeObject {
    ZvObject base;
    Zv_ssize_t item_count;
} ZvVarSizeObject;

#define ZV_OBJECT_HEAD ZvObject ob_base;
#define ZV_VAR_OBJECT_HEAD ZvVarSizeObject ob_base;

/* Header initialisers for static records (count 1, type filled in or NULL). */
#define ZV_OBJECT_HEAD_INIT(type) { 1, type }
#define ZV_VAR_OBJECT_HEAD_INIT(type, size) { ZV_OBJECT_HEAD_INIT(type), size }

#define Zv_REFCNT(o) (((ZvObject *)(o))->refcount)
#define Zv_TYPE(o)   (((ZvObject *)(o))->type)
#define Zv_SIZE(o)   (((ZvVarSizeObject *)(o))->item_count)

typedef struct ZvBufferView ZvBufferView;

/* Function shapes of the slots. */
typedef ZvObject *(*ZvUnaryFn)(ZvObject *);
typedef ZvObject *(*ZvBinaryFn)(ZvObject *, ZvObject *);
typedef ZvObject *(*ZvTernaryFn)(ZvObject *, ZvObject *, ZvObject *);
typedef int (*ZvInquiryFn)(ZvObject *);
typedef Zv_ssize_t (*ZvLengthFn)(ZvObject *);
typedef ZvObject *(*ZvIndexFn)(ZvObject *, Zv_ssize_t);
typedef int (*ZvIndexStoreFn)(ZvObject *, Zv_ssize_t, ZvObject *);
typedef int (*ZvStoreFn)(ZvObject *, ZvObject *, ZvObject *);
typedef int (*ZvObjectTestFn)(ZvObject *, ZvObject *);
typedef Zv_hash_t (*ZvHashFn)(ZvObject *);
typedef ZvObject *(*ZvCompareFn)(ZvObject *, ZvObject *, int);
typedef ZvObject *(*ZvGetAttrCStrFn)(ZvObject *, char *);
typedef int (*ZvSetAttrCStrFn)(ZvObject *, char *, ZvObject *);
typedef void (*ZvDestroyFn)(ZvObject *);
typedef void (*ZvFreeFn)(void *);
typedef int (*ZvVisitFn)(ZvObject *, void *);
typedef int (*ZvTraverseFn)(ZvObject *, ZvVisitFn, void *);
typedef int (*ZvInitFn)(ZvObject *, ZvObject *, ZvObject *);
typedef ZvObject *(*ZvNewFn)(ZvTypeInstance *, ZvObject *, ZvObject *);
typedef ZvObject *(*ZvAllocFn)(ZvTypeInstance *, Zv_ssize_t);
typedef int (*ZvGetBufferFn)(ZvObject *, ZvBufferView *, int);
typedef void (*ZvReleaseBufferFn)(ZvObject *, ZvBufferView *);
/* The two legacy slots: only their place and width are fixed. */
typedef int (*ZvLegacyPrintFn)(ZvObject *, void *, int);
typedef void *ZvReservedSlot;

typedef ZvObject *(*ZvGetterFn)(ZvObject *, void *);
typedef int (*ZvSetterFn)(ZvObject *, ZvObject *, void *);

/* Comparison codes for tp_richcompare. */
#define ZV_CMP_LESS          0
#define ZV_CMP_LESS_EQUAL    1
#define ZV_CMP_EQUAL         2
#define ZV_CMP_NOT_EQUAL     3
#define ZV_CMP_GREATER       4
#define ZV_CMP_GREATER_EQUAL 5

typedef struct ZvNumberSlots {
    ZvBinaryFn nb_add;
    ZvBinaryFn nb_sub;
    ZvBinaryFn nb_mul;
    ZvBinaryFn nb_mod;
    ZvBinaryFn nb_divmod;
    ZvTernaryFn nb_pow;
    ZvUnaryFn nb_neg;
    ZvUnaryFn nb_pos;
    ZvUnaryFn nb_abs;
    ZvInquiryFn nb_bool;
    ZvUnaryFn nb_invert;
    ZvBinaryFn nb_lshift;
    ZvBinaryFn nb_rshift;
    ZvBinaryFn nb_and;
    ZvBinaryFn nb_xor;
    ZvBinaryFn nb_or;
    ZvUnaryFn nb_int;
    void *nb_reserved;
    ZvUnaryFn nb_float;
    ZvBinaryFn nb_iadd;
    ZvBinaryFn nb_isub;
    ZvBinaryFn nb_imul;
    ZvBinaryFn nb_imod;
    ZvTernaryFn nb_ipow;
    ZvBinaryFn nb_ilshift;
    ZvBinaryFn nb_irshift;
    ZvBinaryFn nb_iand;
    ZvBinaryFn nb_ixor;
    ZvBinaryFn nb_ior;
    ZvBinaryFn nb_floordiv;
    ZvBinaryFn nb_truediv;
    ZvBinaryFn nb_ifloordiv;
    ZvBinaryFn nb_itruediv;
    ZvUnaryFn nb_index;
} ZvNumberSlots;

typedef struct ZvSequenceSlots {
    ZvLengthFn sq_len;
    ZvBinaryFn sq_add;
    ZvIndexFn sq_mul;
    ZvIndexFn sq_getitem;
    void *sq_unused1;
    ZvIndexStoreFn sq_setitem;
    void *sq_unused2;
    ZvObjectTestFn sq_contains;
    ZvBinaryFn sq_iadd;
    ZvIndexFn sq_imul;
} ZvSequenceSlots;

typedef struct ZvMappingSlots {
    ZvLengthFn mp_len;
    ZvBinaryFn mp_getitem;
    ZvStoreFn mp_setitem;
} ZvMappingSlots;

typedef struct ZvBufferSlots {
    ZvGetBufferFn bf_getbuffer;
    ZvReleaseBufferFn bf_release;
} ZvBufferSlots;

/* Definition records. Arrays of each end with an entry whose name is NULL. */
typedef ZvObject *(*ZvCFunctionFn)(ZvObject *, ZvObject *);
typedef ZvObject *(*ZvCFunctionKwFn)(ZvObject *, ZvObject *, ZvObject *);

typedef struct ZvMethodEntry {
    const char *name;
    ZvCFunctionFn function; /* a ZvCFunctionKwFn under METH_WITH_KEYWORDS, cast */
    int flags;
    const char *doc;
} ZvMethodEntry;

#define METH_POSITIONAL    0x1
#define METH_WITH_KEYWORDS 0x2
#define METH_NO_ARGS       0x4
#define METH_ONE_ARG       0x8
#define METH_CLASS         0x10
#define METH_STATIC        0x20
#define METH_OVERRIDE      0x40

typedef struct ZvMemberEntry {
    const char *name;
    int kind;
    Zv_ssize_t offset;
    int flags;
    const char *doc;
} ZvMemberEntry;

typedef struct ZvGetSetEntry {
    const char *name;
    ZvGetterFn get;
    ZvSetterFn set;
    const char *doc;
    void *closure;
} ZvGetSetEntry;

/* The type record: 49 words, the last holding an unsigned 32-bit version tag. */
struct ZvTypeInstance {
    ZvVarSizeObject ob_base;
    const char *tp_name;
    Zv_ssize_t tp_basicsize;
    Zv_ssize_t tp_itemsize;
    ZvDestroyFn tp_destroy;
    ZvLegacyPrintFn tp_print;
    ZvGetAttrCStrFn tp_getattr_cstr;
    ZvSetAttrCStrFn tp_setattr_cstr;
    ZvReservedSlot tp_reserved;
    ZvUnaryFn tp_repr;
    ZvNumberSlots *tp_number_slots;
    ZvSequenceSlots *tp_sequence_slots;
    ZvMappingSlots *tp_mapping_slots;
    ZvHashFn tp_hash;
    ZvTernaryFn tp_call;
    ZvUnaryFn tp_str;
    ZvBinaryFn tp_getattr_obj;
    ZvStoreFn tp_setattr_obj;
    ZvBufferSlots *tp_buffer_slots;
    int64_t tp_flags;
    const char *tp_doc;
    ZvTraverseFn tp_visit_refs;
    ZvInquiryFn tp_clear_refs;
    ZvCompareFn tp_richcompare;
    Zv_ssize_t tp_weakrefoffset;
    ZvUnaryFn tp_iter;
    ZvUnaryFn tp_next;
    ZvMethodEntry *tp_method_entries;
    ZvMemberEntry *tp_member_entries;
    ZvGetSetEntry *tp_getset_entries;
    ZvTypeInstance *tp_base;
    ZvObject *tp_dict;
    ZvTernaryFn tp_get;
    ZvStoreFn tp_set;
    Zv_ssize_t tp_dictoffset;
    ZvInitFn tp_init;
    ZvAllocFn tp_allocate;
    ZvNewFn tp_new;
    ZvFreeFn tp_free;
    ZvInquiryFn tp_is_collected;
    ZvObject *tp_bases;
    ZvObject *tp_mro;
    ZvObject *tp_unused;
    ZvObject *tp_subclasses;
    ZvObject *tp_weakrefs;
    ZvDestroyFn tp_del;
    uint32_t tp_version;
};

/* A class made at run time. Its slot-table pointers point at the embedded tables
 * (mapping before sequence here, unlike the pointer order in the type record);
 * item_count ZvMemberEntry records plus one zeroed entry follow the record. */
typedef struct ZvHeapTypeInstance {
    ZvTypeInstance ht_type;
    ZvNumberSlots as_number;
    ZvMappingSlots as_mapping;
    ZvSequenceSlots as_sequence;
    ZvBufferSlots as_buffer;
    ZvObject *heap_name;
    ZvObject *heap_slots;
} ZvHeapTypeInstance;

/* Type flags. */
#define ZV_TYPE_HEAP            (1LL << 9)
#define ZV_TYPE_SUBCLASSABLE    (1LL << 10)
#define ZV_TYPE_READY           (1LL << 12)
#define ZV_TYPE_READYING        (1LL << 13)
#define ZV_TYPE_COLLECTED       (1LL << 14)
#define ZV_TYPE_HAS_VERSION     (1LL << 18)
#define ZV_TYPE_VERSION_VALID   (1LL << 19)
#define ZV_TYPE_ABSTRACT        (1LL << 20)
#define ZV_TYPE_INT_SUBCLASS    (1LL << 24)
#define ZV_TYPE_LIST_SUBCLASS   (1LL << 25)
#define ZV_TYPE_TUPLE_SUBCLASS  (1LL << 26)
#define ZV_TYPE_BYTES_SUBCLASS  (1LL << 27)
#define ZV_TYPE_STR_SUBCLASS    (1LL << 28)
#define ZV_TYPE_DICT_SUBCLASS   (1LL << 29)
#define ZV_TYPE_BASE_EXCEPTION_SUBCLASS (1LL << 30)
#define ZV_TYPE_TYPE_SUBCLASS   (1LL << 31)
#define ZV_TYPE_DEFAULT         ZV_TYPE_HAS_VERSION

#define ZvType_HasFeature(t, f) ((((ZvTypeInstance *)(t))->tp_flags & (f)) != 0)
#define ZvType_FastSubclass(t, f) ZvType_HasFeature(t, f)
#define ZvType_Check(o) ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_TYPE_SUBCLASS)
#define ZvType_IS_COLLECTED(t) ZvType_HasFeature(t, ZV_TYPE_COLLECTED)

/* The collector header in front of every object of a collected type. */
typedef struct ZvGCHeader {
    struct ZvGCHeader *next;
    struct ZvGCHeader *prev;
    Zv_ssize_t refs;
    uint64_t pad_;
} ZvGCHeader;

#define ZV_GC_UNTRACKED               (-2)
#define ZV_GC_REACHABLE               (-3)
#define ZV_GC_TENTATIVELY_UNREACHABLE (-4)

#define ZV_AS_GC(o)   ((ZvGCHeader *)(o) - 1)
#define ZV_FROM_GC(g) ((ZvObject *)((ZvGCHeader *)(g) + 1))

/* The buffer-view record filled by bf_getbuffer. */
struct ZvBufferView {
    void *data;
    ZvObject *owner;
    Zv_ssize_t length;
    Zv_ssize_t itemsize;
    int readonly;
    int ndim;
    char *format;
    Zv_ssize_t *shape;
    Zv_ssize_t *strides;
    Zv_ssize_t *suboffsets;
    Zv_ssize_t small_table[2];
    void *internal;
};

#define ZV_BUF_SIMPLE   0
#define ZV_BUF_WRITABLE 0x1
#define ZV_BUF_FORMAT   0x4
#define ZV_BUF_SHAPE    0x8
#define ZV_BUF_STRIDES  (0x10 | ZV_BUF_SHAPE)
#define ZV_BUF_INDIRECT (0x100 | ZV_BUF_STRIDES)
#define ZV_BUF_FULL_RO  (ZV_BUF_INDIRECT | ZV_BUF_FORMAT)
#define ZV_BUF_FULL     (ZV_BUF_FULL_RO | ZV_BUF_WRITABLE)

/* Reference counting: plain, inline, under the global interpreter lock. */
ZV_API extern ZvTypeInstance ZvType_Type;
ZV_API extern ZvTypeInstance ZvBaseObject_Type;

ZV_API void Zv_IncRef(ZvObject *o);
ZV_API void Zv_DecRef(ZvObject *o);
/* Runs the destructor of an object whose count reached 0. */
ZV_API void _Zv_Dealloc(ZvObject *o);

/* A ZV_TESTING build counts live objects: every object whose header is set up by
 * ZvObject_Init/InitVar, _ZvObject_New(Var), ZvType_GenericAlloc or _Zv_NewReference
 * counts until its count drops to 0. Code that revives an object from a free list sets
 * its header with _Zv_NewReference. Other builds return -1 from _Zv_LiveObjects. */
ZV_API Zv_ssize_t _Zv_LiveObjects(void);
#ifdef ZV_TESTING
ZV_API void _Zv_NewReference(ZvObject *o);
#  define Zv_DESTROY_(o) _Zv_Dealloc(o)
#else
#  define _Zv_NewReference(o) ((void)(((ZvObject *)(o))->refcount = 1))
#  define Zv_DESTROY_(o) ((o)->type->tp_destroy(o))
#endif

#define Zv_INCREF(o) ((void)(((ZvObject *)(o))->refcount++))
#define Zv_DECREF(o)                                                    \
    do {                                                                \
        ZvObject *zv_tmp_ = (ZvObject *)(o);                            \
        if (--zv_tmp_->refcount == 0) Zv_DESTROY_(zv_tmp_);             \
    } while (0)
#define Zv_XINCREF(o) do { ZvObject *zv_x_ = (ZvObject *)(o); if (zv_x_) Zv_INCREF(zv_x_); } while (0)
#define Zv_XDECREF(o) do { ZvObject *zv_x_ = (ZvObject *)(o); if (zv_x_) Zv_DECREF(zv_x_); } while (0)
#define Zv_CLEAR(op)                                                    \
    do {                                                                \
        if (op) {                                                       \
            ZvObject *zv_c_ = (ZvObject *)(op);                         \
            (op) = NULL;                                                \
            Zv_DECREF(zv_c_);                                           \
        }                                                               \
    } while (0)

/* Singletons. */
ZV_API extern ZvObject _Zv_NoneStruct;
ZV_API extern ZvObject _Zv_NotImplementedStruct;
#define Zv_None (&_Zv_NoneStruct)
#define Zv_NotImplemented (&_Zv_NotImplementedStruct)
#define Zv_RETURN_NONE return Zv_INCREF(Zv_None), Zv_None
#define Zv_RETURN_NOTIMPLEMENTED return Zv_INCREF(Zv_NotImplemented), Zv_NotImplemented

/* Allocation of instances. */
ZV_API ZvObject *ZvObject_Init(ZvObject *mem, ZvTypeInstance *type);
ZV_API ZvVarSizeObject *ZvObject_InitVar(ZvVarSizeObject *mem, ZvTypeInstance *type, Zv_ssize_t n);
ZV_API ZvObject *_ZvObject_New(ZvTypeInstance *type);
ZV_API ZvVarSizeObject *_ZvObject_NewVar(ZvTypeInstance *type, Zv_ssize_t n);
ZV_API ZvObject *ZvType_GenericAlloc(ZvTypeInstance *type, Zv_ssize_t n);
ZV_API ZvObject *ZvType_GenericNew(ZvTypeInstance *type, ZvObject *args, ZvObject *kwargs);

/* Deferred deallocation of nested containers. */
ZV_API extern int _ZvTrash_delete_nesting;
ZV_API extern ZvObject *_ZvTrash_delete_later;
ZV_API void _ZvTrash_deposit_object(ZvObject *o);
ZV_API void _ZvTrash_destroy_chain(void);
#define ZV_TRASHCAN_LIMIT 50

/* Container destructors wrap their real work in these, after untracking the object:
 *     ZvObject_GC_UnTrack(op);
 *     ZV_TRASHCAN_BEGIN(op)
 *         ... drop the references, free the memory ...
 *     ZV_TRASHCAN_END
 * Past ZV_TRASHCAN_LIMIT nested destructors the object is parked on a chain (through
 * its collector header) and destroyed by the outermost destructor, so destroying a deep
 * nest of containers needs a bounded C stack. */
#define ZV_TRASHCAN_BEGIN(op)                                                \
    do {                                                                     \
        ZvObject *zv_trash_op_ = (ZvObject *)(op);                           \
        if (_ZvTrash_delete_nesting < ZV_TRASHCAN_LIMIT) {                   \
            ++_ZvTrash_delete_nesting;
#define ZV_TRASHCAN_END                                                      \
            --_ZvTrash_delete_nesting;                                       \
            if (_ZvTrash_delete_later && _ZvTrash_delete_nesting <= 0)       \
                _ZvTrash_destroy_chain();                                    \
        } else {                                                             \
            _ZvTrash_deposit_object(zv_trash_op_);                           \
        }                                                                    \
    } while (0)

ZV_API void _Zv_BreakPoint(void);
ZV_API void _ZvObject_Dump(ZvObject *o);

ZV_END_DECLS

#endif /* ZV_OBJECT_H */
