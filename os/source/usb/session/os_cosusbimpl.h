// The implementation object of a device session: one pointer to the
// session's state block. Its members are grouped by the work they do;
// each group lives in its own source file beside this one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "os_types.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusbcallback.h"
#include "usb/session/os_cosusbimplpod.h"
#include "usb/session/os_cosusbmonitorport.h"
#include "usb/session/os_cosusbremote.h"

class COsFile;
class COsResource;
struct OsUsbOpenHeld;

// What a session is made from, in the public object's order; the monitor
// file flag is the one the public object inserts.
struct OsUsbImplArgs {
    COsResource *posresource;
    const char *szDevicefilename;
    const char *szFriendlyName;
    const char *szSerialNumber;
    bool blSkipClose;
    int32_t eosmonitormode;
    const char *szDevice;
    const char *szName;
    OsMonitorClientCallback pfnCallback;
    void *pvCallbackUser;
    bool blLaunchPrograms;
    char *szReport;
    size_t sizetReport;
    bool blMonitorFile;
    bool blSkipStaleScan;
};

// Thrown by the constructor when the session cannot be made; whatever it
// had built is released by then.
struct COsUsbImplError {};

// Releases what the block owns, then the block.
struct OsUsbImplPodDelete {
    void operator()(OsUsbImplPod *a_posusbimplpod) const;
};

class COsUsbImpl {
public:
    // Construction and initialisation (os_cosusbimplinit.cpp).
    explicit COsUsbImpl(COsUsb *a_posusb, const OsUsbImplArgs &a_osusbimplargs = {});
    ~COsUsbImpl();
    COsUsbImpl(const COsUsbImpl &) = delete;
    COsUsbImpl &operator=(const COsUsbImpl &) = delete;
    // Fills the existing block from the arguments, as the constructor and
    // a reopen do; false when the session cannot work. A monitor or task
    // writer that cannot be made ends it early with true.
    bool Build(const OsUsbImplArgs &a_osusbimplargs);
    // Releases what the session owns but the block; the watch file object
    // only with a_blWatch.
    void Teardown(bool a_blWatch);
    EOSSTS Init(int32_t a_lWireMask, const char *a_szDeviceList, const char *a_szOptions, COsFile *a_posfileLibrary);

    // The state block; null when it could not be made.
    OsUsbImplPod *GetPod() const { return m_posusbimplpod; }

