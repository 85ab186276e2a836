/* The str type: immutable text as a counted array of 16-bit code units (characters above
 * U+FFFF are surrogate pairs), its creation and conversion calls, interning and the
 * UTF-8 codec. The ZvUnicode_ names are the usual spelling; they map onto the exported
 * ZvUnicodeUCS2_ functions. */
#ifndef ZV_UNICODE_H
#define ZV_UNICODE_H

#include <stdarg.h>
#include <wchar.h>

#include "zv_object.h"

/* Code that includes this header works on a str through one heap record whose text sits in a
   separate unit buffer, either by calls on the object or by calls on a bare unit pointer with a
   count. Data enters as bytes, wide characters, code points or a format and leaves through the
   encoders, and both directions pass through the same 16-bit units. Sizes are therefore given in
   bytes on the encoded side and in units on the str side, and the two must not be mixed. The hash
   and the UTF-8 form are kept in the record beside the units, so code that writes units directly
   also has to reset both. Macros at the end turn the short names into the exported ones before the
   compiler sees them. */
ZV_BEGIN_DECLS

/* The record of one str: 56 bytes, the unit buffer a separate block so that the free list
 * can keep it. units[length] is always 0. hash and utf8_bytes are caches that any change
 * of the units resets. */
typedef struct ZvUnicodeInstance {
    /* A plain header without an item count, because the units are not stored inline. On a 64-bit
       target the fields below take 8 + 8 + 8 + 4 (plus 4 of padding) + 8 = 40 of the 56 bytes,
       which leaves 16 for this header. */
    ZvObject ob_base;
    /* Counts units without the terminator, not characters: "a" followed by U+1F600 has length 3.
       At the maximum length below, (0x3FFFFFFFFFFFFFFE + 1) * 2 is 0x7FFFFFFFFFFFFFFE, still
       within a signed 64-bit size. */
    Zv_ssize_t length;
    /* Needs room for length + 1 units, so "abc" takes at least 8 bytes. The block can be replaced
       while the record keeps its address, so a pointer taken from here must not be used after a
       resize. */
    ZvCodeUnit *units;
    /* A stale value here would make dict lookups search under the hash of the old text, so set it
       back to -1 after writing units. */
    Zv_hash_t hash;          /* -1: not computed yet */
    int interned;            /* ZV_STR_NOT_INTERNED, _MORTAL or _IMMORTAL */
    /* Holds a bytes object rather than a raw buffer, so resetting it means giving up a reference
       as well as storing NULL. */
    ZvObject *utf8_bytes;    /* cached UTF-8 bytes of the text, or NULL */
} ZvUnicodeInstance;

/* Zero is the state without interning, so a plain truth test of the field covers both interned
   states. */
#define ZV_STR_NOT_INTERNED       0
#define ZV_STR_INTERNED_MORTAL    1
#define ZV_STR_INTERNED_IMMORTAL  2

/* Longest str in units: (length + 1) * 2 bytes never overflows a signed size. */
#define ZV_UNICODE_MAX_LENGTH ((Zv_ssize_t)0x3FFFFFFFFFFFFFFELL)

ZV_API extern ZvTypeInstance ZvUnicode_Type;

/* Accepts subclasses of str by testing a flag of the type, with no walk of the MRO. The object's
   type is read first, so o must not be NULL. */
#define ZvUnicode_Check(o) ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_STR_SUBCLASS)
/* Compares the type's address, so an instance of a subclass fails. Use it where a subclass with
   overridden methods must not be treated as a plain str. */
#define ZvUnicode_CheckExact(o) (Zv_TYPE(o) == &ZvUnicode_Type)

/* Unchecked accessors: the argument must be a str. */
#define ZvUnicode_GET_SIZE(o) (((ZvUnicodeInstance *)(o))->length)
/* Gives the record's own buffer, not a copy. It is valid only while the str is alive and not
   resized, and a write through it does not touch the two caches. */
#define ZvUnicode_AS_UNICODE(o) (((ZvUnicodeInstance *)(o))->units)

