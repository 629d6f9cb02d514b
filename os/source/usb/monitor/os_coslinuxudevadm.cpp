/*
 * Watches udevadm's monitor output on a watcher thread and keeps a device list and its list file
 * in step with it. MonitorStart makes the thread objects and the start event, starts the watcher
 * for USB or for network adapters, and waits for the watcher to report through Started whether
 * udevadm spawned; a USB start then seeds the list from one lsusb listing. The watcher reads lines
 * through COsLinuxToolReader. ClassifyLine carries the event-block state from line to line, and
 * the parse methods fill one reused record until a short line closes the block. ApplyEvent then
 * changes the list, usb.list or nic.list is rewritten, and the callback runs. MonitorStop
 * interrupts the read, stops the watcher thread and only then kills udevadm.
 */
#include "os_coslinuxudevadm.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>

#include "event.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosxmltask.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_coslinuxlsusb.h"
#include "usb/monitor/os_coslinuxtool.h"

namespace {

// udevadm is started at once; a watcher that has not started by then
// never will.
constexpr int64_t kStartWaitMs = 10000;
// Waits used by MonitorStop: the kill wait for udevadm, the stop wait for the watcher thread.
constexpr int32_t kKillWaitMs = 5000;
constexpr int32_t kStopWaitMs = 70000;
// Buffer size of the XML task in which each nic.list text is built.
constexpr uint32_t kNicTextSize = 65536;
// Network name size with its terminator; the hex form in AddSsid takes two characters per byte
// plus one.
constexpr size_t kSsidSize = 256;
// Each byte of a name may grow to "&amp;".
constexpr size_t kSafeNameSize = kSsidSize * 5;
// "ssid" lies in the open "nic" element, which lies in the fragment's top.
constexpr int32_t kSsidDepth = 2;

// GetData returns the `this` that MonitorStart passed to Start, so the watcher loop runs on that
// object until it returns.
uint32_t OsLinuxUdevadmUsbThreadFriend(COsThread *a_posthread)
{
    static_cast<COsLinuxUdevadm *>(a_posthread->GetData())->MonitorUdevadm(a_posthread);
    a_posthread->Exit();
    return 0;
}

uint32_t OsLinuxUdevadmNicThreadFriend(COsThread *a_posthread)
{
    static_cast<COsLinuxUdevadm *>(a_posthread->GetData())->MonitorUdevadmNic(a_posthread);
    a_posthread->Exit();
    return 0;
}

// The value of a "NAME=value" property line, or null for another name.
const char *PropertyValue(const char *a_szLine, const char *a_szName)
{
    // The match is a plain prefix, so the name must include its '='. For "ID_MODEL_ID=0a1b\n" the
    // value is "0a1b\n", with the line end still on it; callers cut it with OsLinuxToolCopyValue.
    size_t sizetName = strlen(a_szName);
    return strncmp(a_szLine, a_szName, sizetName) == 0 ? a_szLine + sizetName : nullptr;
}

// Debian names adapters enp…, wlp…, as well as eth…, wlan….
EOSUSBWIRE WireOfInterface(const char *a_szInterface)
{
    // Case-insensitive prefixes: "eth0" and "enp3s0" are wired, "wlp2s0" and "wlan0" are wireless,
    // and "lo" or "docker0" match neither.
    if (strncasecmp(a_szInterface, "eth", 3) == 0 || strncasecmp(a_szInterface, "en", 2) == 0) {
        return OS_USBWIRE_ETHER;
    }
    return strncasecmp(a_szInterface, "wl", 2) == 0 ? OS_USBWIRE_WIFI : OS_USBWIRE_UNDEFINED;
}

// The first entry that stands for the record, with the list locked also
// when there is none. Adapters carry no ids, so they go by their name.
OsUsbFind *FindListed(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind, bool a_blNic)
{
    // USB records are matched by the list's own lookup. Adapters are compared by wire and
    // interface name only.
    if (!a_blNic) {
        return a_posdevicelist->FindAndLock("COsLinuxUdevadm::MonitorUdevadm", __FILE__, __LINE__, a_posusbfind, false,
                                            false);
    }
    // The walk starts with the list locked, and on both of its ends that lock is left to the
    // caller.
    OsUsbFind *posusbfind = a_posdevicelist->GetFirst("COsLinuxUdevadm::MonitorUdevadm", __FILE__, __LINE__, 1);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        if (posusbfind->eosusbwire == a_posusbfind->eosusbwire &&
            strcmp(posusbfind->szNicFriendlyName, a_posusbfind->szNicFriendlyName) == 0) {
            return posusbfind;
        }
    }
    return nullptr;
}

