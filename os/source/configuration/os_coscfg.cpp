/*
 * Keeps the process configuration as a table of text pointers addressed by a section id and a tag
 * id. Ids resolve either to a built-in table (names in s_aoscfgsection and s_aoscfgtag) or to
 * tables a component passes by address inside its argument text. COsCfg is the public face: it
 * builds a COsCfgImpl and its OsCfgBlock, stores the arguments, takes the caller tables, sets
 * debug texts, then runs SetDefaults. Every later method checks the block through BlockOf and
 * forwards to the implementation or to the profile functions. The last COsCfg built is published
 * in g_poscfg, which OsCfgText and OsCfgLong read, and the "redoz" library is loaded only on the
 * first RedozInterfaceOpen, whose reply is then cached.
 */
#include "os_coscfg.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "debugapi.h"
#include "lasterror.h"
#include "os_coscfgbrand.h"
#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "os_cosini.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosxmltask.h"

// Each COsCfg constructor sets this to itself before its implementation exists, even when that
// implementation then fails. Only the same object's destructor clears it. OsCfgText and OsCfgLong
// read the configuration through it, so they see whichever object was built last.
COsCfg *g_poscfg = nullptr;

// Built-in section names, ended by the null row. FindId compares them without regard to case, and
// the id found is the row index used by EntryOf.
const OsCfgName s_aoscfgsection[OS_CFG_SECTIONCOUNT + 1] = {
    {"dsIdentity", OS_CFGSECTION_MAIN},       {"Brand", OS_CFGSECTION_BRAND},
    {"Simulation", OS_CFGSECTION_SIMULATION}, {"SupportedSizes", OS_CFGSECTION_SUPPORTEDSIZES},
    {"ZVS_ALL.DS", OS_CFGSECTION_ZVS_ALL},    {nullptr, 0},
};

