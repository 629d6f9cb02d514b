/*
 * Handles path text through one in-place normaliser. Every other function copies, joins, trims,
 * splits or adds a suffix to a path, then passes it through OsFilePathNormalize so the result
 * carries single '/' separators. Buffer sizes come from the caller and are checked before writing.
 * Copy and append failures leave the destination empty rather than holding a partial path. The
 * library and program helpers map names to this system's conventions, and OsFilePathAbsolute takes
 * the absolute form from OsPlatGetFullPathName.
 */
#include "os_cosfilepath.h"

#include <cstring>
#include <strings.h>

#include "fullpath.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosstring.h"

namespace {

// Written by every normalising call in this file; both separators are still accepted on input.
constexpr char kSeparator = '/';

bool IsSeparator(char a_ch)
{
    return a_ch == '/' || a_ch == '\\';
}

bool EndsWithFolded(const char *a_szPath, const char *a_szEnding)
{
    size_t sizetPath = strlen(a_szPath);
    size_t sizetEnding = strlen(a_szEnding);
    // The tail is compared case-folded, so ".DLL" and ".dll" both match; a path shorter than the
    // ending never matches.
    return sizetPath >= sizetEnding && strcasecmp(a_szPath + sizetPath - sizetEnding, a_szEnding) == 0;
}

} // namespace

size_t OsFilePathNormalize(char *a_szPath, char a_chSeparator)
{
    if (a_szPath == nullptr) {
        return 0;
    }
    // A leading pair of backslashes is skipped by both cursors and kept as written; a leading "//"
    // is collapsed like any other run.
    size_t sizetRead = (a_szPath[0] == '\\' && a_szPath[1] == '\\') ? 2 : 0;
    size_t sizetWrite = sizetRead;
    // Writing never outruns reading, since each run shrinks to one character, so the work stays
    // inside the string. Example: a, two slashes, b, two backslashes, c (7 characters) becomes
    // "a/b/c", and the answer is 7.
    while (a_szPath[sizetRead] != '\0') {
        if (!IsSeparator(a_szPath[sizetRead])) {
            a_szPath[sizetWrite++] = a_szPath[sizetRead++];
            continue;
        }
        a_szPath[sizetWrite++] = a_chSeparator;
        while (IsSeparator(a_szPath[sizetRead])) {
            ++sizetRead;
        }
    }
    a_szPath[sizetWrite] = '\0';
    return sizetRead;
}

void OsFilePathCopy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    if (a_szDst == nullptr || a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...%p %p", static_cast<void *>(a_szDst),
               static_cast<const void *>(a_szSrc));
        return;
    }
    size_t sizetSrc = strlen(a_szSrc);
    // The terminator must fit too: a 5-character source needs 6 bytes.
    if (a_sizetDst < sizetSrc + 1) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "buffer overflow...%u <%s>", static_cast<unsigned>(a_sizetDst), a_szSrc);
        if (a_sizetDst > 0) {
            a_szDst[0] = '\0';
        }
        return;
    }
    // memmove keeps the copy correct even when source and destination overlap.
    memmove(a_szDst, a_szSrc, sizetSrc + 1);
    OsFilePathNormalize(a_szDst, kSeparator);
}

size_t PathAppend(char *a_szPath, size_t a_sizetPath, const char *a_szPart)
{
    if (a_szPath == nullptr || a_szPart == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...%p %p", static_cast<void *>(a_szPath),
               static_cast<const void *>(a_szPart));
        return 0;
    }
    // A failed append empties the path; it must stay empty rather than take
    // the part alone, which would name another file.
    if (SStrCat(a_szPath, a_sizetPath, "/") != 0 || SStrCat(a_szPath, a_sizetPath, a_szPart) != 0) {
        if (a_sizetPath > 0) {
            a_szPath[0] = '\0';
        }
        return 0;
    }
    // Answers the length before normalising, which is nonzero for any successful append because at
    // least the '/' was added.
    return OsFilePathNormalize(a_szPath, kSeparator);
}

