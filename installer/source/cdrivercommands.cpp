/*
 * Loads the scanner's driver library and talks to it through XML tasks. DriverLibraryPath builds
 * the library path from the configured system folder, the company, the model and the OEM flag, and
 * reports how long the configured part of that path is. ScannerLibraryLoad checks and loads the
 * library and looks up a named entry point. CDriverCommands keeps one reusable task builder and
 * one reply document in its impl. Each command runs BeginTask, adds its elements and calls
 * EndTask, which closes, numbers and sends the task through the entry point, then checks that the
 * reply's reportstatus reads "success". Commands return 0 on success and 1 on failure.
 */
#include "cdrivercommands.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <strings.h>

#include "lasterror.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfilelib.h"
#include "os_coslog.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"

namespace {

// The entry point that Init looks up in the driver library.
constexpr char DRIVER_ENTRY[] = "DriverEntry";
constexpr char COMPANY_CORLEN[] = "corlen";
constexpr char PREFIX_CRLNTCM[] = "crlntcm_";

// A folder name taken from outside text: no separator, no "." or "..", so
// it stays one folder below its parent.
bool IsPlainName(const char *a_szName)
{
    // Null is not plain, and the empty string is. "a/b" and ".." are refused; "..x" passes.
    return a_szName != nullptr && strpbrk(a_szName, "/\\") == nullptr && strcmp(a_szName, ".") != 0 &&
           strcmp(a_szName, "..") != 0;
}

// Text that no path of ours holds.
bool HasControl(const char *a_szText)
{
    // Read as unsigned, so bytes from 0x80 up, such as UTF-8, pass, and only bytes below 0x20 and
    // 0x7F count.
    for (const unsigned char *pu8 = reinterpret_cast<const unsigned char *>(a_szText); *pu8 != '\0'; ++pu8) {
        if (*pu8 < 0x20 || *pu8 == 0x7F) {
            return true;
        }
    }
    return false;
}

const char *LoggingOf(const char *a_szDebug)
{
    // "0" maps to off and "1" to on; anything else, the empty setting included, maps to custom.
    if (strcasecmp(a_szDebug, "0") == 0) {
        return "off";
    }
    if (strcasecmp(a_szDebug, "1") == 0) {
        return "on";
    }
    return "custom";
}

} // namespace

class CDriverCommandsImpl {
public:
    // The loaded driver library, freed by the destructor.
    OsFileLibrary m_osfilelibrary;
    // One task builder reused by every command, so only one task can be built at a time.
    COsXmlTask *m_posxmltaskTask;
    COsXml *m_posxmlReply;
    // Zero from value-initialisation and raised before each send, so the first task gets id 1.
    int32_t m_lTaskId;
    OsDriverEntry m_pfnDriverEntry;
    // Receives the library path that Init builds.
    char m_szPath[FLASHTENDER_PATHSIZE];
};

