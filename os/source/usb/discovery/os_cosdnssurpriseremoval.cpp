/*
 * Runs the network monitor's surprise-removal loop on its own thread. After one unicast service
 * query, it waits on a back-off schedule and then marks each cached scanner that is not on a
 * static address. When any scanner was marked, it asks them again and waits for them to settle
 * before the next round. The thread entry passes the thread's user value, the monitor, to
 * SurpriseRemoval and exits the thread when that returns. Every wait goes through OsDnsWaitStop,
 * and the stop mode is checked after each wait and at each cache entry.
 */
#include "os_cosdnssurpriseremoval.h"

#include <iterator>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsmonitordata.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

// Past the last step the questions stay 96 s apart for good.
constexpr int32_t kBackOffMs[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000};
// Eight steps. NextWait never moves the index past kBackOffSteps - 1, the 96000 entry.
constexpr int32_t kBackOffSteps = static_cast<int32_t>(std::size(kBackOffMs));

bool IsRunning(COsThread *a_posthread)
{
    return a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN;
}

void LogLostSocket(EOSSTS a_eossts)
{
    if (a_eossts == OS_STS_DISCONNECTED) {
        OS_LOG(1, "usbpnp>>> MonitorServiceQuery lost a socket...");
    }
}

// The wait before the next marking; a fixed wait starts the table over.
int32_t NextWait(int32_t a_lFixedMs, int32_t *a_plStep)
{
    // A non-zero configured wait is used for every round, and the step stays at 0.
    if (a_lFixedMs != 0) {
        *a_plStep = 0;
        return a_lFixedMs;
    }
    // The value is read before the step advances. The first call returns 1000 and moves to step 1.
    // Once step 7 is reached the index stays there, so 96000 repeats.
    int32_t lWait = kBackOffMs[*a_plStep];
    if (*a_plStep < kBackOffSteps - 1) {
        ++*a_plStep;
    }
    return lWait;
}

// Marks every scanner found on an adapter; false when a stop came first.
bool MarkAll(COsDeviceList *a_posdevicelist, COsThread *a_posthread, bool *a_pblMarked)
{
    // The list lock is held for the whole walk and released on both returns.
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    for (OsUsbFind *posusbfind = a_posdevicelist->GetFirst("COsDnsMonitor::SurpriseRemoval", __FILE__, __LINE__, 1);
         posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        // Checked at each entry, so a stop during a long list returns without marking the rest.
        // Entries already marked stay marked.
        if (!IsRunning(a_posthread)) {
            return false;
        }
        // A configured address never announces itself, so silence means nothing.
        if (posusbfind->eosusbwire != OS_USBWIRE_STATICIP) {
            posusbfind->blSurpriseRemoval = 1;
            *a_pblMarked = true;
        }
    }
    return true;
}

} // namespace

uint32_t OsDnsSurpriseRemovalThreadFriend(COsThread *a_posthread)
{
    // GetData gives back the monitor. Exit runs whichever return SurpriseRemoval took.
    static_cast<COsDnsMonitor *>(a_posthread->GetData())->SurpriseRemoval(a_posthread);
    a_posthread->Exit();
    return 0;
}

// A mark that stays set changes nothing here: silent scanners leave
// through the record side's 130-second rule, which reports them.
void COsDnsMonitor::SurpriseRemoval(COsThread *a_posthread)
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    int32_t lFixedMs = OsCfgLong(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, 0, 0);
    int32_t lSettleMs = OsCfgLong(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, 0, 0);
    int32_t lSettles = OsCfgLong(OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY, 0, 0);
    // A settle wait of 0 to 9 ms, including the default 0, forces ten settle waits. Any other
    // value keeps the configured count, with 0 raised to 1. For example, timeout 500 and retry 0
    // give one 500 ms settle.
    if (lSettleMs >= 0 && lSettleMs <= 9) {
        lSettles = 10;
    } else if (lSettles == 0) {
        lSettles = 1;
    }
    // Nothing in this loop clears the flag again.
    posdata->m_blsurpriseremovalrunning.store(1);
    // A disconnected status is only logged; the loop still runs.
    LogLostSocket(MonitorServiceQuery(OS_DNSQUERY_UNICAST, 1, 0));
    // When m_posdnsnics is null, the thread ends after that one query.
    if (posdata->m_posdnsnics == nullptr) {
        return;
    }
    int32_t lStep = 0;
    while (IsRunning(a_posthread)) {
        int32_t lWait = NextWait(lFixedMs, &lStep);
        if (g_poslog != nullptr && g_poslog->IsNetTrace() != 0) {
            OS_LOG(4, "usbpbp>>> ***************************");
            OS_LOG(4, "usbpbp>>> wait %d", static_cast<int>(lWait));
        }
        // The result is unused; the stop mode is checked right after instead.
        OsDnsWaitStop(lWait, a_posthread);
        bool blMarked = false;
        // A false from MarkAll means a stop came during the walk.
        if (!IsRunning(a_posthread) || !MarkAll(posdata->m_posdevicelistcache, a_posthread, &blMarked)) {
            return;
        }
        if (blMarked) {
            // Ping, repeat and repeat delay are read again on every round that marked something.
            LogLostSocket(MonitorServiceQuery(OsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYPING, 0, 0),
                                              OsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT, 0, 0),
                                              OsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY, 0, 0)));
            // For example, the defaults give ten settle waits of 0 ms, each of which returns at
            // once.
            for (int32_t l = 0; l < lSettles; ++l) {
                OsDnsWaitStop(lSettleMs, a_posthread);
                if (!IsRunning(a_posthread)) {
                    return;
                }
            }
        }
        // Checked on every round, so the loop ends once m_posdnsnics becomes null.
        if (posdata->m_posdnsnics == nullptr) {
            return;
        }
    }
}
