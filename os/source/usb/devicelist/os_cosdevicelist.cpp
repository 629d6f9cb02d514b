/*
 * Keeps a lock-guarded list of OsUsbFind device entries and turns such lists into files on disk.
 * COsDeviceList wraps a COsLnk chain: walkers take the lock through GetFirst and step with
 * GetNext, and every add or delete calls Changed, while Entries rebuilds a cached pointer vector
 * when m_u64Changes moves. UpdateFile renders a list to text, and OsUsbListFileWrite takes
 * ready-made text; both hand it to WriteSlotted. WriteSlotted serializes each file name through a
 * fixed slot table, skips unchanged contents and writes by rename, while deletes exclude all
 * writes through a shared mutex. PNP lists are also copied into per-application folders under the
 * legacy root, and serial strings are compared as numbers.
 */
#include "os_cosdevicelist.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "filereplace.h"
#include "os_coscfg.h"
#include "os_coscfgsecurity.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_cosxmltext.h"
#include "security.h"

// While false, UpdateFile and the armed-only path of WriteSlotted write nothing. Deletes and
// OsUsbListFileWrite do not test it.
std::atomic<bool> s_blArmed{false};

namespace {

// Passed to COsLnk, together with the entry size, when each list is built.
constexpr uint32_t kNodesPerChunk = 64;
constexpr char kPnpList[] = ".pnp.list";
// Names longer than 63 characters are cut, so two names that share their first 63 characters also
// share one slot.
constexpr size_t kSlotNameSize = 64;

// A file name written by this process. The mutex is held from the change
// test to the rename, so one name is written by one thread at a time.
struct ListSlot {
    char szName[kSlotNameSize];
    std::mutex mutex;
};

// Slots fill from the front and are emptied only all at once by OsUsbDeviceListResetSlots, so the
// first empty slot marks the end of the used ones. s_u32SlotLock is the spin lock that guards the
// names.
ListSlot s_aslot[OS_DEVICELIST_SLOTS];
uint32_t s_u32SlotLock;

// Null when every slot holds another name.
ListSlot *FindSlot(const char *a_szName)
{
    ListSlot *poslot = nullptr;
    // An unknown name claims the first empty slot. Names are compared ignoring case, so
    // "A.pnp.list" and "a.pnp.list" share one slot.
    OsSyncSpinLock(&s_u32SlotLock);
    for (ListSlot &slot : s_aslot) {
        if (slot.szName[0] == '\0') {
            SStrNcpy(slot.szName, sizeof(slot.szName), a_szName, sizeof(slot.szName) - 1);
            poslot = &slot;
            break;
        }
        if (strcasecmp(slot.szName, a_szName) == 0) {
            poslot = &slot;
            break;
        }
    }
    OsSyncSpinUnlock(&s_u32SlotLock);
    return poslot;
}

bool Disarmed(const char *a_szName)
{
    // UpdateFile tests this before rendering, and WriteSlotted tests it again under the write
    // locks, so a disarm that comes between the two still stops the write.
    if (s_blArmed.load()) {
        return false;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> COsDeviceList::UpdateFile: disarmed...<%s>", a_szName);
    return true;
}

// Writes hold it shared from their armed test to the rename, deletes (of
// a name or a pattern) hold it alone: nothing written before a disarm
// appears after the delete that follows it.
std::shared_mutex s_sharedmutexWrites;

void DeleteListFiles(const char *a_szPath)
{
    // The exclusive lock waits for every write that is between its armed test and its rename, and
    // holds off new writes until the delete is done.
    std::unique_lock<std::shared_mutex> lockWrites(s_sharedmutexWrites);
    OsFileDelete(a_szPath, 2, 0, 1);
}

// Beside and renamed into place, so that a reader never sees half a file.
EOSSTS WriteListFile(const char *a_szPath, const std::string &a_szText)
{
    OsPlatReplace osplatreplace;
    OsPlatReplaceInit(&osplatreplace);
    // The new file is given the mode derived from the configured security attributes.
    uint32_t u32Mode = OsPlatSecurityObjectMode(OsCfgSecurityAttributes());
    EOSSTS eossts = OsPlatReplaceBegin(a_szPath, u32Mode, OS_PLATREPLACE_OWNMODE, &osplatreplace);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    OsPlatReplaceWrite(&osplatreplace, a_szText.data(), a_szText.size());
    return OsPlatReplaceCommit(&osplatreplace);
}

// Whether the file holds exactly the text now, whoever wrote it: another
// process may have written since this one did.
bool FileHolds(const char *a_szPath, const std::string &a_szText)
{
    // Two spare bytes make a longer file fail the size test. Example: for 10 bytes of text the
    // buffer holds 12, so an 11-byte file reads 11 bytes and is reported as different.
    std::string szFile(a_szText.size() + 2, '\0');
    size_t sizetBytes = 0;
    return OsFileReadFile(a_szPath, &szFile[0], 1, szFile.size(), &sizetBytes, -1) == OS_STS_SUCCESS &&
           sizetBytes == a_szText.size() && memcmp(szFile.data(), a_szText.data(), sizetBytes) == 0;
}

bool WriteLogged(const char *a_szPath, const std::string &a_szText)
{
    // Callers need only success or failure; the status itself is logged here together with the
    // path.
    EOSSTS eossts = WriteListFile(a_szPath, a_szText);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...<%s> %d", a_szPath, eossts);
        return false;
    }
    return true;
}

// Returns OS_STS_NOMORE when nothing was written, either because the name is disarmed on an
// armed-only call or because the file already holds the text. Only OS_STS_SUCCESS means a write
// took place.
EOSSTS WriteSlotted(const char *a_szName, const char *a_szPath, const std::string &a_szText, bool a_blArmedOnly,
                    const char *a_szFile, int a_lLine)
{
    // The slot is found under the spin lock alone, before the other locks are taken. With no free
    // slot the write still happens, but without the per-name mutex and without the
    // unchanged-contents test, so the file is rewritten on every call.
    ListSlot *poslot = FindSlot(a_szName);
    if (poslot == nullptr) {
        OS_LOG(64, "usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger...");
    }
    // The shared write lock is taken before the slot mutex. OsUsbDeviceListResetSlots takes the
    // spin lock and then each slot mutex, and no path here takes these locks in the opposite
    // order.
    std::shared_lock<std::shared_mutex> lockWrites(s_sharedmutexWrites);
    // Stays unlocked when there is no slot.
    std::unique_lock<std::mutex> lock;
    if (poslot != nullptr) {
        lock = std::unique_lock<std::mutex>(poslot->mutex);
    }
    if (a_blArmedOnly && Disarmed(a_szName)) {
        return OS_STS_NOMORE;
    }
    // The file itself is reread rather than compared with a remembered value, so a file another
    // process has changed since the last write is rewritten.
    if (poslot != nullptr && FileHolds(a_szPath, a_szText)) {
        return OS_STS_NOMORE;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> COsDeviceList::UpdateFile: %s %s %d %s", a_szName, a_szFile, a_lLine, a_szText.c_str());
    return WriteLogged(a_szPath, a_szText) ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// The name without ".pnp.list", cut to the given size.
void PnpBase(char *a_szBase, size_t a_sizetBase, const char *a_szName)
{
    // Example: "abc.pnp.list" gives "abc", and a name without the suffix is used whole. strstr
    // finds the first occurrence, so anything after the suffix is dropped as well.
    const char *pszEnd = strstr(a_szName, kPnpList);
    size_t sizetLength = pszEnd != nullptr ? static_cast<size_t>(pszEnd - a_szName) : strlen(a_szName);
    // When the base is as long as the buffer or longer, a_sizetBase - 1 characters are copied,
    // which leaves room for the NUL.
    SStrNcpy(a_szBase, a_sizetBase, a_szName, sizetLength < a_sizetBase ? sizetLength : a_sizetBase - 1);
}

void ClearStaticipPresent(COsDeviceList *a_posdevicelistStaticip, const char *a_szName)
{
    char szBase[128];
    PnpBase(szBase, sizeof(szBase), a_szName);
    OsUsbFind *posusbfind = a_posdevicelistStaticip->GetFirst("COsMonitor::UpdatePnpListFiles", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelistStaticip);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelistStaticip->GetNext(posusbfind)) {
        // A name that starts with '*' clears the flag on every static-IP entry; otherwise only
        // entries whose folder equals the name's base are cleared.
        if (posusbfind->eosusbwire == OS_USBWIRE_STATICIP &&
            (a_szName[0] == '*' || strcmp(posusbfind->szFolder, szBase) == 0)) {
            posusbfind->blStaticipPresent = 0;
        }
    }
}

// The per-application copy, under the legacy root's "<base>/data/<serial>".
void WritePnpCopy(const char *a_szName, const std::string &a_szText)
{
    char szSerial[256];
    // The serial is taken from the rendered text and unescaped in place, so the copy's folder
    // matches the serial written in the list file.
    OsXmlGetTagValue(a_szText.c_str(), "<serialnumber>", "</serialnumber>", szSerial, sizeof(szSerial), true);
    OsXmlValueUnescape(szSerial, sizeof(szSerial), szSerial);
    // With no serial to file the copy under, every existing per-application copy is emptied
    // instead.
    if (szSerial[0] == '\0') {
        OsUsbDeviceListEmptyPnpLists();
        return;
    }
    char szBase[64];
    PnpBase(szBase, sizeof(szBase), a_szName);
    // Both names become path components, so OsUsbIsPlainName limits each to a single plain
    // segment. With no legacy root there is nowhere to write the copy.
    if (!OsUsbIsPlainName(szSerial) || !OsUsbIsPlainName(szBase) || OsCfgText(OS_CFGTAG_ROOTPATHLEGACY)[0] == '\0') {
        OS_LOG(1, "usbpnp>>> COsDeviceList::UpdateFile: no copy for...<%s> <%s>", szBase, szSerial);
        return;
    }
    char szPath[1024];
    SStrCpy(szPath, sizeof(szPath), OsCfgText(OS_CFGTAG_ROOTPATHLEGACY));
    PathAppend(szPath, sizeof(szPath), szBase);
    PathAppend(szPath, sizeof(szPath), "data");
    PathAppend(szPath, sizeof(szPath), szSerial);
    // The path is root/<base>/data/<serial>. The directory is created before the file name is
    // added, and its status is not tested.
    OsFileCreateDirectory(szPath, OsCfgSecurityAttributes());
    char szFile[512];
    SStrPrintf(szFile, sizeof(szFile), "%s%s", OsCfgText(OS_CFGTAG_USERNAME), kPnpList);
    // The file is named after the user plus ".pnp.list". A zero from PathAppend means the full
    // path did not fit, and then nothing is written.
    if (PathAppend(szPath, sizeof(szPath), szFile) == 0) {
        OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...<%s> %d", szPath, OS_STS_FAIL);
        return;
    }
    WriteLogged(szPath, a_szText);
}

// Relaxed when configured, or when either serial is missing or zero.
bool SerialsRelaxed(const char *a_szLeft, const char *a_szRight)
{
    char *pszEnd = nullptr;
    // Base 0 lets strtol read decimal, octal or hex, and any nonzero value turns serial checks
    // off. An unset or non-numeric setting reads as 0.
    if (strtol(OsCfgText(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK), &pszEnd, 0) != 0) {
        return true;
    }
    // OsUsbSerialCompare skips leading zeros and stops at the first non-digit. An empty serial,
    // "000", or one that starts with a letter therefore compares equal to "0" and relaxes the
    // check.
    return OsUsbSerialCompare(a_szLeft, "0") == 0 || OsUsbSerialCompare(a_szRight, "0") == 0;
}

// e and k must share lVid and lPid. Each later test applies only when the field it reads is set,
// so an empty or zero field matches anything.
bool MatchesLookup(const OsUsbFind *e, const OsUsbFind *k)
{
    if (e->lVid != k->lVid || e->lPid != k->lPid) {
        return false;
    }
    // A wire type of 0 in k accepts any wire type.
    if (k->eosusbwire != 0 && k->eosusbwire != e->eosusbwire) {
        return false;
    }
    // An adapter index of 0 on either side matches any adapter.
    if (e->lAdapterIndex != 0 && k->lAdapterIndex != 0 && e->lAdapterIndex != k->lAdapterIndex) {
        return false;
    }
    // Serials are compared exactly only when both are set; the range test at the end still applies
    // to k's serial.
    if (e->szSerialNumber[0] != '\0' && k->szSerialNumber[0] != '\0' &&
        strcmp(e->szSerialNumber, k->szSerialNumber) != 0) {
        return false;
    }
    // When k has szSsidAdhoc set, its value must be "true", and then the NIC GUID (ignoring case)
    // and the SSID hex must both match. Any other set value rejects every entry.
    if (k->szSsidAdhoc[0] != '\0' &&
        (strcmp(k->szSsidAdhoc, "true") != 0 || strcasecmp(e->szNicGuid, k->szNicGuid) != 0 ||
         strcmp(e->osusbssid.szHex, k->osusbssid.szHex) != 0)) {
        return false;
    }
    // USB entries that name a device file need the same file name in k, ignoring case. Entries
    // without a device file name skip this test.
    if (e->eosusbwire == OS_USBWIRE_USB && e->szDevicefilename[0] != '\0' &&
        strcasecmp(e->szDevicefilename, k->szDevicefilename) != 0) {
        return false;
    }
    // Finally k's serial must fall within e's minimum and maximum serials, where an empty bound is
    // open.
    return k->szSerialNumber[0] == '\0' ||
           OsUsbSerialRange(k->szSerialNumber, e->szMinimumSerialNumber, e->szMaximumSerialNumber) == 0;
}

bool MatchesSerialLock(const OsUsbFind *e, const OsUsbFind *k, bool a_blIdsOnly)
{
    if (e->lVid != k->lVid || e->lPid != k->lPid) {
        return false;
    }
    // Once the ids match, the serial test is passed by ids-only mode, by relaxed serials, or by
    // exactly equal serials.
    return a_blIdsOnly || SerialsRelaxed(k->szSerialNumber, e->szSerialNumber) ||
           strcmp(k->szSerialNumber, e->szSerialNumber) == 0;
}

} // namespace

bool OsUsbIsPlainName(const char *a_szName)
{
    // Accepts a single path segment only: it must not be ".", "..", or contain anything but
    // letters, digits, '.', '_' and '-', so appending it to a path adds exactly one level.
    if (a_szName == nullptr || a_szName[0] == '\0' || strcmp(a_szName, ".") == 0 || strcmp(a_szName, "..") == 0) {
        return false;
    }
    for (const char *pch = a_szName; *pch != '\0'; ++pch) {
        if (isalnum(static_cast<unsigned char>(*pch)) == 0 && *pch != '.' && *pch != '_' && *pch != '-') {
            return false;
        }
    }
    return true;
}

COsDeviceList::COsDeviceList() : m_poslnk(new (std::nothrow) COsLnk(sizeof(OsUsbFind), kNodesPerChunk))
{
    // Allocation uses nothrow new. When it fails, m_poslnk stays null; the members below test for
    // this and then act as on an empty list.
    if (m_poslnk == nullptr) {
        OS_LOG(64, "OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_poslnk), static_cast<int>(sizeof(COsLnk)),
                 "COsLnk");
}

COsDeviceList::~COsDeviceList()
{
    if (m_poslnk == nullptr) {
        return;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(m_poslnk));
    delete m_poslnk;
    m_poslnk = nullptr;
}

// An entry added since a search took its entries is simply not seen by it,
// so adding may mark the change after the list's own lock is released.
bool COsDeviceList::LinkCreate(const OsUsbFind *a_posusbfind, const OsUsbFind *a_posusbfindAfter, uint8_t a_blNewHead)
{
    // Changed is called whether or not the add succeeded.
    bool blAdded = m_poslnk != nullptr && m_poslnk->Add(a_posusbfind, a_posusbfindAfter, a_blNewHead);
    Changed();
    return blAdded;
}

OsUsbFind *COsDeviceList::LinkCreateAndLock(const OsUsbFind *a_posusbfind)
{
    if (m_poslnk == nullptr) {
        return nullptr;
    }
    // AddAndLock's result is returned as it is. No Unlock is called here, so any lock it took
    // stays with the caller.
    auto *posusbfind = static_cast<OsUsbFind *>(m_poslnk->AddAndLock(a_posusbfind));
    Changed();
    return posusbfind;
}

// Removals are marked under the lock, so that no search keeps an entry
// that is gone.
void COsDeviceList::Clear()
{
    if (m_poslnk == nullptr) {
        return;
    }
    GetFirst("COsDeviceList::Clear", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(this);
    Changed();
    m_poslnk->Delete(nullptr, 1, 0);
}

// Cached pointers to the entries from a_posusbfindFirst on, rebuilt only when m_u64Changes differs
// from the count seen at the last rebuild. While the count is unchanged a_posusbfindFirst is
// ignored and the old vector is returned, so callers pass the list's first entry. Each rebuild
// overwrites the vector that the returned reference points to.
const std::vector<OsUsbFind *> &COsDeviceList::Entries(OsUsbFind *a_posusbfindFirst)
{
    uint64_t u64Changes = m_u64Changes.load(std::memory_order_relaxed);
    if (u64Changes == m_u64EntriesChanges) {
        return m_vposusbfindEntries;
    }
    m_vposusbfindEntries.clear();
    for (OsUsbFind *posusbfind = a_posusbfindFirst; posusbfind != nullptr; posusbfind = GetNext(posusbfind)) {
        m_vposusbfindEntries.push_back(posusbfind);
    }
    m_u64EntriesChanges = u64Changes;
    return m_vposusbfindEntries;
}

OsUsbFind *COsDeviceList::GetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine, uint8_t a_blLock)
{
    return m_poslnk != nullptr ? static_cast<OsUsbFind *>(m_poslnk->GetFirst(a_szOwner, a_szFile, a_lLine, a_blLock))
                               : nullptr;
}

OsUsbFind *COsDeviceList::GetNext(const OsUsbFind *a_posusbfind)
{
    return m_poslnk != nullptr ? static_cast<OsUsbFind *>(m_poslnk->GetNext(a_posusbfind)) : nullptr;
}

bool COsDeviceList::IsEmpty()
{
    return m_poslnk == nullptr || m_poslnk->IsEmpty() != 0;
}

void COsDeviceList::Unlock()
{
    if (m_poslnk != nullptr) {
        m_poslnk->Unlock();
    }
}

void COsDeviceList::DeviceFoundClearAll()
{
    if (m_poslnk == nullptr) {
        return;
    }
    OsUsbFind *posusbfind = GetFirst("COsDeviceList::DeviceFoundClearAll", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(this);
    for (; posusbfind != nullptr; posusbfind = GetNext(posusbfind)) {
        // Static-IP entries keep whatever blFound they had. Every other entry must be marked found
        // again before the next DeviceFoundRemoveIfNotFound, or that call removes it.
        if (posusbfind->eosusbwire != OS_USBWIRE_STATICIP) {
            posusbfind->blFound = 0;
        }
    }
}

void COsDeviceList::DeviceFoundRemoveIfNotFound(void (*a_pfnRemoved)(OsUsbFind *a_posusbfind, void *a_pvUser),
                                                void *a_pvUser)
{
    if (m_poslnk == nullptr) {
        return;
    }
    OsUsbFind *posusbfind = GetFirst("COsDeviceList::DeviceFoundRemoveIfNotFound", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(this);
    while (posusbfind != nullptr) {
        if (posusbfind->blFound != 0) {
            posusbfind = GetNext(posusbfind);
            continue;
        }
        if (a_pfnRemoved != nullptr) {
            // The callback gets a stack copy with blPresent 1 and lEvent 2, because the entry
            // itself is deleted right after the callback returns. The callback must not keep the
            // pointer once it returns.
            OsUsbFind osusbfind;
            memcpy(&osusbfind, posusbfind, sizeof(osusbfind));
            osusbfind.blPresent = 1;
            osusbfind.lEvent = 2;
            a_pfnRemoved(&osusbfind, a_pvUser);
        }
        OS_LOG_DEBUG(4, "usbpnp>>> mdns remove usb %04x/%04x rev=%04x sn=%s %s %s", posusbfind->lVid, posusbfind->lPid,
                     posusbfind->lRev, posusbfind->szUsbSerialNumber, posusbfind->szDeviceFriendlyName,
                     posusbfind->szDevicefilename);
        Changed();
        m_poslnk->Delete(posusbfind, 0, 0);
        // A deleted node cannot lead to the next one, so the walk restarts from the head, with
        // lock flag 0 because the lock is already held. Found entries ahead of it are stepped over
        // again on each restart.
        posusbfind = GetFirst("COsDeviceList::DeviceFoundRemoveIfNotFound", __FILE__, __LINE__, 0);
    }
}

OsUsbFind *COsDeviceList::FindAndLock(const char *a_szOwner, const char *a_szFile, int a_lLine,
                                      const OsUsbFind *a_posusbfindKey, bool a_blSerialLock, bool a_blIdsOnly)
{
    // On a hit, the first matching entry in the cached vector is returned. A set a_blSerialLock
    // selects MatchesSerialLock, and otherwise MatchesLookup is used. Whether an entry matches or
    // not, once GetFirst has returned an entry nothing here releases its lock, so the caller must
    // call Unlock.
    OsUsbFind *posusbfindFirst = GetFirst(a_szOwner, a_szFile, a_lLine, 1);
    if (posusbfindFirst == nullptr) {
        return nullptr;
    }
    for (OsUsbFind *posusbfind : Entries(posusbfindFirst)) {
        bool blMatch = a_blSerialLock ? MatchesSerialLock(posusbfind, a_posusbfindKey, a_blIdsOnly)
                                      : MatchesLookup(posusbfind, a_posusbfindKey);
        if (blMatch) {
            return posusbfind;
        }
    }
    return nullptr;
}

// A key's empty name matches nothing: otherwise every nameless entry on the
// adapter would answer.
OsUsbFind *COsDeviceList::FindByName(const char *a_szOwner, const char *a_szFile, int a_lLine,
                                     const OsUsbFind *a_posusbfindKey)
{
    OsUsbFind *posusbfind = GetFirst(a_szOwner, a_szFile, a_lLine, 1);
    for (; posusbfind != nullptr; posusbfind = GetNext(posusbfind)) {
        // Unlike in MatchesLookup, adapter index 0 is not a wildcard here; it must equal the key's
        // index exactly. The lock taken by GetFirst is not released here either.
        if (posusbfind->lAdapterIndex != a_posusbfindKey->lAdapterIndex) {
            continue;
        }
        if ((a_posusbfindKey->szMdnsName[0] != '\0' && strcmp(posusbfind->szMdnsName, a_posusbfindKey->szMdnsName) == 0) ||
            (a_posusbfindKey->szHostName[0] != '\0' && strcmp(posusbfind->szHostName, a_posusbfindKey->szHostName) == 0)) {
            return posusbfind;
        }
    }
    return nullptr;
}

COsDeviceList *COsDeviceList::GetSnapshot(const int32_t *a_peosusbwire)
{
    if (m_poslnk == nullptr) {
        return nullptr;
    }
    COsDeviceList *posdevicelistSnapshot = nullptr;
    OsUsbFind *posusbfind = GetFirst("COsDeviceList::GetSnapshot", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(this);
    for (; posusbfind != nullptr; posusbfind = GetNext(posusbfind)) {
        // A null a_peosusbwire, or one pointing at 0, keeps every entry; otherwise only entries of
        // that wire type are kept.
        if (a_peosusbwire != nullptr && *a_peosusbwire != 0 && *a_peosusbwire != posusbfind->eosusbwire) {
            continue;
        }
        // The snapshot is allocated when the first entry is kept. Null is therefore returned when
        // nothing matched, when the allocation failed, or when LinkCreate failed; a non-null
        // result is the caller's to delete.
        if (posdevicelistSnapshot == nullptr) {
            posdevicelistSnapshot = new (std::nothrow) COsDeviceList();
            if (posdevicelistSnapshot == nullptr) {
                OS_LOG(64, "OsMemNew failed...");
                return nullptr;
            }
            OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posdevicelistSnapshot),
                         static_cast<int>(sizeof(COsDeviceList)), "COsDeviceList");
        }
        if (!posdevicelistSnapshot->LinkCreate(posusbfind)) {
            OS_LOG(64, "LinkCreate failed...");
            OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(posdevicelistSnapshot));
            delete posdevicelistSnapshot;
            return nullptr;
        }
    }
    return posdevicelistSnapshot;
}

void COsDeviceList::LinkFree(const OsUsbFind *a_posusbfindKey, uint8_t a_blLock)
{
    if (a_posusbfindKey == nullptr || m_poslnk == nullptr) {
        return;
    }
    OsUsbFind *posusbfind = GetFirst("COsDeviceList::LinkFree", __FILE__, __LINE__, a_blLock);
    for (; posusbfind != nullptr; posusbfind = GetNext(posusbfind)) {
        // Only the first entry is deleted whose wire type, vid and pid equal the key's and whose
        // serial equals the key's, where an empty serial on either side matches any.
        if (posusbfind->eosusbwire == a_posusbfindKey->eosusbwire && posusbfind->lVid == a_posusbfindKey->lVid &&
            posusbfind->lPid == a_posusbfindKey->lPid &&
            (posusbfind->szSerialNumber[0] == '\0' || a_posusbfindKey->szSerialNumber[0] == '\0' ||
             strcmp(posusbfind->szSerialNumber, a_posusbfindKey->szSerialNumber) == 0)) {
            Changed();
            m_poslnk->Delete(posusbfind, 0, 0);
            break;
        }
    }
    // With a_blLock 0 the caller already holds the list lock and keeps it; otherwise the lock was
    // taken by GetFirst above and is released here.
    if (a_blLock != 0) {
        Unlock();
    }
}

void COsDeviceList::LinkDelete(const OsUsbFind *a_posusbfindEntry)
{
    // Deletes the given node itself, with no matching; no list lock is taken here.
    if (a_posusbfindEntry != nullptr && m_poslnk != nullptr) {
        Changed();
        m_poslnk->Delete(a_posusbfindEntry, 0, 0);
    }
}

void COsDeviceList::UpdateFile(const char *a_szName, COsDeviceList *a_posdevicelist,
                               const OsUsbFind *a_posusbfindFilter, PFNOSUSBRESOLVE a_pfnresolve,
                               COsDeviceList *a_posdevicelistStaticip, bool a_blKeepAddress, bool a_blCoveredFolder,
                               const char *a_szFile, int a_lLine)
{
    // The ".pnp.list" suffix anywhere in the name adds the PNP handling: static-IP flags are
    // cleared on delete, and a per-application copy is made on write.
    bool blPnpList = strstr(a_szName, kPnpList) != nullptr;
    char szPath[1024];
    // The path is resolved, and its folder created, before either branch runs. A path that cannot
    // be built ends the call with nothing deleted or written.
    if (!OsUsbServicePath(szPath, sizeof(szPath), "lists", a_szName)) {
        return;
    }
    // A null list means delete. Deletes ignore the armed flag and take the write lock exclusively,
    // so writes already in progress finish first.
    if (a_posdevicelist == nullptr) {
        OS_LOG_DEBUG(4, "usbpnp>>> COsDeviceList::UpdateFile: we've been told to delete the file...<%s>", a_szName);
        DeleteListFiles(szPath);
        if (blPnpList && a_posdevicelistStaticip != nullptr) {
            ClearStaticipPresent(a_posdevicelistStaticip, a_szName);
        }
        if (blPnpList) {
            OsUsbDeviceListEmptyPnpLists();
        }
        return;
    }
    // Tested here to skip rendering; WriteSlotted tests it again under its locks.
    if (Disarmed(a_szName)) {
        return;
    }
    std::string szText;
    if (!CreateDeviceListText(&szText, a_posdevicelist, false, nullptr, a_posusbfindFilter, a_blCoveredFolder, false,
                              a_pfnresolve, a_blKeepAddress, true)) {
        OS_LOG(1, "usbpnp>>> COsDeviceList::UpdateFile: COsDeviceList::CreateDeviceList failed...");
        return;
    }
    // The copy is made only after an actual write. OS_STS_NOMORE, for unchanged text or a disarm,
    // leaves the existing copies as they are.
    if (WriteSlotted(a_szName, szPath, szText, true, a_szFile, a_lLine) == OS_STS_SUCCESS && blPnpList) {
        WritePnpCopy(a_szName, szText);
    }
}

EOSSTS OsUsbListFileWrite(const char *a_szName, const char *a_szPath, const std::string &a_szText, const char *a_szFile,
                          int a_lLine)
{
    // Uses the same slot and unchanged-contents test as UpdateFile, but with armed-only false, so
    // it writes while disarmed as well.
    return WriteSlotted(a_szName, a_szPath, a_szText, false, a_szFile, a_lLine);
}


bool OsUsbRootFolder(char *a_szPath, size_t a_sizetPath, int32_t a_lTag, const char *a_szFor)
{
    // Returns false when the configured root for a_lTag is empty; a_szFor only names the purpose
    // in the log.
    const char *pszRoot = OsCfgText(a_lTag);
    if (pszRoot[0] == '\0') {
        OS_LOG(1, "usbpnp>>> no root for %s...", a_szFor);
        return false;
    }
    SStrCpy(a_szPath, a_sizetPath, pszRoot);
    return true;
}

bool OsUsbServicePath(char *a_szPath, size_t a_sizetPath, const char *a_szSub, const char *a_szName)
{
    // Builds root/zqscannerservice, then /a_szSub when given, and creates that directory. a_szName
    // is appended afterwards as a file name and is not created. Example: root R, sub "lists" and
    // name "x" give R/zqscannerservice/lists/x.
    if (!OsUsbRootFolder(a_szPath, a_sizetPath, OS_CFGTAG_ROOTCOMMONDIRECTORY, "zqscannerservice")) {
        return false;
    }
    bool blFits = PathAppend(a_szPath, a_sizetPath, "zqscannerservice") != 0 &&
                  (a_szSub == nullptr || PathAppend(a_szPath, a_sizetPath, a_szSub) != 0);
    if (!blFits) {
        OS_LOG(1, "usbpnp>>> path too long...<%s>", OsCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
        return false;
    }
    EOSSTS eossts = OsFileCreateDirectory(a_szPath, OsCfgSecurityAttributes());
    if (eossts != OS_STS_SUCCESS && eossts != 261) {
        OS_LOG(1, "usbpnp>>> OsFileCreateDirectory failed...<%s> %d", a_szPath, eossts);
        return false;
    }
    if (a_szName != nullptr && PathAppend(a_szPath, a_sizetPath, a_szName) == 0) {
        OS_LOG(1, "usbpnp>>> path too long...<%s>", a_szName);
        return false;
    }
    return true;
}

void OsUsbDeviceListEmptyPnpLists()
{
    // Empties each existing <user>.pnp.list under root/<app>/data/<serial>, for every application
    // folder except the names listed here.
    static const char *const s_aszSkip[] = {"common", "zqscannerservice", "rolloutaide", "rolloutmate", "xjv"};
    const char *pszRoot = OsCfgText(OS_CFGTAG_ROOTPATHLEGACY);
    if (pszRoot[0] == '\0') {
        return;
    }
    char szFile[512];
    SStrPrintf(szFile, sizeof(szFile), "%s%s", OsCfgText(OS_CFGTAG_USERNAME), kPnpList);
    char szPattern[1024];
    SStrCpy(szPattern, sizeof(szPattern), pszRoot);
    PathAppend(szPattern, sizeof(szPattern), "*");
    OsFileInfo osfileinfoApp{};
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfoApp); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfoApp)) {
        // Only entries of file type 1 are searched into; names starting with '.' and the folders
        // in s_aszSkip are passed over.
        bool blSkip = osfileinfoApp.eosfiletype != 1 || osfileinfoApp.szName[0] == '.';
        for (const char *pszSkip : s_aszSkip) {
            blSkip = blSkip || strcmp(osfileinfoApp.szName, pszSkip) == 0;
        }
        char szData[1024];
        SStrCpy(szData, sizeof(szData), osfileinfoApp.szPath);
        // A PathAppend that returns 0 means the path did not fit, and such a folder is skipped
        // rather than written under a cut path.
        if (blSkip || PathAppend(szData, sizeof(szData), "data") == 0 || !OsFileExists(szData) ||
            PathAppend(szData, sizeof(szData), "*") == 0) {
            continue;
        }
        OsFileInfo osfileinfoSerial{};
        for (EOSSTS eosstsSerial = OsFileFindFirst(szData, &osfileinfoSerial); eosstsSerial == OS_STS_SUCCESS;
             eosstsSerial = OsFileFindNext(&osfileinfoSerial)) {
            char szList[1024];
            SStrCpy(szList, sizeof(szList), osfileinfoSerial.szPath);
            // Only files that already exist are emptied; no copy is created for a serial folder
            // that has none.
            if (osfileinfoSerial.eosfiletype != 1 || osfileinfoSerial.szName[0] == '.' ||
                PathAppend(szList, sizeof(szList), szFile) == 0 || !OsFileExists(szList)) {
                continue;
            }
            // Replaced rather than truncated, so a planted link is not followed.
            WriteLogged(szList, std::string());
        }
        // Each inner search is closed before the next application folder is read.
        OsFileFindClose(&osfileinfoSerial);
    }
    OsFileFindClose(&osfileinfoApp);
}

