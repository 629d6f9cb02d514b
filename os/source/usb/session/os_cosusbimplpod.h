// Everything one scanner session knows: the state block its
// implementation object holds. It is made zero-filled (new with {}) and
// every field is read and written by name from the session's parts.
//
// The session's threads share it. The one-byte flags and the words other
// threads poll are atomics (release/acquire); per-pipe settings and the
// chunk size are relaxed atomics. The three spin words guard the lock
// count, connection changes and the entry into a close.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "usb/devicelist/os_cosusbfind.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusbcallback.h"
#include "usb/session/os_cosusbnetframe.h"

class COsFile;
class COsMonitor;
class COsSocket;
class COsThread;
class COsUsb;
class COsUsbPnpList;
class COsUsbProbe;
class COsXmlTask;
struct OsPlatHandle;

// Network wires carry 13 pipe sockets; the callback rows and per-pipe
// settings take the device-level slot 13 as well.
constexpr size_t OS_USBSOCKET_PIPES = 13;
constexpr size_t OS_USBPORT_COUNT = 12;

// Two function types share the callback table: kind 5 holds the hook.
struct OsUsbCallbackFn {
    PFNOSUSBCALLBACK pfnCallback;
    PFNOSUSBIOHOOK pfnHook;
};

struct OsUsbRetry {
    std::atomic<int32_t> lAttempts;
    std::atomic<int32_t> lTimeout;
};

