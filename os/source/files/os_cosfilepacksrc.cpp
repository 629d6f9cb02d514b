/*
 * Opens the source of one package entry along a fixed fallback chain: the file itself, retried
 * after a sharing violation, else a copy of it, else a short text naming the open failure. Copies
 * and texts live in a private work folder that WorkName creates on first need and that
 * OsFilePackWorkFolderRemove deletes. The folder name buffer is the state the calls share: empty
 * means the folder is not made yet. Whatever was opened sits on the caller's COsFile at offset
 * zero, and a_szTemp names any file the caller must delete after packing.
 */
#include "os_cosfilepacksrc.h"

#include <cstring>

#include "fileops.h"
#include "os_coscfg.h"
#include "os_cosfilepacklist.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_costime.h"

namespace {

// Pause between open attempts after a sharing violation.
constexpr int32_t kRetryMs = 100;
// Total opens for a sharing violation, the first one included: with 2 there is one retry.
constexpr int kOpenTries = 2;

// Files that their owner holds open on purpose: waiting will not free them.
bool RetryWorthwhile(const char *a_szFilename)
{
    // Matched as substrings anywhere in the name, so "a.xml.bak" or "online_notes" are not retried
    // either.
    static const char *const s_aszHeld[] = {".lock", ".xml", "ui.log", "online"};
    for (const char *pszHeld : s_aszHeld) {
        if (strstr(a_szFilename, pszHeld) != nullptr) {
            return false;
        }
    }
    return true;
}

EOSSTS OpenForReading(COsFile *a_posfile, const char *a_szFilename)
{
    return a_posfile->Open(a_szFilename, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ);
}

// A name in the call's work folder, which the first name asked for makes.
bool WorkName(char *a_szTemp, size_t a_sizetTemp, char *a_szWorkFolder, const char *a_szName)
{
    // The folder is made only when its buffer is empty, so one packaging call shares one folder
    // across entries. A failed create leaves the buffer empty, and the next entry tries again.
    // a_szWorkFolder must hold OS_FILE_PATHSIZE bytes.
    if (a_szWorkFolder[0] == '\0' && OsFilePackWorkFolderCreate(a_szWorkFolder, OS_FILE_PATHSIZE) != OS_STS_SUCCESS) {
        return false;
    }
    SStrCpy(a_szTemp, a_sizetTemp, a_szWorkFolder);
    // PathAppend answers 0 when the joined name does not fit, and it leaves a_szTemp empty then.
    return PathAppend(a_szTemp, a_sizetTemp, a_szName) != 0;
}

// Opens a copy of the file in the work folder; false with a_szTemp empty.
bool OpenCopy(COsFile *a_posfile, const char *a_szFilename, char *a_szWorkFolder, char *a_szTemp,
              size_t a_sizetTemp)
{
    // The copy always has the same name in the work folder, so a later copy overwrites an earlier
    // one.
    if (!WorkName(a_szTemp, a_sizetTemp, a_szWorkFolder, "copy.tmp") ||
        OsFileCopy(a_szFilename, a_szTemp) != OS_STS_SUCCESS) {
        a_szTemp[0] = '\0';
        return false;
    }
    if (OpenForReading(a_posfile, a_szTemp) == OS_STS_SUCCESS) {
        return true;
    }
    // A copy that cannot be opened is removed at once, so a_szTemp never names a file the caller
    // would have to clean up.
    OsFileDelete(a_szTemp, OS_FILETYPE_FILE, 0, 0);
    a_szTemp[0] = '\0';
    OS_LOG(OS_LOGLEVEL_ERROR, "Unable to copy file's contents...<%s>", a_szFilename);
    return false;
}

// The text that stands in for the file's content, open at its start.
EOSSTS OpenProxy(COsFile *a_posfile, EOSSTS a_eosstsOpen, char *a_szWorkFolder, char *a_szTemp,
                 size_t a_sizetTemp)
{
    char szText[128];
    // The message is "Unable to package file: eossts=0x" plus at most 8 hex digits and CRLF, about
    // 43 characters, so it fits the 128-byte buffer.
    OsFilePackProxyText(szText, sizeof(szText), a_eosstsOpen);
    if (!WorkName(a_szTemp, a_sizetTemp, a_szWorkFolder, "package.proxy")) {
        a_szTemp[0] = '\0';
        return OS_STS_FAIL;
    }
    // Created fresh or truncated, and opened read-write because the same handle first writes the
    // text and then serves it to the reader.
    if (a_posfile->Open(a_szTemp, OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", a_szTemp);
        a_szTemp[0] = '\0';
        return OS_STS_FAIL;
    }
    // Names the step that failed, so the one log call below reports the right step.
    const char *szFailure = "Write failed...<%s>";
    uint32_t u32Text = static_cast<uint32_t>(strlen(szText));
    uint32_t u32Written = 0;
    EOSSTS eossts = a_posfile->Write(szText, u32Text, &u32Written);
    // A short write counts as a failure, so an entry never holds a cut message.
    if (eossts == OS_STS_SUCCESS && u32Written != u32Text) {
        eossts = OS_STS_FAIL;
    }
    if (eossts == OS_STS_SUCCESS) {
        szFailure = "SetFilePointer64 failed...<%s>";
        // Rewinding hands the caller the text from its start, as if a file had just been opened.
        eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
    }
    if (eossts == OS_STS_SUCCESS) {
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, szFailure, a_szTemp);
    // On any failure the proxy is closed and deleted and a_szTemp is emptied, so a failing status
    // never comes with a temporary file.
    a_posfile->Close();
    OsFileDelete(a_szTemp, OS_FILETYPE_FILE, 0, 0);
    a_szTemp[0] = '\0';
    return eossts;
}

} // namespace

EOSSTS OsFileProtectedModeCopy(const char *a_szFilename, const char *a_szNewFilename)
{
    if (a_szFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    if (a_szNewFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szNewFilename is NULL...");
        return OS_STS_BADARG;
    }
    // No process runs in a browser's protected mode here, so the save
    // dialog that would take over is never the answer: always the plain copy.
    return OsFileCopy(a_szFilename, a_szNewFilename);
}

EOSSTS OsFilePackWorkFolderCreate(char *a_szFolder, size_t a_sizetFolder)
{
    char szLog[OS_FILE_PATHSIZE] = "";
    SStrCpy(szLog, sizeof(szLog), OsCfgText(OS_CFGTAG_LOGDIRECTORY));
    // Without a log folder the current folder holds it, never the root.
    if (szLog[0] == '\0' && OsFileGetCurrentDirectory(szLog, sizeof(szLog)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "no folder for package copies...");
        return OS_STS_FAIL;
    }
    // OsPlatPrivateFolder makes a folder under szLog whose name starts with "package." and writes
    // its name to a_szFolder.
    EOSSTS eossts = OsPlatPrivateFolder(szLog, "package.", a_szFolder, a_sizetFolder);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unable to make a folder for package copies...<%s> %d", szLog,
               static_cast<int>(eossts));
        // Emptied on failure so that callers and WorkName see "not made" rather than a stale name.
        a_szFolder[0] = '\0';
    }
    return eossts;
}

