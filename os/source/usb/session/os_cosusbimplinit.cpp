// Session construction, initialisation and teardown.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "handle.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_cosfilelib.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosxmltask.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/devicelist/os_cosusbprobe.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpcid.h"
#include "usb/session/os_cosusbpolicy.h"

// Process-wide hook slot, null until a function is stored; it is atomic, so threads can load and
// store it without a lock.
std::atomic<PFNOSUSBNEWFAIL> g_pfnOsUsbNewFail{nullptr};

namespace {

// Size of the scratch buffer that one device block is copied into, and of the device-list text
// RegisterHostDevice builds in it. It is also added to the size of the config buffer.
constexpr size_t kWorkSize = 65536;
// Capacity passed to each of the three XML tasks that MakeLockTasks creates.
constexpr uint32_t kTaskSize = 65536;
// Default per-pipe timeout that Init sets: 120000 ms, two minutes.
constexpr int32_t kDefaultTimeoutMs = 120000;
// File name InService compares against, ignoring case, with or without ".exe".
constexpr char kService[] = "zqscannerservice";

// Deleter that frees through OsMemFree, so MemHolder returns blocks from OsMemAlloc to the same
// allocator on every return path of RegisterHostDevice.
struct MemFree {
    void operator()(void *a_pv) const { OsMemFree(a_pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL); }
};
using MemHolder = std::unique_ptr<char, MemFree>;

// Nulls the pointer after freeing, so the second ReleaseOwned pass run by the pod deleter in the
// destructor finds these texts already gone.
void FreeText(char **a_ppsz)
{
    if (*a_ppsz != nullptr) {
        OsMemFree(*a_ppsz, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        *a_ppsz = nullptr;
    }
}

// The loader names the main program with an empty name, and a program
// here carries no ".exe": its file name is compared as the process check
// compares it.
bool InService()
{
    char szPath[512] = {};
    // A path the loader cannot report counts as not running in the service.
    if (g_pfnOsUsbProbeModuleFileName.load()(nullptr, szPath, sizeof(szPath)) != OS_STS_SUCCESS) {
        return false;
    }
    // Only the part after the last '/' is compared; a path with no slash is compared whole.
    const char *pszSlash = strrchr(szPath, '/');
    const char *pszFile = pszSlash != nullptr ? pszSlash + 1 : szPath;
    size_t sizetService = sizeof(kService) - 1;
    // Example: a file named kService in any case, alone or followed by ".exe" or ".EXE", matches.
    // kService followed by ".exe.bak" or any other suffix does not.
    return strncasecmp(pszFile, kService, sizetService) == 0 &&
           (pszFile[sizetService] == '\0' || strcasecmp(pszFile + sizetService, ".exe") == 0);
}

// Writes one resource-lock request into the task: the user id as CDATA (empty when the config has
// no user name), the inquiry flag only for the inquiry variant, then the PCID. Errors are not
// checked here; MakeLockTasks checks them once both requests are built.
void BuildLockRequest(COsXmlTask *a_posxmltask, const char *a_szPcid, bool a_blInquiry)
{
    const char *pszUser = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
    a_posxmltask->TaskBegin(0, 0, nullptr);
    a_posxmltask->ElementBegin("resourcelock", 1);
    a_posxmltask->AddCdata("userid", pszUser != nullptr ? pszUser : "");
    if (a_blInquiry) {
        a_posxmltask->AddString("getinquiry", "true");
    }
    a_posxmltask->AddString("pcid", a_szPcid);
    a_posxmltask->ElementEnd("resourcelock");
    a_posxmltask->TaskEnd();
}

// A record value cut to its field, as the record's width allows.
template <size_t N>
void TakeValue(const char *a_szBlock, const char *a_szTag, char (&a_szField)[N])
{
    // The 512-byte buffer bounds the read; OsUsbFieldSet then fits the value to the target field.
    char szValue[512];
    OsUsbPnpListValue(a_szBlock, a_szTag, szValue, sizeof(szValue));
    OsUsbFieldSet(a_szField, szValue);
}

// Reads the tag's text, parses it as hex and casts it to the record's signed width.
int32_t TakeHex(const char *a_szBlock, const char *a_szTag)
{
    char szValue[512];
    OsUsbPnpListValue(a_szBlock, a_szTag, szValue, sizeof(szValue));
    return static_cast<int32_t>(StrHexToU32(szValue));
}

// The "<device>" block whose friendly name is the given one, copied into
// the work buffer; false when none is.
bool MatchDevice(const char *a_szConfig, const char *a_szFriendlyName, char *a_szWork)
{
    // Each search restarts one byte past the last "<device>", so the same tag is not found twice
    // and every block is tried in turn; the first block whose name matches wins.
    for (const char *pszDevice = strstr(a_szConfig, "<device>"); pszDevice != nullptr;
         pszDevice = strstr(pszDevice + 1, "<device>")) {
        const char *pszBlock = pszDevice + strlen("<device>");
        const char *pszEnd = strstr(pszBlock, "</device>");
        // A block with no closing tag runs to the end of the text.
        size_t sizetBlock = pszEnd != nullptr ? static_cast<size_t>(pszEnd - pszBlock) : strlen(pszBlock);
        // The work buffer is zeroed and the copy capped at kWorkSize - 1, so the block is always
        // terminated and a longer block is cut. After a false return the buffer holds the last
        // block tried, so callers read it only after a match.
        memset(a_szWork, 0, kWorkSize);
        memcpy(a_szWork, pszBlock, sizetBlock < kWorkSize - 1 ? sizetBlock : kWorkSize - 1);
        char szFriendlyName[64];
        // The friendly name is read into 64 bytes and compared exactly, case included.
        OsUsbPnpListValue(a_szWork, "devicefriendlyname", szFriendlyName, sizeof(szFriendlyName));
        if (strcmp(szFriendlyName, a_szFriendlyName) == 0) {
            return true;
        }
    }
    return false;
}

// The monitor stops before anything it may call back into goes.
void ReleaseOwned(OsUsbImplPod *a_posusbimplpod, bool a_blWatch)
{
    OsUsbImplPod *p = a_posusbimplpod;
    // The session's threads end before the probe and lists they use go.
    OsUsbDelete(&p->m_posthreadInterrupt);
    OsUsbDelete(&p->m_posthreadMonitor);
    // The interrupt reply handle is closed only after the threads that may use it are deleted. It
    // is then nulled, so a second release pass does not close it again.
    OsPlatHandleClose(p->m_hInterruptReply);
    p->m_hInterruptReply = nullptr;
    const OsUsbMonitorPort *posusbmonitorport = OsUsbMonitorPortGet();
    // The monitor goes through the port's own stop and delete, and is skipped when the program has
    // no monitor port.
    if (p->m_posmonitor != nullptr && posusbmonitorport != nullptr) {
        posusbmonitorport->pfnStop(p->m_posmonitor);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(p->m_posmonitor));
        posusbmonitorport->pfnDelete(p->m_posmonitor);
        p->m_posmonitor = nullptr;
    }
    // The monitor file is deleted only when a_blWatch is set.
    if (a_blWatch) {
        OsUsbDelete(&p->m_posfileMonitor);
    }
    // The probe may hold the pnp list it was made with.
    OsUsbDelete(&p->m_posusbprobe);
    OsUsbDelete(&p->m_posusbpnplist);
    OsUsbDelete(&p->m_posfileLock);
    OsUsbDelete(&p->m_posfileInUse);
    OsUsbDelete(&p->m_posfilePing);
    OsUsbDelete(&p->m_posxmltaskLockInquiry);
    OsUsbDelete(&p->m_posxmltaskLock);
    OsUsbDelete(&p->m_posxmltaskWork);
    // The three texts come from OsStrDup and go back through FreeText.
    FreeText(&p->m_pszDeviceList);
    FreeText(&p->m_pszOptions);
    FreeText(&p->m_pszOsUsbOpen);
}

} // namespace

