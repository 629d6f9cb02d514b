/*
 * Shares a list of connected scanners between processes through one file, pnp.list, made of fixed
 * slots; each slot is its lock bytes followed by its data. Slot 0 holds a header, and a record is
 * "<device>" text spread over one or more adjacent slots. A publisher writes its record with Add
 * and keeps byte locks on its run until Remove, so any reader that can take a slot's lock zeroes
 * that slot as stale and cuts free slots off the end. Most calls take the object's mutex, then the
 * full lock on byte 0, and reread every slot into a copy before acting. Poll compares that copy
 * with the one before and reports removed, added and events-changed records as <pnpchange> text;
 * Find, GetSlot and IsResourceAvailable search the copy.
 */
#include "os_cosusbpnplist.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "fileio.h"
#include "os_coscfg.h"
#include "os_coscfgsecurity.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusbssid.h"

// A positive value replaces the full-lock timeout for every list object constructed afterwards;
// zero or a negative value keeps the default.
std::atomic<int32_t> g_lOsUsbPnpListTimeoutOverride{0};

namespace {

// Zero bytes kept after the last slot of each copy, so string searches and tag lookups that start
// in a slot always meet a zero inside the buffer.
constexpr size_t kSlack = 65536;
// Upper bound on each of the removed, events and added lists in one comparison.
constexpr uint32_t kListEntries = 1024;
// The most header bytes read; the buffer's extra byte keeps the text terminated.
constexpr size_t kHeaderRead = 511;
constexpr char kDevice[] = "<device>";
constexpr size_t kDeviceLength = 8;
constexpr char kDeviceEnd[] = "</device>";
constexpr size_t kDeviceEndLength = 9;
constexpr char kEvents[] = "<events>";
// The kernel stamps files from a clock that lags the precise one by up to a
// tick; a stamp this close to the lock may hide a later write.
constexpr uint64_t kCoarseStamp = 100 * 10000;

// Builds the header text with version 1. WriteHeader writes exactly these bytes and RewriteHeader
// compares against them.
int HeaderText(char *a_szHeader, size_t a_sizetHeader, uint32_t a_u32SlotSize, uint32_t a_u32LockSize)
{
    return SStrPrintf(a_szHeader, a_sizetHeader,
                      "<header><version>%d</version><slotsize>%d</slotsize><locksize>%d</locksize></header>", 1,
                      static_cast<int>(a_u32SlotSize), static_cast<int>(a_u32LockSize));
}

// The wall clock in the platform's file-time units, so Poll can set it against the file's write
// stamp.
uint64_t FileTimeNow()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return OsPlatFileTimeFromUnix(ns / 1000000000, ns % 1000000000);
}

bool IsRecord(const char *a_szText)
{
    // A slot starts a record only when its text begins with "<device>". Continuation slots of a
    // longer record and empty slots do not.
    return strncmp(a_szText, kDevice, kDeviceLength) == 0;
}

std::string TagValue(const char *a_szText, const char *a_szTag, size_t a_sizetValue)
{
    // A missing tag or a value that does not fit a_sizetValue yields an empty string, because
    // OsUsbPnpListValue leaves the buffer empty in both cases.
    std::vector<char> achValue(a_sizetValue, '\0');
    OsUsbPnpListValue(a_szText, a_szTag, achValue.data(), achValue.size());
    return achValue.data();
}

// Model plus the first non-empty of the three names; empty without one.
std::string Identity(const char *a_szText)
{
    std::string szModel = TagValue(a_szText, "model", 64);
    if (szModel.empty()) {
        return "";
    }
    for (const char *pszTag : {"devicefilename", "mdnsname", "ipdns"}) {
        std::string szName = TagValue(a_szText, pszTag, 256);
        if (!szName.empty()) {
            // For a record with <model>A</model> and <mdnsname>m</mdnsname> but no devicefilename,
            // the identity is "A\nm". Records in different slots are matched by this string.
            return szModel + '\n' + szName;
        }
    }
    return "";
}

// The wire's element as it appears in a record text. FireWire and undefined get null, which
// FindListed treats as no match.
const char *WireTag(int32_t a_eosusbwire)
{
    switch (a_eosusbwire) {
    case OS_USBWIRE_USB:
        return "<usb>";
    case OS_USBWIRE_ETHER:
        return "<ether>";
    case OS_USBWIRE_WIFI:
        return "<wifi>";
    case OS_USBWIRE_STATICIP:
        return "<staticip>";
    default:
        return nullptr;
    }
}

// Maps the record's tls text to 1, 2 or 3; any other text, or none, gives 0.
int32_t TlsMode(const std::string &a_szTls)
{
    if (a_szTls == "off") {
        return 1;
    }
    if (a_szTls == "on") {
        return 2;
    }
    return a_szTls == "try" ? 3 : 0;
}

void CopyOut(char *a_szOut, size_t a_sizetOut, const std::string &a_szText)
{
    // Cuts the text to a_sizetOut minus one so the zero fits: a 10-character report into 8 bytes
    // keeps 7. a_sizetOut must be non-zero, which Poll checks.
    size_t sizetCopy = a_szText.size() < a_sizetOut ? a_szText.size() : a_sizetOut - 1;
    memcpy(a_szOut, a_szText.data(), sizetCopy);
    a_szOut[sizetCopy] = '\0';
}

} // namespace

bool OsUsbPnpListValue(const char *a_szText, const char *a_szTag, char *a_szValue, size_t a_sizetValue)
{
    // With no room at all, returns false without writing anything.
    if (a_sizetValue == 0) {
        return false;
    }
    // From here on the output stays empty unless the whole value fits, so a false return always
    // leaves an empty string.
    a_szValue[0] = '\0';
    std::string szBegin = std::string("<") + a_szTag + ">";
    std::string szEnd = std::string("</") + a_szTag + ">";
    // An escaped character takes at most five.
    std::vector<char> achEscaped(a_sizetValue * 5, '\0');
    if (!OsXmlGetTagValue(a_szText, szBegin.c_str(), szEnd.c_str(), achEscaped.data(), achEscaped.size(), true)) {
        return false;
    }
    // The value is unescaped before its length is checked, so the limit applies to the characters
    // returned and not to the escaped form.
    OsXmlValueUnescape(achEscaped.data(), achEscaped.size(), achEscaped.data());
    size_t sizetValue = strlen(achEscaped.data());
    // A value of a_sizetValue characters or more fails: with 32 bytes, 31 characters fit and 32 do
    // not.
    if (sizetValue >= a_sizetValue) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "data overflow: %s %s", szBegin.c_str(), a_szText);
        return false;
    }
    memcpy(a_szValue, achEscaped.data(), sizetValue + 1);
    // True only for a non-empty value; an empty element returns false with an empty output.
    return sizetValue != 0;
}

