/*
 * Runs the installer. The main thread parses the options, makes the wait dialog unless the run is
 * silent, and starts the "Download" worker. It then pumps its message queue until the worker posts
 * FLASHTENDER_WM_DONE, and waits for the worker to end. The worker opens a driver session (Init,
 * InterfaceOpen, SessionBegin) and downloads, either an embedded package through CDeviceCommands
 * or the package file through the driver's tasks. It may reboot the scanner, closes the session
 * and shows the final message. m_lExitCode stays -1 unless the download succeeds, and ExitInstance
 * reports it.
 */
#include "flashtender.h"

#include <cxxabi.h>
#include <exception>
#include <new>

#include "cdevicecommands.h"
#include "consoleui.h"
#include "flashtenderres.h"
#include "msgqueue.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "os_costhread.h"

// Splits at every single space, so two spaces in a row give an empty word: "-s  -r" gives "-s", ""
// and "-r". An empty line gives one empty word. With no space left, substr takes the rest of the
// string.
std::vector<std::string> SplitCommandLine(const std::string &a_szCommandLine)
{
    std::vector<std::string> vecWords;
    size_t sizetStart = 0;
    for (;;) {
        size_t sizetSpace = a_szCommandLine.find(' ', sizetStart);
        vecWords.push_back(a_szCommandLine.substr(sizetStart, sizetSpace - sizetStart));
        if (sizetSpace == std::string::npos) {
            return vecWords;
        }
        sizetStart = sizetSpace + 1;
    }
}

// Skips argv[0] and joins the rest with one space each. An argument that holds spaces is split
// into several words later.
std::string JoinArguments(int a_lArgc, const char *const *a_ppszArgv)
{
    std::string szCommandLine;
    for (int lArg = 1; lArg < a_lArgc; ++lArg) {
        if (lArg > 1) {
            szCommandLine += ' ';
        }
        szCommandLine += a_ppszArgv[lArg];
    }
    return szCommandLine;
}

namespace {

// False, with the exception's text, when the job ended by an exception: a
// library that throws must not leave the main thread waiting for a message
// that never comes. The library is released only once the exception is
// gone, since it may own the exception's code.
bool RunJob(CFlashTenderApp *a_pflashtenderapp, char *a_szWhat, size_t a_sizetWhat)
{
    try {
        a_pflashtenderapp->DownloadJob();
        return true;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const std::exception &exception) {
        SStrCpy(a_szWhat, a_sizetWhat, exception.what());
    } catch (...) {
        SStrCpy(a_szWhat, a_sizetWhat, "not a standard exception");
    }
    return false;
}

} // namespace

uint32_t DownloadThreadProc(COsThread *a_posthread)
{
    if (a_posthread == nullptr) {
        FT_LOG(OS_LOGLEVEL_ERROR, "a_pvArg is NULL...");
        return 0;
    }
    auto pflashtenderapp = static_cast<CFlashTenderApp *>(a_posthread->GetData());
    if (pflashtenderapp == nullptr) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Thread arg is NULL...");
        return 0;
    }
    char szWhat[FLASHTENDER_STRINGSIZE];
    if (!RunJob(pflashtenderapp, szWhat, sizeof(szWhat))) {
        pflashtenderapp->EndJobAfterException(szWhat);
    }
    // The message is the worker's last act: the main thread reads the exit
    // code once it has taken it.
    OsPlatPostThreadMessage(pflashtenderapp->m_u32MainThreadId, FLASHTENDER_WM_DONE, 0, 0);
    a_posthread->Exit();
    return 0;
}

// Records the constructing thread as the one the worker posts its end message to. m_u8Mode 1
// selects the driver download.
CFlashTenderApp::CFlashTenderApp()
    : m_pwaitdlg(nullptr), m_posdrivercommands(nullptr), m_szPackagePath{}, m_szResourceName{}, m_szModel{},
      m_szCompany{}, m_blOem(0), m_szTitle{}, m_u32MainThreadId(0), m_szString{}, m_u8Mode(1), m_blSilent(0),
      m_blReboot(0), m_lExitCode(-1)
{
    OsServicesStart(nullptr);
    m_u32MainThreadId = static_cast<uint32_t>(OsThreadGetThreadId());
}