// Runs the full release, monitor file included, then deletes the pod itself. The constructor's
// holder uses it on failure and the destructor uses it last.
void OsUsbImplPodDelete::operator()(OsUsbImplPod *a_posusbimplpod) const
{
    ReleaseOwned(a_posusbimplpod, true);
    delete a_posusbimplpod;
}

// The pod pointer is stored before Build, which works on the pod. If Build fails, the throw lets
// the holder release whatever Build made. Only after success does release hand ownership to the
// object, whose destructor frees the pod.
COsUsbImpl::COsUsbImpl(COsUsb *a_posusb, const OsUsbImplArgs &a_osusbimplargs)
{
    // The holder releases what was built when this throws.
    std::unique_ptr<OsUsbImplPod, OsUsbImplPodDelete> posusbimplpod(new (std::nothrow) OsUsbImplPod{});
    if (posusbimplpod == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        throw COsUsbImplError{};
    }
    m_posusbimplpod = posusbimplpod.get();
    m_posusbimplpod->m_posusb = a_posusb;
    if (!Build(a_osusbimplargs)) {
        throw COsUsbImplError{};
    }
    posusbimplpod.release();
}

// Ends remote control first, then Teardown closes the device and releases the owned objects. Last,
// the pod deleter makes its own release pass and deletes the pod.
COsUsbImpl::~COsUsbImpl()
{
    RemoteControlEnd();
    Teardown(true);
    OsUsbImplPodDelete()(m_posusbimplpod);
}