EOSSTS DriverLibraryPath(const char *a_szSystemDirectory, const char *a_szCompany, const char *a_szModel,
                         uint8_t a_blOem, const char *a_szLeaf, char *a_szPath, size_t a_sizetPath,
                         size_t *a_psizetTrusted)
{
    // Company and model may be null: a null model is refused below, and a null company is simply
    // not used.
    if (a_szPath == nullptr || a_sizetPath == 0 || a_szLeaf == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "DriverLibraryPath: null argument...");
        return OS_STS_BADARG;
    }
    // Emptied first, so a failing return leaves no partial path for callers that log it.
    a_szPath[0] = '\0';
    const char *pszSystem = a_szSystemDirectory != nullptr ? a_szSystemDirectory : "";
    char szPath[FLASHTENDER_PATHSIZE];
    OsFilePathCopy(szPath, sizeof(szPath), pszSystem);
    // An empty folder would put the library at the root, a relative one in
    // whatever folder the program was started from.
    if (szPath[0] != '/') {
        OS_LOG(OS_LOGLEVEL_ERROR, "SystemDirectory is empty, relative or too long, no library is loaded...<%.200s>",
               pszSystem);
        return OS_STS_BADARG;
    }
    // A company is checked only when one is given.
    if (!IsPlainName(a_szModel) || (a_szCompany != nullptr && !IsPlainName(a_szCompany))) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Model or company is not a plain folder name...<%.64s> <%.64s>",
               a_szModel != nullptr ? a_szModel : "", a_szCompany != nullptr ? a_szCompany : "");
        return OS_STS_BADARG;
    }
    char szFull[FLASHTENDER_PATHSIZE];
    // Without the OEM flag the model gets a fixed prefix; the folder is then cut to
    // FLASHTENDER_MODELSIZE - 1 characters.
    SStrPrintf(szFull, sizeof(szFull), "%s%s", a_blOem != 0 ? "" : "zvs_", a_szModel);
    char szFolder[FLASHTENDER_MODELSIZE];
    SStrNcpy(szFolder, sizeof(szFolder), szFull, sizeof(szFolder) - 1);
    const char *pszCompany = nullptr;
    // An OEM folder takes the given company, or the fixed company when the folder contains either
    // marker. Otherwise there is no company and the folder stays under the system folder itself.
    if (a_blOem != 0) {
        if (a_szCompany != nullptr && a_szCompany[0] != '\0') {
            pszCompany = a_szCompany;
        } else if (strstr(szFolder, "crln_") != nullptr) {
            pszCompany = COMPANY_CORLEN;
        } else if (strstr(szFolder, PREFIX_CRLNTCM) != nullptr) {
            pszCompany = COMPANY_CORLEN;
            // Only a name that begins with the prefix loses it.
            if (strncmp(szFolder, PREFIX_CRLNTCM, strlen(PREFIX_CRLNTCM)) == 0) {
                // Moves the rest down together with its terminator, hence the +1. "crlntcm_ab"
                // becomes "ab", while "x_crlntcm_ab" keeps its name but still gets the fixed
                // company.
                memmove(szFolder, szFolder + strlen(PREFIX_CRLNTCM), strlen(szFolder) - strlen(PREFIX_CRLNTCM) + 1);
            }
        }
    }
    if (pszCompany != nullptr) {
        size_t sizetFolder = 0;
        // With a company, the path is cut back to the folder part of the system folder, so the
        // company folder goes beside the system folder rather than inside it.
        OsFilePathSplit(szPath, &sizetFolder, nullptr);
        szPath[sizetFolder] = '\0';
    }
    // What the configuration names is trusted; what is added below it is not.
    size_t sizetTrusted = strlen(szPath);
    // Trailing slashes are not counted, but a lone "/" keeps its length of 1.
    while (sizetTrusted > 1 && szPath[sizetTrusted - 1] == '/') {
        --sizetTrusted;
    }
    // A zero return from PathAppend is treated as not fitting.
    if (pszCompany != nullptr && PathAppend(szPath, sizeof(szPath), pszCompany) == 0) {
        return OS_STS_NOMEMORY;
    }
    // An empty folder, as from the bare model "crlntcm_", adds nothing, and "lib" goes straight
    // under the company. Then "lib" and the leaf follow in that order.
    if ((szFolder[0] != '\0' && PathAppend(szPath, sizeof(szPath), szFolder) == 0) ||
        PathAppend(szPath, sizeof(szPath), "lib") == 0 || PathAppend(szPath, sizeof(szPath), a_szLeaf) == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "The library path does not fit...<%.200s>", pszSystem);
        return OS_STS_NOMEMORY;
    }
    // A copy that does not fit leaves the output empty.
    if (SStrCpy(a_szPath, a_sizetPath, szPath) != 0) {
        a_szPath[0] = '\0';
        return OS_STS_NOMEMORY;
    }
    if (a_psizetTrusted != nullptr) {
        *a_psizetTrusted = sizetTrusted;
    }
    return OS_STS_SUCCESS;
}

EOSSTS DriverLibraryPathFromConfig(const char *a_szCompany, const char *a_szModel, uint8_t a_blOem,
                                   const char *a_szLeaf, char *a_szPath, size_t a_sizetPath, size_t *a_psizetTrusted)
{
    // Without a configuration the system folder is empty and DriverLibraryPath refuses it; a null
    // value is also read as empty there.
    const char *pszSystem = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY) : "";
    return DriverLibraryPath(pszSystem, a_szCompany, a_szModel, a_blOem, a_szLeaf, a_szPath, a_sizetPath,
                             a_psizetTrusted);
}

