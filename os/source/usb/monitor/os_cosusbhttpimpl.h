// The event channel's state block, shared by the channel's own sources
// only. Made zero-filled; the channel owns every object it points to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "os_cosfilepath.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_coswebapi.h"

class COsFile;
class COsLnk;
class COsSocket;
class COsThread;
class COsXml;
struct OsPlatHandle;
struct OsPlatUsbScanFile;
struct OsPlatUsbScanRequest;

constexpr int32_t OS_USBHTTP_BUTTONS = 32; // slot 0 unused
constexpr size_t OS_USBHTTP_PATHSIZE = 512;
constexpr size_t OS_USBHTTP_DRAINSIZE = 8192;

class COsUsbHttpImpl {
public:
    OsUsbFind m_osusbfind;
    COsSocket *m_possocket;
    COsXml *m_posxml;
    COsFile *m_posfileButtons;
    char m_szButtonsFolder[OS_USBHTTP_PATHSIZE];
    char m_szButtonsName[64];
    char m_szButtonsPath[OS_USBHTTP_PATHSIZE];
    uint16_t m_u16ButtonsChecksum;
    char m_szPairingIdPath[OS_USBHTTP_PATHSIZE];
    char m_szPairingStatusPath[OS_USBHTTP_PATHSIZE];
    char m_szPairingSetPath[OS_USBHTTP_PATHSIZE];
    char m_szFilterPath[OS_USBHTTP_PATHSIZE];
    char m_szEventsPath[OS_USBHTTP_PATHSIZE];
    COsLnk *m_poslnkReplies;
    COsLnk *m_poslnkEvents;
    char m_szTestFolder[OS_USBHTTP_PATHSIZE];
    OsUsbHttpTraceCallback m_pfnTrace;
    char *m_pszButtonText;
    char m_szDisplayImageSource[OS_USBHTTP_PATHSIZE];
    char *m_pszDisplayImage;
    char m_szDisplayString[256];
    char m_szSecurityPin[16];
    OsUsbHttpButton m_osusbhttpbutton;
    OsUsbHttpButton m_aosusbhttpbutton[OS_USBHTTP_BUTTONS];
    std::atomic<uint8_t> m_blUpdateOcp;
    uint32_t m_u32MaxButtons;
    // The user texts are rewritten by user changes while the threads read
    // them: copy them under this mutex.
    std::mutex m_mutexUser;
    char m_szLoggedIn[16];
    char m_szSecond[16];
    char m_szUserName[256];
    std::atomic<uint8_t> m_blMonitoringSent;
    char m_szPcid[64];
    std::atomic<uint32_t> m_u32EventSeqNum;
    // The sequence number of the event taken last since the registration
    // or the last poll that got no answer, while it had one (Monitor thread
    // only).
    uint32_t m_u32EventSeqNumTaken;
    bool m_blEventSeqNumTaken;
    char m_szBaseUrl[256];
    COsThread *m_posthreadMonitor;
    std::atomic<int32_t> m_lMonitorStatus;
    // The Monitor thread's kernel id, stored first thing in its procedure,
    // tells WriteRead whether it runs on that thread.
    std::atomic<uint64_t> m_u64MonitorThreadId;
    // The Monitor thread's one-shot outcome, which MonitorStart waits for.
    std::mutex m_mutexStart;
    std::condition_variable m_condStart;
    bool m_blStartDecided;
    std::atomic<uint8_t> m_blStarted;
    COsThread *m_posthreadEvent;
    std::atomic<int32_t> m_lEventStatus;
    char m_szPnpListPath[OS_USBHTTP_PATHSIZE];
    uint8_t m_au8Drain[OS_USBHTTP_DRAINSIZE];
    // Held across whole exchanges, so mutexes rather than spin words.
    std::mutex m_mutexUsbRequest;
    std::mutex m_mutexSettings;
    OsWebApiStatus m_oswebapistatus;
    std::atomic<uint8_t> m_blStopping;
    OsPlatUsbScanFile *m_pfileBulkinterrupt;
    OsPlatUsbScanFile *m_pfileBulkoutinterrupt;
    char m_szPipePath[OS_USBHTTP_PATHSIZE];
    OsPlatHandle *m_hStopEvent;
    OsPlatHandle *m_hUpdateEvent;
    // The bulk-interrupt pipe's read: its record and completion event.
    OsPlatUsbScanRequest *m_prequestRead;
    OsPlatHandle *m_hReadEvent;
    // Bytes of a frame whose read was given up that are still to come on
    // that pipe, and the length bytes of a frame whose read was given up
    // before its length was whole (Monitor thread only).
    uint32_t m_u32FrameSkip;
    uint8_t m_au8FrameLength[4];
    uint32_t m_u32FrameLengthHave;
    // The frame kind of the Monitor thread's request whose answer a stop
    // cut off before it began, 0 without one (Monitor thread only).
    uint8_t m_u8FrameOwed;
    // Set by the Monitor thread around the withdrawal its loop makes as it
    // ends: once stopping, only that request goes out over USB.
    std::atomic<uint8_t> m_blWithdrawing;
    // Set while the buttons document being dispatched is not one only its
    // owner could have written: its pictures and programs are not used.
    bool m_blOcpRefused;
    // The Monitor thread's first outcome, which MonitorStart reports; the
    // status word goes on changing after it.
    int32_t m_lStartOutcome;
    // The Monitor thread rewrites the device record and the base URL while
    // other threads' requests read them: both change and are read under it.
    std::mutex m_mutexDevice;
    // On the network only the Monitor thread withdraws and polls: a user
    // change is done once that thread has begun a round after it.
    std::atomic<uint32_t> m_u32UserChanges;
    std::atomic<uint32_t> m_u32UserChangesSeen;
};

inline EOSUSBWIRE OsUsbHttpWire(COsUsbHttpImpl *a_p)
{
    std::lock_guard<std::mutex> lock(a_p->m_mutexDevice);
    return a_p->m_osusbfind.eosusbwire;
}

// Writes one frame on the bulk-out-interrupt pipe, done at once or within
// the time-out: 0, 7 when the pipe is gone, else 1. a_blPoll: the long
// poll's request, whose failure lines read a little differently.
EOSSTS OsUsbHttpUsbWrite(COsUsbHttpImpl *a_p, const uint8_t *a_pu8Frame, uint32_t a_u32Length, int32_t a_lTimeoutMs,
                         bool a_blPoll);

// Whether the Monitor thread hands a scanner's event on: one whose sequence
// number is that of the event taken just before is the same event again.
// Any other number is taken, a lower one too (a scanner may number afresh);
// an event without a usable number is taken and left to the press record.
bool OsUsbHttpEventFresh(COsUsbHttpImpl *a_pimpl, const char *a_szEvent);
// Forgets the number of the event taken last: the next event is taken
// whatever its number (a registration, or a scanner that may have restarted).
void OsUsbHttpEventForget(COsUsbHttpImpl *a_pimpl);

// The channel's block, for its own sources and their tests; null without.
COsUsbHttpImpl *OsUsbHttpImplOf(const COsUsbHttp *a_posusbhttp);

// A test's gate, called on the requesting thread as a request over USB
// begins, before anything is checked. Null in production.
using PFNOSUSBHTTPREQUESTGATE = void (*)(COsUsbHttpImpl *a_p, const char *a_szMethod);
extern std::atomic<PFNOSUSBHTTPREQUESTGATE> g_pfnOsUsbHttpRequestGate;