void OsUsbDeviceListResetSlots()
{
    OsSyncSpinLock(&s_u32SlotLock);
    for (ListSlot &slot : s_aslot) {
        // Taking each slot's mutex waits for any write on that name to finish before the name is
        // cleared. The spin lock, held throughout, keeps FindSlot from claiming a slot in the
        // meantime.
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.szName[0] = '\0';
    }
    OsSyncSpinUnlock(&s_u32SlotLock);
}

int OsUsbSerialCompare(const char *a_szLeft, const char *a_szRight)
{
    // Compares serials as unsigned decimal numbers: leading zeros are skipped, only the digit run
    // that follows counts, and a longer run is the larger number. Example: "0042" against "123"
    // compares lengths 2 and 3 and gives -1, while "0042" against "42A" gives 0.
    auto digits = [](const char *a_sz, size_t *a_psizetLength) {
        while (*a_sz == '0') {
            ++a_sz;
        }
        size_t sizet = 0;
        while (isdigit(static_cast<unsigned char>(a_sz[sizet])) != 0) {
            ++sizet;
        }
        *a_psizetLength = sizet;
        return a_sz;
    };
    size_t sizetLeft = 0;
    size_t sizetRight = 0;
    const char *pszLeft = digits(a_szLeft, &sizetLeft);
    const char *pszRight = digits(a_szRight, &sizetRight);
    if (sizetLeft != sizetRight) {
        return sizetLeft < sizetRight ? -1 : 1;
    }
    // Runs of equal length fall back to strncmp, which orders digits of the same length as
    // numbers. Its result may be any negative or positive value, not only -1 or 1.
    return strncmp(pszLeft, pszRight, sizetLeft);
}

int32_t OsUsbSerialRange(const char *a_szSerial, const char *a_szMinimum, const char *a_szMaximum)
{
    // Returns -1 below a_szMinimum, 1 above a_szMaximum and 0 inside; an empty bound is not
    // tested. Example: bounds "100" and "200" with serial "250" give 1.
    if (a_szMinimum[0] != '\0' && OsUsbSerialCompare(a_szSerial, a_szMinimum) < 0) {
        return -1;
    }
    if (a_szMaximum[0] != '\0' && OsUsbSerialCompare(a_szSerial, a_szMaximum) > 0) {
        return 1;
    }
    return 0;
}
