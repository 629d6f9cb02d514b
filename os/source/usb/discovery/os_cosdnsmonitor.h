// The network scanner monitor: the record side that turns received DNS
// messages into the device cache, its reports and net.list, and the
// capture path that feeds the record store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cossocketinfolist.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsDeviceList;
class COsDnsNics;
class COsDnsRecordMgr;
class COsLnk;
class COsThread;
struct OsDnsMessage;
struct OsDnsMonitorData;
struct OsDnsRecord;

// MonitorServiceQuery's kinds: QM answers go to the group, QU answers
// straight to the asking socket.
constexpr int32_t OS_DNSQUERY_MULTICAST = 1;
constexpr int32_t OS_DNSQUERY_UNICAST = 2;
constexpr size_t OS_DNSQUERY_SIZE = 512;

// Gets a copy made for the call; lEvent 1 is an arrival, 2 a removal.
using OsDnsMonitorCallback = void (*)(OsUsbFind *a_posusbfind, void *a_pvUser);

// The "dnsmonitor" thread's entry; its user value is the monitor.
uint32_t OsDnsMonitorThreadFriend(COsThread *a_posthread);

class COsDnsMonitor {
public:
    // The lists are the caller's and outlive the monitor.
    COsDnsMonitor(COsDeviceList *a_posdevicelistModels, COsDeviceList *a_posdevicelistFilter);
    ~COsDnsMonitor();
    COsDnsMonitor(const COsDnsMonitor &) = delete;
    COsDnsMonitor &operator=(const COsDnsMonitor &) = delete;

    // Takes the service names separated by ',' and starts the "dnsmonitor"
    // thread over sockets on every adapter; false when no name or no thread.
    bool MonitorStart(const char *a_szServices, OsDnsMonitorCallback a_pfnCallback, void *a_pvUser);
    // Ends the thread and drops the adapters and the cache; a stopped
    // monitor is not started again.
    void MonitorStop();
    // a_lFlags of OS_DNSQUERY_*, each kind a_lCount times a_lDelay ms
    // apart, QU first: 0, 7 when a send failed, 1 without a service name.
    EOSSTS MonitorServiceQuery(int32_t a_lFlags, int32_t a_lCount, int32_t a_lDelay);
    // A copy of the cache that the caller deletes; null for an empty cache,
    // the copies made so far when one could not be added.
    COsDeviceList *CacheGetSnapshot();
    // False when all eight slots are taken; the name is cut to 31 bytes.
    bool ServiceAdd(const char *a_szName);
    void ServiceClear();

    // A zero-filled OS_DNSQUERY_SIZE message with its id (the clock's low
    // 16 bits unless a_blGivenId); *a_ppu8Write points past the header.
    static uint8_t *QueryBegin(uint8_t **a_ppu8Write, uint16_t *a_pu16Id, bool a_blGivenId);
    // False, with nothing written, when the question does not fit.
    static bool QueryAddQuestion(uint8_t *a_pu8Message, uint8_t **a_ppu8Write, const char *a_szName,
                                 uint16_t a_u16Type, uint16_t a_u16Class);
    static void QueryFree(uint8_t **a_ppu8Message);

    // The native discovery loop of the "dnsmonitor" thread.
    void Probe(COsThread *a_posthread);

    // Keeps the message's records of the monitored services and their
    // hosts' addresses; true when a PTR, SRV or TXT record was kept.
    bool FilterResourceRecords(const OsDnsMessage *a_posdnsmessage, const uint8_t *a_pu8Message, uint32_t a_u32Length);
    // Folds the kept records into the cache, removes, reports, writes
    // net.list; after FilterResourceRecords answered true.
    void LogRecordResources(const OsDnsMessage *a_posdnsmessage, const uint8_t *a_pu8Message, uint32_t a_u32Length);
    bool AddServiceRecord(uint16_t a_u16Type, const OsUsbFind *a_posusbfind);
    // Stores the message's records and turns complete services into cache
    // entries; true when a PTR, SRV or TXT record was stored.
    bool CaptureResourceRecords(const OsDnsMessage *a_posdnsmessage, const uint8_t *a_pu8Message, uint32_t a_u32Length);
    // Removes the devices of an adapter that went away (a_pvUser: the monitor).
    static void AdapterCallback(void *a_pvUser, OsSocketInfo *a_possocketinfo);

