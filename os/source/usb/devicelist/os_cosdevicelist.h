// The locked list of device records that every layer of the connection
// stack keeps, its documents (read through the template dispatch, written
// back by CreateDeviceList), and the service's list files, rewritten only
// when their text changed.
//
// Entries handed out point into the list and stay valid only while the
// caller holds its lock; take the lock through COsDeviceListLock so that
// every path unlocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os_cosxml.h"
#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsLnk;

// Resolves a name to a dotted IPv4 text: 0 with the address, non-zero with
// an empty one. Null arguments of this type mean OsUsbDnsResolve.
using PFNOSUSBRESOLVE = int (*)(const char *a_szName, char *a_szAddress, size_t a_sizetAddress);

// The host-name lookup of the device sessions: true with a name in the
// result. Null answers "not found"; tests put a fake here.
using PFNOSUSBRESOLVEHOSTNAME = bool (*)(const char *a_szHostName, int32_t a_eosusbwire, const char *a_szAddress,
                                         char *a_szResult, size_t a_sizetResult, int32_t a_lTls);
extern std::atomic<PFNOSUSBRESOLVEHOSTNAME> g_pfnOsUsbResolveHostName;
// The lookup used where no resolver is given; tests put a fake here.
extern std::atomic<PFNOSUSBRESOLVE> g_pfnOsUsbResolve;

// List files are written only while set; the monitor arms it.
extern std::atomic<bool> s_blArmed;

constexpr size_t OS_DEVICELIST_TEXTSIZE = 0x20000;
// usb, net and nic, and one per model the monitor's filters can name.
constexpr int OS_DEVICELIST_SLOTS = 3 + 128;

class COsDeviceList {
public:
    COsDeviceList();
    ~COsDeviceList();
    COsDeviceList(const COsDeviceList &) = delete;
    COsDeviceList &operator=(const COsDeviceList &) = delete;

    bool LinkCreate(const OsUsbFind *a_posusbfind, const OsUsbFind *a_posusbfindAfter = nullptr,
                    uint8_t a_blNewHead = 0);
    OsUsbFind *LinkCreateAndLock(const OsUsbFind *a_posusbfind);
    void Clear();
    OsUsbFind *GetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine, uint8_t a_blLock);
    OsUsbFind *GetNext(const OsUsbFind *a_posusbfind);
    bool IsEmpty();
    void Unlock();

    // Clears blFound of every entry but the static-IP ones.
    void DeviceFoundClearAll();
    // The callback gets a copy marked removed, under the list's lock.
    void DeviceFoundRemoveIfNotFound(void (*a_pfnRemoved)(OsUsbFind *a_posusbfind, void *a_pvUser),
                                     void *a_pvUser);
    // Both return with the list locked, also when nothing matched.
    OsUsbFind *FindAndLock(const char *a_szOwner, const char *a_szFile, int a_lLine, const OsUsbFind *a_posusbfindKey,
                           bool a_blSerialLock, bool a_blIdsOnly);
    OsUsbFind *FindByName(const char *a_szOwner, const char *a_szFile, int a_lLine, const OsUsbFind *a_posusbfindKey);
    // A new list of copies, or null when nothing qualifies.
    COsDeviceList *GetSnapshot(const int32_t *a_peosusbwire);
    void LinkFree(const OsUsbFind *a_posusbfindKey, uint8_t a_blLock);
    // Removes the entry itself (or an equal one before it); the caller
    // holds the lock.
    void LinkDelete(const OsUsbFind *a_posusbfindEntry);

    // Empties the list and loads the given text; without one, the model's
    // device library, or with a_blAll every driver's. The libraries'
    // configurations are read from the files, never by loading them.
    EOSSTS Load(bool a_blAll, const char *a_szText);
    bool LoadDeviceConfig(const char *a_szPath, const char *a_szText);

    // The document of a list, or one "device" of a record without a list.
    // Into the caller's buffer, or a tracked buffer of OS_DEVICELIST_TEXTSIZE
    // bytes the caller frees; null when the text does not fit.
    static char *CreateDeviceList(COsDeviceList *a_posdevicelist, bool a_blPnpList, const OsUsbFind *a_posusbfind,
                                  char *a_szBuffer, size_t a_sizetBuffer, const OsUsbFind *a_posusbfindFolder,
                                  bool a_blCoveredFolder, bool a_blResolve, PFNOSUSBRESOLVE a_pfnresolve,
                                  bool a_blKeepAddress, bool a_blProcessId);
    // The same text, grown as needed; false when the list cannot be walked.
    static bool CreateDeviceListText(std::string *a_pszText, COsDeviceList *a_posdevicelist, bool a_blPnpList,
                                     const OsUsbFind *a_posusbfind, const OsUsbFind *a_posusbfindFolder,
                                     bool a_blCoveredFolder, bool a_blResolve, PFNOSUSBRESOLVE a_pfnresolve,
                                     bool a_blKeepAddress, bool a_blProcessId);

    // Writes (or, without a list, deletes) a file of the service's lists
    // folder when its text differs from the one last written.
    static void UpdateFile(const char *a_szName, COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfindFilter,
                           PFNOSUSBRESOLVE a_pfnresolve, COsDeviceList *a_posdevicelistStaticip,
                           bool a_blKeepAddress, bool a_blCoveredFolder, const char *a_szFile, int a_lLine);

    OS_XML_CALLBACK_DECLARE(EnterDevicelist);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDevice);
    OS_XML_CALLBACK_DECLARE(ExitDevicelistDevice);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDevicePnp);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceGroup);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceDevicetype);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceModel);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceDevicefriendlyname);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceFlatbedintegrated);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceFolder);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMinimumserialnumber);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMaximumserialnumber);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceDevicefilename);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMdnsname);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceSimdefault);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceUsb);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceEther);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceWifi);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceStaticip);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceVid);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDevicePid);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMfg);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMdl);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceSerialnumber);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceUsbSpeed);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceNicfriendlyname);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceNicguid);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceIpv4);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceAdapterindex);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceLockportout);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceLockportin);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceEventportin);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceTls);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceMdnsneeded);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceWifiSsidname);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceWifiSsidnamehex);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceWifiSsidadhoc);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceStaticipHostname);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceStaticipIpdns);
    OS_XML_CALLBACK_DECLARE(EnterDevicelistDeviceStaticipIpv4);

    // The working record of the reader.
    OsUsbFind m_osusbfind{};

