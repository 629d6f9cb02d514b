// Bounded strings: every function takes the destination's whole size
// (terminator included), never writes past it and logs its own failures at
// level 64. On overflow a copy or append leaves the destination empty; only
// the formatted append keeps the old text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "os_types.h"

#define OS_PRINTF_FORMAT(a_fmt, a_args) __attribute__((format(printf, a_fmt, a_args)))

// Copy and append: 0 on success, EINVAL for a bad argument, ERANGE on overflow.
int SStrCpy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);
int SStrCat(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);
int SStrNcpy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc, size_t a_sizetCount);
int SStrNcat(char *a_szDst, size_t a_sizetDst, const char *a_szSrc, size_t a_sizetCount);

// Formatting: the count of characters written (SStrCatf: the new total
// length), or -1.
int SStrPrintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int SStrCatf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int SStrVprintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(3, 0);
int SMbsPrintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);

// Tracked copy of a text with a_sizetExtra spare bytes; null for a null text.
char *OsStrDup(const char *a_szSrc, size_t a_sizetExtra, const char *a_szFile, int a_lLine);
