/* The _io module: its state and shared names, the stream classes, BlockingIOError, and the
 * native helpers that the stream classes share (closed/seekable/readable/writable checks,
 * finalisation, argument converters, the newline decoder step and the line-ending search). */
#ifndef ZV_IO_H
#define ZV_IO_H

#include <stdint.h>

#include "zv_exceptions.h"
#include "zv_module.h"
#include "zv_object.h"

ZV_BEGIN_DECLS

/* Per-module state of _io (32 bytes). */
typedef struct ZvIOModuleState {
    int initialized;                 /* 1 once ZvInit__io has completed */
    ZvObject *os_module;             /* the module os */
    ZvObject *locale_module;         /* the module locale, imported on first use; or NULL */
    ZvObject *unsupported_operation; /* the class UnsupportedOperation */
} ZvIOModuleState;

ZV_API extern ZvModuleDef _ZvIO_Module;
ZV_API ZvObject *ZvInit__io(void);
/* The state of the loaded _io module (borrowed), or NULL while it is not loaded; sets no
 * error. */
ZV_API ZvIOModuleState *_ZvIO_GetState(void);
/* Raises UnsupportedOperation(name) (IOError while the class does not exist); NULL. */
ZV_API ZvObject *_ZvIO_RaiseUnsupported(const char *name);

#define ZV_IO_DEFAULT_BUFFER_SIZE 8192

/* A file offset: 64 bits, signed. */
typedef int64_t Zv_off_t;

/* The stream classes. */
ZV_API extern ZvTypeInstance ZvIOBase_Type;
ZV_API extern ZvTypeInstance ZvRawIOBase_Type;
ZV_API extern ZvTypeInstance ZvBufferedIOBase_Type;
ZV_API extern ZvTypeInstance ZvTextIOBase_Type;
ZV_API extern ZvTypeInstance ZvFileIO_Type;
ZV_API extern ZvTypeInstance ZvBytesIO_Type;
ZV_API extern ZvTypeInstance ZvStringIO_Type;
ZV_API extern ZvTypeInstance ZvBufferedReader_Type;
ZV_API extern ZvTypeInstance ZvBufferedWriter_Type;
ZV_API extern ZvTypeInstance ZvBufferedRWPair_Type;
ZV_API extern ZvTypeInstance ZvBufferedRandom_Type;
ZV_API extern ZvTypeInstance ZvTextIOWrapper_Type;
ZV_API extern ZvTypeInstance ZvIncrementalNewlineDecoder_Type;

/* BlockingIOError: an IOError that also counts what was written before the stream would
 * have blocked (member characters_written). */
typedef struct ZvBlockingIOErrorInstance {
    ZvEnvironmentErrorInstance base;
    Zv_ssize_t written;
} ZvBlockingIOErrorInstance;

ZV_API extern ZvObject *ZvExc_BlockingIOError;
ZV_API extern ZvTypeInstance _ZvExc_BlockingIOError;

/* Interned names and constants shared by the stream classes, made by ZvInit__io. */
ZV_API extern ZvObject *_ZvIO_str_close;
ZV_API extern ZvObject *_ZvIO_str_closed;
ZV_API extern ZvObject *_ZvIO_str_decode;
ZV_API extern ZvObject *_ZvIO_str_encode;
ZV_API extern ZvObject *_ZvIO_str_fileno;
ZV_API extern ZvObject *_ZvIO_str_flush;
ZV_API extern ZvObject *_ZvIO_str_getstate;
ZV_API extern ZvObject *_ZvIO_str_isatty;
ZV_API extern ZvObject *_ZvIO_str_newlines;
ZV_API extern ZvObject *_ZvIO_str_nl;
ZV_API extern ZvObject *_ZvIO_str_read;
ZV_API extern ZvObject *_ZvIO_str_read1;
ZV_API extern ZvObject *_ZvIO_str_readable;
ZV_API extern ZvObject *_ZvIO_str_readinto;
ZV_API extern ZvObject *_ZvIO_str_readline;
ZV_API extern ZvObject *_ZvIO_str_reset;
ZV_API extern ZvObject *_ZvIO_str_seek;
ZV_API extern ZvObject *_ZvIO_str_seekable;
ZV_API extern ZvObject *_ZvIO_str_setstate;
ZV_API extern ZvObject *_ZvIO_str_tell;
ZV_API extern ZvObject *_ZvIO_str_truncate;
ZV_API extern ZvObject *_ZvIO_str_write;
ZV_API extern ZvObject *_ZvIO_str_writable;
ZV_API extern ZvObject *_ZvIO_empty_str;
ZV_API extern ZvObject *_ZvIO_empty_bytes;
ZV_API extern ZvObject *_ZvIO_zero;
/* Makes the names and constants above once (ZvInit__io calls it); 0, or -1 with an error. */
ZV_API int _ZvIO_InitNames(void);

