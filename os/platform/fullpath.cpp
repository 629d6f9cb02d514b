/*
 * Builds absolute paths in two ways. OsPlatGetFullPathName works on text only: a relative name
 * goes after the current folder, and both pass through Fold, which drops empty and "." components
 * and lets ".." remove the last component without climbing above "/". OsPlatGetResolvedPath hands
 * the work to realpath, so the path must exist and its links are followed.
 */
#include "fullpath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lasterror.h"

namespace {

bool IsSeparator(char a_ch)
{
    return a_ch == '/' || a_ch == '\\';
}

// Appends the components of a_szPath to a_szOut ("/" or a folded absolute
// path without a trailing '/'), folding "." and "..".
void Fold(const char *a_szPath, std::string &a_szOut)
{
    const char *pch = a_szPath;
    while (*pch != '\0') {
        while (IsSeparator(*pch)) {
            ++pch;
        }
        const char *pchEnd = pch;
        while (*pchEnd != '\0' && !IsSeparator(*pchEnd)) {
            ++pchEnd;
        }
        std::string szPart(pch, pchEnd);
        pch = pchEnd;
        if (szPart.empty() || szPart == ".") {
            continue;
        }
        if (szPart == "..") {
            size_t sizetSlash = a_szOut.rfind('/');
            // rfind finds the '/' before the last component; at position 0 the erase keeps the
            // root itself. Example: "/a/b" erases from 2 to give "/a", and both "/a" and "/" fold
            // to "/".
            a_szOut.erase(sizetSlash == 0 ? 1 : sizetSlash);
            continue;
        }
        // Only the root ends in '/', so a separator goes before every component except the first
        // after the root.
        if (a_szOut.back() != '/') {
            a_szOut += '/';
        }
        a_szOut += szPart;
    }
}

} // namespace

size_t OsPlatGetFullPathName(const char *a_szName, char *a_szBuffer, size_t a_sizetBuffer)
{
    if (a_szName == nullptr || a_szName[0] == '\0') {
        OsPlatSetLastError(EINVAL);
        return 0;
    }
    std::string szFull = "/";
    if (!IsSeparator(a_szName[0])) {
        char szCwd[PATH_MAX];
        if (getcwd(szCwd, sizeof(szCwd)) == nullptr) {
            OsPlatSetLastError(static_cast<uint32_t>(errno));
            return 0;
        }
        Fold(szCwd, szFull);
    }
    Fold(a_szName, szFull);
    // Example: "a/" with current folder /home gives "/home/a/". For "/" the folded path already
    // ends in '/', so no second one is added.
    if (IsSeparator(a_szName[strlen(a_szName) - 1]) && szFull.back() != '/') {
        szFull += '/';
    }
    // A null or too-small buffer gets the size with terminator and no write. A fitting buffer gets
    // the length without it, which is always smaller than any size asked for.
    if (a_szBuffer == nullptr || szFull.size() + 1 > a_sizetBuffer) {
        return szFull.size() + 1;
    }
    memcpy(a_szBuffer, szFull.c_str(), szFull.size() + 1);
    return szFull.size();
}

EOSSTS OsPlatGetResolvedPath(const char *a_szPath, char *a_szBuffer, size_t a_sizetBuffer)
{
    char szResolved[PATH_MAX];
    if (a_szPath == nullptr || a_szBuffer == nullptr || a_sizetBuffer == 0) {
        return OsPlatStsFromErrno(EINVAL);
    }
    if (realpath(a_szPath, szResolved) == nullptr) {
        return OsPlatStsFromErrno(errno);
    }
    size_t sizetResolved = strlen(szResolved);
    // Room is needed for the terminator too: a 5-character path needs a buffer of at least 6.
    if (sizetResolved >= a_sizetBuffer) {
        return OS_STS_NOMEMORY;
    }
    memcpy(a_szBuffer, szResolved, sizetResolved + 1);
    return OS_STS_SUCCESS;
}