/* ---- Record, free list, resize ------------------------------------------------------ */
ZV_API int _ZvUnicode_Resize(ZvObject **pstr, Zv_ssize_t length);
/* Takes the address of the caller's variable so that the object itself can be exchanged. Go on
   with *pstr after the call, not with an earlier copy of the pointer. The name with a leading
   underscore above is a separate function, which the short-name macro does not reach. */
ZV_API int ZvUnicodeUCS2_Resize(ZvObject **pstr, Zv_ssize_t length);
/* The result is one code unit, so it cannot exceed 0xFFFF even though a str can hold characters
   above that as pairs. */
ZV_API ZvCodeUnit ZvUnicodeUCS2_GetMax(void);
ZV_API void _ZvUnicodeUCS2_Init(void);
/* Records on the free list can keep their unit buffers, so the memory held there can be well above
   56 bytes a record. */
ZV_API int ZvUnicodeUCS2_ClearFreelist(void);
ZV_API void _ZvUnicodeUCS2_Fini(void);

/* ---- Creation from C data ----------------------------------------------------------- */
ZV_API ZvObject *ZvUnicodeUCS2_FromUnicode(const ZvCodeUnit *units, Zv_ssize_t size);
/* Here size counts bytes, while in the call above it counts 16-bit units. */
ZV_API ZvObject *ZvUnicodeUCS2_FromStringAndSize(const char *bytes, Zv_ssize_t size);
ZV_API ZvObject *ZvUnicodeUCS2_FromString(const char *cstr);
/* Where wchar_t has 32 bits, one wide character above U+FFFF needs two units, so the new str can
   be longer than size. */
ZV_API ZvObject *ZvUnicodeUCS2_FromWideChar(const wchar_t *w, Zv_ssize_t size);
/* The caller provides the buffer, and size is its capacity in wide characters, not bytes.
   ZvUnicodeUCS2_AsWideCharString is the variant that allocates the block itself. */
ZV_API Zv_ssize_t ZvUnicodeUCS2_AsWideChar(ZvObject *str, wchar_t *w, Zv_ssize_t size);
/* An ordinal above 0xFFFF becomes a pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D
   give 0xD83D and whose lower ten bits 0x200 give 0xDE00. The result then has length 2. */
ZV_API ZvObject *ZvUnicodeUCS2_FromOrdinal(int ordinal);
/* After the call the value of args is indeterminate under the C rules. A caller that needs the
   arguments again must make a va_copy beforehand. */
ZV_API ZvObject *ZvUnicodeUCS2_FromFormatV(const char *format, va_list args);
/* Carries no printf format attribute, unlike the ZvSys_Write calls, so the compiler does not
   compare the arguments with the format. An argument of the wrong width goes unnoticed when
   building and is undefined behaviour when read. */
ZV_API ZvObject *ZvUnicodeUCS2_FromFormat(const char *format, ...);

/* Wide C string for the C library: surrogate pairs joined into one wchar_t each, NUL
 * terminated, in a block from ZvMem_Malloc that the caller frees with ZvMem_Free; the
 * number of wide characters (without the terminator) goes to *size when size is not
 * NULL. NULL with MemoryError, or with SystemError for a non-str. */
ZV_API wchar_t *ZvUnicodeUCS2_AsWideCharString(ZvObject *str, Zv_ssize_t *size);

/* ---- Conversion of objects ---------------------------------------------------------- */
ZV_API ZvObject *ZvUnicodeUCS2_FromObject(ZvObject *obj);
ZV_API ZvObject *ZvUnicodeUCS2_FromEncodedObject(ZvObject *obj, const char *encoding,
                                                  const char *errors);

/* ---- Decoding and encoding by name -------------------------------------------------- */
ZV_API ZvObject *ZvUnicodeUCS2_Decode(const char *bytes, Zv_ssize_t size,
                                      const char *encoding, const char *errors);
/* The C return type says nothing about the kind of object a codec produced. Check the result
   before using the unchecked str macros on it. */