CDriverCommands::CDriverCommands() : m_pdrivercommandsimpl(nullptr)
{
    // If any allocation fails, the impl stays null and every method then returns 1 or null.
    CDriverCommandsImpl *pimpl = new (std::nothrow) CDriverCommandsImpl{};
    if (pimpl == nullptr) {
        return;
    }
    pimpl->m_posxmltaskTask = new (std::nothrow) COsXmlTask(nullptr, OS_XMLTASK_MINSIZE);
    pimpl->m_posxmlReply = new (std::nothrow) COsXml();
    if (pimpl->m_posxmltaskTask == nullptr || pimpl->m_posxmlReply == nullptr) {
        delete pimpl->m_posxmltaskTask;
        delete pimpl->m_posxmlReply;
        delete pimpl;
        return;
    }
    m_pdrivercommandsimpl = pimpl;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(pimpl),
                 static_cast<int>(sizeof(CDriverCommandsImpl)), "CDriverCommandsImpl");
}

CDriverCommands::~CDriverCommands()
{
    CDriverCommandsImpl *pimpl = m_pdrivercommandsimpl;
    if (pimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(pimpl));
    // The entry point is cleared before its library is unloaded.
    pimpl->m_pfnDriverEntry = nullptr;
    OsFileSharedLibraryFree(&pimpl->m_osfilelibrary);
    delete pimpl->m_posxmlReply;
    delete pimpl->m_posxmltaskTask;
    delete pimpl;
}

void *ScannerLibraryLoad(const char *a_szCompany, const char *a_szModel, uint8_t a_blOem, const char *a_szLeaf,
                         const char *a_szEntry, OsFileLibrary *a_posfilelibrary, char *a_szPath, size_t a_sizetPath,
                         const char *a_szFile, int a_lLine)
{
    size_t sizetTrusted = 0;
    // In order: the path is built, checked against the length of its configured part, and loaded.
    // Any failure logs at the caller's file and line and returns null, with a_szPath left empty if
    // the path itself failed.
    if (DriverLibraryPathFromConfig(a_szCompany, a_szModel, a_blOem, a_szLeaf, a_szPath, a_sizetPath,
                                    &sizetTrusted) != OS_STS_SUCCESS ||
        !OsFileSharedLibraryTrusted(a_szPath, sizetTrusted, "") ||
        OsFileSharedLibraryLoad(a_posfilelibrary, a_szPath, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) != OS_STS_SUCCESS) {
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "LoadLibrary <%s> could not find or load DLL file...",
                  a_szPath);
        return nullptr;
    }
    void *pvEntry = OsFileSharedLibraryGetProc(a_posfilelibrary, a_szEntry, OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME);
    // A missing entry point is logged and null is returned, while the library stays loaded in the
    // caller's handle until it is freed.
    if (pvEntry == nullptr) {
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "Unabled to load the '%s' function for the <%s> library",
                  a_szEntry, a_szPath);
    }
    return pvEntry;
}

int32_t CDriverCommands::Init(const char *a_szCompany, const char *a_szModel, uint8_t a_blOem)
{
    CDriverCommandsImpl *pimpl = m_pdrivercommandsimpl;
    if (pimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdrivercommandsimpl is null...");
        return 1;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_USBIO, ">>> CDriverCommands::Init()");
    void *pvEntry = ScannerLibraryLoad(a_szCompany, a_szModel, a_blOem, "driver", DRIVER_ENTRY, &pimpl->m_osfilelibrary,
                                       pimpl->m_szPath, sizeof(pimpl->m_szPath), __FILE__, __LINE__);
    if (pvEntry == nullptr) {
        return 1;
    }
    // A failed Init leaves any earlier entry point in place.
    pimpl->m_pfnDriverEntry = reinterpret_cast<OsDriverEntry>(pvEntry);
    return 0;
}