    bool IsMonitoredService(const char *a_szName);
    // False, with the cursor unmoved, for a name that breaks the message
    // reader's rules; otherwise the name cut to a_sizetName and the cursor
    // past it.
    static bool ReadDnsName(char *a_szName, size_t a_sizetName, const uint8_t *a_pu8Message, size_t a_sizetMessage,
                            size_t *a_psizetCursor);
    static const char *TypeName(uint16_t a_u16Type);
    static const char *ClassName(uint16_t a_u16Class);

    void Dump();
    // The dump, then net.list rewritten from the cache when a_blUpdate.
    void DumpAndUpdate(bool a_blUpdate);
    // 1 when the browse tool finds the scanners instead of the sockets.
    uint8_t UseDnsSd();

    // Pass-throughs to the adapters; each fails quietly without them.
    // NicsGet's text is the caller's to OsMemFree.
    char *NicsGet();
    bool NicsRevert(const char *a_szText1, const char *a_szText2);
    bool NicsScanSsid(const char *a_szRequest, const char *a_szText, COsThread *a_posthread);
    // Asks the scanners of the joined network to answer at once.
    bool NicsSet(const char *a_szPath, const char *a_szDocument);

    // The "dnssurpriseremovalmonitor" thread's loop: marks the scanners
    // and asks them to answer on a back-off schedule.
    void SurpriseRemoval(COsThread *a_posthread);

    // The browse-tool path: Browse keeps the browsing child running on
    // "dnsmonitor"; the parsers run on "popendata".
    void Browse(COsThread *a_posthread);
    void PopenDataWindows(COsThread *a_posthread);
    void PopenDataLinux(COsThread *a_posthread);

    // The monitor's parts as its paths and their tests see them; each
    // answers null, false or "" where the part is missing.
    // The owner's callback, as MonitorStart keeps it.
    void CallbackSet(OsDnsMonitorCallback a_pfnCallback, void *a_pvUser);
    // The adapters' object over the filter list and the record store, made
    // as MonitorStart makes them before it lists the adapters; false
    // without the adapters' object.
    bool PartsCreate();
    COsDnsNics *Nics();
    COsDeviceList *Cache();
    COsDnsRecordMgr *RecordMgr();
    COsThread *MonitorThread();
    COsThread *SurpriseRemovalThread();
    // Whether each thread has begun its work.
    bool IsMonitorRunning();
    bool IsSurpriseRemovalRunning();
    // The monitored name of a slot.
    const char *ServiceName(int a_lSlot);
    // The records kept from the last message.
    int32_t RecordCount();
    const OsDnsRecord *RecordAt(int32_t a_lIndex);
    // The browse tool's path, its child and the queue of its output lines.
    void DnsSdSet(const char *a_szPath);
    COsThread *BrowseSpawn();
    COsLnk *BrowseLines();
    bool BrowseLinesCreate();
    void BrowseLinesDelete();

private:
    OsDnsMonitorData *m_posdnsmonitordata;

    // The adapter update and, when the set changed, the queries that ask
    // the scanners on new adapters.
    void UpdateAdapters(COsThread *a_posthread, bool a_blScanSsid);
    // Files a wake-up's messages; false when the exit came meanwhile.
    bool TakeMessages(COsLnk *a_poslnkQueue);
    // True when a static-IP scanner was added to the cache.
    bool SeedStaticIp();
    void SweepStale();
    bool RemoveStale();
    bool Report(const OsDnsNic *a_posdnsnic);
    void MergeModel(OsUsbFind *a_posusbfind);
    bool CacheServices();
};