// An arrival of a device not listed yet, or a removal: true when the list
// changed.
bool ApplyEvent(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind, bool a_blNic)
{
    // lEvent comes from ClassifyLine: 1 for "add", 2 for "remove". Any other action leaves the
    // list untouched, and the list is never locked for it.
    if (a_posusbfind->lEvent != 1 && a_posusbfind->lEvent != 2) {
        return false;
    }
    OsUsbFind *posusbfindListed = FindListed(a_posdevicelist, a_posusbfind, a_blNic);
    if (a_posusbfind->lEvent == 1 && posusbfindListed == nullptr) {
        // An entry behind a record that is not in the list goes to the tail,
        // inserted under this lock, which the insertion releases: no other
        // thread lists the same device in between.
        if (!a_posdevicelist->LinkCreate(a_posusbfind, a_posusbfind)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Add failed...");
            return false;
        }
        return true;
    }
    // Every path from here on still holds the lock that FindListed took, so the guard is set up
    // before any return.
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    if (a_posusbfind->lEvent != 2 || posusbfindListed == nullptr) {
        return false;
    }
    // An adapter goes by its listed entry. A USB device is freed through the event record, which
    // carries the ids it is matched by.
    if (a_blNic) {
        a_posdevicelist->LinkDelete(posusbfindListed);
    } else {
        a_posdevicelist->LinkFree(a_posusbfind, 0);
    }
    return true;
}

// The name after "ESSID:\"" in a line, cut at its last quote: false, with
// an empty name, when the line names no network.
bool EssidOf(const char *a_szLine, char *a_szName)
{
    // The whole field is cleared first, so a false return leaves an empty name.
    memset(a_szName, 0, kSsidSize);
    const char *pszEssid = strstr(a_szLine, "ESSID:\"");
    if (pszEssid == nullptr) {
        return false;
    }
    // The 7 skips `ESSID:"`. For `ESSID:"Home"\n` the copy stops at the line feed, giving `Home"`,
    // and the last quote is then cut off, leaving `Home`. Quotes inside a name stay, because
    // strrchr finds only the last one.
    OsLinuxToolCopyValue(a_szName, kSsidSize, pszEssid + 7);
    char *pszQuote = strrchr(a_szName, '"');
    if (pszQuote != nullptr) {
        memset(pszQuote, 0, kSsidSize - static_cast<size_t>(pszQuote - a_szName));
    }
    return true;
}

// The tool started for the interface; null, logged, when it is not.
std::unique_ptr<COsThread> SpawnIw(EOSLINUXCOMMAND a_eoslinuxcommand, const char *a_szInterface)
{
    // Each call makes a fresh thread object that only holds the spawned tool; it is freed with the
    // returned pointer.
    std::unique_ptr<COsThread> posthread(new (std::nothrow) COsThread());
    if (posthread == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return nullptr;
    }
    if (OsLinuxToolSpawn(posthread.get(), a_eoslinuxcommand, a_szInterface) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn failed...");
        return nullptr;
    }
    return posthread;
}

void AddSsid(COsXmlTask *a_posxmltask, const char *a_szName, bool a_blConnected)
{
    // Two hex digits per byte, so "Ab" becomes "4162". 256 bytes of name would need 513
    // characters, which the buffer holds.
    char szHex[kSsidSize * 2 + 1] = {};
    for (size_t i = 0; a_szName[i] != '\0'; ++i) {
        SStrCatf(szHex, sizeof(szHex), "%02x", static_cast<unsigned>(static_cast<unsigned char>(a_szName[i])));
    }
    char szSafe[kSafeNameSize];
    // The same escaped text serves as both the name and the profile.
    OsUsbLinuxSafeName(szSafe, sizeof(szSafe), a_szName);
    a_posxmltask->ElementBegin("ssid", kSsidDepth);
    a_posxmltask->AddCdata("ssidname", szSafe);
    a_posxmltask->AddCdata("ssidnamehex", szHex);
    a_posxmltask->AddCdata("ssidprofile", szSafe);
    a_posxmltask->AddString("connected", a_blConnected ? "true" : "false");
    a_posxmltask->ElementEnd("ssid");
}