// Built-in tag names. FindId returns the first match, so the name "DesktopDirectory" always yields
// OS_CFGTAG_DESKTOPDIRECTORY. OS_CFGTAG_SHAREDDESKTOPDIRECTORY can be reached by id only, never by
// name.
const OsCfgName s_aoscfgtag[OS_CFG_TAGROWS + 1] = {
    {"HomeDirectory", OS_CFGTAG_HOMEDIRECTORY},
    {"HomeName", OS_CFGTAG_HOMENAME},
    {"RootCommonDirectory", OS_CFGTAG_ROOTCOMMONDIRECTORY},
    {"RootCommonDirectoryShared", OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED},
    {"RootCommonDirectoryLegacy", OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY},
    {"RootCommonDirectoryUser", OS_CFGTAG_ROOTCOMMONDIRECTORYUSER},
    {"CommonDirectory", OS_CFGTAG_COMMONDIRECTORY},
    {"DesktopDirectory", OS_CFGTAG_DESKTOPDIRECTORY},
    {"DesktopDirectory", OS_CFGTAG_SHAREDDESKTOPDIRECTORY},
    {"UserDirectory", OS_CFGTAG_USERDIRECTORY},
    {"DriverDirectory", OS_CFGTAG_DRIVERDIRECTORY},
    {"RootPath", OS_CFGTAG_ROOTPATH},
    {"RootPathShared", OS_CFGTAG_ROOTPATHSHARED},
    {"RootPathLegacy", OS_CFGTAG_ROOTPATHLEGACY},
    {"RootPathUser", OS_CFGTAG_ROOTPATHUSER},
    {"LogDirectory", OS_CFGTAG_LOGDIRECTORY},
    {"RootModelDirectory", OS_CFGTAG_ROOTMODELDIRECTORY},
    {"RootModelDirectoryShared", OS_CFGTAG_ROOTMODELDIRECTORYSHARED},
    {"RootModelDirectoryLegacy", OS_CFGTAG_ROOTMODELDIRECTORYLEGACY},
    {"RootModelDirectoryUser", OS_CFGTAG_ROOTMODELDIRECTORYUSER},
    {"UsernameDirectoryLegacy", OS_CFGTAG_USERNAMEDIRECTORYLEGACY},
    {"Username", OS_CFGTAG_USERNAME},
    {"DeviceDirectoryShared", OS_CFGTAG_DEVICEDIRECTORYSHARED},
    {"DeviceDirectoryLegacy", OS_CFGTAG_DEVICEDIRECTORYLEGACY},
    {"ModelDirectory", OS_CFGTAG_MODELDIRECTORY},
    {"ModelDirectoryReal", OS_CFGTAG_MODELDIRECTORYREAL},
    {"MultimediaDirectory", OS_CFGTAG_MULTIMEDIADIRECTORY},
    {"LocalLowDirectory", OS_CFGTAG_LOCALLOWDIRECTORY},
    {"DriverName", OS_CFGTAG_DRIVERNAME},
    {"DriverPath", OS_CFGTAG_DRIVERPATH},
    {"SystemDirectory", OS_CFGTAG_SYSTEMDIRECTORY},
    {"TmpDirectory", OS_CFGTAG_TMPDIRECTORY},
    {"PrettyFamilyName", OS_CFGTAG_PRETTYFAMILYNAME},
    {"OsName", OS_CFGTAG_OSNAME},
    {"OsPlatform", OS_CFGTAG_OSPLATFORM},
    {"OsVersion", OS_CFGTAG_OSVERSION},
    {"OsBuild", OS_CFGTAG_OSBUILD},
    {"DefaultLanguage", OS_CFGTAG_DEFAULTLANGUAGE},
    {"CONST.INI", OS_CFGTAG_CONST_INI},
    {"CONST.INI.SHARED", OS_CFGTAG_CONST_INI_SHARED},
    {"ZVS.LOG", OS_CFGTAG_ZVS_LOG},
    {"SETUP001.INI", OS_CFGTAG_SETUP001_INI},
    {"RAMSCAN.TXT", OS_CFGTAG_RAMSCAN_TXT},
    {"Debug", OS_CFGTAG_DEBUG},
    {"DebugFilter", OS_CFGTAG_DEBUGFILTER},
    {"DebugRequest", OS_CFGTAG_DEBUGREQUEST},
    {"DebugDisplayLength", OS_CFGTAG_DEBUGDISPLAYLENGTH},
    {"simflatbed", OS_CFGTAG_SIMFLATBED},
    {"simmodel", OS_CFGTAG_SIMMODEL},
    {"simulation", OS_CFGTAG_SIMULATION},
    {"simprinter", OS_CFGTAG_SIMPRINTER},
    {"simprinterhires", OS_CFGTAG_SIMPRINTERHIRES},
    {"simiasupported", OS_CFGTAG_SIMIASUPPORTED},
    {"simbackgroundwhite", OS_CFGTAG_SIMBACKGROUNDWHITE},
    {"simaddborder", OS_CFGTAG_SIMADDBORDER},
    {"simallowsmallerbwres", OS_CFGTAG_SIMALLOWSMALLERBWRES},
    {"Version.MajorNum", OS_CFGTAG_VERSION_MAJORNUM},
    {"Version.MinorNum", OS_CFGTAG_VERSION_MINORNUM},
    {"Version.PatchNum", OS_CFGTAG_VERSION_PATCHNUM},
    {"Version.BuildNum", OS_CFGTAG_VERSION_BUILDNUM},
    {"Version.Day", OS_CFGTAG_VERSION_DAY},
    {"Version.Month", OS_CFGTAG_VERSION_MONTH},
    {"Version.Year", OS_CFGTAG_VERSION_YEAR},
    {"Version.Info", OS_CFGTAG_VERSION_INFO},
    {"Manufacturer", OS_CFGTAG_MANUFACTURER},
    {"ZivaRizudVersion", OS_CFGTAG_ZIVARIZUDVERSION},
    {"PELKO_LOGDEBUG", OS_CFGTAG_PELKO_LOGDEBUG},
    {"PELKO_LOGFILTER", OS_CFGTAG_PELKO_LOGFILTER},
    {"PELKO_LOGFLUSH", OS_CFGTAG_PELKO_LOGFLUSH},
    {"PELKO_LOGPATH", OS_CFGTAG_PELKO_LOGPATH},
    {"UiTimeout", OS_CFGTAG_UITIMEOUT},
    {"LogBackup", OS_CFGTAG_LOGBACKUP},
    {"EventsSaved", OS_CFGTAG_EVENTSSAVED},
    {"EventsFilename", OS_CFGTAG_EVENTSFILENAME},
    {"EventsLogpath", OS_CFGTAG_EVENTSLOGPATH},
    {"EventsRelativeTime", OS_CFGTAG_EVENTSRELATIVETIME},
    {"FirmwareDirectory", OS_CFGTAG_FIRMWAREDIRECTORY},
    {"FirmwareFilename", OS_CFGTAG_FIRMWAREFILENAME},
    {"FixTwBool", OS_CFGTAG_FIXTWBOOL},
    {"ForceGUI", OS_CFGTAG_FORCEGUI},
    {"ForceGuiModal", OS_CFGTAG_FORCEGUIMODAL},
    {"ForceGuiSockets", OS_CFGTAG_FORCEGUISOCKETS},
    {"ForceImageCacheMemory", OS_CFGTAG_FORCEIMAGECACHEMEMORY},
    {"ForceImageCacheSize", OS_CFGTAG_FORCEIMAGECACHESIZE},
    {"ForceInquiryProduct", OS_CFGTAG_FORCEINQUIRYPRODUCT},
    {"ForceInquiryVendor", OS_CFGTAG_FORCEINQUIRYVENDOR},
    {"Magic", OS_CFGTAG_MAGIC},
    {"OldPolarity", OS_CFGTAG_OLDPOLARITY},
    {"Orientation", OS_CFGTAG_ORIENTATION},
    {"UndefinedImageSize", OS_CFGTAG_UNDEFINEDIMAGESIZE},
    {"ForceAccess", OS_CFGTAG_FORCEACCESS},
    {"ForceAllowCrash", OS_CFGTAG_FORCEALLOWCRASH},
    {"ForceAllowRearOnly", OS_CFGTAG_FORCEALLOWREARONLY},
    {"ForceAutoScanTrue", OS_CFGTAG_FORCEAUTOSCANTRUE},
    {"ForceBarcodeSubCommandOff", OS_CFGTAG_FORCEBARCODESUBCOMMANDOFF},
    {"ForceBitmapWidth", OS_CFGTAG_FORCEBITMAPWIDTH},
    {"ForceButtonEventGracePeriod", OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD},
    {"ForceCompression", OS_CFGTAG_FORCECOMPRESSION},
    {"ForceCreateBitmap", OS_CFGTAG_FORCECREATEBITMAP},
    {"ForceDelayAdfForFlatbed", OS_CFGTAG_FORCEDELAYADFFORFLATBED},
    {"ForceDesktop", OS_CFGTAG_FORCEDESKTOP},
    {"ForceDeviceFilename", OS_CFGTAG_FORCEDEVICEFILENAME},
    {"ForceDeviceSelect", OS_CFGTAG_FORCEDEVICESELECT},
    {"ForceDisconnectPass", OS_CFGTAG_FORCEDISCONNECTPASS},
    {"ForceDisplayWarmupProgress", OS_CFGTAG_FORCEDISPLAYWARMUPPROGRESS},
    {"ForceDownloadCallBacks", OS_CFGTAG_FORCEDOWNLOADCALLBACKS},
    {"ForceFeederLoaded", OS_CFGTAG_FORCEFEEDERLOADED},
    {"ForceFileChunkSize", OS_CFGTAG_FORCEFILECHUNKSIZE},
    {"ForceFileCreationMask", OS_CFGTAG_FORCEFILECREATIONMASK},
    {"ForceFileFlagSessionAware", OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE},
    {"ForcePelkoCall", OS_CFGTAG_FORCEPELKOCALL},
    {"ForcePelkoOff", OS_CFGTAG_FORCEPELKOOFF},
    {"ForceHttpEventAddHostname", OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME},
    {"ForceHttpEventTimeoutFilterSet", OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET},
    {"ForceHttpEventTimeoutGetEvent", OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT},
    {"ForceHttpEventTimeoutPostCoolDown", OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN},
    {"ForceHttpEventTimeoutSettling", OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING},
    {"ForceHttpEventTimeoutWaiting", OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING},
    {"ForceHttpEventLogoutSupported", OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED},
    {"ForceIccProfile", OS_CFGTAG_FORCEICCPROFILE},
    {"ForceImageDump", OS_CFGTAG_FORCEIMAGEDUMP},
    {"ForceImageDump2", OS_CFGTAG_FORCEIMAGEDUMP2},
    {"ForceZqThrottle", OS_CFGTAG_FORCEZQTHROTTLE},
    {"ForceLanguage", OS_CFGTAG_FORCELANGUAGE},
    {"ForceVuxexeMaxMemory", OS_CFGTAG_FORCEVUXEXEMAXMEMORY},
    {"ForceMaxChunkUsb", OS_CFGTAG_FORCEMAXCHUNKUSB},
    {"ForceMaxChunkSocket", OS_CFGTAG_FORCEMAXCHUNKSOCKET},
    {"ForceMaxChunk1394", OS_CFGTAG_FORCEMAXCHUNK1394},
    {"ForceMaxMsg", OS_CFGTAG_FORCEMAXMSG},
    {"ForceRetryCreateFileName", OS_CFGTAG_FORCERETRYCREATEFILENAME},
    {"ForceMemoryAllocateHeight", OS_CFGTAG_FORCEMEMORYALLOCATEHEIGHT},
    {"ForceMemoryMap", OS_CFGTAG_FORCEMEMORYMAP},
    {"ForceMemSetAccess", OS_CFGTAG_FORCEMEMSETACCESS},
    {"ForceModelName", OS_CFGTAG_FORCEMODELNAME},
    {"ForceModelNumber", OS_CFGTAG_FORCEMODELNUMBER},
    {"ForceMonitorMask", OS_CFGTAG_FORCEMONITORMASK},
    {"ForceMonitorStaticipGetNameInfo", OS_CFGTAG_FORCEMONITORSTATICIPGETNAMEINFO},
    {"ForceNetRetry", OS_CFGTAG_FORCENETRETRY},
    {"ForceNetTimeoutCommand", OS_CFGTAG_FORCENETTIMEOUTCOMMAND},
    {"ForceNetTimeoutImageFirstCcd", OS_CFGTAG_FORCENETTIMEOUTIMAGEFIRSTCCD},
    {"ForceNetTimeoutImageFirstCis", OS_CFGTAG_FORCENETTIMEOUTIMAGEFIRSTCIS},
    {"ForceNetTimeoutImageNext", OS_CFGTAG_FORCENETTIMEOUTIMAGENEXT},
    {"ForceNetDnsQuery", OS_CFGTAG_FORCENETDNSQUERY},
    {"ForceNetStaticipProbe", OS_CFGTAG_FORCENETSTATICIPPROBE},
    {"ForceNetStaticipRetries", OS_CFGTAG_FORCENETSTATICIPRETRIES},
    {"ForceNetStaticipRetryTimeout", OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT},
    {"ForceWendroStream", OS_CFGTAG_FORCEWENDROSTREAM},
    {"ForceOnlineIgnoreWire", OS_CFGTAG_FORCEONLINEIGNOREWIRE},
    {"ForceOpenUsbSetConfiguration", OS_CFGTAG_FORCEOPENUSBSETCONFIGURATION},
    {"ForceOpenUsbClaimInterfaceDelay", OS_CFGTAG_FORCEOPENUSBCLAIMINTERFACEDELAY},
    {"ForceOpenUsbSetAltSetting", OS_CFGTAG_FORCEOPENUSBSETALTSETTING},
    {"ForceOpenUsb16K", OS_CFGTAG_FORCEOPENUSB16K},
    {"ForceOpenusbJustOneFetchAndParse", OS_CFGTAG_FORCEOPENUSBJUSTONEFETCHANDPARSE},
    {"ForcePauseTimeout", OS_CFGTAG_FORCEPAUSETIMEOUT},
    {"ForcePdfRasterEncryptMetadata", OS_CFGTAG_FORCEPDFRASTERENCRYPTMETADATA},
    {"ForcePdfRasterSslCheck", OS_CFGTAG_FORCEPDFRASTERSSLCHECK},
    {"ForcePdfRasterSupported", OS_CFGTAG_FORCEPDFRASTERSUPPORTED},
    {"ForcePingFormatWindows", OS_CFGTAG_FORCEPINGFORMATWINDOWS},
    {"ForcePlaySound", OS_CFGTAG_FORCEPLAYSOUND},
    {"ForcePortData", OS_CFGTAG_FORCEPORTDATA},
    {"ForcePortGui", OS_CFGTAG_FORCEPORTGUI},
    {"ForcePortNegotiate", OS_CFGTAG_FORCEPORTNEGOTIATE},
    {"ForcePortTwain", OS_CFGTAG_FORCEPORTTWAIN},
    {"ForceProductName", OS_CFGTAG_FORCEPRODUCTNAME},
    {"ForceProgramName", OS_CFGTAG_FORCEPROGRAMNAME},
    {"ForceRawTiffFiles", OS_CFGTAG_FORCERAWTIFFFILES},
    {"ForceReconenctionStart", OS_CFGTAG_FORCERECONENCTIONSTART},
    {"ForceRegistryNotificationRetry", OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY},
    {"ForceRememberPageCount", OS_CFGTAG_FORCEREMEMBERPAGECOUNT},
    {"ForceRepeatPlaten", OS_CFGTAG_FORCEREPEATPLATEN},
    {"ForceSetup001", OS_CFGTAG_FORCESETUP001},
    {"ForceShowUi", OS_CFGTAG_FORCESHOWUI},
    {"ForceSimulatePattern", OS_CFGTAG_FORCESIMULATEPATTERN},
    {"SkipIAValidation", OS_CFGTAG_SKIPIAVALIDATION},
    {"ForceSkipUsbStrings", OS_CFGTAG_FORCESKIPUSBSTRINGS},
    {"ForceSocketMonitorTimeout", OS_CFGTAG_FORCESOCKETMONITORTIMEOUT},
    {"ForceStartDelay", OS_CFGTAG_FORCESTARTDELAY},
    {"ForceThreadAffinity", OS_CFGTAG_FORCETHREADAFFINITY},
    {"ForceTiffVersion", OS_CFGTAG_FORCETIFFVERSION},
    {"ForceUnitsBehavior", OS_CFGTAG_FORCEUNITSBEHAVIOR},
    {"ForceUnitsInches", OS_CFGTAG_FORCEUNITSINCHES},
    {"ForceUsbMonitorTimeout", OS_CFGTAG_FORCEUSBMONITORTIMEOUT},
    {"ForceUsbPipeBulkIn", OS_CFGTAG_FORCEUSBPIPEBULKIN},
    {"ForceUsbPipeBulkOut", OS_CFGTAG_FORCEUSBPIPEBULKOUT},
    {"ForceUsbPipeInterrupt", OS_CFGTAG_FORCEUSBPIPEINTERRUPT},
    {"ForceUsbFindFirstConnectedDelay", OS_CFGTAG_FORCEUSBFINDFIRSTCONNECTEDDELAY},
    {"ForceUsbFindFirstConnectedRetries", OS_CFGTAG_FORCEUSBFINDFIRSTCONNECTEDRETRIES},
    {"ForceUsbWire", OS_CFGTAG_FORCEUSBWIRE},
    {"ForceUsbBulkInTimeout", OS_CFGTAG_FORCEUSBBULKINTIMEOUT},
    {"ForceUsbBulkOutTimeout", OS_CFGTAG_FORCEUSBBULKOUTTIMEOUT},
    {"ForceUsbUpdatesFilterFile", OS_CFGTAG_FORCEUSBUPDATESFILTERFILE},
    {"ForceUsbEventDump", OS_CFGTAG_FORCEUSBEVENTDUMP},
    {"ForceVersion", OS_CFGTAG_FORCEVERSION},
    {"ForceMeasurement", OS_CFGTAG_FORCEMEASUREMENT},
    {"ForceUsbReset", OS_CFGTAG_FORCEUSBRESET},
    {"ForceUsbReset32", OS_CFGTAG_FORCEUSBRESET32},
    {"ForceProbe", OS_CFGTAG_FORCEPROBE},
    {"ForceSpawnRetry", OS_CFGTAG_FORCESPAWNRETRY},
    {"ForceOsUsbDrvCall", OS_CFGTAG_FORCEOSUSBDRVCALL},
    {"ForceNetAutoConnect", OS_CFGTAG_FORCENETAUTOCONNECT},
    {"ForceNetAdapterIndex", OS_CFGTAG_FORCENETADAPTERINDEX},
    {"ForceNetAddMembershipRetries", OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES},
    {"ForceNetAddMembershipDelay", OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY},
    {"ForceNetSurpriseRemovalWait", OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT},
    {"ForceNetSurpriseRemovalRetry", OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY},
    {"ForceNetSurpriseRemovalTimeout", OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT},
    {"ForceNetSurpriseCountdown", OS_CFGTAG_FORCENETSURPRISECOUNTDOWN},
    {"ForceNetSurpriseCountdownWait", OS_CFGTAG_FORCENETSURPRISECOUNTDOWNWAIT},
    {"ForceNetNewAdapterDelay", OS_CFGTAG_FORCENETNEWADAPTERDELAY},
    {"ForceNetScanSsidTrigger", OS_CFGTAG_FORCENETSCANSSIDTRIGGER},
    {"ForceNetScanSsidDelay", OS_CFGTAG_FORCENETSCANSSIDDELAY},
    {"ForceNetScanSsidRetries", OS_CFGTAG_FORCENETSCANSSIDRETRIES},
    {"ForceNetScanSsidExpirationRetries", OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES},
    {"ForceNetScanSsidExpirationTimeout", OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT},
    {"ForceNetInitializeButtonMonitoringDelay", OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY},
    {"ForceNetInitializeButtonMonitoringRetries", OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGRETRIES},
    {"ForceNetInitializeButtonChangingWires", OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES},
    {"ForceNetConnectEcho", OS_CFGTAG_FORCENETCONNECTECHO},
    {"ForceNetTimeoutLockOutConnect", OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT},
    {"ForceNetTimeoutLockOutConnectEcho", OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO},
    {"ForceNetTimeoutLockOutWrite", OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE},
    {"ForceNetTimeoutLockInConnect", OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT},
    {"ForceNetTimeoutLockInConnectEcho", OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO},
    {"ForceNetTimeoutLockInRead", OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD},
    {"ForceNetTimeoutBulkOutConnect", OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT},
    {"ForceNetTimeoutBulkOutConnectEcho", OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO},
    {"ForceNetTimeoutBulkOutWrite", OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE},
    {"ForceNetTimeoutBulkInConnect", OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT},
    {"ForceNetTimeoutBulkInConnectEcho", OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO},
    {"ForceNetTimeoutBulkInRead", OS_CFGTAG_FORCENETTIMEOUTBULKINREAD},
    {"ForceNetTimeoutMgrOutConnect", OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECT},
    {"ForceNetTimeoutMgrOutConnectEcho", OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECTECHO},
    {"ForceNetTimeoutMgrOutWrite", OS_CFGTAG_FORCENETTIMEOUTMGROUTWRITE},
    {"ForceNetTimeoutMgrInConnect", OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECT},
    {"ForceNetTimeoutMgrInConnectEcho", OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECTECHO},
    {"ForceNetTimeoutMgrInRead", OS_CFGTAG_FORCENETTIMEOUTMGRINREAD},
    {"ForceNetTimeoutBulkOutInterruptConnect", OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECT},
    {"ForceNetTimeoutBulkOutInterruptConnectEcho", OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECTECHO},
    {"ForceNetTimeoutBulkOutInterruptWrite", OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTWRITE},
    {"ForceNetKeepAlive", OS_CFGTAG_FORCENETKEEPALIVE},
    {"ForceNetNoDelay", OS_CFGTAG_FORCENETNODELAY},
    {"ForceNetCloseDelay", OS_CFGTAG_FORCENETCLOSEDELAY},
    {"ForceNetPingLockTimeout", OS_CFGTAG_FORCENETPINGLOCKTIMEOUT},
    {"ForceNetAdapterCheckDelay", OS_CFGTAG_FORCENETADAPTERCHECKDELAY},
    {"ForceNetSendtoRetries", OS_CFGTAG_FORCENETSENDTORETRIES},
    {"ForceNetSendtoRetryDelay", OS_CFGTAG_FORCENETSENDTORETRYDELAY},
    {"ForceDeviceLockInterval", OS_CFGTAG_FORCEDEVICELOCKINTERVAL},
    {"ForceFirewall", OS_CFGTAG_FORCEFIREWALL},
    {"ForceFirewallProfile", OS_CFGTAG_FORCEFIREWALLPROFILE},
    {"ForceWire", OS_CFGTAG_FORCEWIRE},
    {"ForceWireWifiNames", OS_CFGTAG_FORCEWIREWIFINAMES},
    {"ForceMonitorServiceQueryStart", OS_CFGTAG_FORCEMONITORSERVICEQUERYSTART},
    {"ForceMonitorServiceQueryNewNic", OS_CFGTAG_FORCEMONITORSERVICEQUERYNEWNIC},
    {"ForceMonitorServiceQueryPing", OS_CFGTAG_FORCEMONITORSERVICEQUERYPING},
    {"ForceMonitorServiceQueryRepeat", OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT},
    {"ForceMonitorServiceQueryRepeatDelay", OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY},
    {"ForceMonitorServiceHops", OS_CFGTAG_FORCEMONITORSERVICEHOPS},
    {"ForceNewRegistryProbe", OS_CFGTAG_FORCENEWREGISTRYPROBE},
    {"ForceDisableSurpriseRemovals", OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS},
    {"ForceXpFlag", OS_CFGTAG_FORCEXPFLAG},
    {"ForceUseGlobalAlloc", OS_CFGTAG_FORCEUSEGLOBALALLOC},
    {"ForceUseDnsSd", OS_CFGTAG_FORCEUSEDNSSD},
    {"ForceLibcurl", OS_CFGTAG_FORCELIBCURL},
    {"ForceFindProcessBytes", OS_CFGTAG_FORCEFINDPROCESSBYTES},
    {"ForceTlsProtocols", OS_CFGTAG_FORCETLSPROTOCOLS},
    {"ForceUsbSkipSerialNumberLock", OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK},
    {"ForceDisableSsid", OS_CFGTAG_FORCEDISABLESSID},
    {"ForceHttpsClientCertificate", OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE},
    {"ForceButtonTimestampWindow", OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW},
    {"ForceStaticipLogThrottle", OS_CFGTAG_FORCESTATICIPLOGTHROTTLE},
    {"ForceDelayAfterTls", OS_CFGTAG_FORCEDELAYAFTERTLS},
    {"Application", OS_CFGTAG_APPLICATION},
    {"ApplicationTresk", OS_CFGTAG_APPLICATIONTRESK},
    {"ApplicationImaging", OS_CFGTAG_APPLICATIONIMAGING},
    {"ApplicationZvstst", OS_CFGTAG_APPLICATIONZVSTST},
    {"ApplicationXjv", OS_CFGTAG_APPLICATIONXJV},
    {"ApplicationWhql", OS_CFGTAG_APPLICATIONWHQL},
    {"ApplicationYfkt", OS_CFGTAG_APPLICATIONYFKT},
    {"ApplicationPsp", OS_CFGTAG_APPLICATIONPSP},
    {"ApplicationFzw", OS_CFGTAG_APPLICATIONFZW},
    {"ApplicationOstraNova", OS_CFGTAG_APPLICATIONOSTRANOVA},
    {"ApplicationPhotoshop", OS_CFGTAG_APPLICATIONPHOTOSHOP},
    {"ApplicationXsane", OS_CFGTAG_APPLICATIONXSANE},
    {"ApplicationScanTwain", OS_CFGTAG_APPLICATIONSCANTWAIN},
    {"ApplicationVelloTap", OS_CFGTAG_APPLICATIONVELLOTAP},
    {"ApplicationTwainBridge", OS_CFGTAG_APPLICATIONTWAINBRIDGE},
    {"ApplicationVuxexe", OS_CFGTAG_APPLICATIONVUXEXE},
    {"ApplicationDrivervuxexe", OS_CFGTAG_APPLICATIONDRIVERVUXEXE},
    {"CompanyName", OS_CFGTAG_COMPANYNAME},
    {"CompanyNameShort", OS_CFGTAG_COMPANYNAMESHORT},
    {"Copyright", OS_CFGTAG_COPYRIGHT},
    {"ProductFamily", OS_CFGTAG_PRODUCTFAMILY},
    {"ProductName", OS_CFGTAG_PRODUCTNAME},
    {"UrlCompany", OS_CFGTAG_URLCOMPANY},
    {"UrlSupport", OS_CFGTAG_URLSUPPORT},
    {"UrlSupportModel", OS_CFGTAG_URLSUPPORTMODEL},
    {"MacMfgIdentity", OS_CFGTAG_MACMFGIDENTITY},
    {"ServiceName", OS_CFGTAG_SERVICENAME},
    {"PdfrasterPfxFile00", OS_CFGTAG_PDFRASTERPFXFILE00},
    {"PdfrasterPfxFile01", OS_CFGTAG_PDFRASTERPFXFILE01},
    {"PdfrasterPfxFile02", OS_CFGTAG_PDFRASTERPFXFILE02},
    {"PdfrasterPfxFile03", OS_CFGTAG_PDFRASTERPFXFILE03},
    {"PdfrasterPfxPassword00", OS_CFGTAG_PDFRASTERPFXPASSWORD00},
    {"PdfrasterPfxPassword01", OS_CFGTAG_PDFRASTERPFXPASSWORD01},
    {"PdfrasterPfxPassword02", OS_CFGTAG_PDFRASTERPFXPASSWORD02},
    {"PdfrasterPfxPassword03", OS_CFGTAG_PDFRASTERPFXPASSWORD03},
    {"JpegQuantization_Y_0", OS_CFGTAG_JPEGQUANTIZATION_Y_00},
    {"JpegQuantization_CbCr_0", OS_CFGTAG_JPEGQUANTIZATION_CBCR_00},
    {"JpegQuantization_Y_5", OS_CFGTAG_JPEGQUANTIZATION_Y_05},
    {"JpegQuantization_CbCr_5", OS_CFGTAG_JPEGQUANTIZATION_CBCR_05},
    {"JpegQuantization_Y_10", OS_CFGTAG_JPEGQUANTIZATION_Y_10},
    {"JpegQuantization_CbCr_10", OS_CFGTAG_JPEGQUANTIZATION_CBCR_10},
    {"JpegQuantization_Y_15", OS_CFGTAG_JPEGQUANTIZATION_Y_15},
    {"JpegQuantization_CbCr_15", OS_CFGTAG_JPEGQUANTIZATION_CBCR_15},
    {"JpegQuantization_Y_20", OS_CFGTAG_JPEGQUANTIZATION_Y_20},
    {"JpegQuantization_CbCr_20", OS_CFGTAG_JPEGQUANTIZATION_CBCR_20},
    {"JpegQuantization_Y_25", OS_CFGTAG_JPEGQUANTIZATION_Y_25},
    {"JpegQuantization_CbCr_25", OS_CFGTAG_JPEGQUANTIZATION_CBCR_25},
    {"JpegQuantization_Y_30", OS_CFGTAG_JPEGQUANTIZATION_Y_30},
    {"JpegQuantization_CbCr_30", OS_CFGTAG_JPEGQUANTIZATION_CBCR_30},
    {"JpegQuantization_Y_35", OS_CFGTAG_JPEGQUANTIZATION_Y_35},
    {"JpegQuantization_CbCr_35", OS_CFGTAG_JPEGQUANTIZATION_CBCR_35},
    {"JpegQuantization_Y_40", OS_CFGTAG_JPEGQUANTIZATION_Y_40},
    {"JpegQuantization_CbCr_40", OS_CFGTAG_JPEGQUANTIZATION_CBCR_40},
    {"JpegQuantization_Y_45", OS_CFGTAG_JPEGQUANTIZATION_Y_45},
    {"JpegQuantization_CbCr_45", OS_CFGTAG_JPEGQUANTIZATION_CBCR_45},
    {"JpegQuantization_Y_50", OS_CFGTAG_JPEGQUANTIZATION_Y_50},
    {"JpegQuantization_CbCr_50", OS_CFGTAG_JPEGQUANTIZATION_CBCR_50},
    {"JpegQuantization_Y_55", OS_CFGTAG_JPEGQUANTIZATION_Y_55},
    {"JpegQuantization_CbCr_55", OS_CFGTAG_JPEGQUANTIZATION_CBCR_55},
    {"JpegQuantization_Y_60", OS_CFGTAG_JPEGQUANTIZATION_Y_60},
    {"JpegQuantization_CbCr_60", OS_CFGTAG_JPEGQUANTIZATION_CBCR_60},
    {"JpegQuantization_Y_65", OS_CFGTAG_JPEGQUANTIZATION_Y_65},
    {"JpegQuantization_CbCr_65", OS_CFGTAG_JPEGQUANTIZATION_CBCR_65},
    {"JpegQuantization_Y_70", OS_CFGTAG_JPEGQUANTIZATION_Y_70},
    {"JpegQuantization_CbCr_70", OS_CFGTAG_JPEGQUANTIZATION_CBCR_70},
    {"JpegQuantization_Y_75", OS_CFGTAG_JPEGQUANTIZATION_Y_75},
    {"JpegQuantization_CbCr_75", OS_CFGTAG_JPEGQUANTIZATION_CBCR_75},
    {"JpegQuantization_Y_80", OS_CFGTAG_JPEGQUANTIZATION_Y_80},
    {"JpegQuantization_CbCr_80", OS_CFGTAG_JPEGQUANTIZATION_CBCR_80},
    {"JpegQuantization_Y_85", OS_CFGTAG_JPEGQUANTIZATION_Y_85},
    {"JpegQuantization_CbCr_85", OS_CFGTAG_JPEGQUANTIZATION_CBCR_85},
    {"JpegQuantization_Y_90", OS_CFGTAG_JPEGQUANTIZATION_Y_90},
    {"JpegQuantization_CbCr_90", OS_CFGTAG_JPEGQUANTIZATION_CBCR_90},
    {"JpegQuantization_Y_95", OS_CFGTAG_JPEGQUANTIZATION_Y_95},
    {"JpegQuantization_CbCr_95", OS_CFGTAG_JPEGQUANTIZATION_CBCR_95},
    {"JpegQuantization_Y_100", OS_CFGTAG_JPEGQUANTIZATION_Y_100},
    {"JpegQuantization_CbCr_100", OS_CFGTAG_JPEGQUANTIZATION_CBCR_100},
    {"N0", OS_CFGTAG_N0},
    {"N1", OS_CFGTAG_N1},
    {"N2", OS_CFGTAG_N2},
    {"N3", OS_CFGTAG_N3},
    {"N4", OS_CFGTAG_N4},
    {"N5", OS_CFGTAG_N5},
    {"N6", OS_CFGTAG_N6},
    {"N7", OS_CFGTAG_N7},
    {"N8", OS_CFGTAG_N8},
    {"N9", OS_CFGTAG_N9},
    {"N10", OS_CFGTAG_N10},
    {"N11", OS_CFGTAG_N11},
    {"N12", OS_CFGTAG_N12},
    {"N13", OS_CFGTAG_N13},
    {"N14", OS_CFGTAG_N14},
    {"N15", OS_CFGTAG_N15},
    {"N16", OS_CFGTAG_N16},
    {"N17", OS_CFGTAG_N17},
    {"N18", OS_CFGTAG_N18},
    {"N19", OS_CFGTAG_N19},
    {"N20", OS_CFGTAG_N20},
    {"N21", OS_CFGTAG_N21},
    {"N22", OS_CFGTAG_N22},
    {"N23", OS_CFGTAG_N23},
    {"N24", OS_CFGTAG_N24},
    {"N25", OS_CFGTAG_N25},
    {"N26", OS_CFGTAG_N26},
    {"N27", OS_CFGTAG_N27},
    {"N28", OS_CFGTAG_N28},
    {"N29", OS_CFGTAG_N29},
    {"N30", OS_CFGTAG_N30},
    {"N31", OS_CFGTAG_N31},
    {"N32", OS_CFGTAG_N32},
    {"N33", OS_CFGTAG_N33},
    {"N34", OS_CFGTAG_N34},
    {"N35", OS_CFGTAG_N35},
    {"N36", OS_CFGTAG_N36},
    {"N37", OS_CFGTAG_N37},
    {"N38", OS_CFGTAG_N38},
    {"N39", OS_CFGTAG_N39},
    {"N40", OS_CFGTAG_N40},
    {"N41", OS_CFGTAG_N41},
    {"N42", OS_CFGTAG_N42},
    {"N43", OS_CFGTAG_N43},
    {"N44", OS_CFGTAG_N44},
    {"N45", OS_CFGTAG_N45},
    {"N46", OS_CFGTAG_N46},
    {"N47", OS_CFGTAG_N47},
    {"N48", OS_CFGTAG_N48},
    {"N49", OS_CFGTAG_N49},
    {"N50", OS_CFGTAG_N50},
    {nullptr, 0},
};

