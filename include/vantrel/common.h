/* libvantrel: declarations shared by every public header: the export and attribute macros, the
 * error codes the calls store in their int* err out-parameter, the access modes, and the text of
 * a code. */
#ifndef VANTREL_COMMON_H
#define VANTREL_COMMON_H

#if defined(__GNUC__)
#define VANTREL_API __attribute__((visibility("default")))
/* gnu_printf: GCC then accepts the system log's "%m" in C (ISO C++ checking still flags it under
   -Wpedantic); clang's printf archetype knows "%m" already. */
#if defined(__clang__)
#define VANTREL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VANTREL_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#endif
#define VANTREL_NORETURN __attribute__((noreturn))
#else
#define VANTREL_API
#define VANTREL_PRINTF(fmt, args)
#define VANTREL_NORETURN
#endif

#ifdef __cplusplus
#define VANTREL_BEGIN_DECLS extern "C" {
#define VANTREL_END_DECLS }
#else
#define VANTREL_BEGIN_DECLS
#define VANTREL_END_DECLS
#endif

/* The codes stored in *err. The values are part of the ABI and never change; a call stores 0 or
 * one of the negative codes below, never anything else. Which call stores which code is said in
 * the header of each family (legacy.h, mappinglayer.h, front.h). */
typedef enum VantrelError {
    VANTREL_OK = 0,
    /* a bad argument, a failed connection or exchange, or any failure without a finer code */
    VANTREL_ERR_FAILED = -1,
    /* no such parameter, option or group (legacy daemon) */
    VANTREL_ERR_NOT_FOUND = -2,
    /* the value and its NUL do not fit the caller's buffer */
    VANTREL_ERR_BUFFER_TOO_SMALL = -3,
    /* a create on an unknown group or template (legacy daemon); a dynamic group, instance or
       template the configuration cache service does not know */
    VANTREL_ERR_NO_SUCH_GROUP = -4,
    /* the caller's access rights refuse the operation */
    VANTREL_ERR_ACCESS = -5,
    /* the value is refused by the parameter's type or range (a mapped integer may still have
       been corrected and written: docs/mappinglayer.md) */
    VANTREL_ERR_VALUE = -6,
    /* a set refused for another reason than its value (a constant parameter) */
    VANTREL_ERR_SET_REFUSED = -7,
    /* the instance cannot be created (it exists, the number is not possible, no room) */
    VANTREL_ERR_CANNOT_CREATE = -8
} VantrelError;

/* The modes of an access check (auth_verify_access and the mapping layer's checks). */
typedef enum VantrelAccessMode {
    VANTREL_ACCESS_READ = 0,
    VANTREL_ACCESS_WRITE = 1,
    VANTREL_ACCESS_CREATE = 2,
    VANTREL_ACCESS_DELETE = 3
} VantrelAccessMode;

VANTREL_BEGIN_DECLS

/* A short English text for a code of *err: static, never NULL, never to be freed. A value that is
 * no code gives "unknown error". */
VANTREL_API const char* vantrel_strerror(int code);

VANTREL_END_DECLS

#endif /* VANTREL_COMMON_H */
