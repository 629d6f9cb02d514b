/*
 * Keeps a probe's registered and found tables, each of OS_USBPROBE_ENTRIES records, with their
 * counts, cursors and the current-device record. Allocate gets both tables and the destructor
 * frees them. AddRegistered and AddFound append entries. Every cursor walk ends at the first entry
 * whose wire is undefined, so the tables must hold zeros past their last entry; the Clear calls
 * make them so. Simulate and TakeCurrentFromModels choose the current record, and GetFirst/GetNext
 * hand that record out in place of the first "models" entry they meet.
 */
#include "os_cosusbprobetable.h"

#include <cstring>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"

// The device file and serial number that Simulate writes into the simulated record.
const char g_szOsUsbProbeSimDevicefilename[] = "\\\\.\\Usbscan999";
const char g_szOsUsbProbeSimSerialNumber[] = "0000000000000000";

namespace {

// The bytes of one whole table: the size of each allocation and of each clear.
constexpr size_t kTableBytes = sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES;

// Cursors are signed words compared unsigned, so -1 and anything past the
// table both end a walk; stepping in unsigned keeps a walk run far past
// the end from overflowing.
OsUsbInfo *Step(OsUsbInfo *a_posusbinfoTable, int32_t *a_plCursor)
{
    *a_plCursor = static_cast<int32_t>(static_cast<uint32_t>(*a_plCursor) + 1);
    uint32_t u32Index = static_cast<uint32_t>(*a_plCursor);
    // Starting from -1 the first step reads entry 0, and a cursor at 127 steps to 128, which ends
    // the walk. A null table also ends it.
    if (a_posusbinfoTable == nullptr || u32Index >= static_cast<uint32_t>(OS_USBPROBE_ENTRIES)) {
        return nullptr;
    }
    OsUsbInfo *posusbinfo = &a_posusbinfoTable[u32Index];
    // The first entry with an undefined wire ends the walk, even when later slots hold records.
    return posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_UNDEFINED ? posusbinfo : nullptr;
}

OsUsbInfo *Add(OsUsbInfo *a_posusbinfoTable, int32_t *a_plCount, const OsUsbFind *a_posusbfind, int32_t a_lState,
               const char *a_szTable)
{
    // A count that is negative or at the limit refuses the add; the caller gets null and the count
    // is unchanged.
    if (a_posusbinfoTable == nullptr || *a_plCount < 0 || *a_plCount >= OS_USBPROBE_ENTRIES) {
        OS_LOG(1, "usbpnp>>> the %s table is full, ignoring the rest...%d", a_szTable, OS_USBPROBE_ENTRIES);
        return nullptr;
    }
    OsUsbInfo *posusbinfo = &a_posusbinfoTable[*a_plCount];
    // Clearing first leaves every field other than the copied record and the state at zero.
    memset(posusbinfo, 0, sizeof(*posusbinfo));
    posusbinfo->osusbfind = *a_posusbfind;
    posusbinfo->lState = a_lState;
    *a_plCount += 1;
    return posusbinfo;
}

void FreeTable(OsUsbInfo *a_posusbinfoTable)
{
    if (a_posusbinfoTable != nullptr) {
        OsMemFree(a_posusbinfoTable, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

bool IsGroup(const OsUsbInfo &a_osusbinfo, const char *a_szGroup)
{
    return strcmp(a_osusbinfo.osusbfind.szGroup, a_szGroup) == 0;
}

} // namespace

COsUsbProbeTable::COsUsbProbeTable(EOSUSBPROBEDEVICECURSOR a_eosusbprobedevicecursor)
    : m_eosusbprobedevicecursor(a_eosusbprobedevicecursor)
{
}

COsUsbProbeTable::~COsUsbProbeTable()
{
    FreeTable(m_posusbinfoRegistered);
    FreeTable(m_posusbinfoFound);
}

bool COsUsbProbeTable::Allocate()
{
    auto *posusbinfoRegistered = static_cast<OsUsbInfo *>(OsMemAlloc(kTableBytes, __FILE__, __LINE__,
                                                                     OS_LOGFLAG_NORMAL));
    auto *posusbinfoFound = static_cast<OsUsbInfo *>(OsMemAlloc(kTableBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    // If either allocation fails, both are released and the members keep their earlier values.
    if (posusbinfoRegistered == nullptr || posusbinfoFound == nullptr) {
        FreeTable(posusbinfoRegistered);
        FreeTable(posusbinfoFound);
        return false;
    }
    m_posusbinfoRegistered = posusbinfoRegistered;
    m_posusbinfoFound = posusbinfoFound;
    return true;
}

void COsUsbProbeTable::ReadOptions(const char *a_szOptions)
{
    memset(m_szSimulationModel, 0, sizeof(m_szSimulationModel));
    memset(m_szDeviceFileFilter, 0, sizeof(m_szDeviceFileFilter));
    if (a_szOptions == nullptr || a_szOptions[0] == '\0') {
        return;
    }
    // 'true' takes the model from the <mdl> tag, which may be empty. 'once' stores "*", which
    // Simulate reads as "take the default".
    if (strstr(a_szOptions, "<simulation>true</simulation>") != nullptr) {
        OsXmlGetTagValue(a_szOptions, "<mdl>", "</mdl>", m_szSimulationModel, sizeof(m_szSimulationModel), true);
        m_blSimulation = 1;
    } else if (strstr(a_szOptions, "<simulation>once</simulation>") != nullptr) {
        SStrCpy(m_szSimulationModel, sizeof(m_szSimulationModel), "*");
        m_blSimulation = 1;
    }
    // The filter is read whether or not simulation is on.
    OsXmlGetTagValue(a_szOptions, "<devicefilename>", "</devicefilename>", m_szDeviceFileFilter,
                     sizeof(m_szDeviceFileFilter), true);
}

void COsUsbProbeTable::ClearRegistered()
{
    if (m_posusbinfoRegistered != nullptr) {
        memset(m_posusbinfoRegistered, 0, kTableBytes);
    }
    m_lRegisteredCount = 0;
}

void COsUsbProbeTable::ClearFound()
{
    if (m_posusbinfoFound != nullptr) {
        memset(m_posusbinfoFound, 0, kTableBytes);
    }
    m_lFoundCount = 0;
}

OsUsbInfo *COsUsbProbeTable::AddRegistered(const OsUsbFind *a_posusbfind)
{
    OsUsbInfo *posusbinfo =
        Add(m_posusbinfoRegistered, &m_lRegisteredCount, a_posusbfind, OS_USBPROBE_STATE_LISTED, "registered");
    if (posusbinfo != nullptr) {
        // Registered entries start out absent; Simulate is the step in this file that marks a
        // record present.
        posusbinfo->osusbfind.eosusbconnection = OS_USBPROBE_CONNECTION_ABSENT;
    }
    return posusbinfo;
}

OsUsbInfo *COsUsbProbeTable::AddFound(const OsUsbFind *a_posusbfind)
{
    return Add(m_posusbinfoFound, &m_lFoundCount, a_posusbfind, OS_USBPROBE_STATE_FOUND, "found");
}

void COsUsbProbeTable::SortModelsFirst()
{
    if (m_posusbinfoFound == nullptr) {
        return;
    }
    bool blSwapped = true;
    while (blSwapped) {
        blSwapped = false;
        // Example: F F M becomes F M F on the first pass, then M F F on the second, and a third
        // pass with no swap ends the loop. In F X M the M never passes X.
        for (int32_t l = 0; l + 1 < m_lFoundCount && l + 1 < OS_USBPROBE_ENTRIES; ++l) {
            OsUsbInfo &osusbinfoA = m_posusbinfoFound[l];
            OsUsbInfo &osusbinfoB = m_posusbinfoFound[l + 1];
            if (IsGroup(osusbinfoA, "flatbed") && IsGroup(osusbinfoB, "models")) {
                OsUsbInfo osusbinfoTemp = osusbinfoA;
                osusbinfoA = osusbinfoB;
                osusbinfoB = osusbinfoTemp;
                blSwapped = true;
            }
        }
    }
}

bool COsUsbProbeTable::TakeCurrentFromModels()
{
    if (m_posusbinfoFound == nullptr) {
        return false;
    }
    // The scan runs until an entry with a zero wire word, not only over m_lFoundCount entries.
    for (int32_t l = 0; l < OS_USBPROBE_ENTRIES && m_posusbinfoFound[l].osusbfind.eosusbwire != 0; ++l) {
        if (IsGroup(m_posusbinfoFound[l], "models")) {
            // The whole record is copied, so later changes to the found table leave the current
            // record as it is.
            m_osusbinfoCurrent = m_posusbinfoFound[l];
            return true;
        }
    }
    return false;
}

OsUsbInfo *COsUsbProbeTable::SimulationDefault()
{
    if (m_posusbinfoRegistered == nullptr || m_lRegisteredCount <= 0) {
        return nullptr;
    }
    // Every slot is scanned, not only the counted ones; after a clear, slots past the count are
    // zero and carry no mark.
    for (int32_t l = 0; l < OS_USBPROBE_ENTRIES; ++l) {
        if (m_posusbinfoRegistered[l].osusbfind.blSimDefault != 0) {
            return &m_posusbinfoRegistered[l];
        }
    }
    return &m_posusbinfoRegistered[0];
}

EOSSTS COsUsbProbeTable::Simulate(bool a_blUsbOnly, bool a_blEmptyTakesDefault)
{
    OsUsbInfo *posusbinfoDefault = SimulationDefault();
    if (posusbinfoDefault == nullptr || m_posusbinfoFound == nullptr) {
        return OS_STS_NOMORE;
    }
    OsUsbInfo &osusbinfo = m_posusbinfoFound[0];
    // "*" always takes the default. An empty model takes it only with a_blEmptyTakesDefault;
    // otherwise entry 0 keeps what it held and is still stamped below.
    if (strcmp(m_szSimulationModel, "*") == 0 || (m_szSimulationModel[0] == '\0' && a_blEmptyTakesDefault)) {
        osusbinfo = *posusbinfoDefault;
        OS_LOG_DEBUG(4, "usbpnp>>> probe: simulation is 'once': first model found is <%s>",
                     osusbinfo.osusbfind.szModelName);
    } else if (m_szSimulationModel[0] != '\0') {
        OsUsbInfo *posusbinfoFound = nullptr;
        // The named model is searched in the registered table, and GetFirstModel resets the model
        // cursor. Example: model "X" with a_blUsbOnly skips a non-USB "X" and falls back to the
        // default.
        for (OsUsbInfo *posusbinfo = GetFirstModel(); posusbinfo != nullptr; posusbinfo = GetNextModel()) {
            bool blWire = !a_blUsbOnly || posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB;
            if (blWire && strcmp(posusbinfo->osusbfind.szModelName, m_szSimulationModel) == 0) {
                posusbinfoFound = posusbinfo;
                break;
            }
        }
        if (posusbinfoFound != nullptr) {
            osusbinfo = *posusbinfoFound;
            OS_LOG_DEBUG(4, "usbpnp>>> probe: simulation model requested and found is <%s>",
                         osusbinfo.osusbfind.szModelName);
        } else {
            osusbinfo = *posusbinfoDefault;
            OS_LOG_DEBUG(4, "usbpnp>>> probe: simulation model <%s> requested and NOT found; defaulting to model <%s>",
                         m_szSimulationModel, osusbinfo.osusbfind.szModelName);
        }
    }
    OsUsbFind &osusbfind = osusbinfo.osusbfind;
    // Whichever record was chosen gets the simulated identity, is marked present and found, and is
    // copied to the current record. The found count becomes 1, whatever entries came before.
    OsUsbFieldSet(osusbfind.szDevicefilename, g_szOsUsbProbeSimDevicefilename);
    OsUsbFieldSet(osusbfind.szSerialNumber, g_szOsUsbProbeSimSerialNumber);
    osusbfind.lRev = 0;
    osusbfind.eosusbversion = OS_USBVERSION_USB20;
    osusbfind.eosusbconnection = OS_USBPROBE_CONNECTION_PRESENT;
    osusbinfo.lState = OS_USBPROBE_STATE_FOUND;
    OS_LOG_DEBUG(4, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", osusbfind.szModelName,
                 osusbfind.szDevicefilename, static_cast<unsigned>(osusbfind.eosusbversion), osusbfind.szSerialNumber);
    m_osusbinfoCurrent = osusbinfo;
    m_lFoundCount = 1;
    return OS_STS_SUCCESS;
}

bool COsUsbProbeTable::Holds(const OsUsbInfo *a_posusbinfo) const
{
    // Only integer arithmetic on the address is used; the pointer is never read. Example: base + 2
    // * sizeof(OsUsbInfo) holds, and base + 1 does not. Slots past the count still count.
    auto u = reinterpret_cast<uintptr_t>(a_posusbinfo);
    if (a_posusbinfo == nullptr) {
        return false;
    }
    if (u == reinterpret_cast<uintptr_t>(&m_osusbinfoCurrent)) {
        return true;
    }
    const OsUsbInfo *const aposusbinfoTable[] = {m_posusbinfoRegistered, m_posusbinfoFound};
    for (const OsUsbInfo *posusbinfoTable : aposusbinfoTable) {
        auto uBase = reinterpret_cast<uintptr_t>(posusbinfoTable);
        if (posusbinfoTable != nullptr && u >= uBase && (u - uBase) % sizeof(OsUsbInfo) == 0 &&
            (u - uBase) / sizeof(OsUsbInfo) < static_cast<size_t>(OS_USBPROBE_ENTRIES)) {
            return true;
        }
    }
    return false;
}

OsUsbInfo *COsUsbProbeTable::GetFirst()
{
    m_lFoundCursor = -1;
    // m_blModels lets only one "models" entry per walk be replaced by the current record.
    m_blModels = 1;
    return GetNext();
}

OsUsbInfo *COsUsbProbeTable::GetNext()
{
    OsUsbInfo *posusbinfo = Step(m_posusbinfoFound, &m_lFoundCursor);
    // Entries of other groups, and every "models" entry after the first, come straight from the
    // table.
    if (posusbinfo == nullptr || m_blModels == 0 || !IsGroup(*posusbinfo, "models")) {
        return posusbinfo;
    }
    m_blModels = 0;
    return &m_osusbinfoCurrent;
}

OsUsbInfo *COsUsbProbeTable::GetFirstModel()
{
    m_lRegisteredCursor = -1;
    return GetNextModel();
}

OsUsbInfo *COsUsbProbeTable::GetNextModel()
{
    return Step(m_posusbinfoRegistered, &m_lRegisteredCursor);
}

OsUsbInfo *COsUsbProbeTable::GetFirstDevice()
{
    *DeviceCursor() = -1;
    return GetNextDevice();
}

OsUsbInfo *COsUsbProbeTable::GetNextDevice()
{
    return Step(m_posusbinfoFound, DeviceCursor());
}

int32_t *COsUsbProbeTable::DeviceCursor()
{
    // In the found-count mode the walk writes its position into m_lFoundCount. A walk run to its
    // end leaves the index of the first empty slot, for example 3 with three entries. A walk
    // stopped early leaves the last index returned.
    return m_eosusbprobedevicecursor == OS_USBPROBE_DEVICECURSOR_FOUNDCOUNT ? &m_lFoundCount : &m_lDeviceCursor;
}
