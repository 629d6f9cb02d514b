/*
 * Test support for the USB session cases: it builds a COsUsb whose pod is filled as if a scanner
 * had been found and opened, with pipe files, request records and events from the fake usbscan
 * layer, and it tears them down so that no object is closed twice. Helpers plug and unplug a fake
 * scanner by writing sysfs files under a test root and scripting the fake's open and control
 * answers, build per-pipe object names, and count the process's file descriptors. A test clock
 * advances by each wait's full length instead of real time. The scanner environment points
 * configuration and the still-image root at the test directory on SetUp and clears every hook on
 * TearDown; sessions and plug helpers share the fake's state, which both the session constructor
 * and SetUp reset.
 */
#include "os_testusbsession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <chrono>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>
#include <unistd.h>

#include "handle.h"
#include "usb/session/os_cosusbwait.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "stillimage.h"
#include "perfcounter.h"
#include "os_coscfg.h"
#include "os_costhread.h"
#include "namedobject.h"
#include "usbscan.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"

namespace {

// Appends the process id to the stem, so serials differ between processes; stem "SN" in process
// 4321 gives "SN4321".
std::string ProcessSerial(const char *a_szStem)
{
    return a_szStem + std::to_string(getpid());
}

} // namespace

// Built once, on the first call; the pointer stays valid for the whole process because the string
// is a function-local static.
const char *OsTestUsbSession::Serial()
{
    static const std::string s_szSerial = ProcessSerial("SN");
    return s_szSerial.c_str();
}

const char *OsTestUsbScannerSerial()
{
    static const std::string s_szSerial = ProcessSerial("SNA");
    return s_szSerial.c_str();
}

