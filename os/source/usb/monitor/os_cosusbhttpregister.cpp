// Registration with the scanner's event interface: the DELETE that
// withdraws it and the POST of the panel-button layout, with the pairing
// files the filter code reads and writes while a network scanner is paired.
#include <strings.h>

#include <cstring>
#include <mutex>

#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosxml.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

constexpr const char *kPost = "event>>> COsUsbHttp::PostApiScannerEvent: ";
constexpr const char *kEndpoint = "api/scanner/event";
constexpr const char *kEmptyButtons = "<ocpbuttons></ocpbuttons>";
constexpr const char *kMonitoring = "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}";
constexpr EOSSTS kNoRequest = static_cast<EOSSTS>(262);
constexpr int32_t kDeleteQuickMs = 100;
constexpr int32_t kDeleteWaitMs = 2000;
constexpr int32_t kPostMs = 10000;
constexpr size_t kButtonsLimit = 1024 * 1024;
constexpr int32_t kPairingLockMs = 1000;
constexpr uint32_t kPairingStatusMode = 0644;
constexpr int32_t kButtonsLockMs = 5000;
constexpr int32_t kPairingPauseMs = 100;
constexpr int32_t kBusyPauseMs = 100;
// A scanner that keeps answering 429 would hold the settings lock and
// every waiting caller for good: about 5 s of tries, then OS_STS_RETRY.
constexpr int32_t kBusyTries = 50;
constexpr size_t kPairingIdSize = 128;
constexpr uint32_t kHttpOk = 200;
constexpr uint32_t kHttpForbidden = 403;
constexpr uint32_t kHttpNotFound = 404;
constexpr uint32_t kHttpNotAllowed = 405;
constexpr uint32_t kHttpBusy = 429;
constexpr uint32_t kHttpErrors = 300;

bool SetupRunning()
{
    return OsUsbIsInstallerRunning(1);
}

void FreeReply(char *&a_pszReply)
{
    if (a_pszReply != nullptr) {
        OsMemFree(a_pszReply, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        a_pszReply = nullptr;
    }
}

// The filter code waits for this answer while it pairs, so it is written
// once per pairing and only while the pairing is under way.
void WritePairingStatus(const COsUsbHttpImpl *a_pimpl, const char *a_szStatus)
{
    EOSSTS eossts =
        OsFileWriteFileMode(a_pimpl->m_szPairingStatusPath, a_szStatus, 1, kPairingLockMs, 0, kPairingStatusMode);
    OS_LOG(OS_LOGLEVEL_INFO, "%spistatus write %s: <%s>", kPost, eossts == OS_STS_SUCCESS ? "okay" : "failed",
           a_szStatus);
}

bool PairingUnderWay(const COsUsbHttpImpl *a_pimpl)
{
    return OsFileExists(a_pimpl->m_szPairingSetPath) && !OsFileExists(a_pimpl->m_szPairingStatusPath);
}

EOSSTS NotOwner(const COsUsbHttpImpl *a_pimpl)
{
    if (SetupRunning() && PairingUnderWay(a_pimpl)) {
        WritePairingStatus(a_pimpl, "notowner");
    }
    return OS_STS_NOTSUPPORTED;
}

const char *PairingStatusText(EOSSTS a_eossts)
{
    switch (a_eossts) {
    case OS_STS_SUCCESS:
    case OS_STS_FILENOTFOUND:
        return "success";
    case OS_STS_BUSY:
        return "busy";
    case OS_STS_NOTSUPPORTED:
        return "notowner";
    default:
        return "fail";
    }
}

// The HTTP status of a DELETE: the USB reader may answer 403 and 429 by
// its result alone.
uint32_t DeleteStatus(EOSSTS a_eossts, uint32_t a_u32Status)
{
    if (a_u32Status != 0) {
        return a_u32Status;
    }
    if (a_eossts == OS_STS_NOTSUPPORTED) {
        return kHttpForbidden;
    }
    return a_eossts == OS_STS_RETRY ? kHttpBusy : 0;
}

// The pairing id: the file's first characters, as many as the id holds,
// however long the file. 0, 257 missing, 5 lock time-out, else 1.
EOSSTS ReadPairingId(const char *a_szPath, char *a_szId, size_t a_sizetId)
{
    a_szId[0] = '\0';
    if (!OsFileExists(a_szPath)) {
        return OS_STS_FILENOTFOUND;
    }
    COsFile osfile;
    if (osfile.Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) !=
        OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    EOSSTS eossts = osfile.Lock(0, 1, kPairingLockMs, nullptr, 1);
    if (eossts != OS_STS_SUCCESS) {
        return eossts == OS_STS_BUSY ? OS_STS_TIMEOUT : eossts;
    }
    uint32_t u32Read = 0;
    eossts = osfile.Read(a_szId, static_cast<uint32_t>(a_sizetId - 1), &u32Read);
    osfile.Unlock(0, 1);
    a_szId[eossts == OS_STS_SUCCESS ? u32Read : 0] = '\0';
    return eossts;
}

// What the pairing files say before a registration.
struct Pairing {
    bool blPaired;
    char szId[kPairingIdSize];
};

} // namespace

