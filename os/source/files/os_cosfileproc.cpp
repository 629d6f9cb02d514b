/*
 * Implements platform services: finding running processes whose loaded modules lie under given
 * folders, sending an F12 key press with modifiers, sending raw bytes to a printer, and playing
 * sounds. The process search prepares the folder list once. Placeholder tokens are replaced by
 * environment or default values, folders are made absolute, and resolved link targets are added.
 * It then walks every module of every process through TakeModule, which fills a caller-owned array
 * and is the only writer of ProcessSearch. The print path nests its calls so each start that
 * succeeded gets its matching end. The key path releases each held modifier when a later step
 * fails.
 */
#include "os_cosfileproc.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fullpath.h"
#include "knownfolder.h"
#include "os_coscfgsecurity.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_cosfilepath.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "playsound.h"
#include "process.h"
#include "rawprint.h"
#include "sendinput.h"
#include "threadinfo.h"

// Default for both program-files tokens when the environment gives no value.
const char OS_FILEPROC_PROGRAMFILES[] = "/opt";

namespace {

// Size of each token value, terminator included.
constexpr size_t kTokenSize = 128;
// Ids up to this one are the system's own, never searched.
constexpr uint64_t kLowestProcessId = 4;
// The walk stops once this many records are filled, so it never writes the last record of the
// allocation.
constexpr size_t kFilledMax = OS_FILEPROCESS_RECORDS - 1;

struct FolderToken {
    const char *pszToken;
    const char *pszVariable;
};

// Placeholders recognised in folder names, each with the environment variable read for it;
// ReadFolderValues keeps the same index order.
constexpr FolderToken kFolderTokens[] = {
    {"@@@SYSTEMROOT@@@", "systemroot"},
    {"@@@PROGRAMFILES@@@", "programfiles"},
    {"@@@PROGRAMFILESX86@@@", "programfilesx86"},
};

// The folders' values in the order of kFolderTokens.
struct FolderValues {
    char aszValue[std::size(kFolderTokens)][kTokenSize];
};

void ReadFolderValues(FolderValues *a_pfoldervalues)
{
    char szWindows[kTokenSize] = {};
    OsPlatGetWindowsDirectory(szWindows, sizeof(szWindows));
    // Defaults by index: the system directory for the first token, OS_FILEPROC_PROGRAMFILES for
    // the other two.
    const char *apszDefault[] = {szWindows, OS_FILEPROC_PROGRAMFILES, OS_FILEPROC_PROGRAMFILES};
    for (size_t i = 0; i < std::size(kFolderTokens); ++i) {
        char *pszValue = a_pfoldervalues->aszValue[i];
        pszValue[0] = '\0';
        // A failed lookup falls back to the default here, so every value is set either way.
        if (GetEnv(kFolderTokens[i].pszVariable, apszDefault[i], kTokenSize, pszValue, true) != OS_STS_SUCCESS) {
            SStrCpy(pszValue, kTokenSize, apszDefault[i]);
        }
    }
}

// The absolute folder, tokens replaced and '/' separators, without a
// trailing '/'; false when it is dropped.
bool PrepareFolder(const char *a_szFolder, const FolderValues &a_foldervalues, std::string *a_pszFolder)
{
    char szFolder[OS_FILEPROCESS_TEXTSIZE];
    // A cut folder would match more than was asked for.
    if (strnlen(a_szFolder, sizeof(szFolder)) >= sizeof(szFolder)) {
        return false;
    }
    SStrCpy(szFolder, sizeof(szFolder), a_szFolder);
    for (size_t i = 0; i < std::size(kFolderTokens); ++i) {
        // The strstr test skips the replace for absent tokens; a failing replace, for instance one
        // that would not fit, drops the folder.
        if (strstr(szFolder, kFolderTokens[i].pszToken) != nullptr &&
            SStrReplace(szFolder, sizeof(szFolder), kFolderTokens[i].pszToken, a_foldervalues.aszValue[i], true) !=
                OS_STS_SUCCESS) {
            return false;
        }
    }
    char16_t wszFolder[OS_FILEPROCESS_TEXTSIZE];
    char16_t wszFull[OS_FILEPROCESS_TEXTSIZE];
    uint32_t u32Full = 0;
    // The path is resolved in UTF-16; a failed conversion leaves u32Full at 0 and drops the
    // folder.
    if (COsLocale::CopyStringFromUtf8(wszFolder, std::size(wszFolder), szFolder) > 0) {
        u32Full = LockGetFullPathName(wszFolder, wszFull, OS_FILEPROCESS_TEXTSIZE);
    }
    // An answer at or above the buffer size means the full path did not fit.
    if (u32Full == 0 || u32Full >= OS_FILEPROCESS_TEXTSIZE ||
        COsLocale::CopyUtf8FromUnicode(szFolder, sizeof(szFolder), wszFull, -1) <= 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "LockGetFullPathName failed...<%s>", a_szFolder);
        return false;
    }
    size_t sizetFolder = OsFilePathNormalize(szFolder, '/');
    while (sizetFolder > 0 && szFolder[sizetFolder - 1] == '/') {
        szFolder[--sizetFolder] = '\0';
    }
    *a_pszFolder = szFolder;
    return true;
}