void AddNic(COsXmlTask *a_posxmltask, const OsUsbFind *a_posusbfind)
{
    char szSafe[kSafeNameSize];
    a_posxmltask->ElementBegin("nic", 1);
    OsUsbLinuxSafeName(szSafe, sizeof(szSafe), a_posusbfind->szNicFriendlyName);
    a_posxmltask->AddCdata("nicfriendlyname", szSafe);
    OsUsbLinuxSafeName(szSafe, sizeof(szSafe), a_posusbfind->szNicDescription);
    a_posxmltask->AddCdata("nicdescription", szSafe);
    OsUsbLinuxSafeName(szSafe, sizeof(szSafe), a_posusbfind->szNicGuid);
    a_posxmltask->AddString("nicguid", szSafe);
    // Any record that is not wired gets the wireless elements, and its networks are scanned by
    // running iwgetid and iwlist right here, on the watcher thread.
    if (a_posusbfind->eosusbwire == OS_USBWIRE_ETHER) {
        a_posxmltask->AddLong("iftype", 6);
        a_posxmltask->AddString("ether", "true");
    } else {
        a_posxmltask->AddLong("iftype", 71);
        a_posxmltask->AddString("wifi", "true");
        OsUsbLinuxAddSsids(a_posusbfind->szNicFriendlyName, a_posxmltask);
    }
    a_posxmltask->ElementEnd("nic");
}

} // namespace

bool OsUsbLinuxSafeName(char *a_szDst, size_t a_sizetDst, const char *a_szName)
{
    // The caller's string is not changed. Control bytes 0x00–0x1f and 0x7f become '?' before the
    // XML escaping, and a null name is escaped as empty. The result is OsXmlValueEscape's.
    std::string szPlain(a_szName != nullptr ? a_szName : "");
    for (char &ch : szPlain) {
        auto u8 = static_cast<unsigned char>(ch);
        if (u8 < 0x20 || u8 == 0x7f) {
            ch = '?';
        }
    }
    return OsXmlValueEscape(a_szDst, a_sizetDst, szPlain.c_str());
}

void OsUsbLinuxAddSsids(const char *a_szInterface, COsXmlTask *a_posxmltask)
{
    char szLine[OS_LINUXTOOL_IWLINE];
    char szCurrent[kSsidSize] = {};
    std::unique_ptr<COsThread> posthread = SpawnIw(OS_LINUXCOMMAND_IWGETID, a_szInterface);
    if (posthread == nullptr) {
        return;
    }
    COsLinuxToolReader oslinuxtoolreaderCurrent(posthread.get(), OS_LINUXTOOL_IWLINE, OS_LINUXTOOL_IWGETID);
    // Only iwgetid's first line is read. When it names no network, szCurrent stays empty.
    if (oslinuxtoolreaderCurrent.Read(szLine) == OS_STS_SUCCESS) {
        EssidOf(szLine, szCurrent);
    }
    // The old tool is killed before its object is replaced. Reassigning the pointer on the next
    // line frees that object.
    posthread->SpawnKill(0);
    posthread = SpawnIw(OS_LINUXCOMMAND_IWLIST, a_szInterface);
    if (posthread == nullptr) {
        return;
    }
    COsLinuxToolReader oslinuxtoolreader(posthread.get(), OS_LINUXTOOL_IWLINE, OS_LINUXTOOL_IWLIST);
    char szName[kSsidSize];
    // Each ESSID line in the scan becomes one ssid element, so a network seen twice is listed
    // twice.
    while (oslinuxtoolreader.Read(szLine) == OS_STS_SUCCESS) {
        if (EssidOf(szLine, szName)) {
            AddSsid(a_posxmltask, szName, strcmp(szName, szCurrent) == 0);
        }
    }
    posthread->SpawnKill(0);
}

COsLinuxUdevadm::COsLinuxUdevadm(COsDeviceList *a_posdevicelistSupported)
    : m_posdevicelistSupported(a_posdevicelistSupported)
{
}

COsLinuxUdevadm::~COsLinuxUdevadm()
{
    MonitorStop();
}

