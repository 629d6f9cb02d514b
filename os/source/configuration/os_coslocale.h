// The locale converter, the fourth services singleton. It converts text
// between UTF-8 (the library's text), UTF-16 (char16_t; sizes count units)
// and the ANSI code page of the current language, and it keeps the language
// table: which languages a component supports, the current language, its
// fall-back chain and its description.
//
// Conversions zero-fill the whole target, convert at most size - 1
// characters, and answer the characters written (the terminator counted
// when the source was converted up to it), or 0 with an empty target and a
// log line. Bad input is no failure: it becomes U+FFFD or '?'.
//
// Language indexes are rows of the table; 39 is English (en_usa). The
// language operations change the table's state column without a lock: they
// run at start-up, before other threads use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// RegisterLanguage flags.
constexpr uint32_t OS_LANGUAGE_NEEDCODEPAGE = 1;
constexpr uint32_t OS_LANGUAGE_SUBLANGUAGES = 2;
constexpr uint32_t OS_LANGUAGE_NEEDDOCUMENTATION = 4;

constexpr int32_t OS_LANGUAGE_ENGLISH = 39;
// The end row; rows 0 to 130 are the table's languages.
constexpr int32_t OS_LANGUAGE_END = 131;

class COsLocale {
public:
    COsLocale();
    ~COsLocale();
    COsLocale(const COsLocale &) = delete;
    COsLocale &operator=(const COsLocale &) = delete;

    // Marks a language as supported; a_blReset first marks every language
    // unsupported. 0, also when a flag's condition refuses the language;
    // OS_STS_BADARG for an index above 131 or a lexicon not in the table.
    EOSSTS RegisterLanguage(const char *a_szLexicon, uint32_t a_u32Flags, bool a_blReset);
    EOSSTS RegisterLanguage(int32_t a_lLanguage, uint32_t a_u32Flags, bool a_blReset);
    // The next registered or included language after a_lLanguage, 0 when
    // there is none; start with 0.
    static int32_t GetRegisteredLanguage(int32_t a_lLanguage);
    // The language when it is registered, else (with a_blAllowNeutral) its
    // registered primary, else 0. *a_ppszLexicon, when given, must hold a
    // text and receives the answered row's lexicon.
    static int32_t CheckLanguageAndNeutral(const char *a_szLexicon, bool a_blAllowNeutral, const char **a_ppszLexicon);
    static int32_t CheckLanguageAndNeutral(int32_t a_lLanguage, bool a_blAllowNeutral, const char **a_ppszLexicon);

    // Set the current language, falling back to the primary and to English;
    // 0 or 1 ("auto") is the user's language. 0; 1 when the lexicon or TWAIN
    // code is not in the table; OS_STS_BADARG for an index outside 0 to 130.
    EOSSTS SetLanguage(const char *a_szLexicon);
    EOSSTS SetLanguage(int32_t a_lLanguage);
    EOSSTS SetLanguageFromTwain(uint16_t a_u16Twain);

    // The user's interface language as a row (worked out once).
    int32_t GetCurrentLanguage();
    // The lexicon's row; null gives the current language, an unknown one 0.
    int32_t GetLanguageId(const char *a_szLexicon);
    // The lexicon to use for a language (0: the current one): its own when it
    // is registered or untouched, else the first such on its primary chain,
    // else "en_usa".
    const char *GetLanguageLexicon(int32_t a_lLanguage);
    const char *GetLanguage();
    // 1 for a right-to-left language (null: the current one).
    int32_t GetLanguageRtl(const char *a_szLexicon);
    // 0 with the LANGID; 1 for an unknown lexicon or, for the current
    // language (null), a LANGID of 0.
    EOSSTS GetLanguageLangId(const char *a_szLexicon, uint32_t *a_pu32LangId);
    // The a_lN-th language of the current language's fall-back chain:
    // mode 0 stops at the primary, 1 walks its sub-languages, 2 closes the
    // chain with English. 0 when there is none.
    int32_t GetLanguageFallback(int32_t a_lN, int32_t a_lMode);
    const char *GetLanguageFallbackLexicon(int32_t a_lN, int32_t a_lMode);
    const char *GetLanguageFallbackFolder(int32_t a_lN, int32_t a_lMode);
    // The current language as a small XML fragment (one shared buffer).
    const char *GetLanguageInfo();

    // UTF-8 and UTF-16: no state, so callable without the singleton too.
    static int32_t CopyStringFromUtf8(char16_t *a_wszDst, size_t a_sizetDst, const char *a_szSrc);
    // a_lCount UTF-16 units, -1 up to the terminator; 0 gives 0.
    static int32_t CopyUtf8FromUnicode(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc, int32_t a_lCount);
    // The same, where a count of 0 is a failed conversion.
    static int32_t CopyUtf8FromWchar(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc, int32_t a_lCount);
    // UTF-8 bytes the text needs, without terminator.
    static int32_t GetUtf8LengthFromUnicode(const char16_t *a_wszSrc, int32_t a_lCount);
    // Bounded copy; the length plus 1, or 0 when it does not fit.
    static int32_t CopyStringFromString(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);

    // The current language's code page and UTF-16 or UTF-8. The first two
    // answer 0 for an empty text, the next two convert its terminator.
    int32_t CopyUnicodeFromString(char16_t *a_wszDst, size_t a_sizetDst, const char *a_szSrc);
    int32_t CopyStringFromUnicode(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc);
    int32_t CopyUnicodeFromMultibyte(char16_t *a_wszDst, size_t a_sizetDst, const char *a_szSrc);
    int32_t CopyMultibyteFromUnicode(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc);
    int32_t CopyUtf8FromMultibyte(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);
    int32_t CopyMultibyteFromUtf8(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);

    // True when a non-empty element of the ';'-separated list begins the
    // text, without regard to case.
    static bool StrListMatchPrefix(const char *a_szList, const char *a_szText);

private:
    int32_t m_lLanguage;
    bool m_blLanguageSet;
    int32_t m_lUserLanguage;
};

extern COsLocale *g_poslocale;

// The LANGID of a language tag ("de-CH", "de_CH", any case): the table's row
// with that tag, else its language's primary row, else English (United
// States). Null is English too.
uint16_t OsLocaleLangIdFromTag(const char *a_szTag);

// 1 metric, 2 U.S. measurement.
int32_t OsLocaleGetMeasurement();

// Setting 194 ForceMeasurement (section 1) as OsLocaleGetMeasurement reads
// it, in any base. Without a configuration it reads the value set here (0
// unless a test has set another).
int32_t OsLocaleCfgForceMeasurement();
void OsLocaleCfgSetForceMeasurement(int32_t a_lValue);