// Per-object state behind COsUsbPnpList: the open list file, two copies of every slot for
// comparing successive reads, and the run of slots this object publishes.
class COsUsbPnpListImpl {
public:
    // Serialises the object's public calls. Each call takes it before the file's full lock, never
    // after.
    std::mutex m_mutex;
    std::mutex m_mutexMonitor;
    void *m_pvOwner = nullptr;
    std::unique_ptr<COsFile> m_posfile;
    std::unique_ptr<COsFile> m_posfileMonitor;
    // m_achCurrent holds the latest read and m_achPrevious the read before it. Both lay the slots'
    // data end to end, without the lock bytes, followed by kSlack zeros.
    std::vector<char> m_achCurrent;
    std::vector<char> m_achPrevious;
    // One byte per slot, non-zero once that slot's record was announced as added or had events
    // reported; a removal clears it.
    uint8_t m_au8Reported[OS_USBPNPLIST_MAXSLOTS] = {};
    // The file write stamp seen by the last Poll. A value of 0 makes the next unforced Poll read
    // again.
    uint64_t m_u64LastWrite = 0;
    // The time the full lock was last taken, against which Poll judges whether a write stamp is
    // too young to trust.
    uint64_t m_u64Locked = 0;
    // The number of slots on file, slot 0 included, capped at OS_USBPNPLIST_MAXSLOTS.
    // m_u32PreviousCount is the same count from the read before.
    uint32_t m_u32Count = 0;
    uint32_t m_u32PreviousCount = 0;
    // The header's version when an existing file was read. It stays 0 for the object that created
    // the file, and RewriteHeader uses that to recognise the creator.
    uint32_t m_u32Version = 0;
    // Zero until a header has been read or created. FileRead reads the header while this is zero
    // and resets it after a failure, so the next read tries again.
    uint32_t m_u32SlotSize = 0;
    uint32_t m_u32LockSize = 0;
    // The run of slots this object published and still holds locks on; a count of 0 means none.
    uint32_t m_u32OwnFirst = 0;
    uint32_t m_u32OwnCount = 0;
    std::string m_szExtra;
    // The full-lock timeout, set once by the constructor.
    int32_t m_lTimeout = 0;

    EOSSTS FileLock();
    void FileUnlock();
    bool LockAndRead(const char *a_szWho);
    EOSSTS SlotLock(uint32_t a_u32Slot);
    void SlotUnlock(uint32_t a_u32Slot);
    EOSSTS SlotSetPointer(uint32_t a_u32Slot);
    EOSSTS SlotWrite(uint32_t a_u32Slot, const char *a_pchData);
    EOSSTS FileRead(bool a_blBaseline);
    EOSSTS FileAddEntry(const char *a_szRecord, uint32_t *a_pu32Slot, bool a_blKeep);
    EOSSTS FileCompare(char *a_szOut, size_t a_sizetOut, bool a_blForce);
    void RemoveLocked();
    void Shorten();
    bool IsFree(uint32_t a_u32Slot);

    // With m_u32OwnCount at 0, no slot counts as own.
    bool IsOwn(uint32_t a_u32Slot) const
    {
        return a_u32Slot >= m_u32OwnFirst && a_u32Slot < m_u32OwnFirst + m_u32OwnCount;
    }
    char *Current(uint32_t a_u32Slot) { return m_achCurrent.data() + size_t{a_u32Slot} * m_u32SlotSize; }
    char *Previous(uint32_t a_u32Slot) { return m_achPrevious.data() + size_t{a_u32Slot} * m_u32SlotSize; }
    bool IsChanged(uint32_t a_u32Slot) { return memcmp(Current(a_u32Slot), Previous(a_u32Slot), m_u32SlotSize) != 0; }
    uint64_t SlotOffset(uint32_t a_u32Slot) const
    {
        // Each slot is its lock bytes followed by its data. The slot lock takes the first byte at
        // this offset, and the data starts m_u32LockSize later.
        return uint64_t{a_u32Slot} * (m_u32LockSize + m_u32SlotSize);
    }

private:
    EOSSTS ReadHeader(uint64_t a_u64Size);
    EOSSTS WriteHeader();
    EOSSTS CreateHeader();
    void Sweep();
    void RewriteHeader();
    EOSSTS AppendSlots(uint32_t a_u32Need);
    uint32_t FindRun(uint32_t a_u32Need);
    bool ListedElsewhere(const std::string &a_szIdentity, const std::vector<uint32_t> &a_au32List, bool a_blCurrent);
    bool EventsOnly(uint32_t a_u32Slot, bool *a_pblReport);
};

// The full lock and a fresh read, or neither; the caller unlocks.
bool COsUsbPnpListImpl::LockAndRead(const char *a_szWho)
{
    if (FileLock() != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> %s: exit (FileLock failed)...", a_szWho);
        return false;
    }
    if (FileRead(false) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> %s: exit (FileRead failed)...", a_szWho);
        FileUnlock();
        return false;
    }
    return true;
}

EOSSTS COsUsbPnpListImpl::FileLock()
{
    // The full lock is byte 0, which is also slot 0's lock byte. Slot locks are only ever taken
    // from slot 1 on, so they never collide with it.
    EOSSTS eossts = m_posfile->Lock(0, 1, m_lTimeout, "pnplist.full", 1);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> filelock pnplist.full     failed...");
        return eossts;
    }
    // Stamped once the lock is held; Poll trusts a write stamp only when it is clearly older than
    // this.
    m_u64Locked = FileTimeNow();
    return OS_STS_SUCCESS;
}

void COsUsbPnpListImpl::FileUnlock()
{
    m_posfile->Unlock(0, 1);
}

EOSSTS COsUsbPnpListImpl::SlotLock(uint32_t a_u32Slot)
{
    // With timeout 0, a slot held elsewhere returns at once instead of waiting, and callers treat
    // OS_STS_BUSY as "held".
    return m_posfile->Lock(static_cast<uint32_t>(SlotOffset(a_u32Slot)), 1, 0, "pnplist.slotlock", 0);
}

void COsUsbPnpListImpl::SlotUnlock(uint32_t a_u32Slot)
{
    m_posfile->Unlock(static_cast<uint32_t>(SlotOffset(a_u32Slot)), 1);
}

EOSSTS COsUsbPnpListImpl::SlotSetPointer(uint32_t a_u32Slot)
{
    return m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN,
                                       static_cast<int64_t>(m_u32LockSize + SlotOffset(a_u32Slot)));
}

EOSSTS COsUsbPnpListImpl::SlotWrite(uint32_t a_u32Slot, const char *a_pchData)
{
    EOSSTS eossts = SlotSetPointer(a_u32Slot);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SetFilePointer64 failed...");
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SlotSetPointer failed...");
        return eossts;
    }
    uint32_t u32Written = 0;
    // A short write is reported as OS_STS_FAIL even when Write itself succeeded.
    eossts = m_posfile->Write(a_pchData, m_u32SlotSize, &u32Written);
    if (eossts != OS_STS_SUCCESS || u32Written != m_u32SlotSize) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Write failed...");
        return eossts != OS_STS_SUCCESS ? eossts : OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbPnpListImpl::WriteHeader()
{
    // The header is slot 0's data, placed after slot 0's lock bytes like any record.
    EOSSTS eossts = SlotSetPointer(0);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SlotSetPointer failed...");
        return eossts;
    }
    char szHeader[128];
    int lLength = HeaderText(szHeader, sizeof(szHeader), m_u32SlotSize, m_u32LockSize);
    uint32_t u32Written = 0;
    eossts = m_posfile->Write(szHeader, static_cast<uint32_t>(lLength), &u32Written);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Write failed...");
        return eossts;
    }
    m_posfile->Flush();
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbPnpListImpl::CreateHeader()
{
    // An empty file is first sized to one slot plus one byte, the unit FileRead divides by, so
    // later reads count exactly slot 0. The read that creates the file counted none, which
    // AppendSlots handles.
    EOSSTS eossts = m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, m_u32SlotSize + 1);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SetFilePointer64 failed...");
        return eossts;
    }
    eossts = m_posfile->SetEndOfFile();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SetEndOfFile failed...");
        return eossts;
    }
    return WriteHeader();
}