CFlashTenderApp::~CFlashTenderApp()
{
    OsServicesStop();
}

void CFlashTenderApp::SetCommandLine(const std::string &a_szCommandLine)
{
    m_szCommandLine = a_szCommandLine;
}

int32_t CFlashTenderApp::ExitInstance()
{
    return m_lExitCode;
}

// Only exact words count; any other word is ignored.
void CFlashTenderApp::ParseOptions()
{
    for (const std::string &szWord : SplitCommandLine(m_szCommandLine)) {
        if (szWord == "-s" || szWord == "//s" || szWord == "--silent") {
            m_blSilent = 1;
        } else if (szWord == "-r" || szWord == "//r" || szWord == "--reboot") {
            m_blReboot = 1;
        }
    }
}

void CFlashTenderApp::SetTitle(uint32_t a_u32StringId)
{
    // m_szString is the shared scratch buffer and is overwritten by every later load, so the title
    // keeps its own copy.
    SStrCpy(m_szTitle, sizeof(m_szTitle), LoadLocalizedString(a_u32StringId, m_szString));
}

// The dialog is created even for a silent run, but it is never placed in m_pwaitdlg, so every Show
// function leaves it alone. Always returns false; the run's result is read through ExitInstance.
bool CFlashTenderApp::InitInstance()
{
    COsThread *posthread = new (std::nothrow) COsThread();
    CPleaseWaitDlg *pwaitdlg = new (std::nothrow) CPleaseWaitDlg();
    if (posthread == nullptr || pwaitdlg == nullptr) {
        FT_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        delete posthread;
        delete pwaitdlg;
        return false;
    }
    pwaitdlg->Create();
    pwaitdlg->CenterWindow();
    pwaitdlg->RedrawWindow();
    ParseOptions();
    if (m_blSilent == 0) {
        m_pwaitdlg = pwaitdlg;
        SetTitle(IDS_FLASHTENDER_TITLE);
    }
    if (SelectPackage()) {
        RunDownload(posthread);
    }
    pwaitdlg->DestroyWindow();
    // m_pwaitdlg is cleared before the dialog is deleted, and only after the worker has been
    // waited for.
    m_pwaitdlg = nullptr;
    delete pwaitdlg;
    delete posthread;
    return false;
}

void CFlashTenderApp::RunDownload(COsThread *a_posthread)
{
    // The queue exists before the worker starts, so its end message always has somewhere to go.
    OsPlatMsgQueueCreate();
    OsPlatMsgQueueQuitOnSignals();
    if (a_posthread->Start("Download", DownloadThreadProc, this) != OS_STS_SUCCESS) {
        // No worker would ever post the end of the loop.
        FT_LOG(OS_LOGLEVEL_ERROR, "Start failed...");
        m_lExitCode = -1;
    } else {
        RunMessageLoop();
        // A quit can end the loop early: the worker may still use the dialog
        // and hold the scanner, so it is waited for, never stopped.
        a_posthread->ThreadWait(-1);
    }
    OsPlatMsgQueueQuitOnSignalsEnd();
    OsPlatMsgQueueDestroy();
}

void CFlashTenderApp::RunMessageLoop()
{
    OsPlatMsg osplatmsg;
    // Ends on the worker's message or when OsPlatGetMessage reports 0 or less, as after a signal.
    // Other messages are dropped.
    while (OsPlatGetMessage(&osplatmsg) > 0) {
        if (osplatmsg.u32Message == FLASHTENDER_WM_DONE) {
            return;
        }
    }
}

void CFlashTenderApp::ShowWaitText(uint32_t a_u32StringId)
{
    // Needs a dialog; every caller checks m_pwaitdlg first. The text is drawn right away only
    // while the dialog is visible.
    m_pwaitdlg->SetDlgItemText(a_u32StringId, LoadLocalizedString(a_u32StringId, m_szString));
    m_pwaitdlg->RedrawWindow();
}