    // Fills the zero-filled record from the document. The first document
    // that loads is kept for reopening; later ones do not replace it.
    EOSSTS LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen);
    // The kept document, or null before one loaded.
    const char *GetOsUsbOpenXml() const;

    // Opening and closing (os_cosusbopenclose.cpp). A null description
    // reopens with the kept one; a_blConnect matters on network wires only.
    EOSSTS Open(OsUsbOpen *a_posusbopen, bool a_blConnect);
    EOSSTS OpenAndDeviceLock(OsUsbOpen *a_posusbopen);
    EOSSTS OpenSocketAndDeviceLock(OsUsbOpen *a_posusbopen, bool a_blConnect, bool a_blLockHeld);
    // 4 while another thread closes the session, else 0.
    EOSSTS Close(bool a_blConnectionChange, const char *a_szCaller, int32_t a_lLine);

    // Finding scanners (os_cosusbimplfind.cpp).
    EOSSTS FindFirst(OsUsbFind *a_posusbfind, const char *a_szGroup);
    EOSSTS FindNext(OsUsbFind *a_posusbfind, const char *a_szGroup);
    EOSSTS GetFirst(OsUsbFind *a_posusbfind);
    EOSSTS GetNext(OsUsbFind *a_posusbfind);
    EOSSTS ListFirst(OsUsbFind *a_posusbfind);
    EOSSTS ListNext(OsUsbFind *a_posusbfind);
    // The record from the entry, which the record then names.
    EOSSTS GetInfo(OsUsbFind *a_posusbfind, OsUsbInfo *a_posusbinfo);
    // Null names the session's own device. Numbered names are kept per
    // thread until the thread's next such call.
    const char *GetWireName(const OsUsbInfo *a_posusbinfo);
    // A null buffer or size 0 asks for the size; 2 when the text does not fit.
    EOSSTS GetDeviceInfo(char *a_szBuffer, size_t a_sizetBuffer, size_t *a_psizetOut);
    EOSSTS PnpAdd(const char *a_szRecord);
    void Remove();
    EOSSTS IsResourceAvailable(const char *a_szDevicefilename);
    EOSSTS PnpGetSerialNumbers(char *a_szBuffer, size_t a_sizetBuffer);

    // The open check (os_cosusbdeviceconfig.cpp): whether the device's entry
    // in the configuration lets it be opened; sets bit 0 of its flags when
    // the entry disables scanning.
    bool CheckDeviceConfig(OsUsbFind *a_posusbfind);

    // Static-IP discovery (os_cosusbnet.cpp): the device text of the model
    // at the host into a_szOut, else empty; never on an open session, and
    // the session is left closed.
    void DiscoverStaticipModel(const char *a_szHost, const char *a_szLockPortOut, const char *a_szLockPortIn,
                               const char *a_szEventPortIn, char *a_szOut, size_t a_sizetOut);

    // Client callbacks. Kinds 1, 4 and 5 go per pipe, any pipe outside 1 to
    // 12 filling all twelve; the other kinds go to the device row 13.
    EOSSTS RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_osusbcallbackfn,
                            void *a_pvUser);
    // 7 without calling once a full close has begun; else the callback's
    // result. Callers check CallbackEntry first.
    EOSSTS InvokeCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallback *a_posusbcallback);
    // A copy of an entry and its user argument, taken under the table's lock.
    OsUsbCallbackFn CallbackEntry(int32_t a_eosusbpipe, int32_t a_eosusbcallback, void **a_ppvUser = nullptr);

    // Device operations: the checks of the public Ioctl, then the operation
    // table by wire. A_blLockExchange marks the transfers of a lock
    // exchange; the USB form ignores it and uses the time-out only in its
    // trace.
    EOSSTS Ioctl(int32_t a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData, uint32_t a_u32Data,
                 uint32_t *a_pu32Returned, int32_t a_lTimeout);
    EOSSTS IoctlUsb(int32_t a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData,
                    uint32_t a_u32Data, uint32_t *a_pu32Returned, bool a_blLockExchange, int32_t a_lTimeout);
    EOSSTS IoctlSocket(int32_t a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData,
                       uint32_t a_u32Data, uint32_t *a_pu32Returned, bool a_blLockExchange, int32_t a_lTimeout);
    // The pipe's previous time-out in ms (its current one when nothing
    // changed).
    int32_t SetTimeout(int32_t a_eosusbpipe, int32_t a_lTimeout);
    uint64_t GetChunkSize(int32_t a_eosusbwire, bool a_blCached);
    // Kind 1 before a read or request, 3 before a write, 2 after a read
    // that returned data; only while debugging.
    void TraceIoctl(int32_t a_lKind, int32_t a_eosusbioctl, const void *a_pvCommand, uint32_t a_u32Command,
                    const void *a_pvData, uint32_t a_u32Data, const uint32_t *a_pu32Returned, int32_t a_lTimeout);

    // Device lock (os_cosusbdevicelock.cpp): a time-out of -1 waits
    // without bound, 0 tries once; the ids out may be null.
    EOSSTS DeviceLock(int32_t a_lTimeout, const char *a_szCaller, uint8_t a_blTrace, uint8_t a_blForceExchange,
                      uint8_t a_blSpinHeld, uint16_t *a_pu16Vid, uint16_t *a_pu16Pid, uint8_t a_blReset);
    // Not forced, drops one reference; forced, unlocks whatever the count.
    EOSSTS DeviceUnlock(uint8_t a_blForce, uint8_t a_blSpinHeld);
    int32_t IsDeviceLocked();

    // The scanner's own lock (os_cosusblockexchange.cpp), run by DeviceLock
    // with the reference counted and the spin word held: 0, or the refusal
    // with the reference given back. ScannerUnlock returns the lock id and
    // sets it to 0 whatever happened.
    EOSSTS ScannerLock(uint8_t a_blForceExchange, uint8_t a_blReset, uint16_t *a_pu16Vid, uint16_t *a_pu16Pid);
    EOSSTS ScannerUnlock();

    // Network pipe framing (os_cosusbnetframe.cpp): one framed read or
    // write on the pipe's socket, reconnecting a pipe that has none and
    // keeping what a read leaves of a frame for the pipe's next read.
    EOSSTS NetRead(const OsUsbNetTransfer &a_osusbnettransfer);
    EOSSTS NetWrite(const OsUsbNetTransfer &a_osusbnettransfer);

    // USB pipe transfer: one read, write or driver control on one pipe of
    // the open device, or the pipe's I/O hook in a simulation. A_u32Code 0
    // is a plain read or write; a_lTimeout -1 waits without limit;
    // a_blRead's inverse reaches the connection change of a failure.
    EOSSTS LocalDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_u32Code, void *a_pvIn, uint32_t a_u32In,
                                void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned, int32_t a_lTimeout,
                                OsUsbCallback *a_posusbcallback, COsThread *a_posthread, void *a_pvUnused,
                                bool a_blRead);
    // Mode 0 every open pipe, 1 the lock pipes only, 2 all but those; 0.
    EOSSTS UsbResetAll(int32_t a_lMode);
    // A simulated transfer: the pipe's I/O hook for the operation, or the
    // answer of a reset or time-out setting without it. The hook's result.
    EOSSTS SimulationIoctl(int32_t a_eosusbioctl, int32_t a_eosusbpipe, uint32_t a_u32Code, void *a_pvIn,
                           uint32_t a_u32In, void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned,
                           int32_t a_lTimeout, OsUsbCallback *a_posusbcallback, COsThread *a_posthread);

    // Connection changes (os_cosusbconnection.cpp): the device record's
    // state, and what follows from it for the session.
    EOSSTS OsUsbSetConnection(int32_t a_eosusbconnection, bool a_blForce, bool a_blKeepLock, bool a_blLockHeld);
    // Rebuilds the session for the device and opens it; the open's result.
    EOSSTS ReopenDevice(const OsUsbFind *a_posusbfind);
    // Whether a rebuild runs: a call made then comes from one of this
    // session's callbacks, and what it sets up in the state goes with it.
    bool InRebuild() const;
    // A full close asked from one of this session's callbacks while a
    // rebuild runs is left to the rebuild, which leaves the session closed;
    // false otherwise.
    bool CloseInRebuild();
    // A change of the watched pnp list; always 0.
    EOSSTS MonitorPnpList(COsFile *a_posfile);
    // Every public call holds this shared; a rebuild holds it alone. A call
    // from one of this session's client callbacks holds nothing: the
    // callback's thread is in a public call already, or is the rebuilding
    // thread, or is a session thread that a rebuild stops (and whose
    // connection change it waits out) before the state goes, so waiting
    // here would wait for a rebuild that waits for this thread. A close or
    // lock asked then is left to the rebuild or refused (InRebuild).
    std::shared_lock<std::shared_mutex> ShareSession();
    // Whether this thread runs one of this session's client callbacks.
    bool InOwnCallback() const;
    // Whether this thread runs a connection change (and its callback).
    bool InConnectionChange() const;

    // The session's threads (os_cosusbthreads.cpp): the interrupt thread's
    // loop by wire and the two device monitors, run by their thread
    // procedures; each interrupt loop answers its exit status.
    EOSSTS InterruptThread(COsThread *a_posthread);
    EOSSTS InterruptThreadSocket(COsThread *a_posthread);
    void MonitorUsbThread(COsThread *a_posthread);
    void MonitorUsbThreadWia(COsThread *a_posthread);
    // Starts the interrupt thread when the interrupt slot is in use and
    // none runs, and waits until it runs.
    EOSSTS StartInterruptThread();
    // Stops both threads, as the full close does.
    void StopSessionThreads();

    // Network pipe sockets (os_cosusbnetsock.cpp): empties every slot,
    // the connection order backwards first; a socket another thread still
    // holds is cancelled and closed by its last holder.
    void FreeSockets();
    // Takes the computer's ping lock, so that one lock exchange at a time
    // runs on it: 0, or 4 when another holds it for the whole wait. A
    // session whose ping file cannot be opened goes on without it.
    EOSSTS PingLock();
    void PingUnlock();
    // Connects and proves the lock-out and lock-in sockets of an exchange
    // attempt; *a_pblLockIn tells whether lock-in was among them. 4, or 1
    // when a socket cannot be made, with every socket freed.
    EOSSTS ConnectLockSockets(const char *a_szToken, bool *a_pblLockIn);
    // Connects and proves the pipe sockets in the connection order; 4 with
    // the lock reference given back on the first failure.
    EOSSTS ConnectPipeSockets(const char *a_szToken);

    // Pipe control between processes (os_cosusbremote.cpp). A pause holds
    // the pipe's named mutex, which only the thread that took it can
    // release: pause and resume of a session must come from one thread.
    // 0 done, 1 refused or failed, 4 the pipe is busy, 5 the owner did not
    // take alternate data, 9 a pause is already held.
    EOSSTS RemoteControlDevice(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                               EOSUSBREMOTECONTROL a_eosusbremotecontrol, size_t a_sizetData, void *a_pvData);
    // The same for the session's device, only on a pipe opened with the
    // pause flag and only while button events are not monitored.
    EOSSTS RemoteControl(OsUsbInfo *a_posusbinfo, EOSUSBPIPE a_eosusbpipe, EOSUSBREMOTECONTROL a_eosusbremotecontrol);
    // "zvs_<vid>_<pid>_<serial>_<pipe>_<kind>" cut to a safe object and file
    // name, the same on both sides given OS_USBPIPEOBJECTNAME_SIZE bytes; an
    // unknown pipe has an empty pipe part.
    static void BuildPipeObjectName(char *a_szName, size_t a_sizetName, int32_t a_lVid, int32_t a_lPid,
                                    const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe, const char *a_szKind);
    // Releases a pause this thread holds and closes the pipe mutexes, for
    // the session's end; harmless twice.
    void RemoteControlEnd();