namespace {

// The end pointer that strtol writes when called through OsCfgStrtolEnd. There is one for the
// whole process, so each such call overwrites the last one's value.
char *s_pszStrtolEnd;
// The answers of GetVersion and GetBrandText.
char s_szVersionText[32];
// GetBrandText rebuilds this on each call with a nonzero indent, so a pointer returned earlier
// sees the newer text.
char s_szBrandText[OS_CFG_BRANDSIZE];

// The markers are searched for in the constructor's argument text, and each is followed by a hex
// address that StrHexToPtr reads.
constexpr char s_szcfgsectionptr[] = "<cfgsectionptr>";
constexpr char s_szcfgtagptr[] = "<cfgtagptr>";
constexpr char s_szcfgdataptr[] = "<cfgdataptr>";

// Sent to RedozEntry by CloseRedoz as the library's last call, and only when the entry was
// resolved.
constexpr char s_szredozinterfaceclose[] = "<task><interfaceclose></interfaceclose></task>";
// The byte size given to the COsXmlTask that carries the "interfaceopen" request.
constexpr size_t SIZET_REDOZTASK = 65536;

// Lets null arguments be copied with SStrCpy as empty texts instead of being dereferenced.
const char *TextOf(const char *a_sz)
{
    return a_sz != nullptr ? a_sz : "";
}

// The block behind a public method, or null after the "null impl..." line
// in that method's name.
OsCfgBlock *BlockOf(COsCfgImpl *a_poscfgimpl, int a_lLine)
{
    // A COsCfg whose construction failed has either no implementation or none with a block; both
    // cases are reported the same way.
    if (a_poscfgimpl == nullptr || a_poscfgimpl->m_poscfgblock == nullptr) {
        // The log line carries __FILE__ with the caller's line, so the message points at the
        // public method that hit the missing block.
        OS_LOG_AT(__FILE__, a_lLine, OS_LOGLEVEL_ASSERT, "null impl...");
        return nullptr;
    }
    return a_poscfgimpl->m_poscfgblock;
}

// --- The table ---

bool IsCallerId(int32_t a_lSection, int32_t a_lTag)
{
    // Both ids must be at or above the base. A pair with only one of them there falls through to
    // the built-in checks.
    return a_lSection >= OS_CFG_CALLERBASE && a_lTag >= OS_CFG_CALLERBASE;
}

// The entry of an id pair, or null when the pair is out of range.
const char **EntryOf(OsCfgBlock *a_poscfgblock, int32_t a_lSection, int32_t a_lTag)
{
    // Caller ids index the caller's data table in row-major order, with m_lCfgTagCount pointers to
    // a row.
    if (IsCallerId(a_lSection, a_lTag)) {
        // The counts are the table rows plus one, so offsets 0 through the row count are allowed.
        // With 3 caller sections, m_lCfgSectionCount is 4, and section base+3 passes while base+4
        // fails.
        if (a_poscfgblock->m_ppszCfgData == nullptr ||
            a_lSection - OS_CFG_CALLERBASE >= a_poscfgblock->m_lCfgSectionCount ||
            a_lTag - OS_CFG_CALLERBASE >= a_poscfgblock->m_lCfgTagCount) {
            return nullptr;
        }
        size_t sizetRow = static_cast<size_t>(a_lSection - OS_CFG_CALLERBASE);
        size_t sizetColumn = static_cast<size_t>(a_lTag - OS_CFG_CALLERBASE);
        // Example with m_lCfgTagCount 6: section base+2 and tag base+4 give row 2, column 4, so
        // the entry is number 2*6+4 = 16.
        return &a_poscfgblock
                    ->m_ppszCfgData[sizetRow * static_cast<size_t>(a_poscfgblock->m_lCfgTagCount) + sizetColumn];
    }
    // Ids mixed with a component's end here too, and are out of range.
    if (a_lSection < 1 || a_lSection > OS_CFG_SECTIONCOUNT || a_lTag < 1 || a_lTag > OS_CFG_TAGCOUNT) {
        // Built-in ids start at 1. Row 0 and column 0 of m_pszItems exist but are never addressed.
        return nullptr;
    }
    // Rows are OS_CFG_TAGCOUNT+1 wide, so section 2 and tag 3 land at entry
    // 2*(OS_CFG_TAGCOUNT+1)+3.
    return &a_poscfgblock
                ->m_pszItems[static_cast<size_t>(a_lSection) * (OS_CFG_TAGCOUNT + 1) + static_cast<size_t>(a_lTag)];
}

// A linear scan up to the null row. "homedirectory" matches "HomeDirectory". On a miss, *a_plId is
// left as it was and the result is false.
bool FindId(const OsCfgName *a_poscfgname, const char *a_szName, int32_t *a_plId)
{
    for (; a_poscfgname->pszName != nullptr; ++a_poscfgname) {
        if (strcasecmp(a_poscfgname->pszName, a_szName) == 0) {
            *a_plId = static_cast<int32_t>(a_poscfgname->u32Id);
            return true;
        }
    }
    return false;
}

// Both names from the same pair of tables.
bool FindIds(const OsCfgName *a_poscfgsection, const OsCfgName *a_poscfgtag, const char *a_szSection,
             const char *a_szTag, int32_t *a_plSection, int32_t *a_plTag)
{
    // If the section is found but the tag is not, *a_plSection has already been written, yet the
    // result is false.
    return FindId(a_poscfgsection, a_szSection, a_plSection) && FindId(a_poscfgtag, a_szTag, a_plTag);
}

// Counts the rows before the null terminator, so a table holding only the terminator gives 0.
int32_t CountRows(const OsCfgName *a_poscfgname)
{
    int32_t lRows = 0;
    while (a_poscfgname[lRows].pszName != nullptr) {
        ++lRows;
    }
    return lRows;
}

// Reads a main-section tag as a number. An empty text gives 0, and "0012" gives 12.
int32_t DecimalTag(COsCfgImpl *a_poscfgimpl, int32_t a_lTag)
{
    // Base 10: the texts are zero-padded, and base 0 would read "08" as octal.
    return static_cast<int32_t>(strtol(a_poscfgimpl->Get(OS_CFGSECTION_MAIN, a_lTag), OsCfgStrtolEnd(), 10));
}

// --- Construction steps ---

// A failed block leaves the object without implementation.
COsCfgImpl *CreateImpl(const char *a_szUniqueName, EOSCFGENTITY a_eoscfgentity)
{
    // The constructor leaves m_poscfgblock null when calloc fails, so the implementation is tested
    // twice: once for its own allocation and once for its block.
    COsCfgImpl *poscfgimpl = new (std::nothrow) COsCfgImpl(a_szUniqueName, a_eoscfgentity);
    if (poscfgimpl != nullptr && poscfgimpl->m_poscfgblock == nullptr) {
        delete poscfgimpl;
        poscfgimpl = nullptr;
    }
    if (poscfgimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "allocation failed...");
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(poscfgimpl),
                 static_cast<int>(sizeof(COsCfgImpl)), "COsCfgImpl");
    return poscfgimpl;
}