// The geometry is fixed at 4096 and 8: a header from a shared file must not
// size the copies or the offsets.
EOSSTS COsUsbPnpListImpl::ReadHeader(uint64_t a_u64Size)
{
    m_u32SlotSize = OS_USBPNPLIST_SLOTSIZE;
    m_u32LockSize = OS_USBPNPLIST_LOCKSIZE;
    // A zero-length file is new: this object creates its header and m_u32Version stays 0, which
    // marks it as the creator.
    if (a_u64Size == 0) {
        return CreateHeader();
    }
    EOSSTS eossts = SlotSetPointer(0);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SlotSetPointer failed...");
        return eossts;
    }
    char szHeader[kHeaderRead + 1] = {};
    uint32_t u32Read = 0;
    eossts = m_posfile->Read(szHeader, kHeaderRead, &u32Read);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Read failed...");
        return eossts;
    }
    // A zero at byte 32 rejects slot 0 before any tag is parsed, since a full header text is
    // longer than that.
    if (szHeader[32] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Can't find the header...");
        return OS_STS_FAIL;
    }
    std::string szVersion = TagValue(szHeader, "version", 32);
    uint32_t u32Version = static_cast<uint32_t>(strtoul(szVersion.c_str(), nullptr, 10));
    // strtoul gives 0 for a missing or non-numeric version, so both are rejected.
    if (u32Version == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Bad version...<%s>", szVersion.c_str());
        return OS_STS_FAIL;
    }
    std::string szSlotSize = TagValue(szHeader, "slotsize", 32);
    // Only the sizes this code uses are accepted; a file laid out with others is refused rather
    // than read at the wrong offsets.
    if (strtoul(szSlotSize.c_str(), nullptr, 10) != OS_USBPNPLIST_SLOTSIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Bad slotsize...<%s>", szSlotSize.c_str());
        return OS_STS_FAIL;
    }
    std::string szLockSize = TagValue(szHeader, "locksize", 32);
    if (strtoul(szLockSize.c_str(), nullptr, 10) != OS_USBPNPLIST_LOCKSIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Bad locksize...<%s>", szLockSize.c_str());
        return OS_STS_FAIL;
    }
    m_u32Version = u32Version;
    return OS_STS_SUCCESS;
}

// A slot nobody holds is zeroed; on file only when it was not zero already,
// so that a read leaves the file's time alone.
void COsUsbPnpListImpl::Sweep()
{
    for (uint32_t u32Slot = 1; u32Slot < m_u32Count; ++u32Slot) {
        if (IsOwn(u32Slot)) {
            continue;
        }
        // A publisher keeps its run locked from FindRun or AppendSlots until Remove, so a lock
        // taken here means no publisher holds this slot.
        EOSSTS eossts = SlotLock(u32Slot);
        if (eossts == OS_STS_BUSY) {
            continue;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> filelock pnplist.slotlock failed...");
            continue;
        }
        // The lock is dropped at once, because the slot is only being tested, not claimed.
        SlotUnlock(u32Slot);
        char *pchSlot = Current(u32Slot);
        // All bytes are zero exactly when the first is zero and each byte equals the next.
        bool blZero = pchSlot[0] == '\0' && memcmp(pchSlot, pchSlot + 1, m_u32SlotSize - 1) == 0;
        if (blZero) {
            continue;
        }
        memset(pchSlot, 0, m_u32SlotSize);
        SlotWrite(u32Slot, pchSlot);
    }
}

bool COsUsbPnpListImpl::IsFree(uint32_t a_u32Slot)
{
    char *pchSlot = Current(a_u32Slot);
    // The cheap tests come first: the lock is tried only for a zeroed slot that is not own, and
    // released straight away.
    if (IsOwn(a_u32Slot) || pchSlot[0] != '\0' || memcmp(pchSlot, pchSlot + 1, m_u32SlotSize - 1) != 0 ||
        SlotLock(a_u32Slot) != OS_STS_SUCCESS) {
        return false;
    }
    SlotUnlock(a_u32Slot);
    return true;
}

// Free slots at the end are cut off, so that the file and every reader's
// pass shrink again once scanners leave. Only the length changes: the
// slots kept are never rewritten.
void COsUsbPnpListImpl::Shorten()
{
    uint32_t u32Keep = m_u32Count;
    // Walks back from the last slot and stops at the first one in use, never dropping slot 0. With
    // slots 0 to 5 where 4 and 5 are free, u32Keep ends at 4, so slots 0 to 3 stay.
    while (u32Keep > 1 && IsFree(u32Keep - 1)) {
        --u32Keep;
    }
    if (u32Keep == m_u32Count) {
        return;
    }
    // The file ends where slot u32Keep's lock bytes would begin.
    EOSSTS eossts = m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(SlotOffset(u32Keep)));
    if (eossts == OS_STS_SUCCESS) {
        eossts = m_posfile->SetEndOfFile();
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SetEndOfFile failed...");
        return;
    }
    // The count drops only after the file is cut, so a failed cut leaves the count matching the
    // file.
    m_u32Count = u32Keep;
}

// The creator restores the header of a file without records, but writes
// only when the bytes on file differ, so that a read leaves the file's time
// alone.
void COsUsbPnpListImpl::RewriteHeader()
{
    // Only the creator (version 0) rewrites the header, and only once the file has slots.
    if (m_u32Version != 0 || m_u32Count == 0) {
        return;
    }
    for (uint32_t u32Slot = 1; u32Slot < m_u32Count; ++u32Slot) {
        if (Current(u32Slot)[0] != '\0') {
            return;
        }
    }
    char szHeader[128];
    int lLength = HeaderText(szHeader, sizeof(szHeader), m_u32SlotSize, m_u32LockSize);
    if (memcmp(szHeader, Current(0), static_cast<size_t>(lLength)) == 0) {
        return;
    }
    if (WriteHeader() == OS_STS_SUCCESS) {
        memcpy(Current(0), szHeader, static_cast<size_t>(lLength));
    }
}

EOSSTS COsUsbPnpListImpl::FileRead(bool a_blBaseline)
{
    // The last read becomes the comparison base for FileCompare, and m_u32PreviousCount keeps its
    // slot count.
    m_achPrevious = m_achCurrent;
    m_u32PreviousCount = m_u32Count;
    uint64_t u64Size = 0;
    EOSSTS eossts = m_posfile->Size64(&u64Size);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Size failed...");
        return eossts;
    }
    if (m_u32SlotSize == 0) {
        eossts = ReadHeader(u64Size);
        if (eossts != OS_STS_SUCCESS) {
            m_u32SlotSize = 0;
            FileUnlock();
            return eossts;
        }
    }
    // The count is the file length in units of one slot plus one byte, the unit CreateHeader and
    // AppendSlots size the file in. A partial unit at the end is not counted.
    uint64_t u64Count = u64Size / (m_u32SlotSize + 1u);
    m_u32Count = static_cast<uint32_t>(u64Count < OS_USBPNPLIST_MAXSLOTS ? u64Count : OS_USBPNPLIST_MAXSLOTS);
    // Slots another reader cut off since the last read stay in the copy,
    // zeroed, so that their records are compared as removed.
    size_t sizetCopy = size_t{std::max(m_u32Count, m_u32PreviousCount)} * m_u32SlotSize + kSlack;
    // Fresh zeros on every read, so a slot that is no longer read back compares as empty.
    m_achCurrent.assign(sizetCopy, '\0');
    // m_achPrevious only grows, so Previous() stays in range for every slot up to the larger of
    // the two counts.
    if (m_achPrevious.size() < sizetCopy) {
        m_achPrevious.resize(sizetCopy, '\0');
    }
    for (uint32_t u32Slot = 0; u32Slot < m_u32Count; ++u32Slot) {
        uint32_t u32Read = 0;
        eossts = SlotSetPointer(u32Slot);
        if (eossts == OS_STS_SUCCESS) {
            // A short read leaves the rest of the slot zero; only a failing status stops the read.
            eossts = m_posfile->Read(Current(u32Slot), m_u32SlotSize, &u32Read);
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Read failed...");
            return eossts;
        }
    }
    // The order matters: Sweep zeroes stale slots first, so Shorten can cut them off the end, and
    // RewriteHeader then sees whether any record is left.
    Sweep();
    Shorten();
    RewriteHeader();
    // A baseline read becomes its own comparison base.
    if (a_blBaseline) {
        m_achPrevious = m_achCurrent;
    }
    return OS_STS_SUCCESS;
}

