/*
 * Searches a folder for names that match a pattern with '*' and '?' wildcards, comparing ASCII
 * letters without regard to case. OsPlatFindFirst splits the pattern into a folder part and a last
 * component. A last component without wildcards is looked up directly and ends the search; one
 * with wildcards opens the folder and hands over to OsPlatFindNext, which reads entries until one
 * matches and can be described. Each result comes from lstat on the entry, so a link is reported
 * as a link.
 */
#include "findfile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <new>
#include <sys/stat.h>

#include "fileio.h"
#include "lasterror.h"

struct OsPlatFind {
    // Null when no listing is open, and OsPlatFindNext then answers not found.
    DIR *pdir;
    char szFolder[PATH_MAX]; // the pattern's folder part with its '/', or ""
    char szPattern[NAME_MAX + 1];
};

namespace {

char FoldAscii(char a_ch)
{
    // Only ASCII letters fold; all other bytes, UTF-8 ones included, must match exactly.
    return (a_ch >= 'A' && a_ch <= 'Z') ? static_cast<char>(a_ch - 'A' + 'a') : a_ch;
}

// One character of UTF-8 text: the lead byte and its continuation bytes.
size_t NextChar(const char *a_szText, size_t a_sizetAt)
{
    // Continuation bytes have the form 10xxxxxx. The terminator fails this test, so the scan stops
    // at the end of the text. Example: for "é" (0xC3 0xA9) at 0 the answer is 2.
    size_t sizetNext = a_sizetAt + 1;
    while ((static_cast<unsigned char>(a_szText[sizetNext]) & 0xC0) == 0x80) {
        ++sizetNext;
    }
    return sizetNext;
}

bool HasWildcard(const char *a_szPattern)
{
    return strpbrk(a_szPattern, "*?") != nullptr;
}

bool EqualFolded(const char *a_sz1, const char *a_sz2)
{
    for (; *a_sz1 != '\0' && *a_sz2 != '\0'; ++a_sz1, ++a_sz2) {
        if (FoldAscii(*a_sz1) != FoldAscii(*a_sz2)) {
            return false;
        }
    }
    // True only when both strings end together, so one string that is a prefix of the other does
    // not match.
    return *a_sz1 == *a_sz2;
}

uint32_t Attributes(mode_t a_modeEntry)
{
    // A missing owner write bit counts as read-only. A device, FIFO or socket gets the system
    // attribute.
    uint32_t u32Attributes = (a_modeEntry & S_IWUSR) == 0 ? OS_PLATFIND_READONLY : 0;
    if (S_ISDIR(a_modeEntry)) {
        return u32Attributes | OS_PLATFIND_FOLDER;
    }
    if (S_ISLNK(a_modeEntry)) {
        return u32Attributes | OS_PLATFIND_LINK;
    }
    return S_ISREG(a_modeEntry) ? u32Attributes : u32Attributes | OS_PLATFIND_SYSTEM;
}

bool Describe(const OsPlatFind *a_pfind, const char *a_szName, OsPlatFindData *a_pdata)
{
    char szPath[PATH_MAX + NAME_MAX + 1];
    size_t sizetFolder = strlen(a_pfind->szFolder);
    size_t sizetName = strlen(a_szName);
    // A name too long for szName, or a joined path too long for szPath, is passed over as if it
    // were absent.
    if (sizetName >= sizeof(a_pdata->szName) || sizetFolder + sizetName >= sizeof(szPath)) {
        return false;
    }
    memcpy(szPath, a_pfind->szFolder, sizetFolder);
    memcpy(szPath + sizetFolder, a_szName, sizetName + 1);
    struct stat statEntry;
    // With lstat, a link describes itself rather than its target. A failure, such as an entry
    // removed since it was listed, answers false.
    if (lstat(szPath, &statEntry) != 0) {
        return false;
    }
    memcpy(a_pdata->szName, a_szName, sizetName + 1);
    a_pdata->u64Size = static_cast<uint64_t>(statEntry.st_size);
    a_pdata->u32Attributes = Attributes(statEntry.st_mode);
    a_pdata->u64AccessTime = OsPlatFileTimeFromUnix(statEntry.st_atim.tv_sec, statEntry.st_atim.tv_nsec);
    a_pdata->u64WriteTime = OsPlatFileTimeFromUnix(statEntry.st_mtim.tv_sec, statEntry.st_mtim.tv_nsec);
    return true;
}

// Splits the pattern into the search; false when it has no last component
// or a part is too long to name anything.
bool Split(const char *a_szPattern, OsPlatFind *a_pfind)
{
    const char *pszSlash = strrchr(a_szPattern, '/');
    const char *pszLast = pszSlash == nullptr ? a_szPattern : pszSlash + 1;
    size_t sizetFolder = static_cast<size_t>(pszLast - a_szPattern);
    size_t sizetLast = strlen(pszLast);
    if (sizetLast == 0 || sizetLast >= sizeof(a_pfind->szPattern) || sizetFolder >= sizeof(a_pfind->szFolder)) {
        return false;
    }
    memcpy(a_pfind->szFolder, a_szPattern, sizetFolder);
    a_pfind->szFolder[sizetFolder] = '\0';
    memcpy(a_pfind->szPattern, pszLast, sizetLast + 1);
    // "*.*" becomes "*" so that it also matches names without a dot, as on Windows. Any other
    // pattern that contains '.' needs the dot in the name.
    if (strcmp(a_pfind->szPattern, "*.*") == 0) {
        strcpy(a_pfind->szPattern, "*");
    }
    return true;
}

bool OpenFolder(OsPlatFind *a_pfind)
{
    a_pfind->pdir = opendir(a_pfind->szFolder[0] == '\0' ? "." : a_pfind->szFolder);
    return a_pfind->pdir != nullptr;
}

// A name without wildcards: the exact spelling, else the first entry that
// differs only in case. The search ends with it.
bool FindOne(OsPlatFind *a_pfind, OsPlatFindData *a_pdata)
{
    // The exact spelling is tried with lstat first, so no listing is read when that name exists.
    if (Describe(a_pfind, a_pfind->szPattern, a_pdata)) {
        return true;
    }
    if (!OpenFolder(a_pfind)) {
        return false;
    }
    bool blFound = false;
    for (struct dirent *pdirent = readdir(a_pfind->pdir); pdirent != nullptr && !blFound;
         pdirent = readdir(a_pfind->pdir)) {
        // The loop stops at the first folded match that can be described; a match that cannot be
        // described is passed over.
        blFound = EqualFolded(a_pfind->szPattern, pdirent->d_name) && Describe(a_pfind, pdirent->d_name, a_pdata);
    }
    closedir(a_pfind->pdir);
    // With pdir null, a later OsPlatFindNext answers not found, so a pattern without wildcards
    // yields at most one result.
    a_pfind->pdir = nullptr;
    return blFound;
}

EOSSTS NotFound()
{
    OsPlatSetLastError(ENOENT);
    return OS_STS_FILENOTFOUND;
}

} // namespace

