// A device session opened by hand over the device-file fake, for the suites
// of pipe transfers and device operations: the device file is the control
// pipe, every other pipe a pipe file of its own, each with the request
// record, completion event, cancel event and wait group an open makes. The
// caller's fixture runs the services (log, memory, configuration).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "os_testenv.h"
#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsThread;
class COsUsb;
class COsUsbImpl;
struct OsPlatUsbScanPipeConfiguration;
struct OsPlatHandle;
struct OsPlatUsbScanFile;
struct OsPlatUsbScanRequest;
struct OsUsbImplPod;

// The scanner the open suites find and open, "\\.\Usbscan1005" (bus 1,
// address 5), vid 04b8, pid 0142, serial OsTestUsbScannerSerial(), with bulk in 0x81, bulk
// out 0x02 and interrupt in 0x83: written into the sysfs tree below
// a_szSysRoot for the probe and scripted in the fake for the open (the
// driver's pipe files 0 to 2 in that order).
void OsTestUsbAddScanner(const std::string &a_szSysRoot);
// "SNA" and this process's id, so that suites side by side name different
// pipe objects and lock files.
const char *OsTestUsbScannerSerial();
// The client's device list naming that scanner as model "A" of the group
// "models".
extern const char g_szOsTestUsbModels[];
// Whether the condition comes to hold within a_lPatienceMs, looked at every
// 2 ms; for what other threads do.
bool OsTestUsbEventually(const std::function<bool()> &a_fnCondition, int32_t a_lPatienceMs = 20000);

// Makes a hand-made session look like an open network session on line:
// its own record on ether, frame version 1 and every pipe's time-out
// a_lTimeoutMs. Sockets go into its slots by OsUsbNetSocketSet.
void OsTestUsbNetSessionReady(OsUsbImplPod *a_pod, int32_t a_lTimeoutMs);

class OsTestUsbSession {
public:
    static constexpr int32_t kVid = 0x04f9;
    static constexpr int32_t kPid = 0x60a1;
    // "SN" and this process's id: suites run side by side, and their
    // sessions' named objects, which the serial names, must not meet.
    static const char *Serial();
    // The device file: "\\.\Usbscan1001" (bus 1, address 1).
    static constexpr const char *kDevice = "\\\\.\\Usbscan1001";

    // Resets the fake, makes it the back end and makes the session: open,
    // its record the session's own, USB, added; the control pipe open.
    OsTestUsbSession();
    // Closes what it opened, clears the record and deletes the session;
    // the build's back end is put back.
    ~OsTestUsbSession();
    OsTestUsbSession(const OsTestUsbSession &) = delete;
    OsTestUsbSession &operator=(const OsTestUsbSession &) = delete;

    // Opens the pipe as an open does and sets its flags in the session's
    // pipe entry. OS_USBPIPEFLAGS_PAUSE makes the pipe's named pause event
    // and mutex, OS_USBPIPEFLAGS_ALTERNATE its named alternate event (and
    // the mutex); both join the wait group after the cancel event. False
    // when the fake or an object refused.
    bool OpenPipe(int32_t a_eosusbpipe, uint32_t a_u32PipeFlags = 0);

    // The fake's name of the pipe's file (the device file for pipe 3).
    static std::string PipeFile(int32_t a_eosusbpipe);
    // The kernel name of one of the pipe's named objects: kind "mutex",
    // "pause_event" or "alternate_event".
    static std::string ObjectName(int32_t a_eosusbpipe, const char *a_szKind);
    // The pipe objects' name of a pipe ("bulkin", ...), "" for others.
    static const char *PipeName(int32_t a_eosusbpipe);

    COsUsb *Usb() const { return m_posusb; }
    COsUsbImpl *Impl() const;
    OsUsbImplPod *Pod() const;
    OsUsbInfo *Info() const;

private:
    bool OpenNamed(uint32_t a_eosplatnamed, const std::string &a_szName, OsPlatHandle **a_ph);

    COsUsb *m_posusb = nullptr;
    // What this session made, closed by the destructor unless the
    // session's connection change closed it (a broken handle a transfer
    // nulled is still closed here). Files go with their pipe.
    std::vector<std::pair<int32_t, OsPlatUsbScanFile *>> m_vpfile;
    std::vector<OsPlatUsbScanRequest *> m_vprequest;
    std::vector<OsPlatHandle *> m_vh;
};

// A scanner for the legacy probe: in the sysfs tree below a_szSys (vendor
// 04b8, product 0142, serial OsTestUsbScannerSerial(), bus 1 at the device number, bulk in
// 0x81 and bulk out 0x02), and in the fake its device file
// "\\.\Usbscan1<devnum>" answering the open's three controls with the
// pipe configuration, and a pipe file for each configured pipe.
void OsTestUsbPlugScanner(const std::string &a_szSys, int32_t a_lDevnum,
                          const OsPlatUsbScanPipeConfiguration &a_configuration);
// Gone from sysfs; its device and pipe files refuse to open.
void OsTestUsbUnplugScanner(const std::string &a_szSys, int32_t a_lDevnum);
std::string OsTestUsbScannerFile(int32_t a_lDevnum);
// That scanner's named pipe object ("mutex", "pause_event", ...), and
// whether it exists.
std::string OsTestUsbScannerObject(int32_t a_eosusbpipe, const char *a_szKind);
bool OsTestUsbScannerObjectExists(int32_t a_eosusbpipe, const char *a_szKind);
// Descriptors open now, but a device lock's file, which a session keeps
// open for its next lock.
size_t OsTestUsbOpenFds();

// The session wait of the thread suites: no real pause; the test boot
// clock (OsTestUsbClockMs, for OsPlatBootClockSetHook) moves by the wait,
// a few real milliseconds let the other threads run, and a set handle or
// a stop ends it. OsTestUsbThreadWaits counts the waits threads made.
bool OsTestUsbClockWait(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *a_posthread);
int64_t OsTestUsbClockMs();
void OsTestUsbClockAdvance(int64_t a_s64Milliseconds);
int32_t OsTestUsbThreadWaits();
void OsTestUsbThreadWaitsReset();
// Stand-ins the thread suites install: no scanner service, and a legacy
// probe's lock that always succeeds.
int32_t OsTestUsbNoService(bool a_blWait);
EOSSTS OsTestUsbLegacyLock(COsUsb *a_posusb, const char *a_szCaller);

// The environment of the suites that find and open the test scanner: the
// services started over the test's folder, the session's folders and model,
// the still-image tree below sys/, the device-file fake as back end and no
// scanner service. TearDown takes away every stand-in a suite installs on
// top (session wait, legacy lock, boot clock); a suite's own TearDown ends
// its sessions first.
class OsTestUsbScannerEnv : public OsTestStartedEnv {
protected:
    void SetUp() override;
    void TearDown() override;
};
