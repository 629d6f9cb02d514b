/*
 * Serialises getenv, setenv and unsetenv under one mutex, so that readers and writers using these
 * functions never overlap. A value is read back as its length, or as the size a buffer needs. The
 * whole environment is copied into one malloc'ed block of strings that ends with an extra
 * terminator, which OsPlatFreeEnvironmentStrings releases.
 */
#include "environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lasterror.h"

extern char **environ;

namespace {

// Constant-initialised: no static constructor runs for it.
std::mutex s_mutexenvironment;

} // namespace

// An unset variable and an empty one both answer 0; OsPlatEnvironmentVariableExists tells them
// apart. For "abc", a 3-byte buffer answers 4 and copies nothing, while a 4-byte buffer gets the
// copy and answers 3.
size_t OsPlatGetEnvironmentVariable(const char *a_szName, char *a_szValue, size_t a_sizetBytes)
{
    std::lock_guard<std::mutex> lock(s_mutexenvironment);
    const char *pszValue = getenv(a_szName);
    if (pszValue == nullptr) {
        return 0;
    }
    size_t sizetLength = strlen(pszValue);
    if (sizetLength >= a_sizetBytes) {
        return sizetLength + 1;
    }
    memcpy(a_szValue, pszValue, sizetLength + 1);
    return sizetLength;
}

bool OsPlatEnvironmentVariableExists(const char *a_szName)
{
    std::lock_guard<std::mutex> lock(s_mutexenvironment);
    return getenv(a_szName) != nullptr;
}

EOSSTS OsPlatSetEnvironmentVariable(const char *a_szName, const char *a_szValue)
{
    int lResult;
    {
        std::lock_guard<std::mutex> lock(s_mutexenvironment);
        // A null value removes the variable.
        lResult = a_szValue != nullptr ? setenv(a_szName, a_szValue, 1) : unsetenv(a_szName);
    }
    return lResult == 0 ? OS_STS_SUCCESS : OsPlatStsFromErrno(errno);
}

char *OsPlatGetEnvironmentStrings()
{
    std::lock_guard<std::mutex> lock(s_mutexenvironment);
    // An empty string would end the block early; it names nothing anyway.
    size_t sizetBytes = 1;
    // Both passes run under the same lock, so the size counted here matches what the second pass
    // copies. Entries "A=1" and "B=22" give 4 + 5 + 1 = 10 bytes.
    for (char **ppsz = environ; ppsz != nullptr && *ppsz != nullptr; ++ppsz) {
        sizetBytes += **ppsz != '\0' ? strlen(*ppsz) + 1 : 0;
    }
    auto *pszBlock = static_cast<char *>(malloc(sizetBytes));
    if (pszBlock == nullptr) {
        return nullptr;
    }
    char *pszAt = pszBlock;
    for (char **ppsz = environ; ppsz != nullptr && *ppsz != nullptr; ++ppsz) {
        if (**ppsz == '\0') {
            continue;
        }
        size_t sizetLength = strlen(*ppsz) + 1;
        memcpy(pszAt, *ppsz, sizetLength);
        pszAt += sizetLength;
    }
    *pszAt = '\0';
    return pszBlock;
}

void OsPlatFreeEnvironmentStrings(char *a_pszBlock)
{
    // Pairs with the malloc in OsPlatGetEnvironmentStrings.
    free(a_pszBlock);
}