struct OsUsbImplPod {
    COsUsb *m_posusb;
    std::atomic<int32_t> m_lIsOpen;
    int32_t m_lWireMask;
    // Null, or the session's own record below.
    OsUsbInfo *m_posusbinfo;
    OsUsbOpen m_osusbopen;
    std::atomic<int32_t> m_alTimeout[OS_USBPIPE_COUNT];
    OsUsbRetry m_aosusbretry[OS_USBPIPE_COUNT];
    uint8_t m_blQuietReconnect;
    std::atomic<uint8_t> m_blDisableOsUsbSetConnection; // set while an open runs, read by the threads
    uint8_t m_blSkipClose;
    std::atomic<uint8_t> m_blSessionEnd; // set by the client, read by connection changes
    uint8_t m_blLockEndpoint;
    int32_t m_aeosusbpipeSocket[OS_USBSOCKET_PIPES];
    // A pipe's flag is cleared from any thread when a connection is lost;
    // its kept header is only touched by the pipe's own transfer.
    std::atomic<uint8_t> m_ablOverflow[OS_USBSOCKET_PIPES];
    OsUsbNetHeader m_aosusboverflow[OS_USBSOCKET_PIPES];
    uint8_t m_blUsbTrace;
    char m_szLockFile[512];
    // Read by connection changes outside the lock spin word.
    std::atomic<int32_t> m_lLockTaskCount;
    COsXmlTask *m_posxmltaskLockInquiry;
    COsXmlTask *m_posxmltaskLock;
    COsXmlTask *m_posxmltaskWork;
    // Written by every write and FreeSockets, read by lock-in reads.
    std::atomic<uint8_t> m_blLockSent;
    std::atomic<uint8_t> m_blUnlockSent;
    std::atomic<uint8_t> m_blDeviceIsReady;
    uint8_t m_blSimulation;
    uint16_t m_u16NetVersion;
    // Sent in every frame, replaced by each lock-in header.
    std::atomic<int32_t> m_lLockId;
    int32_t m_lNetReserved;
    int32_t m_alPort[OS_USBPORT_COUNT]; // lock-in, lock-out, control, bulk-in, bulk-out, image-front,
                                        // image-rear, manager-in, manager-out, bulk-interrupt,
                                        // interrupt, bulk-out-interrupt
    int32_t m_lReadTimeout;
    std::atomic<uint64_t> m_u64ChunkSize;
    std::atomic<uint8_t> m_blNoSystemResources;
    std::atomic<const char *> m_pszDeviceChange;
    // Written and read under m_u32CallbackSpin: a sender copies the entry
    // out, then calls without the lock.
    OsUsbCallbackFn m_apfnCallback[OS_USBCALLBACK_ROWS][OS_USBCALLBACK_KINDS];
    void *m_apvCallbackUser[OS_USBCALLBACK_ROWS][OS_USBCALLBACK_KINDS];
    uint32_t m_u32CallbackSpin;
    OsUsbInterrupt m_osusbinterrupt;
    // The interrupt thread's answer to a posted request (0 serving it, 1
    // refused), signalled on the event, so the poster waits instead of
    // spinning on m_blInterruptRunning.
    OsPlatHandle *m_hInterruptReply;
    std::atomic<int32_t> m_lInterruptReply;
    COsThread *m_posthreadMonitor;
    COsThread *m_posthreadInterrupt;
    COsFile *m_posfileLock;
    COsFile *m_posfileInUse;
    COsFile *m_posfilePing;
    COsUsbPnpList *m_posusbpnplist;
    COsUsbProbe *m_posusbprobe;
    COsFile *m_posfileMonitor;
    uint8_t m_blMonitorStarted;
    uint8_t m_blRelockPending;
    uint8_t m_blDebugUsb;
    std::atomic<uint8_t> m_blDisconnectWontUnlock; // set by the client, read by connection changes
    std::atomic<uint8_t> m_blInterruptStarted;
    char *m_pszDeviceList;
    char *m_pszOptions;
    char *m_pszOsUsbOpen;
    uint8_t m_blUseNewPnpList;
    COsFile *m_posfileLibrary; // not owned
    int32_t m_lDeviceLockInterval;
    char m_szPcid[64];
    std::atomic<uint8_t> m_vblIsClosing; // set by the full close, cleared when FindFirst finds a device
    // Order of the two words: m_lConnectionSpin, then m_lLockSpin. A
    // connection change closes and unlocks under the first; a thread that
    // holds the second never waits for the first (see m_u8RemovalPending).
    uint32_t m_lConnectionSpin;
    // The thread holding m_lConnectionSpin, 0 when free: a connection
    // change or close on that thread must not wait for itself.
    std::atomic<uint64_t> m_u64ConnectionSpinOwner;
    std::atomic<int32_t> m_lWiaRequest;
    int32_t m_lLockRef;
    uint8_t m_blScannerLocked;
    uint32_t m_lLockSpin;
    // The thread holding m_lLockSpin (0: none): the word has no owner, and a
    // thread that took it again would wait for itself.
    std::atomic<uint64_t> m_u64LockSpinOwner;
    // A lost connection found under m_lLockSpin (inside a lock exchange),
    // reported as a removal once the word is let go; its flags as bits.
    std::atomic<uint8_t> m_u8RemovalPending;
    std::atomic<uint8_t> m_ablAwake[OS_USBPIPE_COUNT];
    std::atomic<uint8_t> m_blInterruptRunning;
    // The client cancelled the network interrupt request: the socket then
    // reports a closed connection, which is no sign that the scanner went.
    // Set only while a request runs, cleared as it ends.
    std::atomic<uint8_t> m_blInterruptCancel;
    // Taken by the interrupt thread to end a request and by a network
    // cancel to check for one and cancel it in one step.
    uint32_t m_u32InterruptSpin;
    uint32_t m_lCloseSpin;
    std::atomic<uint8_t> m_blCloseBusy;
    COsMonitor *m_posmonitor;
    char m_szLoggedIn[16];
    char m_szSessionId[16];
    char m_szUserName[256];
    OsPlatHandle *m_ahRemoteMutex[OS_USBPIPE_COUNT];
    int32_t m_lRemotePaused;
    uint8_t m_blInService;
    std::atomic<int64_t> m_tRemoved;
    // Guards the record's apfilePipe slots: a transfer reads its file and
    // submits on it, and a connection change takes the file out and ends
    // its request, each whole under it, so no file is closed between a
    // transfer's read of it and its submit.
    mutable std::mutex m_mutexPipeFile;
    // The owners of the pipe sockets, taken and dropped under
    // m_mutexSocket; the record's aposocket shows the same sockets.
    mutable std::mutex m_mutexSocket;
    std::shared_ptr<COsSocket> m_apsocketPipe[OS_USBPIPE_COUNT];
    // The session's device: FindFirst copies the probe's entry in (a
    // session without a probe gets it zeroed from Init), so no other
    // thread's probe rewrites the handles the session opens. Copies of it
    // share those handles; only this record closes them.
    OsUsbInfo m_osusbinfo;
};