// Sets the session up in order: trace and config flags, the PCID, the lock requests, and the
// monitor when one is asked for. Then come the lock file, the ping file and host device for a
// plain session, and last the probe.
bool COsUsbImpl::Build(const OsUsbImplArgs &a_osusbimplargs)
{
    OsUsbImplPod *p = GetPod();
    p->m_blUsbTrace = g_poslog != nullptr && g_poslog->IsUsbTrace() != 0;
    p->m_u16NetVersion = 1;
    p->m_lDeviceLockInterval = OsCfgLong(OS_CFGTAG_FORCEDEVICELOCKINTERVAL, 0, 0);
    p->m_blInService = InService();
    // The PCID must be read before MakeLockTasks, which writes it into both lock requests.
    OsUsbPcidGet(p->m_szPcid, sizeof(p->m_szPcid));
    if (!MakeLockTasks()) {
        return true;
    }
    p->m_blUseNewPnpList = OsUsbUseNewPnpList(a_osusbimplargs.szDevice);
    // A nonzero monitor mode makes the monitor. Every mode other than 4 stops here, so only modes
    // 0 and 4 go on to get a lock file and a probe.
    if (a_osusbimplargs.eosmonitormode != 0) {
        if (!MakeMonitor(a_osusbimplargs)) {
            return true;
        }
        if (a_osusbimplargs.blMonitorFile) {
            p->m_blMonitorStarted = 0;
            p->m_posfileMonitor = OsUsbNew<COsFile>("COsFile");
            if (p->m_posfileMonitor == nullptr) {
                OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
                return true;
            }
        }
        if (a_osusbimplargs.eosmonitormode != 4) {
            return true;
        }
    }
    char szDebugUsb[16] = {};
    GetEnv("ZVS_DEBUGUSB", "", sizeof(szDebugUsb), szDebugUsb, false);
    // Debug output is on only when the variable's value starts with '1'.
    p->m_blDebugUsb = szDebugUsb[0] == '1';
    p->m_blSkipClose = a_osusbimplargs.blSkipClose;
    p->m_posfileLock = OsUsbNew<COsFile>("COsFile");
    if (p->m_posfileLock == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ResourceLock: device lock OsMemNew failed...");
        return false;
    }
    // Only a plain session (mode 0) gets a ping file. It registers a host device only when a
    // resource, a device file name and a friendly name are all given.
    if (a_osusbimplargs.eosmonitormode == 0) {
        p->m_posfilePing = OsUsbNew<COsFile>("COsFile");
        if (p->m_posfilePing == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "ResourceLock: device lock OsMemNew failed...");
            return false;
        }
        if (a_osusbimplargs.posresource != nullptr && a_osusbimplargs.szDevicefilename != nullptr &&
            a_osusbimplargs.szFriendlyName != nullptr && !RegisterHostDevice(a_osusbimplargs)) {
            return false;
        }
    }
    // Made last so it receives the pnp list RegisterHostDevice may have made; without one the
    // probe gets null.
    p->m_posusbprobe = OsUsbNew<COsUsbProbe>("COsUsbProbe", p->m_posusb, p->m_posusbpnplist, p->m_blUseNewPnpList != 0);
    if (p->m_posusbprobe == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return false;
    }
    return true;
}

