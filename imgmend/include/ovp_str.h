/* libpatchread: a small string-buffer library of plain records.
 *
 * A Str either works in a caller's buffer (strConstruct: never grown, never released; an operation
 * that needs more room fails) or owns its text (malloc'd by the library, grown on demand, released
 * by strClear). Every function accepts null arguments and answers them with its failure value.
 * Functions that change the text return the text after the change, or NULL on failure (the record
 * is then unchanged). Not thread-safe per record. */
#ifndef OVP_STR_H
#define OVP_STR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "ovpatch.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Str {
    char *text;          /* NUL-terminated, or NULL */
    uint32_t capacity;   /* bytes at text, terminator included */
    uint8_t heap;        /* the record came from strNew/strNewValue; strDelete releases it */
    uint8_t owned;       /* text belongs to the library */
} Str;

/* construction and release */
OVP_API int strConstruct(Str *str, char *buffer, uint32_t capacity);
OVP_API Str *strNewValue(const char *text);
OVP_API Str *strNew(void);
OVP_API int strClear(Str *str);
OVP_API int strDelete(Str *str);

/* reading */
OVP_API const char *strGetValueOrNull(const Str *str);
OVP_API const char *strGet(const Str *str);
OVP_API int strHasValue(const Str *str);
OVP_API uint32_t strGetLength(const Str *str);
OVP_API char strGetCharAt(const Str *str, uint32_t index);
OVP_API const char *strGetRightMost(const Str *str, uint32_t n);
OVP_API const char *strGetShifted(const Str *str, uint32_t n);
OVP_API int strGetIndexOf(const Str *str, const char *t);
OVP_API int strGetIndexOf_i(const Str *str, const char *t);
OVP_API int strGetLastIndexOf(const Str *str, const char *t);
OVP_API int strGetLastIndexOf_i(const Str *str, const char *t);
OVP_API int strGetIndexOfChar(const Str *str, char c);
OVP_API int strGetLastIndexOfChar(const Str *str, char c);

/* comparing */
OVP_API int strCompare(const Str *str, const char *t);
OVP_API int strCompare_n(const Str *str, const char *t, uint32_t n);
OVP_API int strCompare_i(const Str *str, const char *t);
OVP_API int strCompare_ni(const Str *str, const char *t, uint32_t n);
OVP_API int strStartsWith(const Str *str, const char *t);
OVP_API int strStartsWith_i(const Str *str, const char *t);
OVP_API int strEndsWith(const Str *str, const char *t);
OVP_API int strEndsWith_i(const Str *str, const char *t);

/* changing */
OVP_API char *strSet_n(Str *str, const char *src, uint32_t n);
OVP_API char *strSet(Str *str, const char *s);
OVP_API char *strSetChar(Str *str, char c);
OVP_API char *strSetLength(Str *str, uint32_t n);
OVP_API char *strSetCharAt(Str *str, uint32_t index, char c);
OVP_API char *strAppend_n(Str *str, const char *src, uint32_t n);
OVP_API char *strAppend(Str *str, const char *s);
OVP_API char *strAppendChar(Str *str, char c);
OVP_API char *strAppendUint32(Str *str, uint32_t v);
OVP_API char *strInsert_n(Str *str, uint32_t index, const char *src, uint32_t n);
OVP_API char *strInsert(Str *str, uint32_t index, const char *s);
OVP_API char *strInsertChar(Str *str, uint32_t index, char c);
OVP_API char *strShift(Str *str, uint32_t n);
OVP_API const char *strUpper(Str *str);
OVP_API const char *strLower(Str *str);
OVP_API char *strTrimLeft(Str *str);
OVP_API char *strTrimRight(Str *str);
OVP_API char *strTrim(Str *str);
OVP_API const char *strReverse(Str *str);
OVP_API char *strFormat_v(Str *str, const char *format, va_list args);
OVP_API char *strFormat(Str *str, const char *format, ...) __attribute__((format(printf, 2, 3)));
OVP_API Str *strNewFormat_v(const char *format, va_list args);
OVP_API Str *strNewFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
OVP_API char *strAppendFormat_v(Str *str, const char *format, va_list args);
OVP_API char *strAppendFormat(Str *str, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