void OsFilePackWorkFolderRemove(char *a_szFolder)
{
    // An empty name means no folder was made, so nothing is deleted.
    if (a_szFolder[0] == '\0') {
        return;
    }
    OsFileDelete(a_szFolder, OS_FILETYPE_DIRECTORY, 1, 0);
    // Emptied so that a second remove, or a later WorkName, starts from "not made".
    a_szFolder[0] = '\0';
}

uint32_t OsFilePackProxyText(char *a_szText, size_t a_sizetText, EOSSTS a_eossts)
{
    int lLength = SStrPrintf(a_szText, a_sizetText, "Unable to package file: eossts=0x%x\r\n",
                             static_cast<unsigned>(a_eossts));
    // A negative print result becomes 0, so the length is never a wrapped, huge value.
    return lLength > 0 ? static_cast<uint32_t>(lLength) : 0;
}

EOSSTS OsFilePackOpenRetry(COsFile *a_posfile, const char *a_szFilename, EOSSTS *a_peosstsFirst)
{
    *a_peosstsFirst = OpenForReading(a_posfile, a_szFilename);
    EOSSTS eossts = *a_peosstsFirst;
    // Checked once, before the loop: for a held file the first status is final.
    bool blRetry = RetryWorthwhile(a_szFilename);
    // Trace with kOpenTries 2: the first open fails with a sharing violation; lTry 1 sleeps and
    // opens again; if that also fails, lTry 2 sleeps and stops, answering the second status. Any
    // other status ends the loop at once.
    for (int lTry = 1; eossts == OS_STS_SHARINGVIOLATION && blRetry; ++lTry) {
        OsSleep(kRetryMs);
        if (lTry == kOpenTries) {
            break;
        }
        eossts = OpenForReading(a_posfile, a_szFilename);
    }
    return eossts;
}