/* The shared checks. Each returns None (borrowed when arg is Zv_True, else a new
 * reference) or NULL with ValueError (closed) or IOError (not seekable/readable/writable). */
ZV_API ZvObject *_ZvIOBase_check_closed(ZvObject *self, ZvObject *arg);
ZV_API ZvObject *_ZvIOBase_check_seekable(ZvObject *self, ZvObject *arg);
ZV_API ZvObject *_ZvIOBase_check_readable(ZvObject *self, ZvObject *arg);
ZV_API ZvObject *_ZvIOBase_check_writable(ZvObject *self, ZvObject *arg);
/* Closes a dying stream once, errors suppressed; -1 when close() revived the object. */
ZV_API int _ZvIOBase_finalize(ZvObject *self);
/* "O&" converter: None gives -1, an integer its value; 1 on success, 0 with an error. */
ZV_API int _ZvIO_ConvertSsize_t(ZvObject *obj, void *result);
/* Index conversion to a file offset; on overflow exc is raised, or with exc NULL the value
 * is clipped to the offset range. */
ZV_API int64_t ZvNumber_AsOff_t(ZvObject *obj, ZvObject *exc);
/* Whether a FileIO's descriptor is closed (negative): 1 or 0. */
ZV_API int _ZvFileIO_closed(ZvObject *self);

/* The newline decoder's decode step; the text streams call it directly when their decoder
 * is exactly an IncrementalNewlineDecoder. Returns a new str or NULL. */
ZV_API ZvObject *_ZvIncrementalNewlineDecoder_decode(ZvObject *self, ZvObject *input, int final);

/* The length of the first line in [start, end), its line ending included, or -1 when the
 * stretch holds no complete line ending; then *consumed is how many units may be set aside
 * (the rest may start a split ending). *end must be a readable 0 unit. translated: find
 * "\n"; universal: "\n", "\r" or "\r\n"; otherwise the ending read_newline. */
ZV_API Zv_ssize_t _ZvIO_find_line_ending(int translated, int universal, ZvObject *read_newline,
                                         const ZvCodeUnit *start, const ZvCodeUnit *end,
                                         Zv_ssize_t *consumed);

/* ---- Instance records ------------------------------------------------------------------ */

/* _io._IOBase and the abstract classes below it. */
typedef struct ZvIOBaseInstance {
    ZvObject ob_base;
    ZvObject *dict;
    ZvObject *weak_refs;
} ZvIOBaseInstance;

typedef struct ZvFileIOInstance {
    ZvObject ob_base;
    int fd;                      /* -1 when closed or not opened */
    unsigned int readable : 1;
    unsigned int writable : 1;
    signed int seekable : 2;     /* -1 unknown, 0 no, 1 yes */
    unsigned int closefd : 1;
    ZvObject *weak_refs;
    ZvObject *dict;
} ZvFileIOInstance;

/* BufferedReader, BufferedWriter and BufferedRandom. */
typedef struct ZvBufferedInstance {
    ZvObject ob_base;
    ZvObject *raw;
    int ok;                      /* 1 once init completed */
    int detached;
    int readable;
    int writable;
    int fast_closed_checks;      /* exact class over an exact FileIO */
    Zv_off_t abs_pos;            /* raw stream position as last learned, -1 unknown */
    char *buffer;
    Zv_off_t pos;                /* logical position, as an index into buffer */
    Zv_off_t raw_pos;            /* index of the raw position in buffer, -1 unknown */
    Zv_off_t read_end;           /* -1 when no read data is buffered */
    Zv_off_t write_pos;
    Zv_off_t write_end;          /* -1 when no write data is buffered */
    void *lock;
    Zv_ssize_t buffer_size;
    Zv_ssize_t buffer_mask;      /* buffer_size - 1 for a power of two, else 0 */
    ZvObject *dict;
    ZvObject *weak_refs;
    long owner;                  /* thread holding lock, 0 when free */
} ZvBufferedInstance;

typedef struct ZvBufferedRWPairInstance {
    ZvObject ob_base;
    ZvBufferedInstance *reader;
    ZvBufferedInstance *writer;
    ZvObject *dict;
    ZvObject *weak_refs;
} ZvBufferedRWPairInstance;

typedef struct ZvBytesIOInstance {
    ZvObject ob_base;
    char *buf;                   /* NULL once closed */
    Zv_ssize_t pos;
    Zv_ssize_t string_size;
    size_t buf_size;
    ZvObject *dict;
    ZvObject *weak_refs;
} ZvBytesIOInstance;

/* The native readline of BufferedReader and BufferedRandom: limit < 0 means none. */
ZV_API ZvObject *_ZvBufferedIO_readline(ZvBufferedInstance *self, Zv_ssize_t limit);

ZV_END_DECLS

#endif /* ZV_IO_H */