// The version texts are copied only when the caller gives them; otherwise the calloc'd block keeps
// them empty.
void StoreArguments(OsCfgBlock *a_poscfgblock, const char (*a_aszVersion)[OS_CFG_VERSIONSIZE],
                    uint8_t a_blForceSetAccess, const char *a_szApp)
{
    // Stored exactly as given, 0 or otherwise.
    a_poscfgblock->m_blForceSetAccess = a_blForceSetAccess;
    // A null a_szApp becomes an empty application name.
    SStrCpy(a_poscfgblock->m_szApplication, sizeof(a_poscfgblock->m_szApplication), TextOf(a_szApp));
    if (a_aszVersion == nullptr) {
        return;
    }
    // Each of the OS_CFG_VERSIONTEXTS rows is copied with at most OS_CFG_VERSIONSIZE-1 characters,
    // which keeps room for the terminator in every row.
    for (size_t sizetText = 0; sizetText < OS_CFG_VERSIONTEXTS; ++sizetText) {
        SStrNcpy(a_poscfgblock->m_szVersion[sizetText], OS_CFG_VERSIONSIZE, a_aszVersion[sizetText],
                 OS_CFG_VERSIONSIZE - 1);
    }
}

// Only the first occurrence of the marker counts. The hex digits right after it are turned into
// the returned address, and the result is null when the marker is absent.
void *AddressAfter(const char *a_szArguments, const char *a_szMarker)
{
    const char *pszMarker = strstr(a_szArguments, a_szMarker);
    return pszMarker != nullptr ? StrHexToPtr(pszMarker + strlen(a_szMarker)) : nullptr;
}