bool COsLinuxUdevadm::MonitorStart(int32_t a_lKind, COsDeviceList *a_posdevicelist, OsUsbMonitorCallback a_pfnCallback,
                                   void *a_pvUser)
{
    // m_posthread also marks a running watcher, so a second start without a stop is refused.
    if (m_posthread != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorStart: already started...");
        return false;
    }
    m_lKind = a_lKind;
    m_posdevicelist = a_posdevicelist;
    m_pfnCallback = a_pfnCallback;
    m_pvUser = a_pvUser;
    // Reset on every start, so a stop from an earlier run does not end this one.
    m_blStarted = 0;
    m_blStopping = false;
    // The udevadm object is made here rather than on the watcher thread,
    // so that a stop never races with its making.
    m_posthreadSpawn = new (std::nothrow) COsThread();
    m_posthread = new (std::nothrow) COsThread();
    // Any failure goes through MonitorStop, which checks each member for null and so undoes a
    // partial start.
    if (m_posthreadSpawn == nullptr || m_posthread == nullptr ||
        OsPlatEventCreate(1, 0, &m_peventStarted) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        MonitorStop();
        return false;
    }
    bool blUsb = a_lKind == OS_LINUXUDEVADM_USB;
    // Any kind other than USB starts the network watcher.
    EOSSTS eossts = blUsb ? m_posthread->Start("MonitorUdevadmUsb", OsLinuxUdevadmUsbThreadFriend, this)
                          : m_posthread->Start("MonitorUdevadmNic", OsLinuxUdevadmNicThreadFriend, this);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Start failed...");
        MonitorStop();
        return false;
    }
    // Started sets the event whether or not the spawn worked, and m_blStarted tells which. A
    // time-out also lands here, with the error status.
    eossts = OsPlatEventWait(m_peventStarted, kStartWaitMs);
    if (eossts != OS_STS_SUCCESS || m_blStarted.load() == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorStart: udevadm did not start...%d <%s>",
               static_cast<int>(eossts), OsLinuxToolGetPath(OS_LINUXTOOL_UDEVADM));
        MonitorStop();
        return false;
    }
    // The listing runs only once the watcher reads events. A device that arrives meanwhile is
    // either listed by lsusb or seen as an event, and ApplyEvent adds it only once.
    if (blUsb) {
        FirstListing();
    }
    return true;
}

void COsLinuxUdevadm::MonitorStop()
{
    // Set before anything else, so both the read loop and StartUdevadm see it.
    m_blStopping = true;
    // Interrupted first, the read ends the watcher's loop; udevadm is
    // killed once no other thread uses its object.
    if (m_posthreadSpawn != nullptr) {
        m_posthreadSpawn->SpawnInterrupt();
    }
    if (m_posthread != nullptr) {
        // The watcher reads through m_posthreadSpawn, so its thread is stopped and deleted before
        // that object is killed and deleted.
        m_posthread->Stop(0, kStopWaitMs);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posthread));
        delete m_posthread;
        m_posthread = nullptr;
    }
    if (m_posthreadSpawn != nullptr) {
        m_posthreadSpawn->SpawnKill(kKillWaitMs);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posthreadSpawn));
        delete m_posthreadSpawn;
        m_posthreadSpawn = nullptr;
    }
    // The event is closed last, because the watcher may set it in Started until its thread has
    // stopped.
    if (m_peventStarted != nullptr) {
        OsPlatEventClose(m_peventStarted);
        m_peventStarted = nullptr;
    }
}

void COsLinuxUdevadm::Started(bool a_blStarted)
{
    // The flag is stored before the event is set, so MonitorStart reads it only after it wakes.
    m_blStarted = a_blStarted ? 1 : 0;
    OsPlatEventSet(m_peventStarted);
}