// Creates the three XML tasks, then fills the inquiry and lock requests once; the work task is
// left empty. On a build error all three are deleted, so no half-made request is kept.
bool COsUsbImpl::MakeLockTasks()
{
    OsUsbImplPod *p = GetPod();
    for (COsXmlTask **pposxmltask : {&p->m_posxmltaskLockInquiry, &p->m_posxmltaskLock, &p->m_posxmltaskWork}) {
        *pposxmltask = OsUsbNew<COsXmlTask>("COsXmlTask", nullptr, kTaskSize);
        if (*pposxmltask == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
            return false;
        }
    }
    BuildLockRequest(p->m_posxmltaskLockInquiry, p->m_szPcid, true);
    BuildLockRequest(p->m_posxmltaskLock, p->m_szPcid, false);
    // A broken request must never go out.
    if (p->m_posxmltaskLockInquiry->GetError(false) || p->m_posxmltaskLock->GetError(false)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the lock requests cannot be built...");
        OsUsbDelete(&p->m_posxmltaskLockInquiry);
        OsUsbDelete(&p->m_posxmltaskLock);
        OsUsbDelete(&p->m_posxmltaskWork);
        return false;
    }
    return true;
}

// Packs the session arguments and the pnp-list choice into the port's argument block. An exception
// from the port's create is caught and treated like a null result.
bool COsUsbImpl::MakeMonitor(const OsUsbImplArgs &a_osusbimplargs)
{
    OsUsbImplPod *p = GetPod();
    const OsUsbMonitorPort *posusbmonitorport = OsUsbMonitorPortGet();
    if (posusbmonitorport == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> no device monitor in this program...");
        return false;
    }
    OsUsbMonitorArgs osusbmonitorargs = {a_osusbimplargs.eosmonitormode, a_osusbimplargs.szDevice,
                                         a_osusbimplargs.szName,         a_osusbimplargs.pfnCallback,
                                         a_osusbimplargs.pvCallbackUser, a_osusbimplargs.blLaunchPrograms,
                                         a_osusbimplargs.szReport,       a_osusbimplargs.sizetReport,
                                         p->m_blUseNewPnpList != 0,      a_osusbimplargs.blSkipStaleScan};
    try {
        p->m_posmonitor = posusbmonitorport->pfnCreate(&osusbmonitorargs);
    } catch (...) {
        p->m_posmonitor = nullptr;
    }
    if (p->m_posmonitor == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return false;
    }
    return true;
}