private:
    // The open's steps (os_cosusbopenclose.cpp).
    EOSSTS TakeDescription(const OsUsbOpen &a_osusbopen, bool a_blNet);
    EOSSTS LockForOpen(uint8_t a_blReset);
    EOSSTS OpenUsbFiles(OsUsbOpenHeld *a_posusbopenheld);
    EOSSTS OpenUsbPipe(int32_t a_eosusbpipe, int32_t a_lIndex, OsUsbOpenHeld *a_posusbopenheld);
    EOSSTS OpenPipeObjects(int32_t a_eosusbpipe, OsUsbOpenHeld *a_posusbopenheld);
    EOSSTS ReadUsbConfiguration(OsPlatUsbScanPipeConfiguration *a_pconfiguration);
    // Where an open starts its threads (os_cosusbthreads.cpp).
    EOSSTS StartSessionThreads();
    EOSSTS StartMonitorThread();
    // The pnp.list watch of a session built with a watch file object.
    EOSSTS StartPresenceWatch();
    EOSSTS ConnectForOpen(int32_t a_lLockTimeout, bool a_blLockHeld);
    void StopInterruptThread();
    void ReleasePipes(bool a_blConnectionChange);

    bool MakeLockTasks();
    bool MakeMonitor(const OsUsbImplArgs &a_osusbimplargs);
    bool RegisterHostDevice(const OsUsbImplArgs &a_osusbimplargs);
    EOSSTS RegisterDeviceList(const char *a_szDeviceList, const char *a_szOptions);
    EOSSTS InstallSimulation(COsFile *a_posfileLibrary);
    bool MakePnpList();
    EOSSTS Walk(OsUsbFind *a_posusbfind, OsUsbInfo *(COsUsbProbe::*a_pfnWalk)());

    // The connection change's parts (os_cosusbconnection.cpp).
    EOSSTS Notify(int32_t a_eosusbconnection);
    bool HasNotice();
    EOSSTS Added(bool a_blForce, bool a_blLockHeld);
    EOSSTS Removed(bool a_blForce, bool a_blKeepLock, bool a_blLockHeld);
    EOSSTS Rebuild(const OsUsbFind *a_posusbfind);
    EOSSTS CloseAskedInRebuild();

    OsUsbImplPod *m_posusbimplpod = nullptr;
    // Outside the block a rebuild replaces.
    std::shared_mutex m_sharedmutexSession;
    // 0, or a rebuild runs (1) and the client closed the session meanwhile (2).
    std::atomic<uint8_t> m_u8Rebuild{0};
};
