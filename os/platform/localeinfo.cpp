/*
 * Reads the user's language tag from the locale variables and the measurement system from a locale
 * object made with newlocale, leaving the process's own locale untouched. Once the arguments pass
 * their check, both calls empty the caller's buffer first, so it is empty after any later failure.
 */
#include "localeinfo.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <langinfo.h>

#include "environment.h"
#include "lasterror.h"

namespace {

// Longer locale names than this are no tag of the language table.
constexpr size_t OS_LOCALE_VALUE = 128;

// The value of the first variable that names a locale; LANGUAGE is a list
// whose first entry counts.
bool FirstLocaleValue(char *a_szValue, size_t a_sizetValue)
{
    const char *const aszNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *szName : aszNames) {
        size_t sizetLength = OsPlatGetEnvironmentVariable(szName, a_szValue, a_sizetValue);
        // Unset, empty and too long values are skipped, and the next variable is tried.
        if (sizetLength == 0 || sizetLength >= a_sizetValue) {
            continue;
        }
        // Cutting at the first ':' turns "de:en" into "de"; an empty first entry such as ":en"
        // moves on to the next variable.
        a_szValue[strcspn(a_szValue, ":")] = '\0';
        if (a_szValue[0] != '\0') {
            return true;
        }
    }
    return false;
}

} // namespace

EOSSTS OsPlatGetUserLanguageTag(char *a_szTag, size_t a_sizetTag)
{
    if (a_szTag == nullptr || a_sizetTag == 0) {
        return OS_STS_BADARG;
    }
    a_szTag[0] = '\0';
    char szValue[OS_LOCALE_VALUE];
    if (!FirstLocaleValue(szValue, sizeof(szValue))) {
        return OS_STS_NOTFOUND;
    }
    // "de_DE.UTF-8@euro" becomes "de_DE" here and "de-DE" in the copy below.
    szValue[strcspn(szValue, ".@")] = '\0';
    if (strcmp(szValue, "C") == 0 || strcmp(szValue, "POSIX") == 0 || szValue[0] == '\0') {
        return OS_STS_NOTFOUND;
    }
    size_t sizetLength = strlen(szValue);
    if (sizetLength >= a_sizetTag) {
        return OS_STS_NOMEMORY;
    }
    // Runs up to and including sizetLength so that the terminator is copied too.
    for (size_t sizetAt = 0; sizetAt <= sizetLength; ++sizetAt) {
        a_szTag[sizetAt] = szValue[sizetAt] == '_' ? '-' : szValue[sizetAt];
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatGetLocaleMeasure(char *a_szMeasure, size_t a_sizetMeasure)
{
    if (a_szMeasure == nullptr || a_sizetMeasure < 2) {
        return OS_STS_BADARG;
    }
    a_szMeasure[0] = '\0';
    // An empty locale name takes the measurement category from the environment's locale variables.
    locale_t locale = newlocale(LC_MEASUREMENT_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) {
        // This only records errno as the last error; the answer is OS_STS_FAIL whatever status it
        // maps to.
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    // glibc answers 1 for metric and 2 for U.S. in the first byte.
    const char *pszMeasurement = nl_langinfo_l(_NL_MEASUREMENT_MEASUREMENT, locale);
    // The byte is copied before freelocale, because the returned string belongs to the locale
    // object.
    char chMeasurement = pszMeasurement != nullptr ? pszMeasurement[0] : '\0';
    freelocale(locale);
    if (chMeasurement != 1 && chMeasurement != 2) {
        OsPlatSetLastError(EINVAL);
        return OS_STS_FAIL;
    }
    // The glibc byte is traced to the Windows digit: 1 gives '0' and 2 gives '1'.
    a_szMeasure[0] = chMeasurement == 1 ? '0' : '1';
    a_szMeasure[1] = '\0';
    return OS_STS_SUCCESS;
}