// The addresses are trusted only because a_szArguments is the
// component's own text handed to the services start; an inherited
// arguments document never reaches this.
void TakeCallerTables(OsCfgBlock *a_poscfgblock, const char *a_szArguments)
{
    if (a_szArguments == nullptr || a_szArguments[0] == '\0') {
        return;
    }
    // The three addresses are the section names, the tag names and the data table, in the layout
    // EntryOf expects.
    auto *poscfgsection = static_cast<const OsCfgName *>(AddressAfter(a_szArguments, s_szcfgsectionptr));
    auto *poscfgtag = static_cast<const OsCfgName *>(AddressAfter(a_szArguments, s_szcfgtagptr));
    auto *ppszCfgData = static_cast<const char **>(AddressAfter(a_szArguments, s_szcfgdataptr));
    // All three tables are needed. With one missing the block keeps no caller tables, and caller
    // ids then resolve to nothing.
    if (poscfgsection == nullptr || poscfgtag == nullptr || ppszCfgData == nullptr) {
        return;
    }
    int32_t lSections = CountRows(poscfgsection);
    int32_t lTags = CountRows(poscfgtag);
    // An empty name table would give counts of 1 and a table with no addressable names, so it is
    // ignored.
    if (lSections == 0 || lTags == 0) {
        return;
    }
    a_poscfgblock->m_poscfgsection = poscfgsection;
    a_poscfgblock->m_poscfgtag = poscfgtag;
    a_poscfgblock->m_ppszCfgData = ppszCfgData;
    // The plus one mirrors the built-in layout with a spare row and column. The data table must
    // hold (sections+1)*(tags+1) pointers, for example 4*6 = 24 for 3 sections and 5 tags.
    a_poscfgblock->m_lCfgSectionCount = lSections + 1;
    a_poscfgblock->m_lCfgTagCount = lTags + 1;
}

