/*
 * Supplies the session layer's monitor port with static entries that touch no device. The
 * constructor installs the table and makes this object the one Current() finds. Each entry appends
 * one text line to m_vszCalls under m_mutex, and its answer comes from the public m_bl… and
 * m_eossts… fields, which a test sets before the call. Create and Delete keep m_lAlive, so a test
 * can check that every monitor made was also deleted. Only one instance can be installed at a
 * time, because the static entries reach it through a single global pointer.
 */
#include "os_testmonitorport.h"

#include <atomic>

#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

// The constructor sets this and the destructor clears it. Port calls are only valid while an
// instance exists, since every static entry dereferences what this holds.
std::atomic<OsTestMonitorPort *> s_posTestMonitorPort{nullptr};

// Each fake monitor is one byte: only its address matters.
struct FakeMonitor {
    // Allocated only so that each created monitor has its own address; Delete frees it by casting
    // back to this type.
    char ch;
};

std::string Text(const char *a_sz)
{
    // A null argument prints as "(null)", so each recorded line keeps the same number of
    // space-separated fields.
    return a_sz != nullptr ? a_sz : "(null)";
}

} // namespace

// The entries are listed in the order of OsUsbMonitorPort's members, because aggregate
// initialisation assigns them by position.
OsTestMonitorPort::OsTestMonitorPort()
    : m_osusbmonitorport{Create,         Delete,  Start,
                         Stop,           UserChanged, GetSnapshot,
                         FilterSet,      ReadFilterFile, NicsGet,
                         NicsRevert,     NicsScanSsid, NicsSet,
                         SetConnectionCallback}
{
    // Published before the table is installed, so a call that arrives through the port already
    // finds this instance.
    s_posTestMonitorPort.store(this);
    OsUsbMonitorPortSet(&m_osusbmonitorport);
}

OsTestMonitorPort::~OsTestMonitorPort()
{
    // The reverse of construction: the port stops routing calls here before Current() becomes
    // null.
    OsUsbMonitorPortSet(nullptr);
    s_posTestMonitorPort.store(nullptr);
}

OsTestMonitorPort *OsTestMonitorPort::Current()
{
    return s_posTestMonitorPort.load();
}

void OsTestMonitorPort::Record(const std::string &a_szCall)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vszCalls.push_back(a_szCall);
}

std::vector<std::string> OsTestMonitorPort::Calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vszCalls;
}

int32_t OsTestMonitorPort::Alive()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lAlive;
}

COsMonitor *OsTestMonitorPort::Create(const OsUsbMonitorArgs *a_posusbmonitorargs)
{
    // The call is recorded even when m_blCreate refuses it, so a test sees the attempt. A refused
    // create returns null and leaves m_lAlive unchanged.
    OsTestMonitorPort *p = Current();
    const OsUsbMonitorArgs &a = *a_posusbmonitorargs;
    p->Record("create " + std::to_string(a.eosmonitormode) + " " + Text(a.szDevice) + " " + Text(a.szName) + " " +
              std::to_string(a.blUseNewPnpList) + " " + std::to_string(a.blSkipStaleScan));
    if (!p->m_blCreate) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(p->m_mutex);
    p->m_lAlive += 1;
    return reinterpret_cast<COsMonitor *>(new FakeMonitor{});
}

void OsTestMonitorPort::Delete(COsMonitor *a_posmonitor)
{
    OsTestMonitorPort *p = Current();
    p->Record("delete");
    delete reinterpret_cast<FakeMonitor *>(a_posmonitor);
    std::lock_guard<std::mutex> lock(p->m_mutex);
    p->m_lAlive -= 1;
}

bool OsTestMonitorPort::Start(COsMonitor *, bool a_blConsole)
{
    // The start is logged before the scripted answer, so a failed start still appears in Calls().
    Current()->Record("start " + std::to_string(a_blConsole));
    return Current()->m_blStart;
}

void OsTestMonitorPort::Stop(COsMonitor *)
{
    Current()->Record("stop");
}

void OsTestMonitorPort::UserChanged(COsMonitor *, const char *a_szLoggedIn, const char *a_szSessionId,
                                    const char *a_szUserName)
{
    Current()->Record("user " + Text(a_szLoggedIn) + " " + Text(a_szSessionId) + " " + Text(a_szUserName));
}

COsDeviceList *OsTestMonitorPort::GetSnapshot(COsMonitor *, bool a_blFromService, bool a_blFromCache,
                                              int32_t a_eosusbwire)
{
    Current()->Record("snapshot " + std::to_string(a_blFromService) + " " + std::to_string(a_blFromCache) + " " +
                      std::to_string(a_eosusbwire));
    // Answers a new, empty list whatever the arguments are.
    return new COsDeviceList();
}

EOSSTS OsTestMonitorPort::FilterSet(COsMonitor *, const char *a_szDeviceList, const char *a_szPairingId,
                                    const char *a_szWriteOnly, char **, const char *a_szDisplayImage,
                                    const char *a_szDisplayString)
{
    Current()->Record("filterset " + Text(a_szDeviceList) + " " + Text(a_szPairingId) + " " + Text(a_szWriteOnly) +
                      " " + Text(a_szDisplayImage) + " " + Text(a_szDisplayString));
    return Current()->m_eosstsFilterSet;
}

char *OsTestMonitorPort::ReadFilterFile(COsMonitor *)
{
    Current()->Record("filterfile");
    // Answers the fixture's own buffer, which starts as an empty device list.
    return Current()->m_szFilter;
}

char *OsTestMonitorPort::NicsGet(COsMonitor *)
{
    Current()->Record("nicsget");
    return OsStrDup("<niclist></niclist>", 0, __FILE__, __LINE__);
}

bool OsTestMonitorPort::NicsRevert(COsMonitor *, const char *a_szText1, const char *a_szText2)
{
    Current()->Record("nicsrevert " + Text(a_szText1) + " " + Text(a_szText2));
    return Current()->m_blNics;
}

bool OsTestMonitorPort::NicsScanSsid(COsMonitor *, const char *a_szRequest, const char *a_szText, COsThread *)
{
    Current()->Record("nicsscanssid " + Text(a_szRequest) + " " + Text(a_szText));
    return Current()->m_blNics;
}

bool OsTestMonitorPort::NicsSet(COsMonitor *, const char *a_szPath, const char *a_szDocument)
{
    Current()->Record("nicsset " + Text(a_szPath) + " " + Text(a_szDocument));
    return Current()->m_blNics;
}

void OsTestMonitorPort::SetConnectionCallback(COsMonitor *, EOSSTS (*a_pfnCallback)(OsUsbCallback *), void *,
                                              void *)
{
    // Only whether a callback was given is logged; the user and owner pointers are ignored.
    Current()->Record(std::string("connection ") + (a_pfnCallback != nullptr ? "set" : "cleared"));
}