ZV_API ZvObject *ZvUnicodeUCS2_AsDecodedObject(ZvObject *str, const char *encoding,
                                               const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_AsDecodedUnicode(ZvObject *str, const char *encoding,
                                                const char *errors);
/* Works from a pointer and a count, so part of a str can be encoded without first building a new
   one. The str that owns the units must stay alive during the call. */
ZV_API ZvObject *ZvUnicodeUCS2_Encode(const ZvCodeUnit *units, Zv_ssize_t size,
                                      const char *encoding, const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_AsEncodedObject(ZvObject *str, const char *encoding,
                                               const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_AsEncodedString(ZvObject *str, const char *encoding,
                                               const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_AsEncodedUnicode(ZvObject *str, const char *encoding,
                                                const char *errors);

/* ---- The cached UTF-8 form ---------------------------------------------------------- */
ZV_API ZvObject *_ZvUnicodeUCS2_AsDefaultEncodedString(ZvObject *str, const char *errors);
/* The size matters when the text contains U+0000, which UTF-8 writes as a zero byte: strlen would
   stop there. The pointer is not the caller's to free and should not be kept after the str is
   changed or released. */
ZV_API const char *_ZvUnicode_AsStringAndSize(ZvObject *str, Zv_ssize_t *size);
ZV_API const char *_ZvUnicode_AsString(ZvObject *str);
ZV_API ZvCodeUnit *ZvUnicodeUCS2_AsUnicode(ZvObject *str);
ZV_API Zv_ssize_t ZvUnicodeUCS2_GetSize(ZvObject *str);

/* ---- Default and file-system encodings ---------------------------------------------- */
ZV_API const char *ZvUnicodeUCS2_GetDefaultEncoding(void);
ZV_API int ZvUnicodeUCS2_SetDefaultEncoding(const char *name);
ZV_API ZvObject *ZvUnicodeUCS2_DecodeFSDefaultAndSize(const char *bytes, Zv_ssize_t size);
ZV_API ZvObject *ZvUnicodeUCS2_DecodeFSDefault(const char *cstr);
/* The result pointer is untyped, so the compiler cannot check that the variable passed has the
   type the converter stores. */
ZV_API int ZvUnicodeUCS2_FSConverter(ZvObject *obj, void *result);

#ifndef ZV_CONVERTER_CLEANUP
/* Guarded because another header may define it first, in which case that value is used. It is a
   single bit, 1 << 17, and so differs from a plain 0 or 1 result. */
#define ZV_CONVERTER_CLEANUP 0x20000
#endif

/* ---- Interning ---------------------------------------------------------------------- */
ZV_API void ZvUnicode_InternInPlace(ZvObject **pstr);
/* Like ZvUnicode_InternInPlace, it takes the address of the reference, because an equal str may
   already be interned and then takes the place of the caller's object. Use *pstr afterwards. */
ZV_API void ZvUnicode_InternImmortal(ZvObject **pstr);
ZV_API ZvObject *ZvUnicode_InternFromString(const char *cstr);
ZV_API void _Zv_ReleaseInternedUnicodeStrings(void);

/* ---- Codecs of other families that the dispatch by name uses ------------------ */
ZV_API ZvObject *ZvUnicodeUCS2_DecodeLatin1(const char *bytes, Zv_ssize_t size, const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_DecodeASCII(const char *bytes, Zv_ssize_t size, const char *errors);
/* The decoders take the byte order by pointer, so a call can also hand back an order; the encoders
   further down take it by value. */
ZV_API ZvObject *ZvUnicodeUCS2_DecodeUTF16(const char *bytes, Zv_ssize_t size, const char *errors,
                                           int *byteorder);
ZV_API ZvObject *ZvUnicodeUCS2_DecodeUTF32(const char *bytes, Zv_ssize_t size, const char *errors,
                                           int *byteorder);
ZV_API ZvObject *ZvUnicodeUCS2_AsLatin1String(ZvObject *str);
ZV_API ZvObject *ZvUnicodeUCS2_AsASCIIString(ZvObject *str);


/* ---- UTF-16 and UTF-32 (byte order: 0 mark/big-endian, -1 little, else big) -------- */
ZV_API ZvObject *ZvUnicodeUCS2_DecodeUTF16Stateful(const char *bytes, Zv_ssize_t size,
                                                   const char *errors, int *byteorder,
                                                   Zv_ssize_t *consumed);
/* Through consumed the caller learns how many bytes were used and can put the rest in front of the
   next chunk. Of 10 bytes of UTF-32, at most 8 form whole characters. */
ZV_API ZvObject *ZvUnicodeUCS2_DecodeUTF32Stateful(const char *bytes, Zv_ssize_t size,
                                                   const char *errors, int *byteorder,
                                                   Zv_ssize_t *consumed);
/* The units are already UTF-16, so a surrogate pair goes out as two 2-byte values and only the
   byte order is left to choose: U+0041 is 00 41 in big-endian and 41 00 in little-endian order. */
ZV_API ZvObject *ZvUnicodeUCS2_EncodeUTF16(const ZvCodeUnit *units, Zv_ssize_t length,
                                           const char *errors, int byteorder);
/* A surrogate pair has to be joined into one 4-byte value: 0xD83D 0xDE00 gives 0x10000 + (0x3D <<
   10) + 0x200 = 0x1F600. The number of characters written can thus be below length. */
ZV_API ZvObject *ZvUnicodeUCS2_EncodeUTF32(const ZvCodeUnit *units, Zv_ssize_t length,
                                           const char *errors, int byteorder);
ZV_API ZvObject *ZvUnicodeUCS2_AsUTF16String(ZvObject *str);
ZV_API ZvObject *ZvUnicodeUCS2_AsUTF32String(ZvObject *str);

/* ---- UTF-7 -------------------------------------------------------------------------- */
ZV_API ZvObject *ZvUnicode_DecodeUTF7(const char *bytes, Zv_ssize_t size, const char *errors);
/* A chunk may end inside a base64 run of UTF-7, where the bits of one unit are spread over several
   bytes, so a stream reader needs consumed to know where to resume. */
ZV_API ZvObject *ZvUnicode_DecodeUTF7Stateful(const char *bytes, Zv_ssize_t size,
                                              const char *errors, Zv_ssize_t *consumed);
/* The two flags concern characters that UTF-7 lets an encoder write either directly or in base64:
   the optional set, such as "!" and "#", and whitespace. */
ZV_API ZvObject *ZvUnicode_EncodeUTF7(const ZvCodeUnit *units, Zv_ssize_t length,
                                      int encode_set_o, int encode_whitespace,
                                      const char *errors);

/* ---- Escape codecs ------------------------------------------------------------------ */
ZV_API ZvObject *ZvUnicodeUCS2_DecodeUnicodeEscape(const char *bytes, Zv_ssize_t size,
                                                   const char *errors);
/* Has no errors argument: each 16-bit unit can be written as an escape with four hex digits, so no
   unit is without a representation. */
ZV_API ZvObject *ZvUnicodeUCS2_EncodeUnicodeEscape(const ZvCodeUnit *units, Zv_ssize_t length);
ZV_API ZvObject *ZvUnicodeUCS2_AsUnicodeEscapeString(ZvObject *str);
ZV_API ZvObject *ZvUnicodeUCS2_DecodeRawUnicodeEscape(const char *bytes, Zv_ssize_t size,
                                                      const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_EncodeRawUnicodeEscape(const ZvCodeUnit *units, Zv_ssize_t length);
ZV_API ZvObject *ZvUnicodeUCS2_AsRawUnicodeEscapeString(ZvObject *str);
ZV_API ZvObject *_ZvUnicode_DecodeUnicodeInternal(const char *bytes, Zv_ssize_t size,
                                                  const char *errors);

/* The record of the capsule "charprops.ucnhash_CAPI": character names to code points. */
typedef struct ZvUcnHashCApi {
    int size;
    /* Takes a whole code point, so a surrogate pair must be joined before the call. The name goes
       into the caller's buffer of buflen bytes. */
    int (*getname)(ZvObject *self, unsigned int code, char *buffer, int buflen);
    /* The name comes with a length, so it can be a piece of a longer text without a terminator.
       The code point is returned through a pointer, which keeps the status apart from it, since 0
       is itself a code point. */
    int (*getcode)(ZvObject *self, const char *name, int namelen, unsigned int *code);
} ZvUcnHashCApi;

/* ---- Single-byte codecs, charmap, translation, decimal ------------------------------ */
ZV_API ZvObject *ZvUnicodeUCS2_EncodeLatin1(const ZvCodeUnit *units, Zv_ssize_t length,
                                            const char *errors);
/* ASCII ends at 0x7F and Latin-1 at 0xFF, so 0xE9 fits only the latter. Surrogates fit neither,
   and errors selects what happens to such units. */
ZV_API ZvObject *ZvUnicodeUCS2_EncodeASCII(const ZvCodeUnit *units, Zv_ssize_t length,
                                           const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_DecodeCharmap(const char *bytes, Zv_ssize_t size,
                                             ZvObject *mapping, const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_EncodeCharmap(const ZvCodeUnit *units, Zv_ssize_t length,
                                             ZvObject *mapping, const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_AsCharmapString(ZvObject *str, ZvObject *mapping);
ZV_API ZvObject *ZvUnicode_BuildEncodingMap(ZvObject *table);
ZV_API extern ZvTypeInstance ZvEncodingMap_Type;
ZV_API ZvObject *ZvUnicodeUCS2_TranslateCharmap(const ZvCodeUnit *units, Zv_ssize_t length,
                                                ZvObject *mapping, const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_Translate(ZvObject *str, ZvObject *mapping, const char *errors);
/* Writes length + 1 bytes (the last a NUL) to output; 0, or -1 with an exception. */
ZV_API int ZvUnicodeUCS2_EncodeDecimal(const ZvCodeUnit *units, Zv_ssize_t length, char *output,
                                       const char *errors);

/* ---- UTF-8 codec -------------------------------------------------------------------- */
ZV_API ZvObject *ZvUnicodeUCS2_DecodeUTF8(const char *bytes, Zv_ssize_t size,
                                          const char *errors);
/* A chunk can cut a character: if the euro sign E2 82 AC arrives as E2 82 and then AC, the caller
   uses consumed to keep the unfinished bytes for the next call. */
ZV_API ZvObject *ZvUnicodeUCS2_DecodeUTF8Stateful(const char *bytes, Zv_ssize_t size,
                                                  const char *errors, Zv_ssize_t *consumed);
/* One unit needs at most 3 bytes and a pair needs 4 for its two units, so 3 * length bounds
   well-formed output. A lone surrogate has no valid UTF-8 form, which is a case for errors. */
ZV_API ZvObject *ZvUnicodeUCS2_EncodeUTF8(const ZvCodeUnit *units, Zv_ssize_t length,
                                          const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_AsUTF8String(ZvObject *str);

/* ---- Basic value slots (hash and comparison by code unit) --------------------------- */
ZV_API ZvObject *ZvUnicodeUCS2_RichCompare(ZvObject *a, ZvObject *b, int op);
/* Order by unit differs from order by code point above U+FFFF: U+1F600 starts with 0xD83D and so
   sorts before U+FF5E, though its code point is larger. */
ZV_API int ZvUnicodeUCS2_Compare(ZvObject *a, ZvObject *b);
ZV_API int ZvUnicode_CompareWithASCIIString(ZvObject *str, const char *cstr);

/* ---- Slots, methods and helpers -------------------------------------------------- */
ZV_API extern ZvTypeInstance ZvUnicodeIter_Type;
ZV_API ZvObject *ZvUnicodeUCS2_Concat(ZvObject *left, ZvObject *right);
/* A str is immutable, so the joined text comes back through *pleft, and an older copy of that
   pointer must not be used. With no return value, a failure can be seen only in *pleft or the
   error indicator. */
ZV_API void ZvUnicodeUCS2_Append(ZvObject **pleft, ZvObject *right);
ZV_API void ZvUnicodeUCS2_AppendAndDel(ZvObject **pleft, ZvObject *right);
ZV_API int ZvUnicodeUCS2_Contains(ZvObject *container, ZvObject *element);
/* start and end are unit positions: in "a", U+1F600, "b" the "b" is at 3, and a bound of 2 falls
   inside the pair. */
ZV_API Zv_ssize_t ZvUnicodeUCS2_Count(ZvObject *str, ZvObject *sub, Zv_ssize_t start, Zv_ssize_t end);
/* A match at the very start has index 0, so the result must not be used as a truth value. */
ZV_API Zv_ssize_t ZvUnicodeUCS2_Find(ZvObject *str, ZvObject *sub, Zv_ssize_t start, Zv_ssize_t end,
                                     int direction);
ZV_API Zv_ssize_t ZvUnicodeUCS2_Tailmatch(ZvObject *str, ZvObject *sub, Zv_ssize_t start,
                                          Zv_ssize_t end, int direction);
ZV_API ZvObject *ZvUnicodeUCS2_Split(ZvObject *str, ZvObject *sep, Zv_ssize_t maxsplit);
ZV_API ZvObject *ZvUnicodeUCS2_RSplit(ZvObject *str, ZvObject *sep, Zv_ssize_t maxsplit);
ZV_API ZvObject *ZvUnicodeUCS2_Splitlines(ZvObject *str, int keepends);
ZV_API ZvObject *ZvUnicodeUCS2_Join(ZvObject *separator, ZvObject *seq);
ZV_API ZvObject *ZvUnicodeUCS2_Replace(ZvObject *str, ZvObject *old, ZvObject *repl,
                                       Zv_ssize_t maxcount);
ZV_API ZvObject *ZvUnicodeUCS2_Partition(ZvObject *str, ZvObject *sep);
ZV_API ZvObject *ZvUnicodeUCS2_RPartition(ZvObject *str, ZvObject *sep);
ZV_API int ZvUnicodeUCS2_IsIdentifier(ZvObject *str);
ZV_API ZvObject *_ZvUnicode_XStrip(ZvObject *str, int striptype, ZvObject *chars);
/* Helpers over 0-terminated unit arrays. strncpy writes at most n + 1 units. */
ZV_API Zv_ssize_t Zv_UNICODE_strlen(const ZvCodeUnit *s);
/* dst needs room for the terminator too, counted in units: a source of 3 units needs 4 units, or 8
   bytes. */
ZV_API ZvCodeUnit *Zv_UNICODE_strcpy(ZvCodeUnit *dst, const ZvCodeUnit *src);
ZV_API ZvCodeUnit *Zv_UNICODE_strncpy(ZvCodeUnit *dst, const ZvCodeUnit *src, size_t n);
ZV_API int Zv_UNICODE_strcmp(const ZvCodeUnit *a, const ZvCodeUnit *b);
/* The result drops the const of s, so the compiler will not object to a write into the text of a
   str through it. */
ZV_API ZvCodeUnit *Zv_UNICODE_strchr(const ZvCodeUnit *s, ZvCodeUnit c);
/* Case-insensitive comparisons of C strings. */
ZV_API int ZvOS_mystrnicmp(const char *a, const char *b, Zv_ssize_t n);
/* Takes no length, so both strings must be NUL-terminated. */
ZV_API int ZvOS_mystricmp(const char *a, const char *b);

/* ---- The usual spellings ------------------------------------------------------------ */
#define ZvUnicode_Resize ZvUnicodeUCS2_Resize
/* These are object-like macros, so they also apply where a function's address is taken or the
   function is defined. The linker and the debugger see only the ZvUnicodeUCS2_ name. */
#define ZvUnicode_GetMax ZvUnicodeUCS2_GetMax
/* The two spellings differ in more than the prefix: FreeList here, Freelist in the exported name. */
#define ZvUnicode_ClearFreeList ZvUnicodeUCS2_ClearFreelist
#define ZvUnicode_FromUnicode ZvUnicodeUCS2_FromUnicode
#define ZvUnicode_FromStringAndSize ZvUnicodeUCS2_FromStringAndSize
#define ZvUnicode_FromString ZvUnicodeUCS2_FromString
#define ZvUnicode_FromWideChar ZvUnicodeUCS2_FromWideChar
#define ZvUnicode_AsWideChar ZvUnicodeUCS2_AsWideChar
#define ZvUnicode_AsWideCharString ZvUnicodeUCS2_AsWideCharString
#define ZvUnicode_FromOrdinal ZvUnicodeUCS2_FromOrdinal
#define ZvUnicode_FromFormatV ZvUnicodeUCS2_FromFormatV
#define ZvUnicode_FromFormat ZvUnicodeUCS2_FromFormat
#define ZvUnicode_FromObject ZvUnicodeUCS2_FromObject
#define ZvUnicode_FromEncodedObject ZvUnicodeUCS2_FromEncodedObject
#define ZvUnicode_Decode ZvUnicodeUCS2_Decode
#define ZvUnicode_AsDecodedObject ZvUnicodeUCS2_AsDecodedObject
#define ZvUnicode_AsDecodedUnicode ZvUnicodeUCS2_AsDecodedUnicode
#define ZvUnicode_Encode ZvUnicodeUCS2_Encode
#define ZvUnicode_AsEncodedObject ZvUnicodeUCS2_AsEncodedObject
#define ZvUnicode_AsEncodedString ZvUnicodeUCS2_AsEncodedString
#define ZvUnicode_AsEncodedUnicode ZvUnicodeUCS2_AsEncodedUnicode
#define _ZvUnicode_AsDefaultEncodedString _ZvUnicodeUCS2_AsDefaultEncodedString
#define ZvUnicode_AsUnicode ZvUnicodeUCS2_AsUnicode
#define ZvUnicode_GetSize ZvUnicodeUCS2_GetSize
#define ZvUnicode_GetDefaultEncoding ZvUnicodeUCS2_GetDefaultEncoding
#define ZvUnicode_SetDefaultEncoding ZvUnicodeUCS2_SetDefaultEncoding
#define ZvUnicode_DecodeFSDefaultAndSize ZvUnicodeUCS2_DecodeFSDefaultAndSize
#define ZvUnicode_DecodeFSDefault ZvUnicodeUCS2_DecodeFSDefault
#define ZvUnicode_FSConverter ZvUnicodeUCS2_FSConverter
#define ZvUnicode_DecodeLatin1 ZvUnicodeUCS2_DecodeLatin1
#define ZvUnicode_DecodeASCII ZvUnicodeUCS2_DecodeASCII
/* Only the plain decoder has a short name. The stateful UTF-16 and UTF-32 decoders and their
   encoders, like the escape and charmap calls, must be written with the ZvUnicodeUCS2_ prefix. */
#define ZvUnicode_DecodeUTF16 ZvUnicodeUCS2_DecodeUTF16
#define ZvUnicode_DecodeUTF32 ZvUnicodeUCS2_DecodeUTF32
#define ZvUnicode_AsLatin1String ZvUnicodeUCS2_AsLatin1String
#define ZvUnicode_AsASCIIString ZvUnicodeUCS2_AsASCIIString
#define ZvUnicode_DecodeUTF8 ZvUnicodeUCS2_DecodeUTF8
#define ZvUnicode_DecodeUTF8Stateful ZvUnicodeUCS2_DecodeUTF8Stateful
#define ZvUnicode_EncodeUTF8 ZvUnicodeUCS2_EncodeUTF8
#define ZvUnicode_AsUTF8String ZvUnicodeUCS2_AsUTF8String
#define ZvUnicode_RichCompare ZvUnicodeUCS2_RichCompare
#define ZvUnicode_Compare ZvUnicodeUCS2_Compare
#define ZvUnicode_Concat ZvUnicodeUCS2_Concat
#define ZvUnicode_Append ZvUnicodeUCS2_Append
#define ZvUnicode_AppendAndDel ZvUnicodeUCS2_AppendAndDel
#define ZvUnicode_Contains ZvUnicodeUCS2_Contains
#define ZvUnicode_Count ZvUnicodeUCS2_Count
#define ZvUnicode_Find ZvUnicodeUCS2_Find
#define ZvUnicode_Tailmatch ZvUnicodeUCS2_Tailmatch
#define ZvUnicode_Split ZvUnicodeUCS2_Split
#define ZvUnicode_RSplit ZvUnicodeUCS2_RSplit
#define ZvUnicode_Splitlines ZvUnicodeUCS2_Splitlines
#define ZvUnicode_Join ZvUnicodeUCS2_Join
#define ZvUnicode_Replace ZvUnicodeUCS2_Replace
#define ZvUnicode_Partition ZvUnicodeUCS2_Partition
#define ZvUnicode_RPartition ZvUnicodeUCS2_RPartition
/* A further ZvUnicodeUCS2_ function needs its own line here before the short spelling works.
   Functions declared directly as ZvUnicode_, such as ZvUnicode_CompareWithASCIIString, need none. */
#define ZvUnicode_IsIdentifier ZvUnicodeUCS2_IsIdentifier

ZV_END_DECLS

#endif /* ZV_UNICODE_H */
