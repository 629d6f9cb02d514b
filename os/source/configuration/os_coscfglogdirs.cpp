// The "managelogdirectories" thread: every run logs into a folder of its
// own, "log." and the 20-digit UTC start time, so old runs pile up. One pass
// per run marks this run's folder with a held "log.lock", keeps the newest
// LogBackup groups of sibling run folders and deletes the rest, sparing any
// folder whose "log.lock" another run still holds.
#include <cstdlib>
#include <cstring>
#include <new>

#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace {

constexpr char s_szlockowner[] = "COsCfgImpl::ManageLogDirectories";
constexpr char s_szloglock[] = "log.lock";
constexpr char s_szlogprefix[] = "log.";
constexpr size_t SIZET_LOGPREFIX = sizeof(s_szlogprefix) - 1;
constexpr size_t SIZET_LOGDIGITS = 20;
constexpr uint32_t U32_FOLDERSPERCHUNK = 32;
// Runs started within this many seconds of a group's newest one join it.
constexpr int64_t S64_GROUPSECONDS = 1800;
constexpr int32_t L_LOGBACKUPOFF = -1;

struct OsCfgLogFolder {
    char szPath[OS_CFG_PATHSIZE];
    int64_t s64Time;
    uint8_t blKeep;
};
static_assert(sizeof(OsCfgLogFolder) == 528, "a listed folder is 528 bytes");

// A library object made without throwing, and its end, with the memory
// trace lines of such objects.
template <class T, class... Args> T *NewTraced(const char *a_szName, Args... a_args)
{
    T *pobject = new (std::nothrow) T(a_args...);
    if (pobject != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(pobject),
                     static_cast<int>(sizeof(T)), a_szName);
    }
    return pobject;
}

template <class T> void DeleteTraced(T *&a_pobject)
{
    T *pobject = a_pobject;
    if (pobject == nullptr) {
        return;
    }
    a_pobject = nullptr;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(pobject));
    delete pobject;
}

// Only run folders count: a stray "log.old" would otherwise sort first,
// hold no time and pull every real folder into its group.
bool IsRunFolderName(const char *a_szName)
{
    if (strncmp(a_szName, s_szlogprefix, SIZET_LOGPREFIX) != 0) {
        return false;
    }
    const char *pszDigits = a_szName + SIZET_LOGPREFIX;
    return strspn(pszDigits, "0123456789") == SIZET_LOGDIGITS && pszDigits[SIZET_LOGDIGITS] == '\0';
}

uint16_t DigitsOf(const char *a_szDigits, size_t a_sizetCount)
{
    uint16_t u16Value = 0;
    for (size_t sizetDigit = 0; sizetDigit < a_sizetCount; ++sizetDigit) {
        u16Value = static_cast<uint16_t>(u16Value * 10 + (a_szDigits[sizetDigit] - '0'));
    }
    return u16Value;
}

// The start time of a run folder's name down to the minute, as UTC seconds.
int64_t TimeOfName(const char *a_szName)
{
    const char *pszDigits = a_szName + SIZET_LOGPREFIX;
    OsTimeRecord timerecord = {};
    timerecord.u16Year = DigitsOf(pszDigits, 4);
    timerecord.u16Month = DigitsOf(pszDigits + 4, 2);
    timerecord.u16Day = DigitsOf(pszDigits + 6, 2);
    timerecord.u16Hour = DigitsOf(pszDigits + 8, 2);
    timerecord.u16Minute = DigitsOf(pszDigits + 10, 2);
    int64_t s64Time = 0;
    OsTimeToTimet(&timerecord, &s64Time);
    return s64Time;
}

bool StopRequested(COsThread *a_posthread)
{
    return a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN;
}

// The parent of this run's log folder, and its parent again when that is a
// "log." folder too. False when nothing but the root would be left.
bool SearchFolder(const char *a_szLogDirectory, char *a_szFolder)
{
    SStrCpy(a_szFolder, OS_CFG_PATHSIZE, a_szLogDirectory);
    size_t sizetFolder = 0;
    char *pszName = nullptr;
    OsFilePathSplit(a_szFolder, &sizetFolder, nullptr);
    a_szFolder[sizetFolder] = '\0';
    OsFilePathSplit(a_szFolder, &sizetFolder, &pszName);
    if (strstr(pszName, s_szlogprefix) != nullptr) {
        a_szFolder[sizetFolder] = '\0';
    }
    return a_szFolder[0] == '/' && a_szFolder[1] != '\0';
}