bool COsLinuxUdevadm::StartUdevadm(EOSLINUXCOMMAND a_eoslinuxcommand)
{
    // Runs on the watcher thread, so the process belongs to m_posthreadSpawn, which MonitorStop
    // kills.
    if (OsLinuxToolSpawn(m_posthreadSpawn, a_eoslinuxcommand, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn failed...");
        Started(false);
        return false;
    }
    Started(true);
    // A stop's interrupt that came before the spawn was cleared by it.
    return !m_blStopping.load();
}

void COsLinuxUdevadm::MonitorUdevadm(COsThread *)
{
    if (StartUdevadm(OS_LINUXCOMMAND_UDEVADMUSB)) {
        ReadEvents(m_posdevicelist, nullptr);
    }
}

void COsLinuxUdevadm::MonitorUdevadmNic(COsThread *)
{
    // The task writes into its own buffer of kNicTextSize, which is reused for each nic.list.
    std::unique_ptr<COsXmlTask> posxmltask(new (std::nothrow) COsXmlTask(nullptr, kNicTextSize));
    // The adapters are the watcher's own: a list handed in stays the caller's.
    std::unique_ptr<COsDeviceList> posdevicelist(new (std::nothrow) COsDeviceList());
    if (posxmltask == nullptr || posdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        Started(false);
        return;
    }
    if (StartUdevadm(OS_LINUXCOMMAND_UDEVADMNET)) {
        ReadEvents(posdevicelist.get(), posxmltask.get());
    }
}

// Network events come with a task to write nic.list in; USB events update
// the list given, when there is one, and usb.list from it.
void COsLinuxUdevadm::ReadEvents(COsDeviceList *a_posdevicelist, COsXmlTask *a_posxmltask)
{
    // One record is reused for every event block and zeroed after each complete one.
    std::unique_ptr<OsUsbFind> posusbfind(new (std::nothrow) OsUsbFind());
    if (posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return;
    }
    bool blNic = a_posxmltask != nullptr;
    COsLinuxToolReader oslinuxtoolreader(m_posthreadSpawn, OS_LINUXTOOL_UDEVADMLINE, OS_LINUXTOOL_UDEVADM);
    char szLine[OS_LINUXTOOL_UDEVADMLINE];
    // Block state starts closed on every run.
    m_blInEvent = 0;
    EOSSTS eossts;
    // Lines already buffered are handed out before an interrupt is seen,
    // so a stream that never pauses would outrun the stop.
    while ((eossts = oslinuxtoolreader.Read(szLine)) == OS_STS_SUCCESS && !m_blStopping.load()) {
        // A parse returns true only on the line that closes a complete block.
        bool blEvent = blNic ? ParseNicEvent(posusbfind.get(), szLine) : ParseUsbEvent(posusbfind.get(), szLine);
        if (!blEvent) {
            continue;
        }
        if (blNic) {
            // nic.list is rewritten after every complete network event, whether the list changed
            // or not.
            ApplyEvent(a_posdevicelist, posusbfind.get(), true);
            WriteNicList(a_posdevicelist, a_posxmltask);
        } else if (a_posdevicelist != nullptr) {
            ApplyEvent(a_posdevicelist, posusbfind.get(), false);
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadm: updating usb.list...");
            COsDeviceList::UpdateFile("usb.list", a_posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__,
                                      __LINE__);
        }
        // The callback hears every complete event, also actions other than add or remove and
        // arrivals that were already listed.
        Notify(posusbfind.get());
        memset(posusbfind.get(), 0, sizeof(OsUsbFind));
    }
    // OS_STS_CANCELLED is the interrupt from MonitorStop. Any other end while no stop is under way
    // is logged with the number of lines read.
    if (eossts != OS_STS_CANCELLED && !m_blStopping.load()) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsLinuxUdevadm: udevadm ended...%d %u lines <%s>",
               static_cast<int>(eossts), static_cast<unsigned>(oslinuxtoolreader.GetLines()),
               OsLinuxToolGetPath(OS_LINUXTOOL_UDEVADM));
    }
}

