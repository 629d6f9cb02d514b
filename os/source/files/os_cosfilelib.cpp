/*
 * Loads, looks up and frees the shared library held in a file object's OsFileLibrary record, and
 * checks whether a library path may be loaded. OsFileSharedLibraryLoad checks its arguments, frees
 * whatever the record still holds, then either loads the library anew (LoadNew) or takes a handle
 * to one the process already has (LoadExisting). Each of these retries once with the '+' alternate
 * joined to the name. The record's two fields are the shared state: GetProc reads hLibrary when
 * asked for OS_FILE_LIBRARY_OWN, and Free releases it and clears both fields. Callback lookups
 * strip a namespace prefix before asking the platform for the export.
 */
#include "os_cosfilelib.h"

#include <cstring>

#include "dynlib.h"
#include "os_cosfilepath.h"
#include "lasterror.h"
#include "os_coslog.h"
#include "os_cosservicesargs.h"
#include "os_cosstring.h"

namespace {

// The only values a_eosfileopen may take: 1 loads the library anew, 2 takes one already loaded in
// the process; any other value is refused with OS_STS_BADARG.
constexpr int32_t OS_FILEOPEN_CREATEALWAYS = 1;
constexpr int32_t OS_FILEOPEN_OPENEXISTING = 2;

// Names and procedure texts, terminator included.
constexpr size_t OS_LIBRARY_NAME = 512;

// Logs the memory state after a load or an owned free, and only when the global log exists, so a
// load made before the log is set up does nothing here.
void MemoryInfo()
{
    if (g_poslog != nullptr) {
        g_poslog->MemoryInfo();
    }
}

// Null becomes the empty text so the debug log of the load arguments can print it with %s.
const char *TextOf(const char *a_sz)
{
    return a_sz != nullptr ? a_sz : "";
}

// The name followed by the alternate without its '+'.
bool JoinAlternate(const char *a_szLibrary, const char *a_szAlternate, char *a_szName, size_t a_sizetName)
{
    // Skips the alternate's first character, which the public load has checked to be '+'; for
    // example "libfoo" with "+_d" gives "libfoo_d". False when the joined name does not fit
    // a_sizetName, and the caller then gives up on the alternate.
    return SStrCpy(a_szName, a_sizetName, a_szLibrary) == 0 && SStrCat(a_szName, a_sizetName, a_szAlternate + 1) == 0;
}

// An exception raised while the library initialises counts as a failed
// load. Only a C++ exception can be caught: a crash in an initialiser ends
// the process (Linux has no structured exceptions).
void *TryLoad(const char *a_szLibrary, char *a_szError, size_t a_sizetError)
{
    // Cleared first so that a successful load leaves no stale text from an earlier failure for the
    // caller's log.
    a_szError[0] = '\0';
    // The same limit that bounds the name copies elsewhere in this file; a longer name is refused
    // before the platform sees it.
    if (strlen(a_szLibrary) >= OS_LIBRARY_NAME) {
        SStrCpy(a_szError, a_sizetError, "name too long");
        return nullptr;
    }
    void *hLibrary = nullptr;
    try {
        hLibrary = OsPlatLoadLibrary(a_szLibrary);
    } catch (...) {
        OS_LOG(OS_LOGLEVEL_ERROR, "LoadLibrary threw an exception...%s", a_szLibrary);
        SStrCpy(a_szError, a_sizetError, "exception");
        return nullptr;
    }
    if (hLibrary == nullptr) {
        // The platform's error text is copied, cut to the buffer, only when the load failed
        // without an exception.
        SStrNcpy(a_szError, a_sizetError, OsPlatLibraryError(), a_sizetError - 1);
    }
    return hLibrary;
}

EOSSTS LoadNew(OsFileLibrary *a_posfilelibrary, const char *a_szLibrary, const char *a_szAlternate,
               uint32_t a_u32Flags)
{
    char szError[OS_LIBRARY_NAME];
    void *hLibrary = nullptr;
    {
        // A library built on these services finds the arguments while it
        // initialises; the hold releases their spin lock on every way out.
        COsServicesArgumentsHold osservicesargumentshold;
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "LoadLibrary(%s) - new", a_szLibrary);
        if ((a_u32Flags & OS_FILE_LIBRARY_ALTEREDSEARCHPATH) != 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "LoadLibrary: altered search path asked; the library's RUNPATH finds "
                                           "its dependencies");
        }
        // The hold's scope ends here, before the result is looked at, so a retry with the
        // alternate takes a hold of its own.
        hLibrary = TryLoad(a_szLibrary, szError, sizeof(szError));
    }
    if (hLibrary != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "LoadLibrary succeeded...<%s>", a_szLibrary);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "SharedLibrary: load %p <%s>", hLibrary, a_szLibrary);
        a_posfilelibrary->hLibrary = hLibrary;
        // Owned: a later free of this record also logs the memory state.
        a_posfilelibrary->u32Owned = 1;
        MemoryInfo();
        return OS_STS_SUCCESS;
    }
    // The retry passes no alternate, so there is at most one retry; when it fails too, the failure
    // is logged under the joined name.
    if (a_szAlternate != nullptr) {
        char szName[OS_LIBRARY_NAME];
        if (JoinAlternate(a_szLibrary, a_szAlternate, szName, sizeof(szName))) {
            return LoadNew(a_posfilelibrary, szName, nullptr, 0);
        }
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "LoadLibrary failed...<%s>", a_szLibrary);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "LoadLibrary: %s", szError);
    a_posfilelibrary->u32Owned = 0;
    // On failure the last error is set to 0 and the returned status carries the result.
    OsPlatSetLastError(0);
    return OS_STS_FAIL;
}

