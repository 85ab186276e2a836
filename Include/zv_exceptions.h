/* Exception instances, the built-in exception classes and their native accessors. */
#ifndef ZV_EXCEPTIONS_H
#define ZV_EXCEPTIONS_H

#include "zv_object.h"

/* Lays out the native records of exception objects, names the built-in classes and declares the
   calls that read, change and build instances. The larger records start with the plain one, so
   code that knows only the plain record can handle an instance of the other classes through the
   same pointer. A class pointer from here goes to the raising and matching calls of the error
   indicator, while the accessors work on an instance. The classes and the two ready-made instances
   depend on _ZvExc_Init having run. */
ZV_BEGIN_DECLS

/* Every instance of a plain exception class. */
typedef struct ZvBaseExceptionInstance {
    /* Must stay the first member: it lets a pointer to the record serve as a ZvObject pointer,
       which is how the accessors below take their exception. */
    ZvObject ob_base;
    ZvObject *dict;       /* instance dict, created on first use, or NULL */
    ZvObject *args;       /* tuple; never NULL after construction */
    ZvObject *traceback;  /* traceback, None or NULL (both read as None) */
    ZvObject *context;    /* __context__ or NULL */
    ZvObject *cause;      /* __cause__ or NULL */
} ZvBaseExceptionInstance;

typedef struct ZvSystemExitInstance {
    /* The common record comes first and is embedded by value, so traceback, context and cause sit
       at the same offsets as in a plain exception. */
    ZvBaseExceptionInstance base;
    ZvObject *code;
} ZvSystemExitInstance;

/* EnvironmentError, IOError, OSError. */
typedef struct ZvEnvironmentErrorInstance {
    /* Cast to this record only after a test for EnvironmentError or a subclass; a plain exception
       instance ends after the base part, and reading further would run past it. */
    ZvBaseExceptionInstance base;
    ZvObject *errno_;     /* attribute "errno" (errno is a macro in C) */
    ZvObject *strerror;
    ZvObject *filename;
} ZvEnvironmentErrorInstance;

/* SyntaxError, IndentationError, TabError. */
typedef struct ZvSyntaxErrorInstance {
    ZvBaseExceptionInstance base;
    ZvObject *msg;
    ZvObject *filename;
    ZvObject *lineno;
    ZvObject *offset;
    ZvObject *text;
    ZvObject *print_file_and_line;
} ZvSyntaxErrorInstance;

/* UnicodeEncodeError, UnicodeDecodeError, UnicodeTranslateError. */
typedef struct ZvUnicodeErrorInstance {
    ZvBaseExceptionInstance base;
    /* ZvUnicodeTranslateError_Create takes no encoding and that class has no encoding getter, so
       code shared by the three classes must not count on this field. */
    ZvObject *encoding;
    /* The text being processed: the constructors take code units for encode and translate errors,
       but bytes for decode errors. */
    ZvObject *object;
    /* start and end are plain integers, not objects, so they have no unset state as a NULL pointer
       would give. */
    Zv_ssize_t start;
    Zv_ssize_t end;
    ZvObject *reason;
} ZvUnicodeErrorInstance;

/* The type test has to come first, because the cast in the second half is valid only when x is
   itself a type. x appears twice, so an argument with side effects may run them twice. */
#define ZvExceptionClass_Check(x)                                              \
    (ZvType_Check(x) &&                                                        \
     ZvType_FastSubclass((ZvTypeInstance *)(x), ZV_TYPE_BASE_EXCEPTION_SUBCLASS))
/* Accepts instances of subclasses too, as the test is on the object's type and not on one exact
   class. */
#define ZvExceptionInstance_Check(x)                                           \
    ZvType_FastSubclass(Zv_TYPE(x), ZV_TYPE_BASE_EXCEPTION_SUBCLASS)
/* Gives a borrowed reference; take a new one before keeping the class beyond the life of the
   instance. */
#define ZvExceptionInstance_Class(x) ((ZvObject *)Zv_TYPE(x))