// Uses an entry point that is already at hand, with no library loaded.
int32_t CDriverCommands::InitEntryPoint(OsDriverEntry a_pfnDriverEntry)
{
    if (m_pdrivercommandsimpl == nullptr || a_pfnDriverEntry == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdrivercommandsimpl or the entry point is null...");
        return 1;
    }
    m_pdrivercommandsimpl->m_pfnDriverEntry = a_pfnDriverEntry;
    return 0;
}

const char *CDriverCommands::SendTask(COsXmlTask *a_posxmltask)
{
    CDriverCommandsImpl *pimpl = m_pdrivercommandsimpl;
    if (pimpl == nullptr || a_posxmltask == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdrivercommandsimpl is null...");
        return nullptr;
    }
    if (pimpl->m_pfnDriverEntry == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "No driver entry point, the task is not sent...");
        return nullptr;
    }
    // Each send, a repeated one included, takes the next id.
    a_posxmltask->SetTaskId(++pimpl->m_lTaskId);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "%s", "");
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "<EXE2DRV>%s</EXE2DRV>", a_posxmltask->GetBuffer());
    // Whatever the driver leaves in errno must not show in the lines that
    // follow.
    OsPlatSetLastError(0);
    errno = 0;
    // The reply is returned as the driver gave it, without a copy.
    const char *pszReply = pimpl->m_pfnDriverEntry(a_posxmltask->GetBuffer());
    OsPlatSetLastError(0);
    errno = 0;
    if (pszReply == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DriverEntry answered no reply...");
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "<DRV2EXE>%s</DRV2EXE>", pszReply);
    return pszReply;
}

int32_t CDriverCommands::CheckReply(const char *a_szReply)
{
    CDriverCommandsImpl *pimpl = m_pdrivercommandsimpl;
    if (pimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdrivercommandsimpl is null...");
        return 1;
    }
    COsXml *posxml = pimpl->m_posxmlReply;
    // The reply must have a first child named "reportstatus" whose data reads exactly "success";
    // any other text, the empty text included, gives 1.
    EOSSTS eossts = posxml->DocumentLoad(a_szReply);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Fail to DocumentLoad...%d", static_cast<int>(eossts));
        return 1;
    }
    eossts = posxml->NodeChild();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Fail to get the NodeChild...%d", static_cast<int>(eossts));
        // Each exit after a successful load resets the shared document, so the next reply starts
        // from an empty one.
        posxml->DocumentReset();
        return 1;
    }
    char szText[FLASHTENDER_PATHSIZE];
    szText[0] = '\0';
    if (posxml->NodeGetName(szText, sizeof(szText)) != OS_STS_SUCCESS || strcmp(szText, "reportstatus") != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Fail to get the <reportstatus>...");
        posxml->DocumentReset();
        return 1;
    }
    // A reportstatus without a child is read for its own text.
    posxml->NodeChild();
    szText[0] = '\0';
    posxml->NodeGetData(szText, sizeof(szText), false);
    posxml->DocumentReset();
    return strcmp(szText, "success") == 0 ? 0 : 1;
}

COsXmlTask *CDriverCommands::BeginTask(const char *a_szTask)
{
    if (m_pdrivercommandsimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdrivercommandsimpl is null...");
        return nullptr;
    }
    COsXmlTask *posxmltask = m_pdrivercommandsimpl->m_posxmltaskTask;
    // Restarts the shared builder and returns it; the builder stays owned by the impl.
    posxmltask->TaskBegin(0, 0, nullptr);
    posxmltask->ElementBegin(a_szTask, 1);
    return posxmltask;
}

int32_t CDriverCommands::EndTask(COsXmlTask *a_posxmltask, const char *a_szTask)
{
    // The name must be the one given to BeginTask, since it closes that element.
    a_posxmltask->ElementEnd(a_szTask);
    a_posxmltask->TaskEnd();
    return CheckReply(SendTask(a_posxmltask));
}