// Looks from slot 1 on for a_u32Need adjacent slots whose locks can be taken, and keeps those
// locks. Returns the run's first slot, or 0 with every lock it took released. Example: with slot 1
// free, 2 busy, 3 and 4 free and a need of 2, slot 1 is locked, then released at 2, and 3 is
// returned holding 3 and 4.
uint32_t COsUsbPnpListImpl::FindRun(uint32_t a_u32Need)
{
    uint32_t u32First = 0;
    uint32_t u32Run = 0;
    for (uint32_t u32Slot = 1; u32Slot < m_u32Count; ++u32Slot) {
        // The file object grants held slots again: never count our own.
        EOSSTS eossts = IsOwn(u32Slot) ? OS_STS_BUSY : SlotLock(u32Slot);
        if (eossts == OS_STS_SUCCESS) {
            // A new run starts at the first lockable slot after a break.
            u32First = u32Run == 0 ? u32Slot : u32First;
            if (++u32Run == a_u32Need) {
                return u32First;
            }
            continue;
        }
        if (eossts != OS_STS_BUSY) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> filelock pnplist.slotlock failed...");
        }
        // A break releases the partial run, so only a returned run stays locked.
        for (uint32_t u32 = 0; u32 < u32Run; ++u32) {
            SlotUnlock(u32First + u32);
        }
        u32Run = 0;
    }
    for (uint32_t u32 = 0; u32 < u32Run; ++u32) {
        SlotUnlock(u32First + u32);
    }
    return 0;
}