// Each usable folder, and its resolved form where a link leads elsewhere:
// the maps lists show resolved paths.
std::vector<std::string> PrepareFolders(const char *const *a_aszFolders)
{
    FolderValues foldervalues;
    ReadFolderValues(&foldervalues);
    std::vector<std::string> vecFolders;
    // The list ends at a null pointer or at the first empty string; entries after that are
    // ignored.
    for (const char *const *ppszFolder = a_aszFolders; *ppszFolder != nullptr && **ppszFolder != '\0';
         ++ppszFolder) {
        std::string szFolder;
        if (!PrepareFolder(*ppszFolder, foldervalues, &szFolder)) {
            continue;
        }
        char szResolved[OS_FILEPROCESS_TEXTSIZE];
        // Folders are kept without their trailing '/', the root as "".
        if (!szFolder.empty() &&
            OsPlatGetResolvedPath(szFolder.c_str(), szResolved, sizeof(szResolved)) == OS_STS_SUCCESS &&
            szFolder != szResolved) {
            // The resolved form is stored before the folder as given; a link that resolves to "/"
            // is stored as "", matching how the root is kept.
            vecFolders.emplace_back(strcmp(szResolved, "/") == 0 ? "" : szResolved);
        }
        vecFolders.push_back(std::move(szFolder));
    }
    return vecFolders;
}

// State shared by OsFileFindProcessesIn and each TakeModule callback through the walk's user
// pointer; sizetFilled counts the records written and indexes the next one.
struct ProcessSearch {
    std::vector<std::string> vecFolders;
    OsFileProcess *posfileprocess;
    size_t sizetFilled;
    // The caller's own process id, which TakeModule skips.
    uint64_t u64Self;
    // When set, only the first matching module of each process is recorded.
    bool blFirstModuleOnly;
};

bool IsInFolder(const char *a_szModule, const std::vector<std::string> &a_vecFolders)
{
    for (const std::string &szFolder : a_vecFolders) {
        // A prefix match is not enough: the next character must be '/', so "/opt/app" matches
        // "/opt/app/lib.so" but not "/opt/application/x". The root, kept as "", matches every
        // absolute module path.
        if (strncmp(a_szModule, szFolder.c_str(), szFolder.size()) == 0 && a_szModule[szFolder.size()] == '/') {
            return true;
        }
    }
    return false;
}