// Finds the configured block for the friendly name in the resource and builds a find record from
// it, the given file name and the serial number. It then seeds a new pnp list with that record's
// device-list text.
bool COsUsbImpl::RegisterHostDevice(const OsUsbImplArgs &a_osusbimplargs)
{
    OsUsbImplPod *p = GetPod();
    // The resource is copied into a buffer kWorkSize bytes larger than its data, and MatchDevice
    // searches that copy.
    uint32_t u32Size = a_osusbimplargs.posresource->GetSize();
    const void *pvData = a_osusbimplargs.posresource->GetData();
    MemHolder pszConfig(static_cast<char *>(OsMemAlloc(size_t{u32Size} + kWorkSize, __FILE__, __LINE__,
                                                        OS_LOGFLAG_NORMAL)));
    MemHolder pszWork(static_cast<char *>(OsMemAlloc(kWorkSize, __FILE__, __LINE__, OS_LOGFLAG_NORMAL)));
    if (pszConfig == nullptr || pszWork == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return false;
    }
    if (pvData != nullptr) {
        memcpy(pszConfig.get(), pvData, u32Size);
    }
    char szModel[64] = {};
    char szDeviceType[64] = {};
    if (MatchDevice(pszConfig.get(), a_osusbimplargs.szFriendlyName, pszWork.get())) {
        OsUsbPnpListValue(pszWork.get(), "model", szModel, sizeof(szModel));
        OsUsbPnpListValue(pszWork.get(), "devicetype", szDeviceType, sizeof(szDeviceType));
    }
    // A block without both a model and a device type counts as not found.
    if (szModel[0] == '\0' || szDeviceType[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "Bad device config (can't find friendly name)...<%s> <%s>",
               a_osusbimplargs.szFriendlyName, pszConfig.get());
        return true;
    }
    // Only the matched block: a tag it lacks stays empty rather than
    // coming from another model.
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.blPresent = 1;
    OsUsbFieldSet(osusbfind.szDevicefilename, a_osusbimplargs.szDevicefilename);
    OsUsbFieldSet(osusbfind.szSerialNumber, a_osusbimplargs.szSerialNumber);
    // The given serial number fills both serial fields.
    OsUsbFieldSet(osusbfind.szUsbSerialNumber, a_osusbimplargs.szSerialNumber);
    TakeValue(pszWork.get(), "group", osusbfind.szGroup);
    TakeValue(pszWork.get(), "devicetype", osusbfind.szDeviceType);
    TakeValue(pszWork.get(), "model", osusbfind.szModelName);
    TakeValue(pszWork.get(), "devicefriendlyname", osusbfind.szDeviceFriendlyName);
    TakeValue(pszWork.get(), "folder", osusbfind.szFolder);
    TakeValue(pszWork.get(), "mfg", osusbfind.szMfg);
    TakeValue(pszWork.get(), "mdl", osusbfind.szMdl);
    // vid and pid are read as hex from the matched block.
    osusbfind.lVid = TakeHex(pszWork.get(), "vid");
    osusbfind.lPid = TakeHex(pszWork.get(), "pid");
    // The work buffer is cleared before CreateDeviceList writes the record's text into it, so
    // nothing of the block remains after that text. The pnp list is then made from the buffer.
    memset(pszWork.get(), 0, kWorkSize);
    COsDeviceList::CreateDeviceList(nullptr, true, &osusbfind, pszWork.get(), kWorkSize, nullptr, false, false,
                                    nullptr, false, false);
    p->m_posusbpnplist = OsUsbNew<COsUsbPnpList>("COsUsbPnpList", p->m_posusb, pszWork.get(), nullptr);
    if (p->m_posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return false;
    }
    return true;
}

// A session with a pnp list closes too: a rebuild would otherwise leave
// the old session's files, records and named objects open for good.
void COsUsbImpl::Teardown(bool a_blWatch)
{
    // Close runs before the release, so the device is shut while the objects it uses still exist.
    Close(false, "COsUsbImpl::~COsUsbImpl", __LINE__);
    ReleaseOwned(m_posusbimplpod, a_blWatch);
}