EOSSTS COsUsbPnpListImpl::AppendSlots(uint32_t a_u32Need)
{
    // The read that created the file counted no slots, yet slot 0 holds the
    // header: never append over it.
    if (m_u32Count == 0) {
        m_u32Count = 1;
    }
    // OS_USBPNPLIST_MAXSLOTS bounds the total slot count, the header slot included.
    if (m_u32Count + a_u32Need > OS_USBPNPLIST_MAXSLOTS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> no room for %u more slots...%u", a_u32Need, m_u32Count);
        return OS_STS_FAIL;
    }
    // The file is extended to the new count in units of one slot plus one byte, matching how
    // FileRead counts them.
    EOSSTS eossts = m_posfile->SetFilePointer64(
        OS_FILEPOINTER_BEGIN, static_cast<int64_t>(uint64_t{m_u32Count + a_u32Need} * (m_u32SlotSize + 1u)));
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SetFilePointer64 failed...");
        return eossts;
    }
    eossts = m_posfile->SetEndOfFile();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SetEndOfFile failed...");
        return eossts;
    }
    // The copy grows with the file, zero-filled, before the count does, so Current() of each new
    // slot is in range.
    m_achCurrent.resize(size_t{m_u32Count + a_u32Need} * m_u32SlotSize + kSlack, '\0');
    m_u32Count += a_u32Need;
    for (uint32_t u32Slot = m_u32Count - a_u32Need; u32Slot < m_u32Count; ++u32Slot) {
        // The new slots are locked just as a run from FindRun would be, and any lock that fails
        // fails the whole add.
        eossts = SlotLock(u32Slot);
        if (eossts != OS_STS_SUCCESS) {
            if (eossts != OS_STS_BUSY) {
                OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> filelock pnplist.slotlock failed...");
            }
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> SlotLock failed...");
            return eossts;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbPnpListImpl::FileAddEntry(const char *a_szRecord, uint32_t *a_pu32Slot, bool a_blKeep)
{
    // The terminator needs a byte too, or a record filling its run runs
    // into its neighbour.
    size_t sizetLength = strlen(a_szRecord);
    // With 4096-byte slots, a record of 4095 characters needs one slot and one of 4096 needs two.
    size_t sizetNeed = sizetLength / m_u32SlotSize + 1;
    if (sizetNeed > OS_USBPNPLIST_MAXRUN) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> record too long...%zu", sizetLength);
        return OS_STS_FAIL;
    }
    uint32_t u32Need = static_cast<uint32_t>(sizetNeed);
    uint32_t u32First = FindRun(u32Need);
    // Slot 0 is the header and never starts a run, so 0 means no run was found.
    if (u32First == 0) {
        EOSSTS eossts = AppendSlots(u32Need);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        // The appended run is the last u32Need slots.
        u32First = m_u32Count - u32Need;
    }
    // The whole run is zeroed first, so the terminator and the rest of the last slot are zeros on
    // file.
    memset(Current(u32First), 0, size_t{u32Need} * m_u32SlotSize);
    memcpy(Current(u32First), a_szRecord, sizetLength);
    for (uint32_t u32 = 0; u32 < u32Need; ++u32) {
        EOSSTS eossts = SlotWrite(u32First + u32, Current(u32First + u32));
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    // Without a_blKeep the copy drops the record at once; the file keeps it, and the next read
    // brings it back.
    if (!a_blKeep) {
        memset(Current(u32First), 0, size_t{u32Need} * m_u32SlotSize);
    }
    // Recorded as own so that Sweep, FindRun and IsFree pass over the run while this object holds
    // it, and so Remove zeroes it.
    m_u32OwnFirst = u32First;
    m_u32OwnCount = u32Need;
    if (a_pu32Slot != nullptr) {
        *a_pu32Slot = u32First;
    }
    m_posfile->Flush();
    return OS_STS_SUCCESS;
}

// Whether any slot in a_au32List carries the same identity, read from the current or the previous
// copy. This keeps a pass to one removal or addition per identity.
bool COsUsbPnpListImpl::ListedElsewhere(const std::string &a_szIdentity, const std::vector<uint32_t> &a_au32List,
                                        bool a_blCurrent)
{
    for (uint32_t u32Slot : a_au32List) {
        if (Identity(a_blCurrent ? Current(u32Slot) : Previous(u32Slot)) == a_szIdentity) {
            return true;
        }
    }
    return false;
}

// True with a_pblReport set when only the "<events>" part changed.
bool COsUsbPnpListImpl::EventsOnly(uint32_t a_u32Slot, bool *a_pblReport)
{
    const char *pszCurrent = Current(a_u32Slot);
    const char *pszPrevious = Previous(a_u32Slot);
    const char *pszEventsCurrent = strstr(pszCurrent, kEvents);
    const char *pszEventsPrevious = strstr(pszPrevious, kEvents);
    const char *pszEndCurrent = strstr(pszCurrent, kDeviceEnd);
    const char *pszEndPrevious = strstr(pszPrevious, kDeviceEnd);
    // Same is true when both cut points exist, sit at the same offset, and the text before them is
    // identical.
    auto Same = [&](const char *a_pszCut, const char *a_pszCutPrevious) {
        return a_pszCut != nullptr && a_pszCutPrevious != nullptr &&
               a_pszCut - pszCurrent == a_pszCutPrevious - pszPrevious &&
               memcmp(pszCurrent, pszPrevious, static_cast<size_t>(a_pszCut - pszCurrent)) == 0;
    };
    *a_pblReport = true;
    if (pszEventsCurrent != nullptr) {
        // The events were there before and are still there, at the same place: the slot is marked
        // reported and its events are announced.
        if (Same(pszEventsCurrent, pszEventsPrevious)) {
            m_au8Reported[a_u32Slot] = 1;
            return true;
        }
        // Events were appended where the previous record ended; these are announced too, without
        // marking the slot.
        return Same(pszEventsCurrent, pszEndPrevious);
    }
    *a_pblReport = false;
    // There are no events now. This returns true, with nothing to announce, when the previous
    // record's events were simply dropped.
    return Same(pszEndCurrent, pszEventsPrevious);
}

EOSSTS COsUsbPnpListImpl::FileCompare(char *a_szOut, size_t a_sizetOut, bool a_blForce)
{
    // The output stays empty unless a report is built.
    a_szOut[0] = '\0';
    EOSSTS eossts = FileRead(false);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> FileRead failed...");
        return eossts;
    }
    // The identity of a record, logged when it has none; such a record is neither removed nor
    // added.
    auto Identified = [](const char *a_pszText) {
        std::string szIdentity = Identity(a_pszText);
        if (szIdentity.empty()) {
            OS_LOG(OS_LOGLEVEL_ERROR,
                   "usbpnp>>> missing modelname or (devicefilename and mdnsname and ipdns)...<%s>", a_pszText);
        }
        return szIdentity;
    };
    // Slots cut off since the last read count as emptied.
    uint32_t u32Count = std::max(m_u32Count, m_u32PreviousCount);
    // Whether an unchanged slot holds a record with this identity. Unchanged slots read the same
    // in both copies, so a_blCurrent only picks which copy is read.
    auto ListedUnchanged = [&](const std::string &a_szIdentity, bool a_blCurrent) {
        for (uint32_t u32Slot = 1; u32Slot < u32Count; ++u32Slot) {
            const char *psz = a_blCurrent ? Current(u32Slot) : Previous(u32Slot);
            if (!IsChanged(u32Slot) && IsRecord(psz) && Identity(psz) == a_szIdentity) {
                return true;
            }
        }
        return false;
    };
    std::vector<uint32_t> au32Removed;
    std::vector<uint32_t> au32Events;
    std::vector<uint32_t> au32Added;
    // Marks the slots reported as events, so the addition pass skips them.
    std::vector<bool> ablEvents(u32Count, false);
    for (uint32_t u32Slot = 1; u32Slot < u32Count; ++u32Slot) {
        // The removal pass looks only at slots that held a record before and differ now.
        if (!IsRecord(Previous(u32Slot)) || !IsChanged(u32Slot)) {
            continue;
        }
        bool blReport = false;
        // A slot that is still filled and whose change was only in its events goes to the events
        // list, or is passed over when its events were dropped.
        if (Current(u32Slot)[0] != '\0' && EventsOnly(u32Slot, &blReport)) {
            if (!blReport) {
                continue;
            }
            if (au32Events.size() >= kListEntries) {
                OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Overflowed the events buffer...");
                continue;
            }
            au32Events.push_back(u32Slot);
            ablEvents[u32Slot] = true;
            continue;
        }
        std::string szIdentity = Identified(Previous(u32Slot));
        // No removal is reported for a record whose identity still sits unchanged in another slot,
        // or that a removal in this pass already names.
        if (szIdentity.empty() || ListedUnchanged(szIdentity, true) ||
            ListedElsewhere(szIdentity, au32Removed, false)) {
            continue;
        }
        au32Removed.push_back(u32Slot);
        // Cleared so that whatever record this slot holds next is reported as added.
        m_au8Reported[u32Slot] = 0;
        if (au32Removed.size() >= kListEntries) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Overflowed the removal buffer...");
            break;
        }
    }
    for (uint32_t u32Slot = 1; u32Slot < u32Count; ++u32Slot) {
        // The addition pass looks at every slot holding a record now, except those reported as
        // events.
        if (ablEvents[u32Slot] || !IsRecord(Current(u32Slot))) {
            continue;
        }
        // Unchanged and already announced, so there is nothing new.
        if (!IsChanged(u32Slot) && m_au8Reported[u32Slot] != 0) {
            continue;
        }
        std::string szIdentity = Identified(Current(u32Slot));
        // Without a_blForce an unchanged slot always finds itself in ListedUnchanged, so only
        // changed slots are announced. With it, records that are present but not yet announced are
        // announced too. A duplicate identity is announced once.
        if (szIdentity.empty() || (!a_blForce && ListedUnchanged(szIdentity, false)) ||
            ListedElsewhere(szIdentity, au32Added, true)) {
            continue;
        }
        au32Added.push_back(u32Slot);
        m_au8Reported[u32Slot] = 1;
        if (au32Added.size() >= kListEntries) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Overflowed the addition buffer...");
            break;
        }
    }
    if (au32Removed.empty() && au32Events.empty() && au32Added.empty()) {
        return OS_STS_SUCCESS;
    }
    std::string szReport = "<pnpchange>\n";
    size_t sizetHead = szReport.size();
    // Force announces each record as it stands after its <device> tag. Otherwise only flatbed
    // records are announced, with the body wrapped:
    // "<device><devicetype>flatbed</devicetype></device>" becomes
    // "<device><pnp>added</pnp><resource><devicetype>flatbed</devicetype></resource></device>".
    auto AddEntry = [&](const char *a_pszPnp, const char *a_pszText) {
        std::string szText = a_pszText + kDeviceLength;
        if (a_blForce) {
            szReport += std::string("<device><pnp>") + a_pszPnp + "</pnp>" + szText;
            return;
        }
        // A body shorter than "</device>" is skipped, so the cut below never reaches before its
        // start.
        if (strstr(a_pszText, "<devicetype>flatbed") == nullptr || szText.size() < kDeviceEndLength) {
            return;
        }
        szReport += std::string("<device><pnp>") + a_pszPnp + "</pnp><resource>" +
                    szText.substr(0, szText.size() - kDeviceEndLength) + "</resource></device>";
    };
    // Removals come first, then additions, then events.
    for (uint32_t u32Slot : au32Removed) {
        AddEntry("removed", Previous(u32Slot));
    }
    for (uint32_t u32Slot : au32Added) {
        AddEntry("added", Current(u32Slot));
    }
    for (uint32_t u32Slot : au32Events) {
        szReport += std::string("<device><pnp>events</pnp>") + (Current(u32Slot) + kDeviceLength);
        // The last nine characters are overwritten with "</device>", so each events entry closes
        // with it.
        szReport.replace(szReport.size() - kDeviceEndLength, kDeviceEndLength, kDeviceEnd);
    }
    // Every entry may have been filtered out, for example non-flatbed records without force, which
    // leaves the output empty.
    if (szReport.size() == sizetHead) {
        return OS_STS_SUCCESS;
    }
    szReport += "</pnpchange>";
    // A report longer than the buffer is cut short.
    CopyOut(a_szOut, a_sizetOut, szReport);
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> pnpchange: %s", a_szOut);
    return OS_STS_SUCCESS;
}

// Releases the own run and zeroes its slots on file. On a failed write it returns early, and the
// run stays recorded as own, so a later Remove writes again.
void COsUsbPnpListImpl::RemoveLocked()
{
    for (uint32_t u32 = 0; u32 < m_u32OwnCount; ++u32) {
        SlotUnlock(m_u32OwnFirst + u32);
    }
    std::vector<char> achZero(m_u32SlotSize, '\0');
    for (uint32_t u32 = 0; u32 < m_u32OwnCount; ++u32) {
        if (SlotWrite(m_u32OwnFirst + u32, achZero.data()) != OS_STS_SUCCESS) {
            return;
        }
    }
    m_posfile->Flush();
    m_u32OwnFirst = 0;
    m_u32OwnCount = 0;
}