size_t OsFilePathTrimSlash(char *a_szPath)
{
    if (a_szPath == nullptr) {
        return 0;
    }
    OsFilePathNormalize(a_szPath, kSeparator);
    size_t sizetLength = strlen(a_szPath);
    // After normalising at most one separator can trail, so one cut is enough.
    if (sizetLength > 0 && a_szPath[sizetLength - 1] == kSeparator) {
        a_szPath[sizetLength - 1] = '\0';
    }
    // The length is taken before the cut, so "/a/" becomes "/a" and answers 3.
    return sizetLength;
}

void OsFilePathSplit(char *a_szPath, size_t *a_psizetFolder, char **a_ppszName)
{
    if (a_szPath == nullptr) {
        return;
    }
    OsFilePathNormalize(a_szPath, kSeparator);
    // Example: "/usr//lib/x.so" normalises to "/usr/lib/x.so", which gives folder length 8 and the
    // name "x.so"; "/x" gives 0 and "x".
    char *pszSlash = strrchr(a_szPath, kSeparator);
    if (a_psizetFolder != nullptr) {
        *a_psizetFolder = pszSlash == nullptr ? 0 : static_cast<size_t>(pszSlash - a_szPath);
    }
    if (a_ppszName != nullptr) {
        *a_ppszName = pszSlash == nullptr ? a_szPath : pszSlash + 1;
    }
}

void OsFilePathAddDll(char *a_szPath, size_t a_sizetPath)
{
    if (a_szPath == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szPath is null...");
        return;
    }
    if (EndsWithFolded(a_szPath, ".dll")) {
        // ".so" is shorter than ".dll", so overwriting the last four characters in place always
        // fits.
        strcpy(a_szPath + strlen(a_szPath) - 4, ".so");
    } else if (!EndsWithFolded(a_szPath, ".so")) {
        SStrCat(a_szPath, a_sizetPath, ".so");
    }
    OsFilePathNormalize(a_szPath, kSeparator);
}

// The size is unused because nothing is appended.
void OsFilePathAddExe(char *a_szPath, size_t)
{
    if (a_szPath == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szPath is null...");
        return;
    }
    OsFilePathNormalize(a_szPath, kSeparator);
}

EOSSTS OsFilePathAbsolute(char *a_szAbsolute, size_t a_sizetAbsolute, const char *a_szName)
{
    if (a_szAbsolute == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szAbsolute is null...");
        return OS_STS_FAIL;
    }
    if (a_szName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szName is null...");
        return OS_STS_FAIL;
    }
    char szFull[OS_FILE_PATHSIZE];
    size_t sizetFull = OsPlatGetFullPathName(a_szName, szFull, sizeof(szFull));
    // Refuses an empty answer, one that filled the local buffer, and one that would not fit
    // a_sizetAbsolute with its terminator.
    if (sizetFull == 0 || sizetFull >= sizeof(szFull) || sizetFull + 1 > a_sizetAbsolute) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "LockGetFullPathName failed...<%s>", a_szName);
        return OS_STS_FAIL;
    }
    memcpy(a_szAbsolute, szFull, sizetFull + 1);
    OsFilePathNormalize(a_szAbsolute, kSeparator);
    return OS_STS_SUCCESS;
}

bool OsFileLibraryExists(const char *a_szFilename)
{
    if (a_szFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szFilename is null...");
        return false;
    }
    if (a_szFilename[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szFilename is empty...");
        return false;
    }
    // This only logs. The test is case-sensitive and catches two spellings, and the name still
    // gets ".so" appended below.
    if (strstr(a_szFilename, ".dll") != nullptr || strstr(a_szFilename, ".DLL") != nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "badly formed name (don't include the extension!)...");
    }
    char szPath[OS_FILE_PATHSIZE];
    OsFilePathCopy(szPath, sizeof(szPath), a_szFilename);
    // An empty copy means the name did not fit OS_FILE_PATHSIZE; a failed append means the suffix
    // did not fit.
    if (szPath[0] == '\0' || SStrCat(szPath, sizeof(szPath), ".so") != 0) {
        return false;
    }
    return OsFileExists(szPath);
}

EOSSTS OsFileWow64Redirection(uint8_t)
{
    return OS_STS_SUCCESS;
}