EOSPLATWALK TakeModule(const OsPlatProcessModule *a_pmodule, void *a_pvUser)
{
    ProcessSearch *psearch = static_cast<ProcessSearch *>(a_pvUser);
    // System ids, this process, and images too long for a record skip the rest of the process.
    if (a_pmodule->u64ProcessId <= kLowestProcessId || a_pmodule->u64ProcessId == psearch->u64Self ||
        strlen(a_pmodule->szImage) >= OS_FILEPROCESS_TEXTSIZE) {
        return OS_PLATWALK_NEXTPROCESS;
    }
    // A module that is too long or in no listed folder skips only that module, so later modules of
    // the same process are still checked.
    if (strlen(a_pmodule->szModule) >= OS_FILEPROCESS_TEXTSIZE ||
        !IsInFolder(a_pmodule->szModule, psearch->vecFolders)) {
        return OS_PLATWALK_NEXTMODULE;
    }
    // Filled in place: the array's zero bytes behind each text stay.
    OsFileProcess *posfileprocess = &psearch->posfileprocess[psearch->sizetFilled++];
    SStrCpy(posfileprocess->szImage, sizeof(posfileprocess->szImage), a_pmodule->szImage);
    SStrCpy(posfileprocess->szModule, sizeof(posfileprocess->szModule), a_pmodule->szModule);
    posfileprocess->u64ProcessId = a_pmodule->u64ProcessId;
    // Checked after each write: at kFilledMax records the walk stops, so the array is never
    // overrun.
    if (psearch->sizetFilled == kFilledMax) {
        return OS_PLATWALK_STOP;
    }
    return psearch->blFirstModuleOnly ? OS_PLATWALK_NEXTPROCESS : OS_PLATWALK_NEXTMODULE;
}

int CompareRecords(const void *a_pvLeft, const void *a_pvRight)
{
    // Compares the whole records byte by byte, so identical records end up next to each other.
    return memcmp(a_pvLeft, a_pvRight, sizeof(OsFileProcess));
}

} // namespace

EOSSTS OsFileFindProcesses(const char *const *a_aszFolders, OsFileProcess **a_pposfileprocess,
                           uint8_t a_blFirstModuleOnly)
{
    return OsFileFindProcessesIn(nullptr, a_aszFolders, a_pposfileprocess, a_blFirstModuleOnly);
}

