// The network scanner monitor: the record side that turns received DNS
// messages into the device cache, its reports and net.list, and the
// capture path that feeds the record store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/devicelist/os_cossocketinfolist.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsDeviceList;
struct OsDnsMessage;
struct OsDnsMonitorData;

// Gets a copy made for the call; lEvent 1 is an arrival, 2 a removal.
using OsDnsMonitorCallback = void (*)(OsUsbFind *a_posusbfind, void *a_pvUser);

class COsDnsMonitor {
public:
    // The lists are the caller's and outlive the monitor.
    COsDnsMonitor(COsDeviceList *a_posdevicelistModels, COsDeviceList *a_posdevicelistFilter);
    ~COsDnsMonitor();
    COsDnsMonitor(const COsDnsMonitor &) = delete;
    COsDnsMonitor &operator=(const COsDnsMonitor &) = delete;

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
    // False for a name that breaks the message reader's rules.
    static bool ReadDnsName(char *a_szName, size_t a_sizetName, const uint8_t *a_pu8Message, size_t a_sizetMessage,
                            size_t *a_psizetCursor);
    static const char *TypeName(uint16_t a_u16Type);
    static const char *ClassName(uint16_t a_u16Class);

    void Dump();

    OsDnsMonitorData *m_posdnsmonitordata;

private:
    bool RemoveStale();
    bool Report(const OsDnsNic *a_posdnsnic);
    void MergeModel(OsUsbFind *a_posusbfind);
    bool CacheServices();
};
