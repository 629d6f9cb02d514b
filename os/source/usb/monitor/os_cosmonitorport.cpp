/*
 * Exposes COsMonitor to the session layer through a table of plain function pointers. Each
 * function in the anonymous namespace takes the monitor as its first argument and passes the rest
 * to the matching member unchanged. Create builds the monitor from the session's argument block,
 * and Delete destroys it. OsMonitorPortInstall hands the table to OsUsbMonitorPortSet, so the
 * session side can drive monitors without this file's monitor header.
 */
#include "os_cosmonitorport.h"

#include "os_coslog.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/session/os_cosusbmonitorport.h"
#include "usb/session/os_cosusbnew.h"

namespace {

COsMonitor *Create(const OsUsbMonitorArgs *a_posusbmonitorargs)
{
    // The argument block must not be null; its fields go to the COsMonitor constructor in this
    // order, with the type name as OsUsbNew's label.
    const OsUsbMonitorArgs &a = *a_posusbmonitorargs;
    return OsUsbNew<COsMonitor>("COsMonitor", a.eosmonitormode, a.szDevice, a.szName, a.pfnCallback, a.pvCallbackUser,
                                a.blLaunchPrograms, a.szReport, a.sizetReport, a.blUseNewPnpList, a.blSkipStaleScan);
}

// The session traces the delete.
void Delete(COsMonitor *a_posmonitor)
{
    delete a_posmonitor;
}

bool Start(COsMonitor *a_posmonitor, bool a_blConsole)
{
    return a_posmonitor->MonitorStart(a_blConsole);
}

void Stop(COsMonitor *a_posmonitor)
{
    a_posmonitor->MonitorStop();
}

void UserChanged(COsMonitor *a_posmonitor, const char *a_szLoggedIn, const char *a_szSessionId,
                 const char *a_szUserName)
{
    a_posmonitor->MonitorUserChanged(a_szLoggedIn, a_szSessionId, a_szUserName);
}

COsDeviceList *GetSnapshot(COsMonitor *a_posmonitor, bool a_blFromService, bool a_blFromCache, int32_t a_eosusbwire)
{
    return a_posmonitor->MonitorGetSnapshot(a_blFromService, a_blFromCache, a_eosusbwire);
}

EOSSTS FilterSet(COsMonitor *a_posmonitor, const char *a_szDeviceList, const char *a_szPairingId,
                 const char *a_szWriteOnly, char **a_ppszPnpList, const char *a_szDisplayImage,
                 const char *a_szDisplayString)
{
    return a_posmonitor->FilterSet(a_szDeviceList, a_szPairingId, a_szWriteOnly, a_ppszPnpList, a_szDisplayImage,
                                   a_szDisplayString);
}

char *ReadFilterFile(COsMonitor *a_posmonitor)
{
    return a_posmonitor->ReadFilterFile();
}

// The four Nics entries ignore every argument, log an error and report failure as nullptr or
// false, so callers must handle those results.
char *NicsGet(COsMonitor *)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitor::NicsGet is not available yet...");
    return nullptr;
}

bool NicsRevert(COsMonitor *, const char *, const char *)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitor::NicsRevert is not available yet...");
    return false;
}

bool NicsScanSsid(COsMonitor *, const char *, const char *, COsThread *)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitor::NicsScanSsid is not available yet...");
    return false;
}

bool NicsSet(COsMonitor *, const char *, const char *)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitor::NicsSet is not available yet...");
    return false;
}

void SetConnectionCallback(COsMonitor *a_posmonitor, EOSSTS (*a_pfnCallback)(OsUsbCallback *), void *a_pvUser,
                           void *a_pvOwner)
{
    a_posmonitor->SetConnectionCallback(a_pfnCallback, a_pvUser, a_pvOwner);
}

// The initializer is positional and must follow OsUsbMonitorPort's member order; NicsRevert and
// NicsSet share a signature, so swapping them would still compile.
const OsUsbMonitorPort s_osusbmonitorport = {
    Create,         Delete,  Start,      Stop,         UserChanged, GetSnapshot,          FilterSet,
    ReadFilterFile, NicsGet, NicsRevert, NicsScanSsid, NicsSet,     SetConnectionCallback};

} // namespace

void OsMonitorPortInstall()
{
    // The table has static storage, so the pointer handed over stays valid for the life of the
    // process.
    OsUsbMonitorPortSet(&s_osusbmonitorport);
}