private:
    // The entries in list order, rebuilt under the lock when the list has
    // changed since: a search reads the ids of many entries at once from
    // it, where following the links waits for each entry in turn.
    const std::vector<OsUsbFind *> &Entries(OsUsbFind *a_posusbfindFirst);
    void Changed() { m_u64Changes.fetch_add(1, std::memory_order_relaxed); }

    COsLnk *m_poslnk = nullptr;
    std::atomic<uint64_t> m_u64Changes{1};
    uint64_t m_u64EntriesChanges = 0;
    std::vector<OsUsbFind *> m_vposusbfindEntries;
};

// Holds a list's lock from a locking call to the end of the scope.
class COsDeviceListLock {
public:
    explicit COsDeviceListLock(COsDeviceList *a_posdevicelist) : m_posdevicelist(a_posdevicelist) {}
    ~COsDeviceListLock() { m_posdevicelist->Unlock(); }
    COsDeviceListLock(const COsDeviceListLock &) = delete;
    COsDeviceListLock &operator=(const COsDeviceListLock &) = delete;

private:
    COsDeviceList *m_posdevicelist;
};

// One "device" text: from the record when given, else from the texts.
bool OsUsbCreateDeviceEntry(char *a_szBuffer, size_t a_sizetBuffer, const OsUsbFind *a_posusbfind,
                            const char *a_szModel, const char *a_szFriendlyName, const char *a_szDeviceType,
                            const char *a_szDeviceFilename, const char *a_szSerialNumber,
                            const char *a_szResourceModelName, const char *a_szResourceDeviceType,
                            const char *a_szResourceDeviceFilename);

// Whether the device library's configuration uses the scanner service;
// its text (cut to "devdevicelist"), whether it lists a network block, and
// whether the library is not the excluded one.
bool OsUsbDeviceDllUsesService(const char *a_szPath, std::string *a_pszText, bool *a_pblNetworkCapable,
                               bool *a_pblNotExcluded);
// The same on a configuration text already read; a_szPath names the
// library in the log and for the exclusion.
bool OsUsbDeviceConfigUsesService(const std::string &a_szText, const char *a_szPath, bool *a_pblNetworkCapable,
                                  bool *a_pblNotExcluded);
// A DEVICECONFIG resource's bytes as a text: up to its first zero byte,
// cut to the content of its "devdevicelist" element when it has one.
std::string OsUsbDeviceConfigCut(const char *a_pchData, size_t a_sizetData);

// The root folder of configuration tag a_lTag (section 1) into a_szPath;
// false, logged "usbpnp>>> no root for <a_szFor>...", when none is set, as a
// path built on an empty root lies at the file system's root.
bool OsUsbRootFolder(char *a_szPath, size_t a_sizetPath, int32_t a_lTag, const char *a_szFor);

// A value from a device or the network names a folder only as one plain
// name: [A-Za-z0-9._-], neither "." nor "..".
bool OsUsbIsPlainName(const char *a_szName);

// A path under the scanner service's folder (configuration tag 3), the
// folder (and a_szSub below it) made when missing; false, logged, without
// a root or when the path does not fit.
bool OsUsbServicePath(char *a_szPath, size_t a_sizetPath, const char *a_szSub, const char *a_szName);

// Writes the file of the service's lists folder at a_szPath, beside it and
// renamed into place, unless the file holds the text already, whoever
// wrote it; a name without a slot of its own is written every time.
// 0 written, OS_STS_NOMORE unchanged, 1 when the write failed (logged).
EOSSTS OsUsbListFileWrite(const char *a_szName, const char *a_szPath, const std::string &a_szText, const char *a_szFile,
                          int a_lLine);

// Truncates the per-application copies of the pnp lists.
void OsUsbDeviceListEmptyPnpLists();

// Forgets the names that hold slots, for tests and the statics' release.
void OsUsbDeviceListResetSlots();

// The decimal comparison of two serials' leading digit runs, of any length:
// negative, 0 or positive.
int OsUsbSerialCompare(const char *a_szLeft, const char *a_szRight);

// The one serial-range rule: a serial number against a range whose ends
// may be empty, compared as OsUsbSerialCompare does. 0 inside, negative
// below the minimum, positive above the maximum.
int32_t OsUsbSerialRange(const char *a_szSerial, const char *a_szMinimum, const char *a_szMaximum);