namespace {

// Whoever can write the file publishes scanners and can stall every other
// process on its locks: a file just made gets the group's shared mode, never
// what the umask leaves.
void ShareNewFile(COsFile *a_posfile, const char *a_szPath)
{
    size_t sizetBytes = 0;
    // A zero length after OPENALWAYS marks a file that this open created.
    if (a_posfile->Size(&sizetBytes) == OS_STS_SUCCESS && sizetBytes == 0 &&
        OsCfgSetNamedSecurity(a_szPath, OS_CFG_NAMEDSECURITY_FILE) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> pnp.list mode not set...<%s>", a_szPath);
    }
}

} // namespace

// Opens or creates the shared file, then acts on a_szRecord: a non-empty record is published at
// once and held, null takes a baseline read under the full lock, and an empty string reads
// nothing. Every failure throws COsUsbPnpListError with its status.
COsUsbPnpList::COsUsbPnpList(void *a_pvOwner, const char *a_szRecord, const char *a_szExtra)
    : m_posusbpnplistimpl(nullptr)
{
    auto posimpl = std::make_unique<COsUsbPnpListImpl>();
    posimpl->m_pvOwner = a_pvOwner;
    int32_t lOverride = g_lOsUsbPnpListTimeoutOverride.load();
    posimpl->m_lTimeout = lOverride > 0 ? lOverride : (OsCfgIsDebuggerPresent() ? 6000000 : 60000);
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> COsUsbPnpList timeout...%u", static_cast<unsigned>(posimpl->m_lTimeout));
    if (a_szExtra != nullptr) {
        posimpl->m_szExtra = a_szExtra;
    }
    posimpl->m_posfile = std::make_unique<COsFile>();
    char szPath[512];
    if (!OsUsbRootFolder(szPath, sizeof(szPath), OS_CFGTAG_ROOTCOMMONDIRECTORY, "pnp.list")) {
        throw COsUsbPnpListError{OS_STS_FAIL};
    }
    PathAppend(szPath, sizeof(szPath), "pnp.list");
    if (posimpl->m_posfile->Open(szPath, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Open failed...<%s>", szPath);
        throw COsUsbPnpListError{OS_STS_FAIL};
    }
    ShareNewFile(posimpl->m_posfile.get(), szPath);
    // Set before Add, which reaches the impl through this pointer. posimpl still owns the impl
    // until the end, so a throw below frees it; no destructor runs for a constructor that throws.
    m_posusbpnplistimpl = posimpl.get();
    if (a_szRecord != nullptr && a_szRecord[0] != '\0') {
        EOSSTS eossts = Add(a_szRecord, nullptr, false);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> mdns add failed...");
            throw COsUsbPnpListError{eossts};
        }
    } else if (a_szRecord == nullptr) {
        EOSSTS eossts = posimpl->FileLock();
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Lock failed...");
            throw COsUsbPnpListError{eossts};
        }
        eossts = posimpl->FileRead(true);
        posimpl->FileUnlock();
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> FileRead failed...");
            throw COsUsbPnpListError{eossts};
        }
    }
    // Ownership passes to m_posusbpnplistimpl, which the destructor deletes.
    posimpl.release();
}

COsUsbPnpList::~COsUsbPnpList()
{
    // The monitor is stopped and the own record removed before the impl is deleted.
    MonitorStop();
    Remove();
    delete m_posusbpnplistimpl;
}

EOSSTS COsUsbPnpList::Add(const char *a_szRecord, uint32_t *a_pu32Slot, bool a_blKeep)
{
    if (a_szRecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> bad argument...");
        return OS_STS_BADARG;
    }
    // The lock order is the object's mutex, then the full file lock; every method that takes both
    // keeps this order.
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutex);
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    EOSSTS eossts = posimpl->FileLock();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Lock failed...");
        return eossts;
    }
    // The fresh read lets Sweep free the slots of publishers that are gone before FindRun looks
    // for room.
    eossts = posimpl->FileRead(false);
    if (eossts != OS_STS_SUCCESS) {
        posimpl->FileUnlock();
        return eossts;
    }
    eossts = posimpl->FileAddEntry(a_szRecord, a_pu32Slot, a_blKeep);
    // The run stays locked after the full lock is released; only Remove releases it.
    posimpl->FileUnlock();
    return eossts;
}