// A debugger needs time-outs that outlast a breakpoint.
void SetDebugTexts(OsCfgBlock *a_poscfgblock)
{
    // The log starts off with no filter, and 512 is the default display length.
    SStrCpy(a_poscfgblock->m_szLogDebug, sizeof(a_poscfgblock->m_szLogDebug), "0");
    a_poscfgblock->m_szLogFilter[0] = '\0';
    SStrCpy(a_poscfgblock->m_szDebugDisplayLength, sizeof(a_poscfgblock->m_szDebugDisplayLength), "512");
    // Asked once here; the three timeouts below all follow that one answer.
    bool blDebugger = OsPlatIsDebuggerPresent();
    SStrCpy(a_poscfgblock->m_szForceSocketMonitorTimeout, sizeof(a_poscfgblock->m_szForceSocketMonitorTimeout),
            blDebugger ? "99999" : "10");
    SStrCpy(a_poscfgblock->m_szForceUsbMonitorTimeout, sizeof(a_poscfgblock->m_szForceUsbMonitorTimeout),
            blDebugger ? "99999" : "10");
    SStrCpy(a_poscfgblock->m_szUiTimeout, sizeof(a_poscfgblock->m_szUiTimeout), blDebugger ? "99999" : "0");
}

// The facts, brand, folders, defaults, "const.ini", the log's switch to
// this run's file and the log-folder thread.
void DefaultsStep(COsCfgImpl *a_poscfgimpl)
{
    // Null is tolerated even though the constructor calls this only after CreateImpl has
    // succeeded.
    if (a_poscfgimpl != nullptr) {
        a_poscfgimpl->SetDefaults();
    }
}

// --- The "redoz" library ---

// DriverPath's folder, then SystemDirectory/ModelDirectory/lib. An empty
// folder would put the library at the file-system root: that place is
// skipped.
bool LoadRedoz(COsCfgImpl *a_poscfgimpl, OsFileLibrary *a_posfilelibrary)
{
    // Holds DriverPath's folder with "redoz" added, and on fallback SystemDirectory,
    // ModelDirectory, "lib" and "redoz".
    char szPath[OS_CFG_PATHSIZE];
    OsFilePathCopy(szPath, sizeof(szPath), a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH));
    size_t sizetFolder = 0;
    // Only the folder's length is taken. Cutting the copy at that length leaves just the folder to
    // which the name is added.
    OsFilePathSplit(szPath, &sizetFolder, nullptr);
    if (sizetFolder > 0) {
        szPath[sizetFolder] = '\0';
        // PathAppend gives nonzero on success. A name that does not fit or a failed load both lead
        // on to the second place.
        if (PathAppend(szPath, sizeof(szPath), "redoz") != 0 &&
            OsFileSharedLibraryLoad(a_posfilelibrary, szPath, OS_FILEOPEN_CREATEALWAYS, nullptr,
                                    OS_FILE_LIBRARY_ALTEREDSEARCHPATH) == OS_STS_SUCCESS) {
            return true;
        }
    }
    // The second place is used whenever the first is skipped or fails.
    OsFilePathCopy(szPath, sizeof(szPath), a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY));
    // An empty SystemDirectory would again start the path at the root, so the search ends with
    // false.
    if (szPath[0] == '\0') {
        return false;
    }
    // Each step runs only if the one before succeeded, so a path too long at any step gives false
    // without a load.
    return PathAppend(szPath, sizeof(szPath), a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY)) != 0 &&
           PathAppend(szPath, sizeof(szPath), "lib") != 0 && PathAppend(szPath, sizeof(szPath), "redoz") != 0 &&
           OsFileSharedLibraryLoad(a_posfilelibrary, szPath, OS_FILEOPEN_CREATEALWAYS, nullptr,
                                   OS_FILE_LIBRARY_ALTEREDSEARCHPATH) == OS_STS_SUCCESS;
}

// The library's reply to "interfaceopen" in a_szReply; false, logged, when
// the entry or the task cannot be had.
bool AskRedoz(OsCfgBlock *a_poscfgblock, char *a_szReply, size_t a_sizetReply)
{
    // The entry is looked up by name in the library that LoadRedoz loaded into the block.
    auto pfnRedozEntry = reinterpret_cast<OsCfgPfnRedozEntry>(OsFileSharedLibraryGetProc(
        &a_poscfgblock->m_osfilelibraryRedoz, "RedozEntry", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME));
    if (pfnRedozEntry == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SharedLibraryGetProc failed...");
        return false;
    }
    // Stored before the task is built, so CloseRedoz still sends the close text even when the
    // allocation below fails.
    a_poscfgblock->m_pfnRedozEntry = pfnRedozEntry;
    COsXmlTask *posxmltask = new (std::nothrow) COsXmlTask(nullptr, SIZET_REDOZTASK);
    if (posxmltask == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posxmltask),
                 static_cast<int>(sizeof(COsXmlTask)), "COsXmlTask");
    // The request is an empty "interfaceopen" element wrapped in one task.
    posxmltask->TaskBegin(1, 0, nullptr);
    posxmltask->ElementBegin("interfaceopen", 1);
    posxmltask->ElementEnd("interfaceopen");
    posxmltask->TaskEnd();
    // The library may answer nothing: that counts as an empty reply.
    const char *pszReply = pfnRedozEntry(posxmltask->GetBuffer());
    if (pszReply != nullptr) {
        // A longer reply is cut to a_sizetReply-1 characters, so the copy stays terminated.
        SStrNcpy(a_szReply, a_sizetReply, pszReply, a_sizetReply - 1);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posxmltask));
    // The task is freed once the reply has been copied. The reply text itself is not kept past
    // this call.
    delete posxmltask;
    return true;
}

