/* libvantrel: declarations shared by every public header. */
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

#endif /* VANTREL_COMMON_H */