// Keeps the list in descending order of path: the new item goes behind the
// last one that is not smaller.
void Insert(COsLnk *a_poslnk, const char *a_szPath, int64_t a_s64Time)
{
    OsCfgLogFolder oscfglogfolder = {};
    SStrCpy(oscfglogfolder.szPath, sizeof(oscfglogfolder.szPath), a_szPath);
    oscfglogfolder.s64Time = a_s64Time;
    const OsCfgLogFolder *poscfglogfolderAfter = nullptr;
    for (auto *poscfglogfolder =
             static_cast<const OsCfgLogFolder *>(a_poslnk->GetFirst(s_szlockowner, __FILE__, __LINE__, 1));
         poscfglogfolder != nullptr;
         poscfglogfolder = static_cast<const OsCfgLogFolder *>(a_poslnk->GetNext(poscfglogfolder))) {
        if (strcmp(poscfglogfolder->szPath, oscfglogfolder.szPath) >= 0) {
            poscfglogfolderAfter = poscfglogfolder;
        }
    }
    a_poslnk->Add(&oscfglogfolder, poscfglogfolderAfter, poscfglogfolderAfter == nullptr ? 1 : 0);
}

// False when a stop request ended the listing.
bool ListFolders(COsLnk *a_poslnk, const char *a_szFolder, COsThread *a_posthread)
{
    char szPattern[OS_CFG_PATHSIZE];
    SStrCpy(szPattern, sizeof(szPattern), a_szFolder);
    if (PathAppend(szPattern, sizeof(szPattern), "log.*") == 0) {
        return true;
    }
    OsFileInfo osfileinfo = {};
    bool blComplete = true;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
        // A link is never a folder here, so none is listed and none followed.
        if (osfileinfo.eosfiletype != OS_FILETYPE_DIRECTORY || !IsRunFolderName(osfileinfo.szName)) {
            continue;
        }
        if (StopRequested(a_posthread)) {
            blComplete = false;
            break;
        }
        Insert(a_poslnk, osfileinfo.szPath, TimeOfName(osfileinfo.szName));
    }
    OsFileFindClose(&osfileinfo);
    return blComplete;
}

// The newest LogBackup groups stay, at least one: a group is a folder and
// the older ones that started up to 30 minutes before it.
void Select(COsLnk *a_poslnk, int32_t a_lLogBackup)
{
    int32_t lGroups = 0;
    int64_t s64GroupTime = 0;
    auto *poscfglogfolder = static_cast<OsCfgLogFolder *>(a_poslnk->GetFirst(s_szlockowner, __FILE__, __LINE__, 1));
    if (poscfglogfolder != nullptr) {
        poscfglogfolder->blKeep = 1;
        s64GroupTime = poscfglogfolder->s64Time;
        poscfglogfolder = static_cast<OsCfgLogFolder *>(a_poslnk->GetNext(poscfglogfolder));
    }
    for (; poscfglogfolder != nullptr;
         poscfglogfolder = static_cast<OsCfgLogFolder *>(a_poslnk->GetNext(poscfglogfolder))) {
        if (poscfglogfolder->s64Time + S64_GROUPSECONDS >= s64GroupTime) {
            poscfglogfolder->blKeep = 1;
            continue;
        }
        if (++lGroups >= a_lLogBackup) {
            break;
        }
        poscfglogfolder->blKeep = 1;
        s64GroupTime = poscfglogfolder->s64Time;
    }
    a_poslnk->Unlock();
}