// Records the wire mask and the first device list, options and library it is given; later calls
// keep those first ones. It is refused while a device is open or when the mask lies outside
// OS_USBWIRE_USB to OS_USBWIRE_LAST.
EOSSTS COsUsbImpl::Init(int32_t a_lWireMask, const char *a_szDeviceList, const char *a_szOptions,
                        COsFile *a_posfileLibrary)
{
    OsUsbImplPod *p = GetPod();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> Init(%d,%p,%p,%p)", a_lWireMask, static_cast<const void *>(a_szDeviceList),
                 static_cast<const void *>(a_szOptions), static_cast<void *>(a_posfileLibrary));
    if (p->m_lIsOpen.load(std::memory_order_acquire) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> device is already open...");
        return OS_STS_FAIL;
    }
    if (a_lWireMask < OS_USBWIRE_USB || a_lWireMask > OS_USBWIRE_LAST) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> please specify one or more valid wires...%d", a_lWireMask);
        return OS_STS_FAIL;
    }
    if (a_szDeviceList != nullptr && p->m_pszDeviceList == nullptr &&
        RegisterDeviceList(a_szDeviceList, a_szOptions) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    if (a_szOptions != nullptr && p->m_pszOptions == nullptr) {
        p->m_pszOptions = OsStrDup(a_szOptions, 0, __FILE__, __LINE__);
        if (p->m_pszOptions == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> OsMemAlloc failed...");
            return OS_STS_FAIL;
        }
    }
    if (a_posfileLibrary != nullptr && p->m_posfileLibrary == nullptr) {
        p->m_posfileLibrary = a_posfileLibrary;
    }
    // While no entry has been found, the open flag is cleared and every pipe but the last gets the
    // default timeout. Without a probe the session points at a blank info, so later calls have a
    // record.
    if (p->m_posusbinfo == nullptr) {
        p->m_lIsOpen.store(0, std::memory_order_release);
        for (size_t i = 0; i < OS_USBPIPE_COUNT - 1; ++i) {
            p->m_alTimeout[i].store(kDefaultTimeoutMs, std::memory_order_relaxed);
        }
        if (p->m_posusbprobe == nullptr) {
            p->m_osusbinfo = OsUsbInfo{};
            p->m_posusbinfo = &p->m_osusbinfo;
        }
    }
    p->m_lWireMask = a_lWireMask;
    // Simulation is installed only when a library is given and the probe is simulating; its status
    // becomes Init's result.
    if (a_posfileLibrary != nullptr && p->m_posusbprobe != nullptr && p->m_posusbprobe->IsSimulation()) {
        return InstallSimulation(a_posfileLibrary);
    }
    return OS_STS_SUCCESS;
}

// Keeps a copy of the list and, when a probe exists, registers it for probing. The copy stays even
// when that registration fails.
EOSSTS COsUsbImpl::RegisterDeviceList(const char *a_szDeviceList, const char *a_szOptions)
{
    OsUsbImplPod *p = GetPod();
    p->m_pszDeviceList = OsStrDup(a_szDeviceList, 0, __FILE__, __LINE__);
    if (p->m_pszDeviceList == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    if (p->m_posusbprobe != nullptr &&
        p->m_posusbprobe->RegisterDevicesForProbe(p->m_pszDeviceList, a_szOptions) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> RegisterDevicesForProbe failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Needs the library already loaded. It looks up the library's "SimulationCallback" export and
// registers it as the IO hook.
EOSSTS COsUsbImpl::InstallSimulation(COsFile *a_posfileLibrary)
{
    if (!a_posfileLibrary->SharedLibraryIsLoaded()) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> osfile provided, but no library loaded...");
        return OS_STS_FAIL;
    }
    auto pfnHook = reinterpret_cast<PFNOSUSBIOHOOK>(
        a_posfileLibrary->SharedLibraryGetProc("SimulationCallback", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME));
    if (pfnHook == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> SimulationCallback not found...");
        return OS_STS_FAIL;
    }
    OsUsbCallbackFn osusbcallbackfn{};
    osusbcallbackfn.pfnHook = pfnHook;
    // Pipe 0 fills pipes 1 to 12.
    return RegisterCallback(0, OS_USBCALLBACK_IOHOOK, osusbcallbackfn, nullptr);
}