/* The built-in exception classes (static type records behind these pointers). */
ZV_API extern ZvObject *ZvExc_BaseException;
/* ZvErr_NewException uses this class as the base when it is given NULL. */
ZV_API extern ZvObject *ZvExc_Exception;
ZV_API extern ZvObject *ZvExc_TypeError;
ZV_API extern ZvObject *ZvExc_StopIteration;
ZV_API extern ZvObject *ZvExc_GeneratorExit;
ZV_API extern ZvObject *ZvExc_SystemExit;
ZV_API extern ZvObject *ZvExc_KeyboardInterrupt;
ZV_API extern ZvObject *ZvExc_ImportError;
ZV_API extern ZvObject *ZvExc_EnvironmentError;
ZV_API extern ZvObject *ZvExc_IOError;
ZV_API extern ZvObject *ZvExc_OSError;
ZV_API extern ZvObject *ZvExc_EOFError;
ZV_API extern ZvObject *ZvExc_RuntimeError;
ZV_API extern ZvObject *ZvExc_NotImplementedError;
ZV_API extern ZvObject *ZvExc_NameError;
ZV_API extern ZvObject *ZvExc_UnboundLocalError;
ZV_API extern ZvObject *ZvExc_AttributeError;
ZV_API extern ZvObject *ZvExc_SyntaxError;
ZV_API extern ZvObject *ZvExc_IndentationError;
ZV_API extern ZvObject *ZvExc_TabError;
ZV_API extern ZvObject *ZvExc_LookupError;
ZV_API extern ZvObject *ZvExc_IndexError;
ZV_API extern ZvObject *ZvExc_KeyError;
ZV_API extern ZvObject *ZvExc_ValueError;
ZV_API extern ZvObject *ZvExc_UnicodeError;
ZV_API extern ZvObject *ZvExc_UnicodeEncodeError;
ZV_API extern ZvObject *ZvExc_UnicodeDecodeError;
ZV_API extern ZvObject *ZvExc_UnicodeTranslateError;
ZV_API extern ZvObject *ZvExc_AssertionError;
ZV_API extern ZvObject *ZvExc_ArithmeticError;
ZV_API extern ZvObject *ZvExc_FloatingPointError;
ZV_API extern ZvObject *ZvExc_OverflowError;
ZV_API extern ZvObject *ZvExc_ZeroDivisionError;
ZV_API extern ZvObject *ZvExc_SystemError;
ZV_API extern ZvObject *ZvExc_ReferenceError;
ZV_API extern ZvObject *ZvExc_BufferError;
ZV_API extern ZvObject *ZvExc_MemoryError;
ZV_API extern ZvObject *ZvExc_Warning;
ZV_API extern ZvObject *ZvExc_UserWarning;
ZV_API extern ZvObject *ZvExc_DeprecationWarning;
ZV_API extern ZvObject *ZvExc_PendingDeprecationWarning;
ZV_API extern ZvObject *ZvExc_SyntaxWarning;
ZV_API extern ZvObject *ZvExc_RuntimeWarning;
ZV_API extern ZvObject *ZvExc_FutureWarning;
ZV_API extern ZvObject *ZvExc_ImportWarning;
ZV_API extern ZvObject *ZvExc_UnicodeWarning;
ZV_API extern ZvObject *ZvExc_BytesWarning;

/* The two pre-allocated instances (NULL before start-up): a MemoryError, and a
 * RuntimeError with args ("maximum recursion depth exceeded",). */
ZV_API extern ZvObject *ZvExc_MemoryErrorInst;
/* A single shared object, so a traceback or context stored on it is visible to everyone who holds
   it. */
ZV_API extern ZvObject *ZvExc_RecursionErrorInst;

/* Accessors; the getters return new references, or NULL without an error when unset.
 * SetContext and SetCause take over the caller's reference to the value. */
ZV_API ZvObject *ZvException_GetTraceback(ZvObject *exc);
/* Unlike the context and cause setters this returns a status that has to be checked, and it does
   not take over the caller's reference to tb. */
ZV_API int ZvException_SetTraceback(ZvObject *exc, ZvObject *tb);
ZV_API ZvObject *ZvException_GetContext(ZvObject *exc);
/* A caller that still needs context afterwards must take its own reference before the call. */
ZV_API void ZvException_SetContext(ZvObject *exc, ZvObject *context);
ZV_API ZvObject *ZvException_GetCause(ZvObject *exc);
/* Ownership balances when a getter's result is passed straight in: the getter hands out a new
   reference and this call consumes it. */