// A folder whose "log.lock" cannot be had belongs to a running program.
bool IsHeld(COsFile *a_posfile, const char *a_szFolder)
{
    char szLock[OS_CFG_PATHSIZE];
    SStrCpy(szLock, sizeof(szLock), a_szFolder);
    if (PathAppend(szLock, sizeof(szLock), s_szloglock) == 0) {
        return true;
    }
    EOSSTS eossts = a_posfile->Open(szLock, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE);
    a_posfile->Close();
    return eossts == OS_STS_SHARINGVIOLATION;
}

void DeleteUnkept(COsLnk *a_poslnk, COsThread *a_posthread)
{
    COsFile *posfile = NewTraced<COsFile>("COsFile");
    if (posfile == nullptr) {
        return;
    }
    for (auto *poscfglogfolder =
             static_cast<const OsCfgLogFolder *>(a_poslnk->GetFirst(s_szlockowner, __FILE__, __LINE__, 1));
         poscfglogfolder != nullptr;
         poscfglogfolder = static_cast<const OsCfgLogFolder *>(a_poslnk->GetNext(poscfglogfolder))) {
        if (poscfglogfolder->blKeep != 0) {
            continue;
        }
        if (StopRequested(a_posthread)) {
            break;
        }
        if (!IsHeld(posfile, poscfglogfolder->szPath)) {
            OsFileDelete(poscfglogfolder->szPath, OS_FILETYPE_DIRECTORY, 1, 0);
        }
    }
    a_poslnk->Unlock();
    DeleteTraced(posfile);
}

// This run's "log.lock", opened once; false when no file object can be had.
bool HoldLogLock(OsCfgBlock *a_poscfgblock, const char *a_szLogDirectory)
{
    COsFile *posfile = a_poscfgblock->m_posfileLogLock;
    if (posfile == nullptr) {
        posfile = NewTraced<COsFile>("COsFile");
        if (posfile == nullptr) {
            return false;
        }
        a_poscfgblock->m_posfileLogLock = posfile;
    }
    if (posfile->IsOpen()) {
        return true;
    }
    char szLock[OS_CFG_PATHSIZE];
    SStrCpy(szLock, sizeof(szLock), a_szLogDirectory);
    // Not being able to hold it only leaves this run's folder unprotected.
    if (PathAppend(szLock, sizeof(szLock), s_szloglock) != 0) {
        posfile->Open(szLock, OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE);
    }
    return true;
}

} // namespace

void COsCfgImpl::ManageLogDirectories(COsThread *a_posthread)
{
    // A copy of its own: a repeated folder set-up may rewrite the member
    // while the pass deletes. An empty or relative folder would point the
    // search somewhere else.
    char szLogDirectory[OS_CFG_PATHSIZE];
    SStrCpy(szLogDirectory, sizeof(szLogDirectory), m_poscfgblock->m_szLogDirectory);
    if (szLogDirectory[0] != '/') {
        return;
    }
    COsLnk *poslnk = NewTraced<COsLnk>("COsLnk", static_cast<uint32_t>(sizeof(OsCfgLogFolder)), U32_FOLDERSPERCHUNK);
    if (poslnk == nullptr) {
        return;
    }
    char szFolder[OS_CFG_PATHSIZE];
    if (HoldLogLock(m_poscfgblock, szLogDirectory)) {
        // The thread's own end pointer: the shared one is for the start-up.
        auto lLogBackup = static_cast<int32_t>(strtol(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGBACKUP), nullptr, 0));
        if (lLogBackup != L_LOGBACKUPOFF && SearchFolder(szLogDirectory, szFolder) &&
            ListFolders(poslnk, szFolder, a_posthread)) {
            Select(poslnk, lLogBackup);
            DeleteUnkept(poslnk, a_posthread);
        }
    }
    DeleteTraced(poslnk);
}

void COsCfgImpl::ReleaseLogLock()
{
    DeleteTraced(m_poscfgblock->m_posfileLogLock);
}

void COsCfgImpl::StopManageLogDirectories()
{
    DeleteTraced(m_poscfgblock->m_posthreadManageLogDirectories);
}

uint32_t OsCfgManageLogDirectoriesProc(COsThread *a_posthread)
{
    static_cast<COsCfgImpl *>(a_posthread->GetData())->ManageLogDirectories(a_posthread);
    a_posthread->Exit();
    return 0;
}