// The devices present at start seed the kept list: udevadm reports only
// what changes from then on.
void COsLinuxUdevadm::FirstListing()
{
    std::unique_ptr<COsLinuxLsUsb> poslinuxlsusb(new (std::nothrow) COsLinuxLsUsb(m_posdevicelistSupported));
    std::unique_ptr<COsDeviceList> posdevicelistOwn;
    COsDeviceList *posdevicelist = m_posdevicelist;
    // With no list given, a temporary list is used so that usb.list is still written from the
    // listing; it is freed on return.
    if (posdevicelist == nullptr) {
        posdevicelistOwn.reset(new (std::nothrow) COsDeviceList());
        posdevicelist = posdevicelistOwn.get();
    }
    if (poslinuxlsusb == nullptr || posdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return;
    }
    // The lsusb items stay locked for the whole walk, and Unlock below releases them. When the
    // tool did not run, the first item is null and only the file is written.
    for (OsUsbOpen *posusbopen = poslinuxlsusb->GetFirstAndLock(); posusbopen != nullptr;
         posusbopen = poslinuxlsusb->GetNext(posusbopen)) {
        // An arrival the watcher saw meanwhile was reported already.
        if (ApplyEvent(posdevicelist, &posusbopen->osusbfind, false)) {
            Notify(&posusbopen->osusbfind);
        }
    }
    poslinuxlsusb->Unlock();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsLinuxUdevadm::MonitorStart: updating usb.list...");
    COsDeviceList::UpdateFile("usb.list", posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
}

void COsLinuxUdevadm::WriteNicList(COsDeviceList *a_posdevicelist, COsXmlTask *a_posxmltask)
{
    // The niclist fragment is rebuilt from the whole list every time, so nic.list always holds
    // every adapter listed.
    a_posxmltask->FragmentBegin("niclist", 0);
    {
        // GetFirst takes the list lock, and the guard covers it for the walk.
        OsUsbFind *posusbfind = a_posdevicelist->GetFirst("COsLinuxUdevadm::MonitorUdevadmNic", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(a_posdevicelist);
        for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
            AddNic(a_posxmltask, posusbfind);
        }
    }
    a_posxmltask->FragmentEnd("niclist");
    if (a_posxmltask->GetError(true)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadmNic: nic.list not written...");
        return;
    }
    char szPath[1024];
    // When no service path is found, nothing is written and nothing is logged.
    if (!OsUsbServicePath(szPath, sizeof(szPath), "lists", "nic.list")) {
        return;
    }
    // The text is copied by its length, not up to a terminator.
    std::string szText(a_posxmltask->GetBuffer(), a_posxmltask->GetLength());
    if (OsUsbListFileWrite("nic.list", szPath, szText, __FILE__, __LINE__) == OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", szPath);
    }
}

void COsLinuxUdevadm::Notify(OsUsbFind *a_posusbfind)
{
    // Without a callback, the lock is never taken.
    if (m_pfnCallback == nullptr) {
        return;
    }
    // Serializes calls made from the watcher thread with those that FirstListing makes on the
    // starting thread.
    OsSyncSpinLock(&m_lCallbackLock);
    m_pfnCallback(a_posusbfind, m_pvUser);
    OsSyncSpinUnlock(&m_lCallbackLock);
}

// Every "UDEV " line opens an event block, whatever its subsystem; outside
// a block only such lines and the subsystem's own are looked at.
COsLinuxUdevadm::EventLine COsLinuxUdevadm::ClassifyLine(OsUsbFind *a_posusbfind, const char *a_szLine,
                                                        const char *a_szSubsystem)
{
    if (a_posusbfind == nullptr || a_szLine == nullptr) {
        return EventLine::Ignored;
    }
    bool blUdev = strncmp(a_szLine, "UDEV ", 5) == 0;
    if (m_blInEvent == 0 && !blUdev && strstr(a_szLine, a_szSubsystem) == nullptr) {
        return EventLine::Ignored;
    }
    if (blUdev) {
        memset(a_posusbfind, 0, sizeof(OsUsbFind));
        m_blInEvent = 1;
        // A line such as "UDEV [12.3] add /devices/... (usb)" sets 1, "remove" sets 2, and "bind"
        // or "change" set 0. The record is cleared first, so no value from an earlier block
        // carries over.
        a_posusbfind->lEvent =
            strstr(a_szLine, " add ") != nullptr ? 1 : strstr(a_szLine, " remove ") != nullptr ? 2 : 0;
        return EventLine::Ignored;
    }
    // A line of at most two characters ("", "\n", "\r\n") closes the block. Only the first three
    // bytes are looked at.
    if (strnlen(a_szLine, 3) <= 2) {
        m_blInEvent = 0;
        return EventLine::Closes;
    }
    return EventLine::Property;
}

bool COsLinuxUdevadm::ParseUsbEvent(OsUsbFind *a_posusbfind, const char *a_szLine)
{
    EventLine eventline = ClassifyLine(a_posusbfind, a_szLine, "(usb)");
    if (eventline == EventLine::Ignored) {
        return false;
    }
    if (eventline == EventLine::Closes) {
        // The banner's "UDEV " line opens a block without ids.
        if (a_posusbfind->lVid == 0 || a_posusbfind->lPid == 0) {
            return false;
        }
        a_posusbfind->eosusbwire = OS_USBWIRE_USB;
        // When a supported list is given, a device it lacks never completes an event.
        return OsLinuxMergeSupported(m_posdevicelistSupported, a_posusbfind);
    }
    const char *pszValue = nullptr;
    if ((pszValue = PropertyValue(a_szLine, "ID_MODEL_ID=")) != nullptr) {
        // Set only when the property comes, and otherwise still 0 from the clearing of the record.
        // Both ids must be non-zero at the close.
        a_posusbfind->lPid = static_cast<int32_t>(StrHexToU32(pszValue));
    } else if ((pszValue = PropertyValue(a_szLine, "ID_VENDOR_ID=")) != nullptr) {
        a_posusbfind->lVid = static_cast<int32_t>(StrHexToU32(pszValue));
    } else if ((pszValue = PropertyValue(a_szLine, "ID_REVISION=")) != nullptr) {
        a_posusbfind->lRev = StrHexToU32(pszValue);
    } else if ((pszValue = PropertyValue(a_szLine, "ID_SERIAL_SHORT=")) != nullptr) {
        // The serial is copied into both fields, each cut at the line end.
        OsLinuxToolCopyValue(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), pszValue);
        OsLinuxToolCopyValue(a_posusbfind->szUsbSerialNumber, sizeof(a_posusbfind->szUsbSerialNumber), pszValue);
    }
    return false;
}

