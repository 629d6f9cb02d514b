// Stand-ins for the user's language and locale settings
// (GetUserDefaultUILanguage, GetLocaleInfoW). Linux keeps them in the locale
// variables, so the answers are read from there; the language table that
// turns a tag into a LANGID belongs to the locale converter.
#pragma once

#include <cstddef>

#include "os_types.h"

// The user's interface language as a tag "ll" or "ll-TT": the first entry
// of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG, each without its codeset
// (".UTF-8") and modifier ("@euro"), '_' turned into '-'. OS_STS_NOTFOUND
// when none is set or the one found is "C" or "POSIX"; OS_STS_NOMEMORY when
// it does not fit.
EOSSTS OsPlatGetUserLanguageTag(char *a_szTag, size_t a_sizetTag);

// GetLocaleInfoW(LOCALE_IMEASURE) of the user's locale: "0" metric, "1"
// U.S., taken from LC_MEASUREMENT through newlocale, never setlocale (which
// would change number formatting for the whole process). OS_STS_FAIL with
// the last error set when the locale cannot be had.
EOSSTS OsPlatGetLocaleMeasure(char *a_szMeasure, size_t a_sizetMeasure);