EOSSTS LoadExisting(OsFileLibrary *a_posfilelibrary, const char *a_szLibrary, const char *a_szAlternate)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "LoadLibrary(%s) - existing", a_szLibrary);
    // Set before the lookup: a borrowed handle is never owned, so freeing it logs no memory state.
    a_posfilelibrary->u32Owned = 0;
    // A name too long for the lookups counts as not loaded rather than being passed to the
    // platform.
    void *hLibrary = strlen(a_szLibrary) < OS_LIBRARY_NAME ? OsPlatGetModuleHandle(a_szLibrary) : nullptr;
    if (hLibrary != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "SharedLibrary: load %p <%s>", hLibrary, a_szLibrary);
        a_posfilelibrary->hLibrary = hLibrary;
        MemoryInfo();
        return OS_STS_SUCCESS;
    }
    if (a_szAlternate != nullptr) {
        char szName[OS_LIBRARY_NAME];
        if (JoinAlternate(a_szLibrary, a_szAlternate, szName, sizeof(szName))) {
            return LoadExisting(a_posfilelibrary, szName, nullptr);
        }
    }
    OsPlatSetLastError(0);
    return OS_STS_FAIL;
}

// Modes 2 and 3: the callback is exported under its C name, the text after
// the first "::". Its class is the text before the first '_', so a name
// without '_' names no callback.
// An XML template callback must be the module's own: a name found in its
// dependencies (the C library, for the program) is no callback.
void *GetCallback(void *a_hModule, const char *a_szProcedure, bool a_blOwnOnly)
{
    // Only the first "::" is stripped: "ns::Cls_Fn" looks up "Cls_Fn", while "a::b::Cls_Fn" keeps
    // "b::Cls_Fn".
    const char *pszNamespaceEnd = strstr(a_szProcedure, "::");
    const char *pszFunction = pszNamespaceEnd != nullptr ? pszNamespaceEnd + 2 : a_szProcedure;
    // A function part without '_' is logged as an assertion and answers null without any lookup.
    if (strchr(pszFunction, '_') == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Badly constructed szProcedure...<%s>", a_szProcedure);
        return nullptr;
    }
    char szName[OS_LIBRARY_NAME];
    // Copied into a bounded buffer so that a name too long for the limit answers null instead of
    // reaching the platform.
    if (SStrCpy(szName, sizeof(szName), pszFunction) != 0) {
        return nullptr;
    }
    // XML callbacks pass true and so accept only an export of the module itself; simulation
    // callbacks accept whatever the platform's lookup finds.
    void *pvProc = a_blOwnOnly ? OsPlatGetOwnProcAddress(a_hModule, szName) : OsPlatGetProcAddress(a_hModule, szName);
    if (pvProc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "::GetProcAddress failed...<%s>", szName);
    }
    return pvProc;
}

} // namespace

