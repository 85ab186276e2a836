/* Fields of native instance records exposed as attributes: the member kinds of
 * ZvMemberEntry and the two calls that read and write a field by its entry. */
#ifndef ZV_STRUCTMEMBER_H
#define ZV_STRUCTMEMBER_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Member kinds (ZvMemberEntry.kind). */
#define ZV_MEMBER_SHORT 0
#define ZV_MEMBER_INT 1
#define ZV_MEMBER_LONG 2
#define ZV_MEMBER_FLOAT 3
#define ZV_MEMBER_DOUBLE 4
#define ZV_MEMBER_CSTRING 5
#define ZV_MEMBER_OBJECT 6
#define ZV_MEMBER_CHAR 7
#define ZV_MEMBER_BYTE 8
#define ZV_MEMBER_UBYTE 9
#define ZV_MEMBER_USHORT 10
#define ZV_MEMBER_UINT 11
#define ZV_MEMBER_ULONG 12
#define ZV_MEMBER_INLINE_CSTRING 13
#define ZV_MEMBER_BOOL 14
#define ZV_MEMBER_OBJECT_STRICT 16 /* NULL reads as "attribute not set" */
#define ZV_MEMBER_LONGLONG 17
#define ZV_MEMBER_ULONGLONG 18
#define ZV_MEMBER_SSIZE 19
#define ZV_MEMBER_NONE 20

/* Member flags (ZvMemberEntry.flags). */
#define ZV_MEMBER_READONLY 1
#define ZV_MEMBER_READ_RESTRICTED 2
#define ZV_MEMBER_WRITE_RESTRICTED 4

/* The field of the record at obj described by entry, as a new reference, or NULL. */
ZV_API ZvObject *ZvMember_GetOne(const char *obj, ZvMemberEntry *entry);
/* Stores value (NULL deletes) into the field; 0, or -1 with an exception. A value that
 * cannot be converted leaves the field as it was. */
ZV_API int ZvMember_SetOne(char *obj, ZvMemberEntry *entry, ZvObject *value);

ZV_END_DECLS

#endif /* ZV_STRUCTMEMBER_H */
