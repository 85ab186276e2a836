/* Basic portability definitions shared by every header of the extension interface. */
#ifndef ZV_PORT_H
#define ZV_PORT_H

#include <stddef.h>
#include <stdint.h>
#include <limits.h>
#include <sys/types.h>

#ifdef __cplusplus
#  define ZV_BEGIN_DECLS extern "C" {
#  define ZV_END_DECLS   }
#else
#  define ZV_BEGIN_DECLS
#  define ZV_END_DECLS
#endif

/* Only symbols marked ZV_API are exported from the executable and from modules. */
#define ZV_API __attribute__((visibility("default")))

/* Signed pointer-sized integer ("ssize" in the interface descriptions). */
typedef ssize_t Zv_ssize_t;
#define ZV_SSIZE_T_MAX ((Zv_ssize_t)(((size_t)-1) >> 1))
#define ZV_SSIZE_T_MIN (-ZV_SSIZE_T_MAX - 1)

/* Hash values are signed 64-bit; -1 is reserved for errors. */
typedef int64_t Zv_hash_t;

/* A 16-bit unit of text; characters above U+FFFF are surrogate pairs. */
typedef uint16_t ZvCodeUnit;

#if defined(__GNUC__)
#  define ZV_LIKELY(x)   __builtin_expect(!!(x), 1)
#  define ZV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#  define ZV_NORETURN    __attribute__((noreturn))
#  define ZV_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#  define ZV_LIKELY(x)   (x)
#  define ZV_UNLIKELY(x) (x)
#  define ZV_NORETURN
#  define ZV_FORMAT(f, a)
#endif

#endif /* ZV_PORT_H */