EOSSTS OsFileFindProcessesIn(const char *a_szProcRoot, const char *const *a_aszFolders,
                             OsFileProcess **a_pposfileprocess, uint8_t a_blFirstModuleOnly)
{
    if (a_aszFolders == nullptr || a_pposfileprocess == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_BADARG;
    }
    *a_pposfileprocess = static_cast<OsFileProcess *>(
        OsMemAlloc(OS_FILEPROCESS_RECORDS * sizeof(OsFileProcess), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (*a_pposfileprocess == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return OS_STS_NOMEMORY;
    }
    ProcessSearch search{PrepareFolders(a_aszFolders), *a_pposfileprocess, 0, OsPlatGetCurrentProcessId(),
                         a_blFirstModuleOnly != 0};
    // With no usable folder the array is returned with nothing filled, and no process is walked.
    if (search.vecFolders.empty()) {
        return OS_STS_SUCCESS;
    }
    // An unlisted /proc is no answer: "no process" would read as one.
    EOSSTS eossts = OsPlatProcessWalkModules(a_szProcRoot, TakeModule, &search);
    // On a failed walk the array is freed and the out pointer set to null, so the caller never
    // sees a partial list.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "EnumProcesses failed...%d", static_cast<int>(eossts));
        OsMemFree(*a_pposfileprocess, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        *a_pposfileprocess = nullptr;
        return OS_STS_FAIL;
    }
    // Only the filled records are sorted; the rest of the array stays as allocated.
    qsort(search.posfileprocess, search.sizetFilled, sizeof(OsFileProcess), CompareRecords);
    return OS_STS_SUCCESS;
}

namespace {

// One key event in the sequence, with the log text for its failure.
struct KeyStep {
    uint16_t u16VirtualKey;
    bool blDown;
    const char *pszFailure;
};

// The index order is shared with the two failure tables and with the flags in OsFileSendKey.
constexpr uint16_t kModifierKeys[] = {OS_PLAT_VK_SHIFT, OS_PLAT_VK_CONTROL, OS_PLAT_VK_MENU};
constexpr const char *kModifierDownFailures[] = {"SendInput(Shift key) failed...", "SendInput(Ctrl key) failed...",
                                                 "SendInput(Menu key) failed..."};
constexpr const char *kModifierUpFailures[] = {"Key up(Shift key) failed...", "Key up(Ctrl key) failed...",
                                               "Key up(Menu key) failed..."};

// A refused input must not leave a modifier held for the whole desktop.
void ReleaseModifiers(COsPlatSendInput *a_posplatsendinput, const std::vector<uint16_t> &a_vecHeld)
{
    // Released in the reverse order of pressing.
    for (auto it = a_vecHeld.rbegin(); it != a_vecHeld.rend(); ++it) {
        a_posplatsendinput->Key(*it, false);
    }
}

void LogRefusal(const char *a_szFunction, EOSSTS a_eossts)
{
    // Only OS_STS_NOTSUPPORTED gets this extra line; the caller has already logged the failed
    // step.
    if (a_eossts == OS_STS_NOTSUPPORTED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s: not available...", a_szFunction);
    }
}

} // namespace

EOSSTS OsFileSendKey(EOSFILEKEY a_eosFileKey, uint8_t a_blShift, uint8_t a_blCtrl, uint8_t a_blMenu)
{
    // F12 is the only key this function sends.
    if (a_eosFileKey != OS_FILEKEY_F12) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_eosFileKey is bad...");
        return OS_STS_FAIL;
    }
    const bool ablModifier[] = {a_blShift != 0, a_blCtrl != 0, a_blMenu != 0};
    std::vector<KeyStep> vecSteps;
    for (size_t i = 0; i < std::size(kModifierKeys); ++i) {
        if (ablModifier[i]) {
            vecSteps.push_back({kModifierKeys[i], true, kModifierDownFailures[i]});
        }
    }
    // Example with Shift and Ctrl: Shift down, Ctrl down, F12 down, F12 up, Shift up, Ctrl up.
    vecSteps.push_back({OS_PLAT_VK_F12, true, "SendInput(input key) failed..."});
    vecSteps.push_back({OS_PLAT_VK_F12, false, "Key up(input key) failed..."});
    for (size_t i = 0; i < std::size(kModifierKeys); ++i) {
        if (ablModifier[i]) {
            vecSteps.push_back({kModifierKeys[i], false, kModifierUpFailures[i]});
        }
    }
    COsPlatSendInput *posplatsendinput = OsPlatSendInputGet();
    std::vector<uint16_t> vecHeld;
    // vecHeld tracks the modifiers that are down, so a failure at any step releases exactly those.
    for (const KeyStep &keystep : vecSteps) {
        EOSSTS eossts = posplatsendinput->Key(keystep.u16VirtualKey, keystep.blDown);
        if (eossts != OS_STS_SUCCESS) {
            // F12 failures also log the key value.
            if (keystep.u16VirtualKey == OS_PLAT_VK_F12) {
                OS_LOG(OS_LOGLEVEL_ERROR, "%s%d", keystep.pszFailure, static_cast<int>(a_eosFileKey));
            } else {
                OS_LOG(OS_LOGLEVEL_ERROR, "%s", keystep.pszFailure);
            }
            LogRefusal("OsFileSendKey", eossts);
            ReleaseModifiers(posplatsendinput, vecHeld);
            return OS_STS_FAIL;
        }
        // F12 is not tracked in vecHeld; only modifiers are released on failure.
        if (keystep.u16VirtualKey == OS_PLAT_VK_F12) {
            continue;
        }
        if (keystep.blDown) {
            vecHeld.push_back(keystep.u16VirtualKey);
        } else {
            // Removing the released modifier keeps a failure on a later key-up from releasing it
            // again.
            std::erase(vecHeld, keystep.u16VirtualKey);
        }
    }
    return OS_STS_SUCCESS;
}

namespace {

// Job name and data type passed with every raw print job.
constexpr char kDocumentName[] = "My Document";
constexpr char kDataType[] = "RAW";

bool PrintPage(COsPlatRawPrint *a_posplatrawprint, uint64_t a_u64Printer, const void *a_pvData, uint32_t a_u32Bytes)
{
    if (a_posplatrawprint->StartPage(a_u64Printer) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "StartPagePrinter failed...");
        return false;
    }
    size_t sizetTaken = 0;
    // A partial write counts as a failure, but the page is still ended.
    bool blPrinted = a_posplatrawprint->Write(a_u64Printer, a_pvData, a_u32Bytes, &sizetTaken) == OS_STS_SUCCESS &&
                     sizetTaken == a_u32Bytes;
    if (!blPrinted) {
        OS_LOG(OS_LOGLEVEL_ERROR, "WritePrinter failed...%zu of %u", sizetTaken, a_u32Bytes);
    }
    // EndPage runs even after a failed write, so the page started above is always closed.
    if (a_posplatrawprint->EndPage(a_u64Printer) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "EndPagePrinter failed...");
        blPrinted = false;
    }
    return blPrinted;
}