EOSSTS OsFilePackSourceOpen(COsFile *a_posfile, const char *a_szFilename, char *a_szWorkFolder,
                            bool a_blFirstStatus, char *a_szTemp, size_t a_sizetTemp,
                            EOSFILEPACKSOURCE *a_peosfilepacksource)
{
    // Emptied first so that the direct-open path reports no temporary file.
    a_szTemp[0] = '\0';
    EOSSTS eosstsFirst = OS_STS_FAIL;
    EOSSTS eosstsLast = OsFilePackOpenRetry(a_posfile, a_szFilename, &eosstsFirst);
    if (eosstsLast == OS_STS_SUCCESS) {
        *a_peosfilepacksource = OS_FILEPACKSOURCE_FILE;
        return OS_STS_SUCCESS;
    }
    // Any failure of the direct open falls back to a copy, not only a sharing violation.
    if (OpenCopy(a_posfile, a_szFilename, a_szWorkFolder, a_szTemp, a_sizetTemp)) {
        *a_peosfilepacksource = OS_FILEPACKSOURCE_COPY;
        return OS_STS_SUCCESS;
    }
    *a_peosfilepacksource = OS_FILEPACKSOURCE_PROXY;
    // Example: if a sharing violation is followed by a different failure on the retry, the text
    // names the violation only when a_blFirstStatus is set. The source is marked as proxy even if
    // making the proxy fails.
    return OpenProxy(a_posfile, a_blFirstStatus ? eosstsFirst : eosstsLast, a_szWorkFolder, a_szTemp, a_sizetTemp);
}

EOSSTS OsFileOpenPackSource(OsFilePackageData *a_posfilepackagedata, const char *a_szFilename, char *a_szTemp,
                            size_t a_sizetTemp, EOSFILEPACKSOURCE *a_peosfilepacksource)
{
    // OsFilePackSourceOpen writes a_szTemp[0] without checking it, so the buffer is checked here.
    if (a_posfilepackagedata == nullptr || a_szFilename == nullptr || a_szTemp == nullptr || a_sizetTemp == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_BADARG;
    }
    // A local receives the source kind, so the caller's pointer may be null.
    EOSFILEPACKSOURCE eosfilepacksource = OS_FILEPACKSOURCE_FILE;
    EOSSTS eossts = OsFilePackSourceOpen(&a_posfilepackagedata->osfileSource, a_szFilename,
                                         a_posfilepackagedata->szWorkFolder, false, a_szTemp, a_sizetTemp,
                                         &eosfilepacksource);
    if (a_peosfilepacksource != nullptr) {
        *a_peosfilepacksource = eosfilepacksource;
    }
    return eossts;
}