int32_t CDriverCommands::InterfaceOpen()
{
    COsXmlTask *posxmltask = BeginTask("interfaceopen");
    if (posxmltask == nullptr) {
        return 1;
    }
    // The debug setting is sent twice: mapped by LoggingOf as the logging mode, and raw as the
    // level.
    const char *pszDebug = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG) : nullptr;
    if (pszDebug == nullptr) {
        pszDebug = "";
    }
    const char *pszVersion = g_poscfg != nullptr ? g_poscfg->GetVersion() : nullptr;
    posxmltask->AddString("callername", "flashtender");
    posxmltask->AddString("versioncallername", pszVersion != nullptr ? pszVersion : "");
    posxmltask->ElementBegin("debug", 2);
    posxmltask->AddString("logging", LoggingOf(pszDebug));
    posxmltask->AddString("logginglevel", pszDebug);
    posxmltask->AddString("imagesfromscanner", "off");
    posxmltask->AddString("imagestoapp", "off");
    posxmltask->ElementEnd("debug");
    posxmltask->ElementBegin("simulate", 2);
    posxmltask->AddString("simulation", "false");
    posxmltask->ElementEnd("simulate");
    return EndTask(posxmltask, "interfaceopen");
}

int32_t CDriverCommands::SessionBegin()
{
    COsXmlTask *posxmltask = BeginTask("sessionbegin");
    if (posxmltask == nullptr) {
        return 1;
    }
    posxmltask->AddString("monitorbuttonevents", "false");
    posxmltask->AddString("language", "auto");
    posxmltask->AddString("ui", "none");
    posxmltask->ElementBegin("profileitem", 2);
    posxmltask->AddCdata("value", "Default");
    posxmltask->ElementEnd("profileitem");
    posxmltask->AddString("compressionallowed", "true");
    return EndTask(posxmltask, "sessionbegin");
}

int32_t CDriverCommands::DownloadBegin(const char *a_szFileName)
{
    if (a_szFileName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szFileName is null...");
        return 1;
    }
    // The driver parses the path as part of the task: markup or an entity
    // in a file name goes in the CDATA form, which "]]>" would end early.
    if (HasControl(a_szFileName)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Refused a package path holding a control character...");
        return 1;
    }
    if (strstr(a_szFileName, "]]>") != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Refused a package path holding \"]]>\"...<%s>", a_szFileName);
        return 1;
    }
    // The file is opened only to check and size it, and is closed before the task is built.
    uint64_t u64Size = 0;
    {
        COsFile osfile;
        if (osfile.Open(a_szFileName, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE) !=
            OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Failed to open file %s...", a_szFileName);
            return 1;
        }
        // The driver would block on a FIFO or read a device without end.
        if (!osfile.IsRegular()) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Refused a package that is not a regular file...<%s>", a_szFileName);
            return 1;
        }
        if (osfile.Size64(&u64Size) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Failed to read the size of file %s...", a_szFileName);
            return 1;
        }
        osfile.Close();
    }
    COsXmlTask *posxmltask = BeginTask("downloadbegin");
    if (posxmltask == nullptr) {
        return 1;
    }
    posxmltask->ElementBegin("datafile", 2);
    // A name holding <, > or & goes as CDATA, other names as plain text. "a&b.fwpkg" is sent as
    // CDATA.
    if (strpbrk(a_szFileName, "<>&") != nullptr) {
        posxmltask->AddCdata("filename", a_szFileName);
    } else {
        posxmltask->AddString("filename", a_szFileName);
    }
    // The whole file is announced from offset 0.
    posxmltask->AddUlong64("datasize", u64Size);
    posxmltask->AddLong("dataoffset", 0);
    posxmltask->ElementEnd("datafile");
    return EndTask(posxmltask, "downloadbegin");
}

int32_t CDriverCommands::SendEmptyTask(const char *a_szTask)
{
    COsXmlTask *posxmltask = BeginTask(a_szTask);
    // Sends the element with no children, and the reply alone decides between 0 and 1.
    return posxmltask != nullptr ? EndTask(posxmltask, a_szTask) : 1;
}

int32_t CDriverCommands::DownloadRun()
{
    // Sends an empty "downloadrun" task.
    return SendEmptyTask("downloadrun");
}

int32_t CDriverCommands::DownloadEnd()
{
    return SendEmptyTask("downloadend");
}

int32_t CDriverCommands::SessionEnd()
{
    return SendEmptyTask("sessionend");
}

int32_t CDriverCommands::InterfaceClose()
{
    return SendEmptyTask("interfaceclose");
}