bool OsPlatFindMatch(const char *a_szPattern, const char *a_szName)
{
    // Greedy matching with a single backtrack point, the last '*' seen: on a mismatch that star
    // takes one more character and matching resumes after it. Example: "a*c" against "abxc". 'a'
    // matches, '*' records pattern 2 and name 1, and 'c' fails at 'b' and then at 'x', the star
    // growing each time. 'c' then matches at 3, so the result is true.
    size_t sizetP = 0;
    size_t sizetN = 0;
    size_t sizetStarP = SIZE_MAX;
    size_t sizetStarN = 0;
    while (a_szName[sizetN] != '\0') {
        char chP = a_szPattern[sizetP];
        if (chP == '*') {
            sizetStarP = ++sizetP;
            sizetStarN = sizetN;
        } else if (chP == '?') {
            ++sizetP;
            // '?' takes one whole UTF-8 character, not one byte.
            sizetN = NextChar(a_szName, sizetN);
        } else if (chP != '\0' && FoldAscii(chP) == FoldAscii(a_szName[sizetN])) {
            ++sizetP;
            ++sizetN;
        } else if (sizetStarP != SIZE_MAX) {
            // Let the last '*' take one more character and try again.
            sizetStarN = NextChar(a_szName, sizetStarN);
            sizetP = sizetStarP;
            sizetN = sizetStarN;
        } else {
            return false;
        }
    }
    // Trailing '*'s match the empty rest, so "ab*" matches "ab".
    while (a_szPattern[sizetP] == '*') {
        ++sizetP;
    }
    return a_szPattern[sizetP] == '\0';
}

EOSSTS OsPlatFindFirst(const char *a_szPattern, OsPlatFind **a_ppfind, OsPlatFindData *a_pdata)
{
    *a_ppfind = nullptr;
    OsPlatFind *pfind = new (std::nothrow) OsPlatFind();
    if (pfind == nullptr) {
        OsPlatSetLastError(ENOMEM);
        return OS_STS_NOMEMORY;
    }
    bool blFound = false;
    if (Split(a_szPattern, pfind)) {
        if (!HasWildcard(pfind->szPattern)) {
            blFound = FindOne(pfind, a_pdata);
        } else if (OpenFolder(pfind)) {
            blFound = OsPlatFindNext(pfind, a_pdata) == OS_STS_SUCCESS;
        }
    }
    if (!blFound) {
        // Close frees the handle and any listing still open, and the caller is left with a null
        // handle.
        OsPlatFindClose(pfind);
        return NotFound();
    }
    *a_ppfind = pfind;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFindNext(OsPlatFind *a_pfind, OsPlatFindData *a_pdata)
{
    if (a_pfind == nullptr || a_pfind->pdir == nullptr) {
        return NotFound();
    }
    for (struct dirent *pdirent = readdir(a_pfind->pdir); pdirent != nullptr; pdirent = readdir(a_pfind->pdir)) {
        // An entry removed since it was listed is passed over.
        if (OsPlatFindMatch(a_pfind->szPattern, pdirent->d_name) && Describe(a_pfind, pdirent->d_name, a_pdata)) {
            return OS_STS_SUCCESS;
        }
    }
    return NotFound();
}

void OsPlatFindClose(OsPlatFind *a_pfind)
{
    if (a_pfind == nullptr) {
        return;
    }
    if (a_pfind->pdir != nullptr) {
        closedir(a_pfind->pdir);
    }
    delete a_pfind;
}