ZV_API void ZvException_SetCause(ZvObject *exc, ZvObject *cause);

/* Unicode errors. */
ZV_API ZvObject *ZvUnicodeEncodeError_Create(const char *encoding, const ZvCodeUnit *object,
                                             Zv_ssize_t length, Zv_ssize_t start,
                                             Zv_ssize_t end, const char *reason);
/* The explicit length lets the input hold zero bytes, which a terminated C string could not. */
ZV_API ZvObject *ZvUnicodeDecodeError_Create(const char *encoding, const char *object,
                                             Zv_ssize_t length, Zv_ssize_t start,
                                             Zv_ssize_t end, const char *reason);
ZV_API ZvObject *ZvUnicodeTranslateError_Create(const ZvCodeUnit *object, Zv_ssize_t length,
                                                Zv_ssize_t start, Zv_ssize_t end,
                                                const char *reason);
ZV_API ZvObject *ZvUnicodeEncodeError_GetEncoding(ZvObject *exc);
ZV_API ZvObject *ZvUnicodeDecodeError_GetEncoding(ZvObject *exc);
ZV_API ZvObject *ZvUnicodeEncodeError_GetObject(ZvObject *exc);
ZV_API ZvObject *ZvUnicodeDecodeError_GetObject(ZvObject *exc);
ZV_API ZvObject *ZvUnicodeTranslateError_GetObject(ZvObject *exc);
/* The position comes back through the pointer, keeping the int result free to report failure. Each
   accessor family belongs to one class, so a handler given just an exception object must find its
   class before choosing one. */
ZV_API int ZvUnicodeEncodeError_GetStart(ZvObject *exc, Zv_ssize_t *start);
ZV_API int ZvUnicodeDecodeError_GetStart(ZvObject *exc, Zv_ssize_t *start);
ZV_API int ZvUnicodeTranslateError_GetStart(ZvObject *exc, Zv_ssize_t *start);
ZV_API int ZvUnicodeEncodeError_SetStart(ZvObject *exc, Zv_ssize_t start);
ZV_API int ZvUnicodeDecodeError_SetStart(ZvObject *exc, Zv_ssize_t start);
ZV_API int ZvUnicodeTranslateError_SetStart(ZvObject *exc, Zv_ssize_t start);
ZV_API int ZvUnicodeEncodeError_GetEnd(ZvObject *exc, Zv_ssize_t *end);
ZV_API int ZvUnicodeDecodeError_GetEnd(ZvObject *exc, Zv_ssize_t *end);
ZV_API int ZvUnicodeTranslateError_GetEnd(ZvObject *exc, Zv_ssize_t *end);
ZV_API int ZvUnicodeEncodeError_SetEnd(ZvObject *exc, Zv_ssize_t end);
ZV_API int ZvUnicodeDecodeError_SetEnd(ZvObject *exc, Zv_ssize_t end);
ZV_API int ZvUnicodeTranslateError_SetEnd(ZvObject *exc, Zv_ssize_t end);
ZV_API ZvObject *ZvUnicodeEncodeError_GetReason(ZvObject *exc);
ZV_API ZvObject *ZvUnicodeDecodeError_GetReason(ZvObject *exc);
ZV_API ZvObject *ZvUnicodeTranslateError_GetReason(ZvObject *exc);
/* Takes a C string although the getter returns an object, so a reason that was read cannot be
   passed back directly. */
ZV_API int ZvUnicodeEncodeError_SetReason(ZvObject *exc, const char *reason);
ZV_API int ZvUnicodeDecodeError_SetReason(ZvObject *exc, const char *reason);
ZV_API int ZvUnicodeTranslateError_SetReason(ZvObject *exc, const char *reason);

/* Start-up (readies the classes, enters them into builtins, makes the two instances)
 * and shutdown. */
ZV_API void _ZvExc_Init(void);
ZV_API void _ZvExc_Fini(void);

ZV_END_DECLS

#endif /* ZV_EXCEPTIONS_H */
