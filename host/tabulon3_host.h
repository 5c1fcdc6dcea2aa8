/*
 * The Tabulon host interface as a loadable module sees it: the routine table
 * handed to a module's entry point, the opaque handles, the callback shapes,
 * the registration flags and the result codes.
 *
 * The table is a row of pointer-sized slots addressed by index; only the slots
 * named below are given a meaning here, the others are reserved and a module
 * must not call them. The layout is fixed by the slot indexes, which the
 * assertions at the end of this file pin down.
 *
 * C-compatible: a host written in C can build against this header as it is.
 */
#ifndef TABULON3_HOST_H
#define TABULON3_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles: a database connection, one function call, one argument
 * value, and a string builder. */
typedef struct HostConnection HostConnection;
typedef struct HostContext HostContext;
typedef struct HostValue HostValue;
typedef struct HostStrBuf HostStrBuf;

/* Result codes: 0 is success; any other value is the host's own and is
 * passed on unchanged. */
#define HOST_OK 0
#define HOST_ERROR 1
#define HOST_NOMEM 7
#define HOST_MISUSE 21

/* Text representations of a registration, and behaviour flags, OR-ed. */
#define ENC_UTF8 1
#define ENC_UTF16 4 /* native byte order */
#define ENC_ANY 5
#define FLAG_DETERMINISTIC 0x800
#define FLAG_DIRECTONLY 0x80000 /* callable from top-level statements only */
#define FLAG_INNOCUOUS 0x200000

/* Callback shapes. */
typedef void (*HostScalarFn)(HostContext *pCtx, int nArg, HostValue **apArg);
typedef void (*HostFinalFn)(HostContext *pCtx);
/* Lengths are in bytes; the texts carry no terminator. */
typedef int (*HostCompareFn)(void *pArg, int nLeft, const void *pLeft, int nRight,
                             const void *pRight);
typedef void (*HostDestructorFn)(void *p);

/* Signature of a module's entry point. */
struct HostRoutines;
typedef int (*HostModuleInitFn)(HostConnection *pConn, char **pzErrMsg,
                                const struct HostRoutines *pApi);

/* Reserved slots keep their place in the table without a name. */
#define HOST_RESERVED_(first, last) void *reserved_##first##_##last[(last) - (first) + 1]