bool PrintDocument(COsPlatRawPrint *a_posplatrawprint, uint64_t a_u64Printer, const void *a_pvData,
                   uint32_t a_u32Bytes)
{
    if (a_posplatrawprint->StartDocument(a_u64Printer, kDocumentName, kDataType) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "StartDocPrinter failed...");
        return false;
    }
    bool blPrinted = PrintPage(a_posplatrawprint, a_u64Printer, a_pvData, a_u32Bytes);
    // The document is ended whatever happened to the page.
    if (a_posplatrawprint->EndDocument(a_u64Printer) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "EndDocPrinter failed...");
        blPrinted = false;
    }
    return blPrinted;
}

} // namespace

EOSSTS OsFilePrintRaw(const char *a_szPrinter, const void *a_pvData, uint32_t a_u32Bytes)
{
    // A null pointer is allowed only with zero bytes; a null pointer with a nonzero size is
    // refused.
    if (a_szPrinter == nullptr || (a_pvData == nullptr && a_u32Bytes > 0)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_FAIL;
    }
    COsPlatRawPrint *posplatrawprint = OsPlatRawPrintGet();
    uint64_t u64Printer = 0;
    EOSSTS eossts = posplatrawprint->Open(a_szPrinter, &u64Printer);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OpenPrinter failed...<%s>", a_szPrinter);
        LogRefusal("OsFilePrintRaw", eossts);
        return OS_STS_FAIL;
    }
    bool blPrinted = PrintDocument(posplatrawprint, u64Printer, a_pvData, a_u32Bytes);
    // The printer is closed whatever the printing outcome, and a close failure alone fails the
    // call.
    if (posplatrawprint->Close(u64Printer) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ClosePrinter failed...");
        blPrinted = false;
    }
    return blPrinted ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsFile::SoundPlay(const char *a_szSoundName, uint32_t)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_posfileimpl is null...");
        return OS_STS_FAIL;
    }
    if (a_szSoundName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szSoundName is NULL...");
        return OS_STS_BADARG;
    }
    // A cut name would play another file.
    if (strnlen(a_szSoundName, OS_FILEPROCESS_TEXTSIZE) >= OS_FILEPROCESS_TEXTSIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szSoundName is too long...");
        return OS_STS_FAIL;
    }
    // The unnamed second argument is not used; only the name reaches the player.
    EOSSTS eossts = OsPlatPlaySoundGet()->Play(a_szSoundName);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "PlaySound failed...<%s>", a_szSoundName);
        LogRefusal("SoundPlay", eossts);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

void OsFileSoundUnload()
{
    OsPlatPlaySoundGet()->Unload();
}