void CFlashTenderApp::ShowConnecting()
{
    if (m_pwaitdlg == nullptr) {
        return;
    }
    // Caption and text are set before ShowWindow(true), so the first draw already shows both.
    m_pwaitdlg->SetWindowText(m_szTitle);
    ShowWaitText(IDS_FLASHTENDER_CONNECTING);
    m_pwaitdlg->ShowWindow(true);
    m_pwaitdlg->BringWindowToTop();
    CPleaseWaitDlg::BeginWaitCursor();
    m_pwaitdlg->UpdateWindow();
}

void CFlashTenderApp::DownloadJob()
{
    uint32_t u32Final = IDS_FLASHTENDER_FAILED;
    ShowConnecting();
    // A failed open has already shown its message and freed the session.
    if (!OpenDriverSession()) {
        return;
    }
    if (m_pwaitdlg != nullptr) {
        ShowWaitText(IDS_FLASHTENDER_DOWNLOADING);
        m_pwaitdlg->BringWindowToTop();
    }
    bool blDone = m_u8Mode == 0 ? DownloadEmbeddedPackage() : DriverDownload();
    if (blDone) {
        m_lExitCode = 0;
        u32Final = IDS_FLASHTENDER_SUCCESS;
    }
    // The reboot is tried whether or not the download worked, and while the driver session is
    // still open. Its result does not change the exit code.
    if (m_blReboot != 0) {
        RebootScanner();
    }
    CloseDriverSession();
    // After a failed download or embedded load that showed its own message, this adds a second
    // one.
    ShowMessage(u32Final, OS_PLAT_MB_OK);
}

void CFlashTenderApp::EndJobAfterException(const char *a_szWhat)
{
    FT_LOG(OS_LOGLEVEL_ERROR, "DownloadJob ended by an exception...<%s>", a_szWhat);
    m_lExitCode = -1;
    // The library that threw is not called again; unloading it is all.
    if (m_posdrivercommands != nullptr) {
        // Deleting without SessionEnd and InterfaceClose avoids calling the library again.
        DeleteDriverSession();
    }
    ShowMessage(IDS_FLASHTENDER_FAILED, OS_PLAT_MB_ICONERROR);
}

void CFlashTenderApp::DeleteDriverSession()
{
    FT_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posdrivercommands));
    delete m_posdrivercommands;
    // Cleared so that CloseDriverSession and EndJobAfterException see that no session is left.
    m_posdrivercommands = nullptr;
}

bool CFlashTenderApp::OpenDriverSession()
{
    m_posdrivercommands = new (std::nothrow) CDriverCommands();
    if (m_posdrivercommands == nullptr) {
        FT_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        ShowMessage(IDS_FLASHTENDER_FAILED, OS_PLAT_MB_ICONERROR);
        return false;
    }
    FT_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posdrivercommands),
                 static_cast<int>(sizeof(CDriverCommands)), "CDriverCommands");
    if (m_posdrivercommands->Init(m_szCompany, m_szModel, m_blOem) != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Init failed...");
        ShowMessage(IDS_FLASHTENDER_FAILED, OS_PLAT_MB_ICONERROR);
        // Nothing is open yet after a failed Init, so the object is only deleted.
        DeleteDriverSession();
        return false;
    }
    // A session that failed half-way is ended and closed, so that the
    // driver is left as it was found.
    if (m_posdrivercommands->InterfaceOpen() != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "InterfaceOpen failed...");
        ShowMessage(IDS_FLASHTENDER_FAILED, OS_PLAT_MB_ICONERROR);
        CloseDriverSession();
        return false;
    }
    if (m_posdrivercommands->SessionBegin() != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "SessionBegin failed...");
        ShowMessage(IDS_FLASHTENDER_OPENFAILED, OS_PLAT_MB_ICONERROR);
        CloseDriverSession();
        return false;
    }
    return true;
}