// One adf model whose vendor and product ids, 04b8 and 0142, are the ones the plug helpers write
// to sysfs and to the descriptor.
const char g_szOsTestUsbModels[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>A</model>"
    "<devicefriendlyname>Scanner A</devicefriendlyname><usb><vid>04b8</vid><pid>0142</pid>"
    "</usb></device></devicelist>";

// Makes the pod look like an open network session: the info pointer aims at the pod's own record,
// the wire is Ether and the connection added, so a case can drive network paths without a USB
// file. Every pipe gets the same timeout.
void OsTestUsbNetSessionReady(OsUsbImplPod *a_pod, int32_t a_lTimeoutMs)
{
    a_pod->m_posusbinfo = &a_pod->m_osusbinfo;
    a_pod->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    a_pod->m_osusbinfo.osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
    a_pod->m_lIsOpen = 1;
    a_pod->m_u16NetVersion = 1;
    for (std::atomic<int32_t> &lTimeout : a_pod->m_alTimeout) {
        lTimeout = a_lTimeoutMs;
    }
}

// Polls every 2 ms. The condition is always tested at least once, and again after each sleep
// before the deadline is checked, so a patience of 0 gives a single test.
bool OsTestUsbEventually(const std::function<bool()> &a_fnCondition, int32_t a_lPatienceMs)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_lPatienceMs);
    while (!a_fnCondition()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Plugs device number 5 with three pipes: two with packet size 512 at 0x81 and 0x02, and one with
// packet size 8 at 0x83 with interval 10.
void OsTestUsbAddScanner(const std::string &a_szSysRoot)
{
    OsPlatUsbScanPipeConfiguration configuration{3, {{512, 0x81, 0, 2}, {512, 0x02, 0, 2}, {8, 0x83, 10, 3}}};
    OsTestUsbPlugScanner(a_szSysRoot, 5, configuration);
}

// Resets the fake first, so no file or answer from an earlier case remains. If the COsUsb has no
// pod, the session stays empty and OpenPipe and the accessors return false or null.
OsTestUsbSession::OsTestUsbSession()
{
    OsPlatUsbScanFakeReset();
    m_posusb = new COsUsb();
    OsUsbImplPod *pod = Pod();
    if (pod == nullptr) {
        return;
    }
    pod->m_posusbinfo = &pod->m_osusbinfo;
    OsUsbFind &osusbfind = pod->m_osusbinfo.osusbfind;
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = kVid;
    osusbfind.lPid = kPid;
    OsUsbFieldSet(osusbfind.szSerialNumber, Serial());
    OsUsbFieldSet(osusbfind.szDevicefilename, kDevice);
    osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
    pod->m_blDeviceIsReady.store(1);
    pod->m_lIsOpen.store(1);
    // The control pipe's file is the device file itself, so the session starts with that file
    // open.
    OpenPipe(OS_USBPIPE_CONTROL);
}

namespace {

// Whether the record still holds the object: a connection change closes
// and drops pipe files, request records and completion events.
bool InRecord(const OsUsbInfo *a_posusbinfo, const void *a_pv)
{
    // With no record there is nothing to compare against, so every object counts as held and its
    // caller closes it.
    if (a_posusbinfo == nullptr) {
        return true;
    }
    // Checks each pipe's file, request, first wait handle (OpenPipe puts the done event there),
    // and its cancel, pause, alternate and mutex handles.
    for (size_t i = 0; i < OS_USBPIPE_COUNT; ++i) {
        const void *apv[] = {a_posusbinfo->apfilePipe[i], a_posusbinfo->aprequest[i],
                             a_posusbinfo->aosusbwaitgroup[i].ah[0], a_posusbinfo->ahCancel[i],
                             a_posusbinfo->ahPause[i], a_posusbinfo->ahAlternate[i], a_posusbinfo->ahMutex[i]};
        for (const void *pv : apv) {
            if (pv == a_pv) {
                return true;
            }
        }
    }
    return false;
}

// True once the fake's transcript for the file has a line ending " close", meaning the code under
// test has closed it already.
bool Closed(const std::string &a_szFile)
{
    for (const std::string &sz : OsPlatUsbScanFakeTranscript(a_szFile.c_str())) {
        if (sz.size() >= 6 && sz.compare(sz.size() - 6, 6, " close") == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

OsTestUsbSession::~OsTestUsbSession()
{
    // Files first: a close ends the requests still pending on its records,
    // and a record must outlive its event's last use. A file a transfer
    // dropped as broken was never closed.
    const OsUsbInfo *posusbinfo = Info();
    for (const auto &[lPipe, pfile] : m_vpfile) {
        // A file still in the record is closed here; a file no longer in the record is closed only
        // when the fake never saw its close.
        if (InRecord(posusbinfo, pfile) || !Closed(PipeFile(lPipe))) {
            OsPlatUsbScanClose(pfile);
        }
    }
    // Requests and handles that left the record were closed by the connection change that dropped
    // them, so they are skipped.
    for (OsPlatUsbScanRequest *prequest : m_vprequest) {
        if (InRecord(posusbinfo, prequest)) {
            OsPlatUsbScanRequestClose(prequest);
        }
    }
    for (OsPlatHandle *h : m_vh) {
        if (InRecord(posusbinfo, h)) {
            OsPlatHandleClose(h);
        }
    }
    // Clears the open flag, the info pointer and the whole record before the COsUsb is deleted, so
    // its destructor sees no open session and no pointers to the objects just closed.
    if (OsUsbImplPod *pod = Pod(); pod != nullptr) {
        pod->m_lIsOpen.store(0);
        pod->m_posusbinfo = nullptr;
        memset(&pod->m_osusbinfo, 0, sizeof(pod->m_osusbinfo));
    }
    delete m_posusb;
    // Drops any provider the case installed, so none carries into the next case.
    OsPlatUsbScanSetProvider(nullptr);
}

COsUsbImpl *OsTestUsbSession::Impl() const
{
    return m_posusb != nullptr ? m_posusb->GetImpl() : nullptr;
}

OsUsbImplPod *OsTestUsbSession::Pod() const
{
    return Impl() != nullptr ? Impl()->GetPod() : nullptr;
}

OsUsbInfo *OsTestUsbSession::Info() const
{
    return Pod() != nullptr ? &Pod()->m_osusbinfo : nullptr;
}

const char *OsTestUsbSession::PipeName(int32_t a_eosusbpipe)
{
    // Indexed by pipe value; 0 and any value outside 1 to OS_USBPIPE_LAST - 1 give the empty
    // string.
    static const char *const s_aszName[] = {"",       "bulkin",        "bulkout", "control", "imagefront",
                                            "imagerear", "interrupt", "bulkinterrupt", "lockin", "lockout",
                                            "mgrin",  "mgrout",        "bulkoutinterrupt"};
    if (a_eosusbpipe < 1 || a_eosusbpipe >= OS_USBPIPE_LAST) {
        return "";
    }
    return s_aszName[a_eosusbpipe];
}

std::string OsTestUsbSession::PipeFile(int32_t a_eosusbpipe)
{
    if (a_eosusbpipe == OS_USBPIPE_CONTROL) {
        return kDevice;
    }
    // The fake does not bound the index, so each pipe gets its own file.
    return std::string(kDevice) + "\\" + std::to_string(a_eosusbpipe);
}

// Builds "Global\zvs_<vid>_<pid>_<serial>_<pipe name>_<kind>" with vid and pid in four hex digits,
// so kind "mutex" on the pipe named "bulkin" ends in "_bulkin_mutex". snprintf cuts a name past
// 511 characters.
std::string OsTestUsbSession::ObjectName(int32_t a_eosusbpipe, const char *a_szKind)
{
    char szName[512];
    snprintf(szName, sizeof(szName), "Global\\zvs_%04x_%04x_%s_%s_%s", static_cast<unsigned>(kVid),
             static_cast<unsigned>(kPid), Serial(), PipeName(a_eosusbpipe), a_szKind);
    return szName;
}

// Events are made manual reset and mutexes are not. Whether the object existed already is ignored,
// and every handle made goes into m_vh so the destructor closes it.
bool OsTestUsbSession::OpenNamed(uint32_t a_eosplatnamed, const std::string &a_szName, OsPlatHandle **a_ph)
{
    uint8_t blExisted = 0;
    uint8_t blManualReset = a_eosplatnamed == OS_PLATNAMED_EVENT ? 1 : 0;
    if (OsPlatHandleCreateNamed(a_eosplatnamed, a_szName.c_str(), blManualReset, 0, a_ph, &blExisted) !=
        OS_STS_SUCCESS) {
        return false;
    }
    m_vh.push_back(*a_ph);
    return true;
}

// Each object is pushed onto the session's lists as soon as it is made, so after an early false
// return the destructor still closes whatever was created.
bool OsTestUsbSession::OpenPipe(int32_t a_eosusbpipe, uint32_t a_u32PipeFlags)
{
    OsUsbImplPod *pod = Pod();
    if (pod == nullptr || a_eosusbpipe < 1 || a_eosusbpipe >= OS_USBPIPE_LAST) {
        return false;
    }
    OsUsbInfo &osusbinfo = pod->m_osusbinfo;
    std::string szFile = PipeFile(a_eosusbpipe);
    OsPlatUsbScanFakeOpen(szFile.c_str(), OS_STS_SUCCESS);
    OsPlatUsbScanFile *pfile = nullptr;
    OsPlatHandle *hDone = nullptr;
    OsPlatHandle *hCancel = nullptr;
    OsPlatUsbScanRequest *prequest = nullptr;
    if (OsPlatUsbScanOpen(szFile.c_str(), &pfile) != OS_STS_SUCCESS) {
        return false;
    }
    m_vpfile.emplace_back(a_eosusbpipe, pfile);
    if (OsPlatHandleCreateEvent(1, 0, &hDone) != OS_STS_SUCCESS) {
        return false;
    }
    m_vh.push_back(hDone);
    if (OsPlatHandleCreateEvent(1, 0, &hCancel) != OS_STS_SUCCESS) {
        return false;
    }
    m_vh.push_back(hCancel);
    if (OsPlatUsbScanRequestCreate(hDone, &prequest) != OS_STS_SUCCESS) {
        return false;
    }
    m_vprequest.push_back(prequest);
    osusbinfo.apfilePipe[a_eosusbpipe] = pfile;
    osusbinfo.aprequest[a_eosusbpipe] = prequest;
    osusbinfo.ahCancel[a_eosusbpipe] = hCancel;
    OsUsbWaitGroup &group = osusbinfo.aosusbwaitgroup[a_eosusbpipe];
    group.u32Count = 0;
    // The wait group always holds the done event first and the cancel event second; the pause and
    // alternate events follow only when flagged, so the count is 2 to 4.
    group.ah[group.u32Count++] = hDone;
    group.ah[group.u32Count++] = hCancel;
    pod->m_osusbopen.osusbopenpipe[a_eosusbpipe].eosusbpipe = static_cast<EOSUSBPIPE>(a_eosusbpipe);
    pod->m_osusbopen.osusbopenpipe[a_eosusbpipe].u32PipeFlags = a_u32PipeFlags;
    // One mutex serves both flags: with pause and alternate both set, the pipe gets a mutex, a
    // pause event and an alternate event, and its group holds four handles.
    if ((a_u32PipeFlags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE)) != 0 &&
        !OpenNamed(OS_PLATNAMED_MUTEX, ObjectName(a_eosusbpipe, "mutex"), &osusbinfo.ahMutex[a_eosusbpipe])) {
        return false;
    }
    if ((a_u32PipeFlags & OS_USBPIPEFLAGS_PAUSE) != 0) {
        if (!OpenNamed(OS_PLATNAMED_EVENT, ObjectName(a_eosusbpipe, "pause_event"), &osusbinfo.ahPause[a_eosusbpipe])) {
            return false;
        }
        group.ah[group.u32Count++] = osusbinfo.ahPause[a_eosusbpipe];
    }
    if ((a_u32PipeFlags & OS_USBPIPEFLAGS_ALTERNATE) != 0) {
        if (!OpenNamed(OS_PLATNAMED_EVENT, ObjectName(a_eosusbpipe, "alternate_event"),
                       &osusbinfo.ahAlternate[a_eosusbpipe])) {
            return false;
        }
        group.ah[group.u32Count++] = osusbinfo.ahAlternate[a_eosusbpipe];
    }
    return true;
}

// Bus 1 times 1000 plus a three-digit device number: 5 gives "\\.\Usbscan1005". A number above 999
// prints more digits.
std::string OsTestUsbScannerFile(int32_t a_lDevnum)
{
    char szFile[64];
    snprintf(szFile, sizeof(szFile), "\\\\.\\Usbscan1%03d", a_lDevnum);
    return szFile;
}

// sysfs gets device 1-2 with one vendor-class interface that lists only bulk endpoints 81 in and
// 02 out, whatever the configuration holds. The fake is then scripted to open the device file,
// answer channel align, the device descriptor and the given configuration, and open pipe files 0
// to count - 1.
void OsTestUsbPlugScanner(const std::string &a_szSys, int32_t a_lDevnum,
                          const OsPlatUsbScanPipeConfiguration &a_configuration)
{
    std::string szDevice = a_szSys + "/bus/usb/devices/1-2";
    std::filesystem::create_directories(szDevice + "/1-2:1.0/ep_81");
    std::filesystem::create_directories(szDevice + "/1-2:1.0/ep_02");
    for (const auto &file : std::vector<std::pair<std::string, std::string>>{
             {"idVendor", "04b8"}, {"idProduct", "0142"}, {"bDeviceClass", "00"}, {"busnum", "1"},
             {"devnum", std::to_string(a_lDevnum)}, {"serial", OsTestUsbScannerSerial()}, {"1-2:1.0/bInterfaceClass", "ff"},
             {"1-2:1.0/ep_81/type", "Bulk"}, {"1-2:1.0/ep_81/direction", "in"},
             {"1-2:1.0/ep_81/wMaxPacketSize", "0200"}, {"1-2:1.0/ep_02/type", "Bulk"},
             {"1-2:1.0/ep_02/direction", "out"}, {"1-2:1.0/ep_02/wMaxPacketSize", "0200"}}) {
        OsTestWriteFile(szDevice + "/" + file.first, file.second + "\n");
    }
    std::string szFile = OsTestUsbScannerFile(a_lDevnum);
    OsPlatUsbScanFakeOpen(szFile.c_str(), OS_STS_SUCCESS);
    OsPlatUsbScanChannelAlign align{8, 512, 512};
    OsPlatUsbScanFakeControl(szFile.c_str(), OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &align, sizeof(align));
    OsPlatUsbScanDeviceDescriptor descriptor{18, 1, 0x200, 0, 0, 0, 64, 0x04b8, 0x0142, 0x100, 1, 2, 3, 1};
    OsPlatUsbScanFakeControl(szFile.c_str(), OS_PLATUSBSCAN_GETUSBDESCRIPTOR, OS_STS_SUCCESS, &descriptor,
                             sizeof(descriptor));
    OsPlatUsbScanFakeControl(szFile.c_str(), OS_PLATUSBSCAN_GETPIPECONFIGURATION, OS_STS_SUCCESS, &a_configuration,
                             sizeof(a_configuration));
    for (uint32_t u32Index = 0; u32Index < a_configuration.u32NumberOfPipes; ++u32Index) {
        OsPlatUsbScanFakeOpen((szFile + "\\" + std::to_string(u32Index)).c_str(), OS_STS_SUCCESS);
    }
}

// Every pipe index up to OS_PLATUSBSCAN_PIPES is made to fail with file-not-found, whatever count
// was plugged.
void OsTestUsbUnplugScanner(const std::string &a_szSys, int32_t a_lDevnum)
{
    std::filesystem::remove_all(a_szSys + "/bus/usb/devices/1-2");
    std::string szFile = OsTestUsbScannerFile(a_lDevnum);
    OsPlatUsbScanFakeOpen(szFile.c_str(), OS_STS_FILENOTFOUND);
    for (uint32_t u32Index = 0; u32Index < OS_PLATUSBSCAN_PIPES; ++u32Index) {
        OsPlatUsbScanFakeOpen((szFile + "\\" + std::to_string(u32Index)).c_str(), OS_STS_FILENOTFOUND);
    }
}

// Uses the same COsUsbImpl routine as the code under test, for the plugged scanner's vid, pid and
// serial, then adds the "Global\" prefix.
std::string OsTestUsbScannerObject(int32_t a_eosusbpipe, const char *a_szKind)
{
    char szName[OS_USBPIPEOBJECTNAME_SIZE];
    COsUsbImpl::BuildPipeObjectName(szName, sizeof(szName), 0x04b8, 0x0142, OsTestUsbScannerSerial(),
                                    static_cast<EOSUSBPIPE>(a_eosusbpipe), a_szKind);
    return std::string("Global\\") + szName;
}

// True only when the name maps to a path and that path exists on disk.
bool OsTestUsbScannerObjectExists(int32_t a_eosusbpipe, const char *a_szKind)
{
    char szPath[512];
    return OsPlatNamedObjectPath(OsTestUsbScannerObject(a_eosusbpipe, a_szKind).c_str(), szPath, sizeof(szPath)) ==
               OS_STS_SUCCESS &&
           std::filesystem::exists(szPath);
}

// Leaves out descriptors whose link target contains "/locks/usb". A link that cannot be read gives
// an empty target and is counted.
size_t OsTestUsbOpenFds()
{
    size_t sizetFds = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code errorcode;
        std::string szTarget = std::filesystem::read_symlink(entry.path(), errorcode).string();
        sizetFds += szTarget.find("/locks/usb") == std::string::npos ? 1 : 0;
    }
    return sizetFds;
}

namespace {

// The test clock starts at 1000000 ms and moves only through OsTestUsbClockWait and
// OsTestUsbClockAdvance.
std::atomic<int64_t> s_s64ClockMs{1000000};
std::atomic<int32_t> s_lThreadWaits{0};

} // namespace

// Adds the whole wait to the clock at once, then gives the wake handle or thread only 2 ms of real
// time. Returns true when the wait ran out and false when woken or stopping. A wait of 0 or less
// returns true and leaves the clock alone; only waits given a thread are counted.
bool OsTestUsbClockWait(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *a_posthread)
{
    if (a_lMilliseconds <= 0) {
        return true;
    }
    if (a_posthread != nullptr) {
        s_lThreadWaits.fetch_add(1);
    }
    s_s64ClockMs.fetch_add(a_lMilliseconds);
    if (a_hWake != nullptr && OsPlatHandleWait(a_hWake, 2) == OS_STS_SUCCESS) {
        return false;
    }
    if (a_posthread != nullptr) {
        // True only while the thread is still in run mode and its 2 ms stop wait times out.
        return a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN && a_posthread->WaitForStop(2) == OS_STS_TIMEOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

int64_t OsTestUsbClockMs()
{
    return s_s64ClockMs.load();
}

void OsTestUsbClockAdvance(int64_t a_s64Milliseconds)
{
    s_s64ClockMs.fetch_add(a_s64Milliseconds);
}

int32_t OsTestUsbThreadWaits()
{
    return s_lThreadWaits.load();
}

void OsTestUsbThreadWaitsReset()
{
    s_lThreadWaits.store(0);
}

// Set by SetUp as the scanner-service hook; it answers 0 whatever it is asked.
int32_t OsTestUsbNoService(bool)
{
    return 0;
}

// Grants every lock without taking one.
EOSSTS OsTestUsbLegacyLock(COsUsb *, const char *)
{
    return OS_STS_SUCCESS;
}

// Stops at once if the base setup failed. The still-image root is the sys directory the plug
// helpers write, and the fake is reset so no earlier scripting remains.
void OsTestUsbScannerEnv::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("common"));
    SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, PathOf("locks"));
    SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zx");
    g_pfnOsUsbUseScannerService.store(OsTestUsbNoService);
    OsPlatStillImageSetSnapshot(nullptr);
    OsPlatStillImageSetRoot(PathOf("sys").c_str());
    OsPlatUsbScanFakeReset();
}

// Clears the clock, wait and device-lock hooks too, which SetUp never sets, so whatever a case
// installed is gone before the base tear-down.
void OsTestUsbScannerEnv::TearDown()
{
    OsPlatBootClockSetHook(nullptr);
    OsUsbSetWait(nullptr);
    COsUsbProbeLegacy::SetDeviceLock(nullptr);
    g_pfnOsUsbUseScannerService.store(nullptr);
    OsPlatStillImageSetRoot(nullptr);
    OsPlatUsbScanSetProvider(nullptr);
    OsTestStartedEnv::TearDown();
}