// Says goodbye to the library and lets it go.
void CloseRedoz(OsCfgBlock *a_poscfgblock)
{
    // A library that was never loaded, or was already freed, needs neither the close text nor a
    // free.
    if (!OsFileSharedLibraryIsLoaded(&a_poscfgblock->m_osfilelibraryRedoz)) {
        return;
    }
    if (a_poscfgblock->m_pfnRedozEntry != nullptr) {
        a_poscfgblock->m_pfnRedozEntry(s_szredozinterfaceclose);
        // Cleared so that a second CloseRedoz cannot call into the library after it is gone.
        a_poscfgblock->m_pfnRedozEntry = nullptr;
    }
    OsFileSharedLibraryFree(&a_poscfgblock->m_osfilelibraryRedoz);
}

} // namespace

// --- COsCfgImpl ---

COsCfgImpl::COsCfgImpl(const char *a_szUniqueName, EOSCFGENTITY a_eoscfgentity)
    : m_poscfgblock(static_cast<OsCfgBlock *>(calloc(1, sizeof(OsCfgBlock))))
{
    // When calloc fails, the object stays without a block. CreateImpl checks for that and deletes
    // it.
    if (m_poscfgblock == nullptr) {
        return;
    }
    m_poscfgblock->m_eoscfgentity = a_eoscfgentity;
    // The unique name is kept in m_szFudge, and null becomes empty.
    SStrCpy(m_poscfgblock->m_szFudge, sizeof(m_poscfgblock->m_szFudge), TextOf(a_szUniqueName));
    // Every other field starts at zero or null from calloc. Only the log-folder state needs a
    // value of its own.
    m_poscfgblock->m_lLogDirectoryStatus = OS_CFG_LOGDIRECTORYNOTTRIED;
}