EOSSTS OsFileSharedLibraryLoad(OsFileLibrary *a_posfilelibrary, const char *a_szLibrary, int32_t a_eosfileopen,
                               const char *a_szAlternate, uint32_t a_u32Flags)
{
    if (a_posfilelibrary == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "SharedLibraryLoad(%s,%d,%s,0x%x)", TextOf(a_szLibrary), a_eosfileopen,
                 TextOf(a_szAlternate), a_u32Flags);
    MemoryInfo();
    // The alternate is checked before the name, so a bad alternate fails with OS_STS_FAIL even
    // when the name is null.
    if (a_szAlternate != nullptr && a_szAlternate[0] != '+') {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Alternate library must started with + sign");
        return OS_STS_FAIL;
    }
    if (a_szLibrary == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szLibrary is NULL...");
        return OS_STS_BADARG;
    }
    // Both argument checks return before the free below, so a refused call leaves the record's
    // library loaded.
    if (a_eosfileopen != OS_FILEOPEN_CREATEALWAYS && a_eosfileopen != OS_FILEOPEN_OPENEXISTING) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unrecognized a_eosfileopen...%d", a_eosfileopen);
        return OS_STS_BADARG;
    }
    // One library per object: an earlier one would otherwise leak.
    OsFileSharedLibraryFree(a_posfilelibrary);
    if (a_eosfileopen == OS_FILEOPEN_CREATEALWAYS) {
        return LoadNew(a_posfilelibrary, a_szLibrary, a_szAlternate, a_u32Flags);
    }
    return LoadExisting(a_posfilelibrary, a_szLibrary, a_szAlternate);
}

void *OsFileSharedLibraryGetProc(OsFileLibrary *a_posfilelibrary, const char *a_szProcedure, void *a_hModule,
                                 int32_t a_lMode)
{
    if (a_posfilelibrary == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return nullptr;
    }
    if (a_szProcedure == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szProcedure is NULL...");
        return nullptr;
    }
    void *hModule = a_hModule;
    // The record is needed only for this handle; an explicit handle works with no library loaded
    // in the record.
    if (hModule == OS_FILE_LIBRARY_OWN) {
        if (a_posfilelibrary->hLibrary == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Must open a library first...");
            return nullptr;
        }
        hModule = a_posfilelibrary->hLibrary;
    }
    switch (a_lMode) {
    case OS_FILE_PROC_NAME: {
        char szName[OS_LIBRARY_NAME];
        // Mode 1 copies the name only to bound its length and looks it up as written, with no
        // namespace stripping and no '_' check.
        return SStrCpy(szName, sizeof(szName), a_szProcedure) == 0 ? OsPlatGetProcAddress(hModule, szName) : nullptr;
    }
    case OS_FILE_PROC_XMLCALLBACK:
        return GetCallback(hModule, a_szProcedure, true);
    case OS_FILE_PROC_SIMCALLBACK:
        return GetCallback(hModule, a_szProcedure, false);
    default:
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unrecognized %d...", a_lMode);
        return nullptr;
    }
}

void OsFileSharedLibraryFree(OsFileLibrary *a_posfilelibrary)
{
    if (a_posfilelibrary == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return;
    }
    // An empty record returns at once, which is what makes a second free do nothing.
    if (a_posfilelibrary->hLibrary == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "SharedLibrary: free %p", a_posfilelibrary->hLibrary);
    // A borrowed handle carries a reference of its own on Linux (unlike
    // Windows' module handles); dropping it leaves the owner's load in place.
    OsPlatFreeLibrary(a_posfilelibrary->hLibrary);
    // Only a library this record loaded logs the memory state after its release.
    if (a_posfilelibrary->u32Owned != 0) {
        MemoryInfo();
    }
    // Both fields are cleared after the platform call, so the record reads as empty whatever the
    // release did.
    a_posfilelibrary->hLibrary = nullptr;
    a_posfilelibrary->u32Owned = 0;
}

bool OsFileSharedLibraryIsLoaded(const OsFileLibrary *a_posfilelibrary)
{
    if (a_posfilelibrary == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return false;
    }
    // A record counts as loaded when it has a handle, owned or borrowed.
    return a_posfilelibrary->hLibrary != nullptr;
}

bool OsFileSharedLibraryTrusted(const char *a_szPath, size_t a_sizetTrusted, const char *a_szTag)
{
    char szBad[OS_FILE_PATHSIZE];
    const char *pszWhy = "";
    // szBad receives where on the path the check stopped and pszWhy the reason; both are used only
    // in the refusal log.
    if (OsPlatLibraryPathCheck(a_szPath, a_sizetTrusted, szBad, sizeof(szBad), &pszWhy) != OS_STS_ACCESSDENIED) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "%sRefused the library <%s>: <%s> %s...", a_szTag, a_szPath, szBad, pszWhy);
    return false;
}