EOSSTS COsUsbHttp::DeleteApiScannerEvent(bool a_blDrain, bool a_blWait, bool a_blLock)
{
    COsUsbHttpImpl *pimpl = m_posusbhttpimpl;
    if (pimpl == nullptr) {
        return OS_STS_FAIL;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> DeleteApiScannerEvent enter(%d,%d,%d)...", a_blDrain, a_blWait, a_blLock);
    if (IsWiaHost() != 0) {
        return OS_STS_NOTSUPPORTED;
    }
    std::unique_lock<std::mutex> lockSettings(pimpl->m_mutexSettings, std::defer_lock);
    if (a_blWait && a_blLock) {
        lockSettings.lock();
    }
    if (a_blDrain) {
        DrainUsb();
    }
    char szEndpoint[128];
    SStrPrintf(szEndpoint, sizeof(szEndpoint), "%s?PCID=%s", kEndpoint, pimpl->m_szPcid);
    char *pszReply = nullptr;
    int32_t lReplyLength = 0;
    uint32_t u32Status = 0;
    if (!a_blWait) {
        // The stop's withdrawal over USB is read to its answer: it has a
        // waiting delete's time.
        bool blStopUsb = pimpl->m_blStopping.load() != 0 && pimpl->m_blWithdrawing.load() != 0;
        EOSSTS eossts = WriteRead("DELETE", szEndpoint, nullptr, 0, &pszReply, &lReplyLength,
                                  blStopUsb ? kDeleteWaitMs : kDeleteQuickMs, false, &u32Status);
        FreeReply(pszReply);
        u32Status = DeleteStatus(eossts, u32Status);
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> DeleteApiScannerEvent exit (%u) not waiting...", u32Status);
        if (u32Status == kHttpOk || u32Status == kHttpNotFound || u32Status == kHttpNotAllowed) {
            return OS_STS_SUCCESS;
        }
        return u32Status == kHttpForbidden ? NotOwner(pimpl) : OS_STS_FAIL;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    for (int32_t lTry = 1; pimpl->m_blStopping.load() == 0; lTry++) {
        u32Status = 0;
        eossts = WriteRead("DELETE", szEndpoint, nullptr, 0, &pszReply, &lReplyLength, kDeleteWaitMs, false,
                           &u32Status);
        FreeReply(pszReply);
        u32Status = DeleteStatus(eossts, u32Status);
        if (u32Status == kHttpNotFound || u32Status == kHttpNotAllowed) {
            eossts = OS_STS_SUCCESS;
        }
        if (u32Status != kHttpBusy) {
            break;
        }
        if (lTry == kBusyTries) {
            eossts = OS_STS_RETRY;
            break;
        }
        OsUsbWait(kBusyPauseMs);
    }
    if (pimpl->m_blStopping.load() != 0 && u32Status != kHttpForbidden) {
        eossts = OS_STS_SUCCESS;
    }
    if (lockSettings.owns_lock()) {
        lockSettings.unlock();
    }
    if (u32Status == kHttpForbidden) {
        eossts = NotOwner(pimpl);
    }
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> DeleteApiScannerEvent exit...(%d)", static_cast<int>(eossts));
    return eossts;
}

namespace {

// A ".pi" or ".pifilterset" left by a pairing whose set-up program has gone
// would pair this PC at the next registration: only the set-up program's
// pairing counts. False when the channel stops while a pairing waits for
// its id.
bool ReadPairing(COsUsbHttpImpl *a_pimpl, Pairing *a_ppairing)
{
    for (;;) {
        a_ppairing->blPaired = false;
        a_ppairing->szId[0] = '\0';
        bool blSetup = SetupRunning();
        if (OsFileExists(a_pimpl->m_szPairingIdPath)) {
            bool blDeleted = !blSetup;
            if (blDeleted) {
                OS_LOG(OS_LOGLEVEL_INFO, "%spi delete...<%s> (rolloutmate not running)", kPost,
                       a_pimpl->m_szPairingIdPath);
                OsFileDelete(a_pimpl->m_szPairingIdPath, 2, 0, 0);
            }
            EOSSTS eossts = ReadPairingId(a_pimpl->m_szPairingIdPath, a_ppairing->szId, sizeof(a_ppairing->szId));
            // The id is a secret of the pairing: only its length is logged.
            OS_LOG(OS_LOGLEVEL_INFO,
                   "%spairingid read...%d <%s> <%zu> (0 means found, if pairingid is empty, it's usb)", kPost,
                   static_cast<int>(eossts), a_pimpl->m_szPairingIdPath, strlen(a_ppairing->szId));
            a_ppairing->blPaired = !blDeleted && eossts == OS_STS_SUCCESS;
        }
        a_pimpl->m_u32EventSeqNum.store(0);
        OsUsbHttpEventForget(a_pimpl);
        if (!OsFileExists(a_pimpl->m_szPairingSetPath)) {
            return true;
        }
        if (blSetup && a_ppairing->blPaired) {
            return true;
        }
        if (!blSetup) {
            OS_LOG(OS_LOGLEVEL_INFO, "%s.pifilterset delete...<%s> (rolloutmate not running)", kPost,
                   a_pimpl->m_szPairingSetPath);
            OsFileDelete(a_pimpl->m_szPairingSetPath, 2, 0, 0);
        }
        if (a_pimpl->m_blStopping.load() != 0) {
            OS_LOG(OS_LOGLEVEL_INFO, "%sabort, we're shutting down", kPost);
            return false;
        }
        if (blSetup) {
            OsUsbWait(kPairingPauseMs);
        }
    }
}

// The buttons text to post: the file's own, the empty document for a
// paired PC without one, or null with the registration's result.
char *ButtonsText(COsUsbHttpImpl *a_pimpl, const Pairing &a_pairing, bool *a_pblFileText, EOSSTS *a_peossts,
                  EOSSTS *a_peosstsPending)
{
    char *pszButtons = nullptr;
    size_t sizetBytes = 0;
    // The text names pictures to upload and programs to start: it is read
    // from the file whose owner and mode were checked, never through a link.
    EOSSTS eossts =
        OsFileReadTrusted(a_pimpl->m_szButtonsPath, &pszButtons, 0, kButtonsLimit, &sizetBytes, kButtonsLockMs);
    if (eossts == OS_STS_SUCCESS && sizetBytes > 0) {
        *a_pblFileText = true;
        return pszButtons;
    }
    FreeReply(pszButtons);
    *a_pblFileText = false;
    *a_peossts = OS_STS_FILENOTFOUND;
    if (!a_pairing.blPaired) {
        OS_LOG(OS_LOGLEVEL_INFO, "%sbutton file has gone AWOL...%d <%s>", kPost, static_cast<int>(eossts),
               a_pimpl->m_szButtonsPath);
        return nullptr;
    }
    if (strcasecmp(a_pimpl->m_oswebapistatus.UserMode, "MULTI") == 0) {
        OS_LOG(OS_LOGLEVEL_INFO,
               "%swe have a pairing id, but we're multi-pc with no buttons, so just say we're okay, there is no "
               "'registering' in this case...",
               kPost);
        *a_peosstsPending = OS_STS_SUCCESS;
        return nullptr;
    }
    a_pimpl->m_u16ButtonsChecksum = 0;
    size_t sizetEmpty = strlen(kEmptyButtons) + 1;
    pszButtons = static_cast<char *>(OsMemAlloc(sizetEmpty, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pszButtons == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sOsMemAlloc failed...", kPost);
        *a_peossts = OS_STS_FAIL;
        return nullptr;
    }
    SStrCpy(pszButtons, sizetEmpty, kEmptyButtons);
    *a_peossts = OS_STS_SUCCESS;
    return pszButtons;
}

// A good answer to the buttons file's own layout tells the clients, once
// per channel, that the scanner's buttons are watched.
void QueueMonitoring(COsUsbHttpImpl *a_pimpl, uint32_t a_u32Status)
{
    if (a_pimpl->m_blMonitoringSent.exchange(1) != 0 || a_pimpl->m_poslnkEvents == nullptr) {
        return;
    }
    size_t sizetText = strlen(kMonitoring) + 1;
    OsUsbHttpReply osusbhttpreply = {a_u32Status,
                                     static_cast<char *>(OsMemAlloc(sizetText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL))};
    if (osusbhttpreply.pszReply != nullptr) {
        SStrCpy(osusbhttpreply.pszReply, sizetText, kMonitoring);
    }
    if (osusbhttpreply.pszReply == nullptr || !a_pimpl->m_poslnkEvents->Add(&osusbhttpreply)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sAdd unsolicited...<%s>", kPost, kMonitoring);
        FreeReply(osusbhttpreply.pszReply);
        return;
    }
    if (a_pimpl->m_posthreadEvent != nullptr) {
        a_pimpl->m_posthreadEvent->SetEvent(1);
    }
}

EOSSTS Stopped()
{
    OS_LOG(OS_LOGLEVEL_INFO, "%sexit monitor network...", kPost);
    return OS_STS_CANCELLED;
}

// The POST and what its answer means. A scanner that answers with an
// error status has not registered this PC, whatever the transport says.
EOSSTS SendButtons(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_pimpl, const char *a_szBody, uint32_t a_u32Body,
                   bool a_blFileText, EOSSTS *a_peosstsPending)
{
    if (a_pimpl->m_blStopping.load() != 0) {
        return Stopped();
    }
    char *pszReply = nullptr;
    int32_t lReplyLength = 0;
    uint32_t u32Status = 0;
    EOSSTS eossts = a_posusbhttp->WriteRead("POST", kEndpoint, a_szBody, static_cast<int32_t>(a_u32Body), &pszReply,
                                            &lReplyLength, kPostMs, false, &u32Status);
    *a_peosstsPending = eossts;
    if (u32Status == kHttpForbidden) {
        eossts = OS_STS_NOTSUPPORTED;
    } else if (eossts == OS_STS_SUCCESS && u32Status >= kHttpErrors) {
        eossts = OS_STS_FAIL;
    }
    if (a_pimpl->m_blStopping.load() != 0) {
        FreeReply(pszReply);
        return Stopped();
    }
    const char *pszText = pszReply != nullptr ? pszReply : "";
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_NOTSUPPORTED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sWriteRead failed...POST %s/%s <%d> <%s>", kPost, a_pimpl->m_szBaseUrl,
               kEndpoint, static_cast<int>(eossts), pszText);
    } else if (eossts == OS_STS_SUCCESS && pszText[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sWriteRead failed to get data...POST %s/%s <%s>", kPost, a_pimpl->m_szBaseUrl,
               kEndpoint, pszText);
        eossts = OS_STS_FAIL;
    } else if (eossts == OS_STS_SUCCESS && strstr(pszText, "<html>") != nullptr) {
        // The body holds the PIN and the pairing id: its length only.
        OS_LOG(OS_LOGLEVEL_INFO, "%sWriteRead payload reports an error...POST %s/%s <%u> <%s>", kPost,
               a_pimpl->m_szBaseUrl, kEndpoint, a_u32Body, pszText);
        eossts = OS_STS_FAIL;
    } else if (eossts == OS_STS_SUCCESS && !a_blFileText) {
        eossts = OS_STS_FILENOTFOUND;
    } else if (eossts == OS_STS_SUCCESS) {
        // The USB reader takes the number from every reply; the network
        // polls from it as well.
        if (a_pimpl->m_osusbfind.eosusbwire != OS_USBWIRE_USB) {
            a_posusbhttp->UpdateEventSeqNum(pszText, false);
        }
        QueueMonitoring(a_pimpl, u32Status);
    }
    FreeReply(pszReply);
    return eossts;
}

EOSSTS PostButtons(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_pimpl, const char *a_szButtons, bool a_blFileText,
                   const char *a_szPairingId, bool a_blFull, bool a_blForce, EOSSTS *a_peosstsPending)
{
    size_t sizetButtons = strlen(a_szButtons);
    uint16_t u16Checksum = OsMemChecksum(a_szButtons, static_cast<int64_t>(sizetButtons));
    if (a_szPairingId == nullptr && !a_blForce && u16Checksum == a_pimpl->m_u16ButtonsChecksum) {
        OS_LOG(OS_LOGLEVEL_INFO,
               "%sCOsMonitorCache::UpdateOcp(): checksums match, we don't have any work to do...", kPost);
        return OS_STS_SUCCESS;
    }
    a_pimpl->m_u16ButtonsChecksum = u16Checksum;
    if (strstr(a_szButtons, "<ocpbuttons>") == nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO, "%sbutton file doesn't have good data <%s> <%s>", kPost, a_pimpl->m_szButtonsPath,
               a_szButtons);
        return OS_STS_FILENOTFOUND;
    }
    if (a_pimpl->m_posxml != nullptr) {
        a_pimpl->m_posxml->DocumentLoadAndDispatch(a_szButtons, a_posusbhttp);
    }
    uint32_t u32Body = 0;
    char *pszBody = a_posusbhttp->OcpButtonsBody(a_blFull, a_szPairingId, &u32Body);
    if (pszBody == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sOsMemAlloc failed...", kPost);
        return OS_STS_FAIL;
    }
    EOSSTS eossts = SendButtons(a_posusbhttp, a_pimpl, pszBody, u32Body, a_blFileText, a_peosstsPending);
    OsMemFree(pszBody, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return eossts;
}

} // namespace

EOSSTS COsUsbHttp::PostApiScannerEvent(bool a_blFull, bool a_blForce)
{
    COsUsbHttpImpl *pimpl = m_posusbhttpimpl;
    if (pimpl == nullptr) {
        return OS_STS_FAIL;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::PostApiScannerEvent enter...");
    if (IsWiaHost() != 0) {
        return OS_STS_NOTSUPPORTED;
    }
    EOSSTS eosstsPending = kNoRequest;
    Pairing pairing = {};
    EOSSTS eossts = OS_STS_FILENOTFOUND;
    bool blFileText = false;
    char *pszButtons = nullptr;
    if (ReadPairing(pimpl, &pairing)) {
        pszButtons = ButtonsText(pimpl, pairing, &blFileText, &eossts, &eosstsPending);
    }
    if (pszButtons != nullptr) {
        eossts = PostButtons(this, pimpl, pszButtons, blFileText, pairing.blPaired ? pairing.szId : nullptr,
                             a_blFull, a_blForce, &eosstsPending);
        FreeReply(pszButtons);
    }
    if (eossts == OS_STS_FILENOTFOUND && !blFileText) {
        OS_LOG(OS_LOGLEVEL_INFO, "%swe don't have any buttons, returning FILE_NOTFOUND...", kPost);
    }
    // A refusal must never read as a pairing that worked, so the answer
    // follows the registration's result, not the request's.
    if (pairing.blPaired && eosstsPending != kNoRequest && PairingUnderWay(pimpl)) {
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::PostApiScannerEvent blPairingIdFound...%d", 1);
        WritePairingStatus(pimpl, PairingStatusText(eossts));
    }
    OS_LOG(OS_LOGLEVEL_INFO, "%sexit...%d", kPost, static_cast<int>(eossts));
    return eossts;
}
