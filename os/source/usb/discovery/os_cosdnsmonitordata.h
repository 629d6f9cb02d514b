// The network scanner monitor's state block, shared by the files that
// implement the monitor.
#pragma once

#include <atomic>
#include <cstdint>

#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsrecordmgr.h"

class COsDnsNics;
class COsDnsRecordMgr;
class COsLnk;
class COsDnsResolver;
class COsThread;

constexpr int OS_DNSMONITOR_SERVICES = 8;
constexpr size_t OS_DNSMONITOR_SERVICESIZE = 32;
constexpr int32_t OS_DNSMONITOR_RECORDS = 256;
constexpr size_t OS_DNSMONITOR_DNSSDSIZE = 512;
constexpr size_t OS_DNSMONITOR_SPAWNDATASIZE = 65536;

struct OsDnsMonitorData {
    COsDnsNics *m_posdnsnics;
    COsDnsResolver *m_posdnsresolver;
    COsDnsRecordMgr *m_posdnsrecordmgr;
    COsThread *m_posthreadmonitor;
    // Polled by MonitorStart while the thread sets it.
    std::atomic<int32_t> m_lmonitorrunning;
    COsThread *m_posthreadsurpriseremoval;
    std::atomic<uint8_t> m_blsurpriseremovalrunning;
    char m_aszservicename[OS_DNSMONITOR_SERVICES][OS_DNSMONITOR_SERVICESIZE];
    uint16_t m_u16messageid;
    int32_t m_lrecordcount;
    OsDnsRecord m_aosdnsrecord[OS_DNSMONITOR_RECORDS];
    OsDnsMonitorCallback m_pfncallback;
    void *m_pvuser;
    COsDeviceList *m_posdevicelistcache;
    COsDeviceList *m_posdevicelistmodels;
    COsDeviceList *m_posdevicelistfilter;
    // The browse tool's child, its output lines, its path and the lookups'
    // output.
    COsThread *m_posthreadspawn;
    COsLnk *m_poslnklines;
    char m_szdnssd[OS_DNSMONITOR_DNSSDSIZE];
    char m_szspawndata[OS_DNSMONITOR_SPAWNDATASIZE];
    uint8_t m_blusednssd;
};