typedef struct HostRoutines {
  HOST_RESERVED_(0, 44);
  /* 45 */ int (*register_function)(HostConnection *pConn, const char *zName, int nArg,
                                    int flags, void *pUserData, HostScalarFn xFunc,
                                    HostScalarFn xStep, HostFinalFn xFinal);
  HOST_RESERVED_(46, 57);
  /* 58 */ void (*mem_free)(void *p); /* null allowed */
  HOST_RESERVED_(59, 60);
  /* 61 */ void *(*get_arg_cache)(HostContext *pCtx, int iArg);
  HOST_RESERVED_(62, 75);
  /* 76: on failure (null) the old block stays valid */
  void *(*mem_resize)(void *p, int nBytes);
  HOST_RESERVED_(77, 79);
  /* 80: the text is copied at once; nBytes < 0 means up to the NUL */
  void (*set_error_result)(HostContext *pCtx, const char *zText, int nBytes);
  HOST_RESERVED_(81, 81);
  /* 82 */ void (*set_int_result)(HostContext *pCtx, int iValue);
  HOST_RESERVED_(83, 85);
  /* 86: a null destructor marks static text; otherwise the host owns the
   * buffer and calls the destructor once when it lets go of it */
  void (*set_utf16_result)(HostContext *pCtx, const void *pText, int nBytes,
                           HostDestructorFn xDestroy);
  HOST_RESERVED_(87, 91);
  /* 92: the host owns the object from here on and may destroy it at once */
  void (*set_arg_cache)(HostContext *pCtx, int iArg, void *pObject, HostDestructorFn xDestroy);
  /* 93: writes at most size-1 bytes and a NUL; returns the buffer */
  char *(*format_into)(int nSize, char *zBuf, const char *zFormat, ...);
  HOST_RESERVED_(94, 100);
  /* 101 */ void *(*function_user_data)(HostContext *pCtx);
  HOST_RESERVED_(102, 102);
  /* 103 */ int (*arg_utf8_bytes)(HostValue *pValue); /* 0 for SQL NULL */
  /* 104 */ int (*arg_utf16_bytes)(HostValue *pValue);
  HOST_RESERVED_(105, 108);
  /* 109 */ const unsigned char *(*arg_utf8)(HostValue *pValue); /* null for SQL NULL */
  /* 110 */ const void *(*arg_utf16)(HostValue *pValue);         /* null for SQL NULL */
  HOST_RESERVED_(111, 125);
  /* 126: the name is copied; on failure the destructor is never called */
  int (*register_collation)(HostConnection *pConn, const char *zName, int eTextRep,
                            void *pArg, HostCompareFn xCompare, HostDestructorFn xDestroy);
  HOST_RESERVED_(127, 136);
  /* 137 */ void (*set_nomem_result)(HostContext *pCtx);
  HOST_RESERVED_(138, 148);
  /* 149 */ HostConnection *(*context_connection)(HostContext *pCtx);
  HOST_RESERVED_(150, 185);
  /* 186: 0 when equal ignoring ASCII case; a null first text equals none */
  int (*ascii_casecmp)(const char *zLeft, const char *zRight);
  HOST_RESERVED_(187, 227);
  /* 228 */ HostStrBuf *(*strbuf_new)(HostConnection *pConn); /* never null */
  /* 229 */ char *(*strbuf_finish)(HostStrBuf *pBuf); /* release with mem_free */
  /* 230 */ void (*strbuf_appendf)(HostStrBuf *pBuf, const char *zFormat, ...); /* %s may be null */
  HOST_RESERVED_(231, 237);
  /* 238 */ char *(*strbuf_text)(HostStrBuf *pBuf); /* valid until finish */
} HostRoutines;

#undef HOST_RESERVED_

/* Number of slots in the table as this header lays it out. */
#define HOST_ROUTINE_SLOTS 239

#ifdef __cplusplus
#define HOST_STATIC_ASSERT_ static_assert
#else
#define HOST_STATIC_ASSERT_ _Static_assert
#endif
#define HOST_SLOT_AT_(member, index)                                          \
  HOST_STATIC_ASSERT_(offsetof(HostRoutines, member) == (index) * sizeof(void *), \
                      "host routine " #member " must sit in slot " #index)
HOST_SLOT_AT_(register_function, 45);
HOST_SLOT_AT_(mem_free, 58);
HOST_SLOT_AT_(get_arg_cache, 61);
HOST_SLOT_AT_(mem_resize, 76);
HOST_SLOT_AT_(set_error_result, 80);
HOST_SLOT_AT_(set_int_result, 82);
HOST_SLOT_AT_(set_utf16_result, 86);
HOST_SLOT_AT_(set_arg_cache, 92);
HOST_SLOT_AT_(format_into, 93);
HOST_SLOT_AT_(function_user_data, 101);
HOST_SLOT_AT_(arg_utf8_bytes, 103);
HOST_SLOT_AT_(arg_utf16_bytes, 104);
HOST_SLOT_AT_(arg_utf8, 109);
HOST_SLOT_AT_(arg_utf16, 110);
HOST_SLOT_AT_(register_collation, 126);
HOST_SLOT_AT_(set_nomem_result, 137);
HOST_SLOT_AT_(context_connection, 149);
HOST_SLOT_AT_(ascii_casecmp, 186);
HOST_SLOT_AT_(strbuf_new, 228);
HOST_SLOT_AT_(strbuf_finish, 229);
HOST_SLOT_AT_(strbuf_appendf, 230);
HOST_SLOT_AT_(strbuf_text, 238);
HOST_STATIC_ASSERT_(sizeof(HostRoutines) == HOST_ROUTINE_SLOTS * sizeof(void *),
                    "the routine table is a row of pointer-sized slots");
#undef HOST_SLOT_AT_
#undef HOST_STATIC_ASSERT_

#ifdef __cplusplus
}
#endif

#endif /* TABULON3_HOST_H */