bool CFlashTenderApp::DriverDownload()
{
    if (m_posdrivercommands->DownloadBegin(m_szPackagePath) != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "DownloadBegin failed...");
        return false;
    }
    bool blRun = m_posdrivercommands->DownloadRun() == 0;
    if (!blRun) {
        FT_LOG(OS_LOGLEVEL_ERROR, "DownloadRun failed...");
    }
    // DownloadEnd is sent whenever DownloadBegin succeeded, even after a failed run. Its failure
    // is only logged, and the result is DownloadRun's.
    if (m_posdrivercommands->DownloadEnd() != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "DownloadEnd failed...");
    }
    return blRun;
}

void CFlashTenderApp::CloseDriverSession()
{
    if (m_posdrivercommands == nullptr) {
        return;
    }
    // The results of both tasks are ignored; each is sent whatever the other answers.
    m_posdrivercommands->SessionEnd();
    m_posdrivercommands->InterfaceClose();
    DeleteDriverSession();
}

CDeviceCommands *NewDeviceCommands()
{
    CDeviceCommands *posdevicecommands = new (std::nothrow) CDeviceCommands();
    if (posdevicecommands == nullptr) {
        FT_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return nullptr;
    }
    FT_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posdevicecommands),
                 static_cast<int>(sizeof(CDeviceCommands)), "CDeviceCommands");
    return posdevicecommands;
}

void DeleteDeviceCommands(CDeviceCommands *a_posdevicecommands)
{
    FT_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(a_posdevicecommands));
    delete a_posdevicecommands;
}

bool CFlashTenderApp::DownloadEmbeddedPackage()
{
    uint8_t *pu8Package = nullptr;
    uint32_t u32Size = 0;
    // Once the buffer has been obtained, it is freed on every path below.
    if (!CDmFirmwareLoader::InitializeBufferWithResource(m_szResourceName, &pu8Package, &u32Size)) {
        return false;
    }
    bool blDone = false;
    CDeviceCommands *posdevicecommands = NewDeviceCommands();
    if (posdevicecommands == nullptr) {
        ShowMessage(IDS_FLASHTENDER_OPENFAILED, OS_PLAT_MB_ICONERROR);
    } else if (posdevicecommands->Init(m_szCompany, m_szModel, m_blOem) != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "CDeviceCommands::Init failed...");
        ShowMessage(IDS_FLASHTENDER_OPENFAILED, OS_PLAT_MB_ICONERROR);
    } else if (posdevicecommands->Download(pu8Package, u32Size) != 0) {
        // Only logged; DownloadJob's final message reports the failure.
        FT_LOG(OS_LOGLEVEL_ERROR, "CDeviceCommands::Download failed...");
    } else {
        blDone = true;
    }
    OsMemFree(pu8Package, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    if (posdevicecommands != nullptr) {
        DeleteDeviceCommands(posdevicecommands);
    }
    return blDone;
}

void CFlashTenderApp::RebootScanner()
{
    CDeviceCommands *posdevicecommands = NewDeviceCommands();
    if (posdevicecommands == nullptr) {
        return;
    }
    // Every outcome here is only logged.
    if (posdevicecommands->Init(m_szCompany, m_szModel, m_blOem) != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "CDeviceCommands::Init failed...");
    } else if (posdevicecommands->Reboot() == 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "CDeviceCommands::Reboot successful ...");
    } else {
        FT_LOG(OS_LOGLEVEL_ERROR, "CDeviceCommands::Reboot failed...");
    }
    DeleteDeviceCommands(posdevicecommands);
}

int32_t CFlashTenderApp::ShowMessage(uint32_t a_u32StringId, uint32_t a_u32Type)
{
    // The text is loaded even for a silent run, and a silent run answers 0 without showing
    // anything.
    LoadLocalizedString(a_u32StringId, m_szString);
    if (m_blSilent != 0) {
        return 0;
    }
    // The wait cursor and the dialog are put away first, so that the message box is not shown over
    // them.
    CPleaseWaitDlg::EndWaitCursor();
    if (m_pwaitdlg != nullptr) {
        m_pwaitdlg->ShowWindow(false);
    }
    return OsPlatUiGet()->MessageBox(a_u32StringId, m_szString, m_szTitle, a_u32Type);
}