bool COsLinuxUdevadm::ParseNicEvent(OsUsbFind *a_posusbfind, const char *a_szLine)
{
    EventLine eventline = ClassifyLine(a_posusbfind, a_szLine, "(net)");
    if (eventline == EventLine::Ignored) {
        return false;
    }
    if (eventline == EventLine::Closes) {
        // Only wired or wireless adapters complete. Interfaces whose names match neither, such as
        // "lo", are dropped at the close.
        return a_posusbfind->eosusbwire == OS_USBWIRE_ETHER || a_posusbfind->eosusbwire == OS_USBWIRE_WIFI;
    }
    const char *pszValue = nullptr;
    if ((pszValue = PropertyValue(a_szLine, "ID_MODEL_FROM_DATABASE=")) != nullptr) {
        OsLinuxToolCopyValue(a_posusbfind->szNicDescription, sizeof(a_posusbfind->szNicDescription), pszValue);
    } else if ((pszValue = PropertyValue(a_szLine, "ID_OUI_FROM_DATABASE=")) != nullptr) {
        // The OUI name fills in only when no model name has come before it. A model line that
        // comes after it still overwrites it.
        if (a_posusbfind->szNicDescription[0] == '\0') {
            OsLinuxToolCopyValue(a_posusbfind->szNicDescription, sizeof(a_posusbfind->szNicDescription), pszValue);
        }
    } else if ((pszValue = PropertyValue(a_szLine, "INTERFACE=")) != nullptr) {
        OsLinuxToolCopyValue(a_posusbfind->szNicFriendlyName, sizeof(a_posusbfind->szNicFriendlyName), pszValue);
        EOSUSBWIRE eosusbwire = WireOfInterface(pszValue);
        // A name that matches no prefix leaves the wire as it was.
        if (eosusbwire != OS_USBWIRE_UNDEFINED) {
            a_posusbfind->eosusbwire = eosusbwire;
        }
    } else if ((pszValue = PropertyValue(a_szLine, "ID_NET_NAME_MAC=")) != nullptr) {
        OsLinuxToolCopyValue(a_posusbfind->szNicGuid, sizeof(a_posusbfind->szNicGuid), pszValue);
    } else if ((pszValue = PropertyValue(a_szLine, "IFINDEX=")) != nullptr) {
        unsigned long ulIndex = strtoul(pszValue, nullptr, 10);
        // An index that does not fit 32 bits is stored as 0.
        a_posusbfind->lAdapterIndex = ulIndex <= UINT32_MAX ? static_cast<uint32_t>(ulIndex) : 0;
    }
    return false;
}