namespace {

// Own slots up to the first one lacking a name; its values fill the rest.
EOSSTS FindOwn(COsUsbPnpListImpl *a_posimpl, OsUsbInfo *a_posusbinfo)
{
    // Starts from zeros. Names set from an earlier slot stay when a later slot's tag is empty,
    // since OsUsbFieldSet leaves a field unchanged for an empty value.
    memset(a_posusbinfo, 0, sizeof(*a_posusbinfo));
    OsUsbFind *posusbfind = &a_posusbinfo->osusbfind;
    for (uint32_t u32 = 0; u32 < a_posimpl->m_u32OwnCount; ++u32) {
        const char *pszText = a_posimpl->Current(a_posimpl->m_u32OwnFirst + u32);
        OsUsbFieldSet(posusbfind->szDevicefilename, TagValue(pszText, "devicefilename", 32).c_str());
        OsUsbFieldSet(posusbfind->szMdnsName, TagValue(pszText, "mdnsname", 256).c_str());
        OsUsbFieldSet(posusbfind->szIpdns, TagValue(pszText, "ipdns", 256).c_str());
        // With all three names set the loop moves on; the first slot missing any of them is read
        // further, and then the loop ends.
        if (posusbfind->szDevicefilename[0] != '\0' && posusbfind->szMdnsName[0] != '\0' &&
            posusbfind->szIpdns[0] != '\0') {
            continue;
        }
        posusbfind->lAdapterIndex =
            static_cast<uint32_t>(strtoul(TagValue(pszText, "adapterindex", 32).c_str(), nullptr, 10));
        // vid and pid are hex text cut to 16 bits, so "1a2b" gives 0x1a2b.
        posusbfind->lVid = static_cast<uint16_t>(StrHexToU32(TagValue(pszText, "vid", 64).c_str()));
        posusbfind->lPid = static_cast<uint16_t>(StrHexToU32(TagValue(pszText, "pid", 64).c_str()));
        OsUsbFieldSet(posusbfind->szSerialNumber, TagValue(pszText, "serialnumber", 256).c_str());
        posusbfind->lTls = TlsMode(TagValue(pszText, "tls", 32));
        break;
    }
    // Returns success even when the object owns no slot, leaving the info zeroed.
    return OS_STS_SUCCESS;
}

// Whether a listed record describes the device in a_posusbfind.
bool IsListedMatch(const char *a_pszText, const OsUsbFind *a_posusbfind)
{
    uint32_t u32Adapter = static_cast<uint32_t>(strtoul(TagValue(a_pszText, "adapterindex", 32).c_str(), nullptr, 10));
    // An adapter index of 0 on either side matches any index: 3 against 0 matches, 3 against 4
    // does not.
    if (u32Adapter != a_posusbfind->lAdapterIndex && u32Adapter != 0 && a_posusbfind->lAdapterIndex != 0) {
        return false;
    }
    // vid and pid, masked to 16 bits, must match exactly.
    if (static_cast<int32_t>(StrHexToU32(TagValue(a_pszText, "vid", 64).c_str()) & 0xffff) != a_posusbfind->lVid ||
        static_cast<int32_t>(StrHexToU32(TagValue(a_pszText, "pid", 64).c_str()) & 0xffff) != a_posusbfind->lPid) {
        return false;
    }
    std::string szSerial = TagValue(a_pszText, "serialnumber", 256);
    // An empty serial on either side matches any serial.
    if (!szSerial.empty() && a_posusbfind->szSerialNumber[0] != '\0' && szSerial != a_posusbfind->szSerialNumber) {
        return false;
    }
    // Only records whose ssidadhoc is "true" also need the same nicguid, compared ignoring case,
    // and the same SSID. The SSID is built from its hex form when present, otherwise from its
    // name.
    if (TagValue(a_pszText, "ssidadhoc", 16) != "true") {
        return true;
    }
    OsUsbSsid osusbssid{};
    std::string szHex = TagValue(a_pszText, "ssidnamehex", 65);
    if (!szHex.empty()) {
        OsUsbSsidFromHex(&osusbssid, szHex.c_str());
    } else {
        OsUsbSsidFromName(&osusbssid, TagValue(a_pszText, "ssidname", 33).c_str());
    }
    return strcasecmp(TagValue(a_pszText, "nicguid", 128).c_str(), a_posusbfind->szNicGuid) == 0 &&
           strcmp(osusbssid.szHex, a_posusbfind->osusbssid.szHex) == 0;
}

EOSSTS FindListed(COsUsbPnpListImpl *a_posimpl, OsUsbInfo *a_posusbinfo, const OsUsbFind *a_posusbfind)
{
    const char *pszWire = WireTag(a_posusbfind->eosusbwire);
    for (uint32_t u32Slot = 1; pszWire != nullptr && u32Slot < a_posimpl->m_u32Count; ++u32Slot) {
        const char *pszText = a_posimpl->Current(u32Slot);
        // The wire's tag may appear anywhere in the record text, and the first matching record
        // wins.
        if (!IsRecord(pszText) || strstr(pszText, pszWire) == nullptr || !IsListedMatch(pszText, a_posusbfind)) {
            continue;
        }
        memset(a_posusbinfo, 0, sizeof(*a_posusbinfo));
        // The result is the caller's own find record, not the listed text, with lState 2 and
        // connection ADDED.
        a_posusbinfo->osusbfind = *a_posusbfind;
        a_posusbinfo->lState = 2;
        a_posusbinfo->osusbfind.eosusbconnection = 1;
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> Find: exit (success)...");
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> Find: exit (not found)...");
    return OS_STS_FILENOTFOUND;
}

// The new text stays within the record's own run, slot by slot and
// zero-padded, so that no neighbour's lock bytes or data are touched.
EOSSTS UpdateSlotLocked(COsUsbPnpListImpl *a_posimpl, uint32_t a_u32Slot, const char *a_szEvents)
{
    if (a_u32Slot >= a_posimpl->m_u32Count) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> no such slot...%u", a_u32Slot);
        return OS_STS_FAIL;
    }
    // The text is read across the record's whole run, up to its terminator.
    std::string szText = a_posimpl->Current(a_u32Slot);
    size_t sizetEnd = szText.find(kDeviceEnd);
    if (sizetEnd == std::string::npos) {
        // A slot without "</device>", such as an empty slot or the middle of a run, is left alone
        // and counts as success.
        return OS_STS_SUCCESS;
    }
    uint32_t u32SlotSize = a_posimpl->m_u32SlotSize;
    // The run length follows FileAddEntry's rule: length divided by slot size, plus one.
    size_t sizetRun = szText.size() / u32SlotSize + 1;
    size_t sizetEvents = szText.find(kEvents);
    // Old events are dropped from "<events>" on, or the text is cut before "</device>"; then the
    // new events and the end tag are appended. "<device><a/></device>" with "<events>x</events>"
    // becomes "<device><a/><events>x</events></device>".
    szText.resize(sizetEvents != std::string::npos ? sizetEvents : sizetEnd);
    szText += std::string(a_szEvents) + kDeviceEnd;
    // Fails when the new text would need more slots than the run has, or when the run reaches past
    // the file.
    if (szText.size() / u32SlotSize + 1 > sizetRun || a_u32Slot + sizetRun > a_posimpl->m_u32Count) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> events do not fit...%d", static_cast<int>(a_u32Slot));
        return OS_STS_FAIL;
    }
    char *pchRun = a_posimpl->Current(a_u32Slot);
    // The whole run is rewritten zero-padded, so a shorter text leaves no tail of the old one.
    memset(pchRun, 0, sizetRun * u32SlotSize);
    memcpy(pchRun, szText.data(), szText.size());
    for (uint32_t u32 = 0; u32 < sizetRun; ++u32) {
        if (a_posimpl->SlotWrite(a_u32Slot + u32, pchRun + size_t{u32} * u32SlotSize) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Write failed...%d", static_cast<int>(a_u32Slot));
            return OS_STS_FAIL;
        }
    }
    if (a_posimpl->m_posfile->Flush() != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Flush failed...%d", static_cast<int>(a_u32Slot));
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

} // namespace

EOSSTS COsUsbPnpList::Find(OsUsbInfo *a_posusbinfo, const OsUsbFind *a_posusbfind, bool a_blOwn)
{
    if (a_posusbinfo == nullptr || a_posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> bad argument...");
        return OS_STS_BADARG;
    }
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutex);
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> Find: enter...");
    // A full lock that cannot be had within the timeout, or a failed read, is reported as
    // OS_STS_BUSY.
    if (!posimpl->LockAndRead("Find")) {
        return OS_STS_BUSY;
    }
    // With a_blOwn the result describes this object's published record; otherwise the list is
    // searched for a_posusbfind.
    EOSSTS eossts = a_blOwn ? FindOwn(posimpl, a_posusbinfo) : FindListed(posimpl, a_posusbinfo, a_posusbfind);
    posimpl->FileUnlock();
    return eossts;
}

// Returns the first slot whose record matches the given record's vid, pid and serial, or 0, which
// is never a record slot.
uint32_t COsUsbPnpList::GetSlot(const char *a_szRecord)
{
    if (a_szRecord == nullptr || a_szRecord[0] == '\0') {
        return 0;
    }
    // The wanted values are parsed before any lock is taken.
    std::string szVid = TagValue(a_szRecord, "vid", 64);
    std::string szPid = TagValue(a_szRecord, "pid", 64);
    std::string szSerial = TagValue(a_szRecord, "serialnumber", 256);
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutex);
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    if (!posimpl->LockAndRead("COsUsbPnpList::GetSlot")) {
        return 0;
    }
    // All three must match: one shared vid would name every device of a maker.
    for (uint32_t u32Slot = 1; u32Slot < posimpl->m_u32Count; ++u32Slot) {
        const char *pszText = posimpl->Current(u32Slot);
        // The texts are compared as read, so a tag missing from both records counts as equal.
        if (IsRecord(pszText) && TagValue(pszText, "vid", 64) == szVid && TagValue(pszText, "pid", 64) == szPid &&
            TagValue(pszText, "serialnumber", 256) == szSerial) {
            OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> COsUsbPnpList::GetSlot: exit (success)...%u", u32Slot);
            posimpl->FileUnlock();
            return u32Slot;
        }
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> COsUsbPnpList::GetSlot: exit (fail)...");
    posimpl->FileUnlock();
    return 0;
}

