#include "os_testusbsession.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "handle.h"
#include "namedobject.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "os_testenv.h"

void OsTestUsbAddScanner(const std::string &a_szSysRoot)
{
    const std::string szDevice = a_szSysRoot + "/bus/usb/devices/1-2";
    std::filesystem::create_directories(szDevice + "/1-2:1.0/ep_81");
    std::filesystem::create_directories(szDevice + "/1-2:1.0/ep_02");
    for (const auto &file : std::vector<std::pair<std::string, std::string>>{
             {"idVendor", "04b8"}, {"idProduct", "0142"}, {"bDeviceClass", "00"}, {"busnum", "1"}, {"devnum", "5"},
             {"serial", "SNA"}, {"1-2:1.0/bInterfaceClass", "ff"}, {"1-2:1.0/ep_81/type", "Bulk"},
             {"1-2:1.0/ep_81/direction", "in"}, {"1-2:1.0/ep_81/wMaxPacketSize", "0200"},
             {"1-2:1.0/ep_02/type", "Bulk"}, {"1-2:1.0/ep_02/direction", "out"},
             {"1-2:1.0/ep_02/wMaxPacketSize", "0200"}}) {
        OsTestWriteFile(szDevice + "/" + file.first, file.second + "\n");
    }
    const char *pszDevice = "\\\\.\\Usbscan1005";
    OsPlatUsbScanFakeOpen(pszDevice, OS_STS_SUCCESS);
    OsPlatUsbScanChannelAlign align{8, 512, 512};
    OsPlatUsbScanFakeControl(pszDevice, OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &align, sizeof(align));
    OsPlatUsbScanDeviceDescriptor descriptor{18, 1, 0x200, 0, 0, 0, 64, 0x04b8, 0x0142, 0x100, 1, 2, 3, 1};
    OsPlatUsbScanFakeControl(pszDevice, OS_PLATUSBSCAN_GETUSBDESCRIPTOR, OS_STS_SUCCESS, &descriptor,
                             sizeof(descriptor));
    OsPlatUsbScanPipeConfiguration configuration{3, {{512, 0x81, 0, 2}, {512, 0x02, 0, 2}, {8, 0x83, 10, 3}}};
    OsPlatUsbScanFakeControl(pszDevice, OS_PLATUSBSCAN_GETPIPECONFIGURATION, OS_STS_SUCCESS, &configuration,
                             sizeof(configuration));
    for (int32_t lIndex = 0; lIndex < 3; ++lIndex) {
        OsPlatUsbScanFakeOpen((std::string(pszDevice) + "\\" + std::to_string(lIndex)).c_str(), OS_STS_SUCCESS);
    }
}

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
    OsUsbFieldSet(osusbfind.szSerialNumber, kSerial);
    OsUsbFieldSet(osusbfind.szDevicefilename, kDevice);
    osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
    pod->m_blDeviceIsReady.store(1);
    pod->m_lIsOpen.store(1);
    OpenPipe(OS_USBPIPE_CONTROL);
}

OsTestUsbSession::~OsTestUsbSession()
{
    // Files first: a close ends the requests still pending on its records,
    // and a record must outlive its event's last use.
    for (OsPlatUsbScanFile *pfile : m_vpfile) {
        OsPlatUsbScanClose(pfile);
    }
    for (OsPlatUsbScanRequest *prequest : m_vprequest) {
        OsPlatUsbScanRequestClose(prequest);
    }
    for (OsPlatHandle *h : m_vh) {
        OsPlatHandleClose(h);
    }
    if (OsUsbImplPod *pod = Pod(); pod != nullptr) {
        pod->m_lIsOpen.store(0);
        pod->m_posusbinfo = nullptr;
        memset(&pod->m_osusbinfo, 0, sizeof(pod->m_osusbinfo));
    }
    delete m_posusb;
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

std::string OsTestUsbSession::ObjectName(int32_t a_eosusbpipe, const char *a_szKind)
{
    char szName[512];
    snprintf(szName, sizeof(szName), "Global\\zvs_%04x_%04x_%s_%s_%s", static_cast<unsigned>(kVid),
             static_cast<unsigned>(kPid), kSerial, PipeName(a_eosusbpipe), a_szKind);
    return szName;
}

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
    m_vpfile.push_back(pfile);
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
    group.ah[group.u32Count++] = hDone;
    group.ah[group.u32Count++] = hCancel;
    pod->m_osusbopen.osusbopenpipe[a_eosusbpipe].eosusbpipe = static_cast<EOSUSBPIPE>(a_eosusbpipe);
    pod->m_osusbopen.osusbopenpipe[a_eosusbpipe].u32PipeFlags = a_u32PipeFlags;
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