// The steps run in order, and the block is freed last because each earlier step reads its fields.
COsCfgImpl::~COsCfgImpl()
{
    if (m_poscfgblock == nullptr) {
        return;
    }
    StopManageLogDirectories();
    CloseRedoz(m_poscfgblock);
    // The reply cached by RedozInterfaceOpen is owned by the block and freed here with OsMemFree,
    // the allocator that made it.
    if (m_poscfgblock->m_szRedozReply != nullptr) {
        OsMemFree(m_poscfgblock->m_szRedozReply, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        m_poscfgblock->m_szRedozReply = nullptr;
    }
    OsCfgEnvironmentFree(&m_poscfgblock->m_poscfgenv, &m_poscfgblock->m_szEnvText);
    ReleaseLogLock();
    free(m_poscfgblock);
    m_poscfgblock = nullptr;
}

// An id pair out of range and an entry never set both read as "", never as null.
const char *COsCfgImpl::Get(int32_t a_lSection, int32_t a_lTag)
{
    const char **ppszEntry = EntryOf(m_poscfgblock, a_lSection, a_lTag);
    return ppszEntry != nullptr && *ppszEntry != nullptr ? *ppszEntry : "";
}

// Only the pointer is stored, not a copy, so a_szValue must stay valid as long as the entry is
// read. Out-of-range ids give OS_STS_BADARG.
EOSSTS COsCfgImpl::Set(int32_t a_lSection, int32_t a_lTag, const char *a_szValue)
{
    const char **ppszEntry = EntryOf(m_poscfgblock, a_lSection, a_lTag);
    if (ppszEntry == nullptr) {
        return OS_STS_BADARG;
    }
    *ppszEntry = a_szValue;
    return OS_STS_SUCCESS;
}

// The caller's tables are tried first, so a caller name equal to a built-in one hides the built-in
// entry. A name pair found in neither table reads as "".
const char *COsCfgImpl::GetByName(const char *a_szSection, const char *a_szTag)
{
    int32_t lSection = 0;
    int32_t lTag = 0;
    // m_poscfgtag is set in the same step as m_poscfgsection, so testing one of them covers both.
    if (m_poscfgblock->m_poscfgsection != nullptr &&
        FindIds(m_poscfgblock->m_poscfgsection, m_poscfgblock->m_poscfgtag, a_szSection, a_szTag, &lSection, &lTag)) {
        return Get(lSection, lTag);
    }
    if (FindIds(s_aoscfgsection, s_aoscfgtag, a_szSection, a_szTag, &lSection, &lTag)) {
        return Get(lSection, lTag);
    }
    return "";
}

// The list and its text live in the block and are freed by the destructor.
OsCfgEnv *COsCfgImpl::EnvironmentList()
{
    return OsCfgEnvironmentList(&m_poscfgblock->m_poscfgenv, &m_poscfgblock->m_szEnvText);
}

const char *COsCfgImpl::RedozInterfaceOpen()
{
    // After the first success the same reply is returned without asking the library again.
    if (m_poscfgblock->m_szRedozReply != nullptr) {
        return m_poscfgblock->m_szRedozReply;
    }
    auto *pszReply = static_cast<char *>(OsMemAlloc(OS_CFG_REDOZREPLYSIZE, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pszReply == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "allocation failed...");
        return nullptr;
    }
    // The library is asked only when it loads. A library that loads but cannot answer drops the
    // buffer and returns null, and a later call tries again.
    if (LoadRedoz(this, &m_poscfgblock->m_osfilelibraryRedoz) &&
        !AskRedoz(m_poscfgblock, pszReply, OS_CFG_REDOZREPLYSIZE)) {
        OsMemFree(pszReply, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return nullptr;
    }
    // An empty reply is replaced with the standard success reply, so callers always get something
    // to parse.
    if (pszReply[0] == '\0') {
        SStrCpy(pszReply, OS_CFG_REDOZREPLYSIZE, COsXmlTask::ReplySuccess());
    }
    // Cached in the block until the destructor frees it.
    m_poscfgblock->m_szRedozReply = pszReply;
    return pszReply;
}

// Null-tolerant: both a null object and one without an implementation give null.
COsCfgImpl *OsCfgImplOf(const COsCfg *a_poscfg)
{
    return a_poscfg != nullptr ? a_poscfg->m_poscfgimpl : nullptr;
}

// --- COsCfg ---

COsCfg::COsCfg(const char *a_szUniqueName, EOSCFGENTITY a_eoscfgentity, const char *a_szArguments,
               const char (*a_aszVersion)[OS_CFG_VERSIONSIZE], uint8_t a_blForceSetAccess, const char *a_szApp)
    : m_poscfgimpl(nullptr)
{
    // Published first, so any code run during construction that reads g_poscfg already finds this
    // object.
    g_poscfg = this;
    m_poscfgimpl = CreateImpl(a_szUniqueName, a_eoscfgentity);
    if (m_poscfgimpl == nullptr) {
        return;
    }
    OsCfgBlock *poscfgblock = m_poscfgimpl->m_poscfgblock;
    // The arguments, caller tables and debug texts are all in place before SetDefaults runs, so
    // the defaults step sees them.
    StoreArguments(poscfgblock, a_aszVersion, a_blForceSetAccess, a_szApp);
    TakeCallerTables(poscfgblock, a_szArguments);
    SetDebugTexts(poscfgblock);
    // Goes through g_poscfg, which at this point is this object as set above, to reach the
    // implementation just made.
    DefaultsStep(OsCfgImplOf(g_poscfg));
    // Clears whatever last error the construction steps left, so callers do not see it as their
    // own failure.
    OsPlatSetLastError(0);
}

COsCfg::~COsCfg()
{
    // A newer COsCfg may have replaced the global already. Only the object that is still published
    // clears it.
    if (g_poscfg == this) {
        g_poscfg = nullptr;
    }
    if (m_poscfgimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_poscfgimpl));
    delete m_poscfgimpl;
    m_poscfgimpl = nullptr;
    // Freed with the whole configuration only: the short-lived folder query's
    // implementation must not take the process's records with it.
    OsCfgProcessorsFree();
}

// Unlike COsCfgImpl::Get, this gives null when there is no block. It gives "" for ids that merely
// resolve to nothing.
const char *COsCfg::Get(int32_t a_lSection, int32_t a_lTag)
{
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr ? m_poscfgimpl->Get(a_lSection, a_lTag) : nullptr;
}

const char *COsCfg::GetByName(const char *a_szSection, const char *a_szTag)
{
    if (BlockOf(m_poscfgimpl, __LINE__) == nullptr) {
        return nullptr;
    }
    // Null names are logged and read as empty, which differs from the null returned when there is
    // no block.
    if (a_szSection == nullptr || a_szTag == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szSection or a_szTag is null...");
        return "";
    }
    return m_poscfgimpl->GetByName(a_szSection, a_szTag);
}

EOSSTS COsCfg::Set(int32_t a_lSection, int32_t a_lTag, const char *a_szValue)
{
    // OS_STS_FAIL means there is no block, while OS_STS_BADARG from the implementation means the
    // ids were out of range.
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr ? m_poscfgimpl->Set(a_lSection, a_lTag, a_szValue) : OS_STS_FAIL;
}

void COsCfg::SetDefaults()
{
    if (BlockOf(m_poscfgimpl, __LINE__) != nullptr) {
        m_poscfgimpl->SetDefaults();
    }
}

EOSSTS COsCfg::Dump(const char *a_szFolder)
{
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr ? m_poscfgimpl->Dump(a_szFolder) : OS_STS_FAIL;
}

// The name is copied into the block's own buffer, and null becomes empty.
void COsCfg::SetModelDirectory(const char *a_szModel)
{
    OsCfgBlock *poscfgblock = BlockOf(m_poscfgimpl, __LINE__);
    if (poscfgblock != nullptr) {
        SStrCpy(poscfgblock->m_szModelDirectory, sizeof(poscfgblock->m_szModelDirectory), TextOf(a_szModel));
    }
}

const char *COsCfg::GetVersion()
{
    OsCfgBlock *poscfgblock = BlockOf(m_poscfgimpl, __LINE__);
    // Returns "" here, whereas most other getters return null when the block is missing.
    if (poscfgblock == nullptr) {
        return "";
    }
    // The appended flag only makes a missing resource fail rather than
    // fall back to the file's version.
    if (poscfgblock->m_blVersionOverride == 0 &&
        OsResourceGetString(OS_RESOURCE_LOCAL, s_szVersionText, sizeof(s_szVersionText), "VERSION", 1) ==
            OS_STS_SUCCESS) {
        return s_szVersionText;
    }
    // Each part is read in base 10. For example "01", "02", "03" and "0004" give 1, 2, 3 and 4.
    // The text goes into the shared static buffer, which the next call overwrites.
    VersionToStr(s_szVersionText, sizeof(s_szVersionText), true, DecimalTag(m_poscfgimpl, OS_CFGTAG_VERSION_MAJORNUM),
                 DecimalTag(m_poscfgimpl, OS_CFGTAG_VERSION_MINORNUM),
                 DecimalTag(m_poscfgimpl, OS_CFGTAG_VERSION_PATCHNUM),
                 DecimalTag(m_poscfgimpl, OS_CFGTAG_VERSION_BUILDNUM));
    return s_szVersionText;
}

const char *COsCfg::GetBrandText(int32_t a_lIndent)
{
    // Tested directly rather than through BlockOf, so a missing block gives "" with no assert
    // logged.
    if (m_poscfgimpl == nullptr || m_poscfgimpl->m_poscfgblock == nullptr) {
        return "";
    }
    OsCfgBlock *poscfgblock = m_poscfgimpl->m_poscfgblock;
    if (a_lIndent == 0) {
        // With no indent the stored brand is returned as it is, line breaks included.
        return poscfgblock->m_szBrand;
    }
    s_szBrandText[0] = '\0';
    char szBrand[OS_CFG_BRANDSIZE];
    // Splitting writes terminators into the text it splits, so a copy is split and the stored
    // brand stays whole.
    SStrCpy(szBrand, sizeof(szBrand), poscfgblock->m_szBrand);
    char *pszContext = nullptr;
    for (char *pszPiece = SStrTok(szBrand, "\r\n", &pszContext); pszPiece != nullptr;
         pszPiece = SStrTok(nullptr, "\r\n", &pszContext)) {
        // Width and precision are both a_lIndent, so the output holds at most four tabs. An indent
        // of 2 gives two tabs before each line, and an indent of 6 gives two spaces followed by
        // four tabs. Each piece ends in "\n", whatever break the brand used.
        SStrCatf(s_szBrandText, sizeof(s_szBrandText), "%*.*s%s\n", a_lIndent, a_lIndent, "\t\t\t\t", pszPiece);
    }
    return s_szBrandText;
}

EOSSTS COsCfg::ProfileGetString(const char *a_szFile, const char *a_szSection, const char *a_szKey, char *a_szBuffer,
                                size_t a_sizetBuffer, uint8_t a_blLock)
{
    // Forwards to ProfileOpen with the same arguments once a block is known to exist.
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr
               ? ProfileOpen(a_szFile, a_szSection, a_szKey, a_szBuffer, a_sizetBuffer, a_blLock)
               : OS_STS_FAIL;
}

EOSSTS COsCfg::ProfileWriteString(const char *a_szFile, const char *a_szSection, const char *a_szKey,
                                  const char *a_szValue)
{
    // Forwards to ProfileSetString once the block is known to exist.
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr ? ProfileSetString(a_szFile, a_szSection, a_szKey, a_szValue)
                                                      : OS_STS_FAIL;
}

EOSSTS COsCfg::ProfileDeleteKey(const char *a_szFile, const char *a_szSection, const char *a_szKey)
{
    // The scope prefix picks the free function, because this member has the same name.
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr ? ::ProfileDeleteKey(a_szFile, a_szSection, a_szKey)
                                                      : OS_STS_FAIL;
}

EOSSTS COsCfg::ProfileWrite(const char *a_szFile)
{
    // Again the free function, not this member.
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr ? ::ProfileWrite(a_szFile) : OS_STS_FAIL;
}

EOSSTS COsCfg::ConstIniGetString(const char *a_szSection, const char *a_szKey, char *a_szBuffer, size_t a_sizetBuffer)
{
    if (BlockOf(m_poscfgimpl, __LINE__) == nullptr) {
        return OS_STS_FAIL;
    }
    // The per-run file is read when it exists. Otherwise the shared one is read, always with the
    // lock flag set to 1.
    const char *pszConstIni = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
    if (!OsFileExists(pszConstIni)) {
        pszConstIni = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
    }
    return ProfileGetString(pszConstIni, a_szSection, a_szKey, a_szBuffer, a_sizetBuffer, 1);
}

EOSSTS COsCfg::ConstIniSetString(const char *a_szSection, const char *a_szKey, const char *a_szValue)
{
    if (BlockOf(m_poscfgimpl, __LINE__) == nullptr) {
        return OS_STS_FAIL;
    }
    const char *pszConstIni = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
    const char *pszShared = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
    // When the two paths differ and only the shared file exists, it is copied first. The per-run
    // file then starts from the shared settings, and the write lands in the per-run file either
    // way.
    if (strcmp(pszConstIni, pszShared) != 0 && !OsFileExists(pszConstIni) && OsFileExists(pszShared)) {
        OsFileCopy(pszShared, pszConstIni);
    }
    return ProfileWriteString(pszConstIni, a_szSection, a_szKey, a_szValue);
}

EOSSTS COsCfg::ConstIniWrite()
{
    if (BlockOf(m_poscfgimpl, __LINE__) == nullptr) {
        return OS_STS_FAIL;
    }
    const char *pszConstIni = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
    const char *pszShared = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
    // The per-run file is written only when it is the shared path itself or already exists.
    // Otherwise nothing is written, and the result is still success.
    if (strcmp(pszConstIni, pszShared) == 0 || OsFileExists(pszConstIni)) {
        return ProfileWrite(pszConstIni);
    }
    return OS_STS_SUCCESS;
}

OsCfgEnv *COsCfg::EnvironmentList()
{
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr ? m_poscfgimpl->EnvironmentList() : nullptr;
}

// Does not go through BlockOf, so calling it on a configuration without a block is silent.
void COsCfg::StopManageLogDirectories()
{
    if (m_poscfgimpl != nullptr && m_poscfgimpl->m_poscfgblock != nullptr) {
        m_poscfgimpl->StopManageLogDirectories();
    }
}

// Null either when there is no block or when the library could not answer.
const char *COsCfg::RedozInterfaceOpen()
{
    return BlockOf(m_poscfgimpl, __LINE__) != nullptr ? m_poscfgimpl->RedozInterfaceOpen() : nullptr;
}

// Callers pass this as strtol's end pointer, as DecimalTag does. Every caller shares the one
// static.
char **OsCfgStrtolEnd()
{
    return &s_pszStrtolEnd;
}

// The tag comes before the section here. With no configuration or no block the result is "", the
// same as an unset entry.
const char *OsCfgText(int32_t a_lTag, int32_t a_lSection)
{
    const char *psz = g_poscfg != nullptr ? g_poscfg->Get(a_lSection, a_lTag) : nullptr;
    return psz != nullptr ? psz : "";
}

// a_lAbsent is used only when there is no configuration or no block. An unset or out-of-range tag
// reads as "", which strtol turns into 0, not into a_lAbsent.
int32_t OsCfgLong(int32_t a_lTag, int32_t a_lAbsent, int a_lBase)
{
    const char *psz = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag) : nullptr;
    return psz != nullptr ? static_cast<int32_t>(strtol(psz, nullptr, a_lBase)) : a_lAbsent;
}