// Returns FILENOTFOUND when no record lists the file as its devicefilename, and BUSY when any
// record names it as resourcedevicefilename. The two checks may match different records.
EOSSTS COsUsbPnpList::IsResourceAvailable(const char *a_szDevicefilename)
{
    if (a_szDevicefilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> bad argument...");
        return OS_STS_BADARG;
    }
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutex);
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> IsResourceAvailable: enter...");
    if (!posimpl->LockAndRead("IsResourceAvailable")) {
        return OS_STS_BUSY;
    }
    bool blListed = false;
    bool blInUse = false;
    for (uint32_t u32Slot = 1; u32Slot < posimpl->m_u32Count; ++u32Slot) {
        const char *pszText = posimpl->Current(u32Slot);
        if (!IsRecord(pszText)) {
            continue;
        }
        blListed = blListed || TagValue(pszText, "devicefilename", 512) == a_szDevicefilename;
        blInUse = blInUse || TagValue(pszText, "resourcedevicefilename", 512) == a_szDevicefilename;
    }
    posimpl->FileUnlock();
    if (!blListed) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> IsResourceAvailable: exit (not found)...");
        return OS_STS_FILENOTFOUND;
    }
    if (blInUse) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> IsResourceAvailable: exit (busy)...");
        return OS_STS_BUSY;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> IsResourceAvailable: exit (success)...");
    return OS_STS_SUCCESS;
}

// Fills a_szOut with a <pnpchange> report of records changed since the last read, or leaves it
// empty. Without a_blForce it reads only when the file's write stamp has moved.
EOSSTS COsUsbPnpList::Poll(char *a_szOut, size_t a_sizetOut, bool a_blForce, bool a_blQuiet)
{
    if (a_szOut == nullptr || a_sizetOut == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> bad argument...");
        return OS_STS_FAIL;
    }
    a_szOut[0] = '\0';
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutex);
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    uint64_t u64Write = 0;
    if (!a_blForce) {
        if (posimpl->m_posfile->GetFileTimes64(nullptr, &u64Write) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> GetFileTimes failed...");
            return OS_STS_FAIL;
        }
        // An unchanged stamp skips both the lock and the read.
        if (u64Write == posimpl->m_u64LastWrite) {
            return OS_STS_SUCCESS;
        }
    }
    if (!a_blQuiet) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> pnp.list update detected, trying to get a lock...");
    }
    EOSSTS eossts = posimpl->FileLock();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Lock failed...");
        return eossts;
    }
    if (!a_blQuiet) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> lock succeeded...");
    }
    eossts = posimpl->FileCompare(a_szOut, a_sizetOut, a_blForce);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> FileCompare failed...");
        posimpl->FileUnlock();
        return eossts;
    }
    // The stamp is taken again after the compare, still under the lock. A 0 stored below fails the
    // next unforced stamp check, so that poll reads again.
    if (posimpl->m_posfile->GetFileTimes64(nullptr, &u64Write) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> GetFileTimes failed...");
        posimpl->FileUnlock();
        return OS_STS_FAIL;
    }
    // A stamp as young as the lock may be shared by a write still to come.
    posimpl->m_u64LastWrite = u64Write + kCoarseStamp < posimpl->m_u64Locked ? u64Write : 0;
    posimpl->FileUnlock();
    return OS_STS_SUCCESS;
}

// Zeroes and releases this object's own run under the full lock, and does nothing when no run is
// held. A failed lock leaves the run published.
void COsUsbPnpList::Remove()
{
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutex);
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    if (posimpl->m_u32OwnCount == 0) {
        posimpl->m_u32OwnFirst = 0;
        return;
    }
    if (posimpl->FileLock() != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Lock failed...");
        return;
    }
    posimpl->RemoveLocked();
    posimpl->FileUnlock();
}

// The monitor has a mutex of its own: its start calls back, and the
// callback polls under the object's mutex.
EOSSTS COsUsbPnpList::MonitorStart(OsMonitorCallback a_pfnCallback, void *a_pvUser)
{
    // m_mutex is held only while the file name is read and is released before m_mutexMonitor is
    // taken, so the two are never held together.
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    char szName[512];
    {
        std::lock_guard<std::mutex> lock(posimpl->m_mutex);
        if (posimpl->m_posfile->GetName(szName, sizeof(szName)) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> GetName failed...");
            return OS_STS_FAIL;
        }
    }
    COsFile *posfileMonitor = nullptr;
    {
        std::lock_guard<std::mutex> lock(posimpl->m_mutexMonitor);
        if (posimpl->m_posfileMonitor != nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> pnp.list file monitor is already running...");
            return OS_STS_FAIL;
        }
        auto posfile = std::make_unique<COsFile>();
        if (posfile->MonitorFile("COsUsbPnpList::MonitorStart(pnp.list)", szName, a_pfnCallback, a_pvUser) !=
            OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> MonitorStart failed...");
            return OS_STS_FAIL;
        }
        posimpl->m_posfileMonitor = std::move(posfile);
        posfileMonitor = posimpl->m_posfileMonitor.get();
        if (a_pfnCallback != nullptr) {
            // The callback runs once here with the monitor file, under m_mutexMonitor, so it must
            // not call MonitorStart or MonitorStop, which take that mutex.
            a_pfnCallback(posfileMonitor);
        }
    }
    return OS_STS_SUCCESS;
}

void COsUsbPnpList::MonitorStop()
{
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutexMonitor);
    if (m_posusbpnplistimpl->m_posfileMonitor != nullptr) {
        m_posusbpnplistimpl->m_posfileMonitor->MonitorStop();
        m_posusbpnplistimpl->m_posfileMonitor.reset();
    }
}

// Replaces the events part of the record at a_u32Slot. Slot 0 is the header and is refused, and a
// null a_szEvents drops the events.
EOSSTS COsUsbPnpList::UpdateSlot(uint32_t a_u32Slot, void *a_pvIgnored, const char *a_szEvents)
{
    (void)a_pvIgnored;
    if (a_u32Slot == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Trying to update slot 0...");
        return OS_STS_FAIL;
    }
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutex);
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    if (posimpl->FileLock() != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Lock failed...");
        return OS_STS_FAIL;
    }
    EOSSTS eossts = posimpl->FileRead(false);
    if (eossts == OS_STS_SUCCESS) {
        eossts = UpdateSlotLocked(posimpl, a_u32Slot, a_szEvents != nullptr ? a_szEvents : "");
    } else {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> FileRead failed...");
        eossts = OS_STS_FAIL;
    }
    posimpl->FileUnlock();
    return eossts;
}

// Reads the copy from the last read, without the file lock or a fresh read.
EOSSTS COsUsbPnpList::GetSerialNumbers(char *a_szOut, size_t a_sizetOut)
{
    if (a_szOut == nullptr || a_sizetOut == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> bad argument...");
        return OS_STS_BADARG;
    }
    memset(a_szOut, 0, a_sizetOut);
    std::lock_guard<std::mutex> lock(m_posusbpnplistimpl->m_mutex);
    COsUsbPnpListImpl *posimpl = m_posusbpnplistimpl;
    // Each serial goes in with its zero only while the final zero still
    // fits after it: no serial is cut, and none splits at a character.
    size_t sizetUsed = 0;
    for (uint32_t u32Slot = 1; u32Slot < posimpl->m_u32Count; ++u32Slot) {
        const char *pszText = posimpl->Current(u32Slot);
        if (!IsRecord(pszText)) {
            continue;
        }
        std::string szSerial = TagValue(pszText, "serialnumber", 256);
        if (szSerial.size() + 2 > a_sizetOut - sizetUsed) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> the serial numbers do not fit...%zu", a_sizetOut);
            // Serials already copied stay in the output.
            return OS_STS_NOMEMORY;
        }
        // Serials "A" and "BC" in 8 bytes give "A\0BC\0" and the zero-filled rest; "BC" fits
        // because 2 + 2 <= 8 - 2.
        memcpy(a_szOut + sizetUsed, szSerial.c_str(), szSerial.size() + 1);
        sizetUsed += szSerial.size() + 1;
    }
    return OS_STS_SUCCESS;
}
