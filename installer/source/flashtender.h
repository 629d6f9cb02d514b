// flashtender: the application object and its whole run. The constructor
// starts the services and the destructor stops them; InitInstance reads the
// options, has the package chosen and confirmed, and runs the download on
// the "Download" thread while the main thread waits on its message queue
// for the worker's message 37010.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cdmfirmwareloader.h"
#include "cdrivercommands.h"
#include "cpleasewaitdlg.h"
#include "os_coslog.h"

class COsThread;

// The message the worker posts to the main thread when the job is done.
constexpr uint32_t FLASHTENDER_WM_DONE = 37010;

constexpr size_t FLASHTENDER_PACKAGEPATHSIZE = 260;
constexpr size_t FLASHTENDER_CONFIRMSIZE = 512;

// The application's lines carry its own name, whichever file writes them.
#define FT_LOG(a_lLevel, ...) OS_LOG_AT("flashtender", __LINE__, (a_lLevel), __VA_ARGS__)
#define FT_LOG_DEBUG(a_lLevel, ...)                                              \
    do {                                                                         \
        if (g_poslog != nullptr && g_poslog->IsDebug() != 0) {                   \
            g_poslog->Message("flashtender", __LINE__, (a_lLevel), __VA_ARGS__); \
        }                                                                        \
    } while (0)

// The command line split at every space; two spaces give an empty word.
std::vector<std::string> SplitCommandLine(const std::string &a_szCommandLine);

// The words of argv[1..] joined with single spaces, as one command line.
std::string JoinArguments(int a_lArgc, const char *const *a_ppszArgv);

uint32_t DownloadThreadProc(COsThread *a_posthread);

class CDeviceCommands;

// A device object for one use, and its end, traced as the application's.
CDeviceCommands *NewDeviceCommands();
void DeleteDeviceCommands(CDeviceCommands *a_posdevicecommands);

class CFlashTenderApp {
public:
    CFlashTenderApp();
    ~CFlashTenderApp();
    CFlashTenderApp(const CFlashTenderApp &) = delete;
    CFlashTenderApp &operator=(const CFlashTenderApp &) = delete;

    void SetCommandLine(const std::string &a_szCommandLine);
    // The whole run; always false.
    bool InitInstance();
    int32_t ExitInstance();

    void ParseOptions();
    // Chooses and confirms the package: true to go on.
    bool SelectPackage();
    // 0 package chosen, 1 no manifest or no entry, 2 error or nothing
    // chosen (the user has been told).
    int32_t ReadFirmwareManifest();
    // False, changing nothing, when the entry lacks a model or a company.
    bool ModelFromManifestEntry(const FirmwarePackageEntry &a_firmwarepackageentry);
    bool ModelFromFileName(const char *a_szFileName);
    // 0 chosen, 2 not chosen (the user has been told).
    int32_t SelectPackageByUid();
    // Reads the scanner's log: 0 uid found (copied, FLASHTENDER_UIDSIZE
    // bytes), 1 no entry's uid in it, 2 no "Firmware UID", 3 error.
    int32_t GetFirmwareUid(char *a_szUid);

    // Starts the worker on a_posthread and pumps the queue until it is
    // done; a worker that cannot start ends the run with -1 at once.
    void RunDownload(COsThread *a_posthread);
    void DownloadJob();
    // The job left by an exception: logged, the driver session released
    // without another task, -1 and the failure box.
    void EndJobAfterException(const char *a_szWhat);
    // True when open; a failure has told the user and released the session.
    bool OpenDriverSession();
    bool DriverDownload();
    void CloseDriverSession();
    bool DownloadEmbeddedPackage();
    void RebootScanner();
    // The button pressed; 0 without a box when silent.
    int32_t ShowMessage(uint32_t a_u32StringId, uint32_t a_u32Type);

    CPleaseWaitDlg *m_pwaitdlg;
    CDriverCommands *m_posdrivercommands;
    char m_szPackagePath[FLASHTENDER_PACKAGEPATHSIZE];
    char m_szResourceName[FLASHTENDER_PACKAGEPATHSIZE];
    std::vector<FirmwarePackageEntry> m_vecManifest;
    char m_szModel[FLASHTENDER_MODELSIZE];
    char m_szCompany[FLASHTENDER_MODELSIZE];
    uint8_t m_blOem;
    char m_szTitle[FLASHTENDER_STRINGSIZE];
    uint32_t m_u32MainThreadId;
    char m_szString[FLASHTENDER_STRINGSIZE];
    uint8_t m_u8Mode;
    uint8_t m_blSilent;
    uint8_t m_blReboot;
    int32_t m_lExitCode;

private:
    void SetTitle(uint32_t a_u32StringId);
    void ShowWaitText(uint32_t a_u32StringId);
    // Not silent: the dialog with the title and the connecting text, shown
    // on top, with the wait cursor.
    void ShowConnecting();
    void DeleteDriverSession();
    void RunMessageLoop();

    std::string m_szCommandLine;
};
