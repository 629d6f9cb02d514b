// The defaults step of the configuration: every library setting gets its
// built-in value, the "const.ini" files go on top, and then the entries
// that "const.ini" may not change (folders, file names, brand, program)
// are set. It ends by moving the log to this run's file and starting the
// log-folder clean-up.
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "module.h"
#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfgimpl.h"
#include "os_coscfgsecurity.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_cosini.h"
#include "os_coslog.h"
#include "os_cosservicesargs.h"
#include "os_cosstring.h"
#include "os_costhread.h"

namespace {

// "ZIVARIZUD_VERSION" for tag 66.
char s_szZivaRizudVersion[32];

// Section 1, set before "const.ini" so that it can replace each of them.
constexpr EOSCFGTAG s_aeoscfgtag0[] = {
    OS_CFGTAG_DEBUGREQUEST, OS_CFGTAG_PELKO_LOGDEBUG, OS_CFGTAG_PELKO_LOGFLUSH, OS_CFGTAG_FIXTWBOOL,
    OS_CFGTAG_FORCEGUISOCKETS, OS_CFGTAG_FORCEIMAGECACHESIZE, OS_CFGTAG_MAGIC, OS_CFGTAG_FORCEACCESS,
    OS_CFGTAG_FORCEALLOWCRASH, OS_CFGTAG_FORCEAUTOSCANTRUE, OS_CFGTAG_FORCEBITMAPWIDTH, OS_CFGTAG_FORCECOMPRESSION,
    OS_CFGTAG_FORCECREATEBITMAP, OS_CFGTAG_FORCEDELAYADFFORFLATBED, OS_CFGTAG_FORCEDEVICEFILENAME,
    OS_CFGTAG_FORCEDEVICESELECT, OS_CFGTAG_FORCEDISCONNECTPASS, OS_CFGTAG_FORCEPELKOCALL, OS_CFGTAG_FORCEPELKOOFF,
    OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, OS_CFGTAG_FORCEMAXCHUNKUSB,
    OS_CFGTAG_FORCEMAXCHUNKSOCKET, OS_CFGTAG_FORCEMAXCHUNK1394, OS_CFGTAG_FORCEMEMORYALLOCATEHEIGHT,
    OS_CFGTAG_FORCEMEMORYMAP, OS_CFGTAG_FORCEMEMSETACCESS, OS_CFGTAG_FORCEMODELNUMBER,
    OS_CFGTAG_FORCEONLINEIGNOREWIRE, OS_CFGTAG_FORCEOPENUSBCLAIMINTERFACEDELAY,
    OS_CFGTAG_FORCEOPENUSBJUSTONEFETCHANDPARSE, OS_CFGTAG_FORCEPDFRASTERSSLCHECK, OS_CFGTAG_FORCEPDFRASTERSUPPORTED,
    OS_CFGTAG_FORCEPORTGUI, OS_CFGTAG_FORCEPORTTWAIN, OS_CFGTAG_FORCERAWTIFFFILES, OS_CFGTAG_FORCEREMEMBERPAGECOUNT,
    OS_CFGTAG_FORCEREPEATPLATEN, OS_CFGTAG_SKIPIAVALIDATION, OS_CFGTAG_FORCESKIPUSBSTRINGS,
    OS_CFGTAG_FORCESTARTDELAY, OS_CFGTAG_FORCETHREADAFFINITY, OS_CFGTAG_FORCEUSBPIPEBULKOUT, OS_CFGTAG_FORCEUSBWIRE,
    OS_CFGTAG_FORCEUSBBULKINTIMEOUT, OS_CFGTAG_FORCEUSBBULKOUTTIMEOUT, OS_CFGTAG_FORCEUSBEVENTDUMP,
    OS_CFGTAG_FORCEVERSION, OS_CFGTAG_FORCEMEASUREMENT, OS_CFGTAG_FORCEUSBRESET32,
    OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, OS_CFGTAG_FORCENETSCANSSIDDELAY, OS_CFGTAG_FORCENETSCANSSIDRETRIES,
    OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE, OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE,
    OS_CFGTAG_FORCENETTIMEOUTMGROUTWRITE, OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTWRITE,
    OS_CFGTAG_FORCEFIREWALLPROFILE, OS_CFGTAG_FORCEWIRE, OS_CFGTAG_FORCENEWREGISTRYPROBE,
    OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, OS_CFGTAG_FORCEXPFLAG, OS_CFGTAG_FORCETLSPROTOCOLS,
    OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK, OS_CFGTAG_APPLICATIONTRESK, OS_CFGTAG_APPLICATIONIMAGING,
    OS_CFGTAG_APPLICATIONZVSTST, OS_CFGTAG_APPLICATIONXJV, OS_CFGTAG_APPLICATIONYFKT, OS_CFGTAG_APPLICATIONPSP,
    OS_CFGTAG_APPLICATIONFZW, OS_CFGTAG_APPLICATIONOSTRANOVA, OS_CFGTAG_APPLICATIONPHOTOSHOP,
    OS_CFGTAG_APPLICATIONXSANE, OS_CFGTAG_APPLICATIONSCANTWAIN,
};
// Tags that StoreBuiltIn sets to "1" in the main section. Each array's suffix names the text its
// group gets in s_adefaultgroup. ReadConstInis runs after StoreBuiltIn, so "const.ini" can replace
// any of them.
constexpr EOSCFGTAG s_aeoscfgtag1[] = {
    OS_CFGTAG_OLDPOLARITY, OS_CFGTAG_ORIENTATION, OS_CFGTAG_UNDEFINEDIMAGESIZE, OS_CFGTAG_FORCEALLOWREARONLY,
    OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD, OS_CFGTAG_FORCEDISPLAYWARMUPPROGRESS, OS_CFGTAG_FORCEFEEDERLOADED,
    OS_CFGTAG_FORCEMONITORSTATICIPGETNAMEINFO, OS_CFGTAG_FORCEWENDROSTREAM, OS_CFGTAG_FORCEOPENUSBSETCONFIGURATION,
    OS_CFGTAG_FORCEOPENUSBSETALTSETTING, OS_CFGTAG_FORCEOPENUSB16K, OS_CFGTAG_FORCEPDFRASTERENCRYPTMETADATA,
    OS_CFGTAG_FORCERECONENCTIONSTART, OS_CFGTAG_FORCESETUP001, OS_CFGTAG_FORCESHOWUI, OS_CFGTAG_FORCESIMULATEPATTERN,
    OS_CFGTAG_FORCEUNITSINCHES, OS_CFGTAG_FORCEUSBPIPEINTERRUPT, OS_CFGTAG_FORCEUSBUPDATESFILTERFILE,
    OS_CFGTAG_FORCEUSBRESET, OS_CFGTAG_FORCEOSUSBDRVCALL, OS_CFGTAG_FORCENETAUTOCONNECT,
    OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES, OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT,
    OS_CFGTAG_FORCENETCONNECTECHO, OS_CFGTAG_FORCENETKEEPALIVE, OS_CFGTAG_FORCENETNODELAY, OS_CFGTAG_FORCEFIREWALL,
    OS_CFGTAG_FORCEMONITORSERVICEQUERYSTART, OS_CFGTAG_FORCEMONITORSERVICEQUERYNEWNIC,
    OS_CFGTAG_FORCEMONITORSERVICEQUERYPING, OS_CFGTAG_FORCEMONITORSERVICEHOPS, OS_CFGTAG_FORCEDISABLESSID,
};
// Tags that start as the empty string. Later steps test the first character of some of them.
// StoreFiles fills PELKO_LOGPATH for the driver only while it is still empty. DetectProgram
// applies FORCEPROGRAMNAME only when it is non-empty. StoreBrand replaces MANUFACTURER when a
// company name exists.
constexpr EOSCFGTAG s_aeoscfgtagEmpty[] = {
    OS_CFGTAG_VERSION_INFO, OS_CFGTAG_MANUFACTURER, OS_CFGTAG_PELKO_LOGFILTER, OS_CFGTAG_PELKO_LOGPATH,
    OS_CFGTAG_EVENTSFILENAME, OS_CFGTAG_EVENTSLOGPATH, OS_CFGTAG_FIRMWAREDIRECTORY, OS_CFGTAG_FIRMWAREFILENAME,
    OS_CFGTAG_FORCEGUI, OS_CFGTAG_FORCEINQUIRYPRODUCT, OS_CFGTAG_FORCEINQUIRYVENDOR, OS_CFGTAG_FORCEICCPROFILE,
    OS_CFGTAG_FORCEIMAGEDUMP, OS_CFGTAG_FORCEIMAGEDUMP2, OS_CFGTAG_FORCEMODELNAME, OS_CFGTAG_FORCEPLAYSOUND,
    OS_CFGTAG_FORCEPRODUCTNAME, OS_CFGTAG_FORCEPROGRAMNAME, OS_CFGTAG_FORCENETADAPTERINDEX,
    OS_CFGTAG_FORCEWIREWIFINAMES, OS_CFGTAG_FORCELIBCURL, OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE,
    OS_CFGTAG_PDFRASTERPFXFILE00, OS_CFGTAG_PDFRASTERPFXFILE01, OS_CFGTAG_PDFRASTERPFXFILE02,
    OS_CFGTAG_PDFRASTERPFXFILE03, OS_CFGTAG_PDFRASTERPFXPASSWORD00, OS_CFGTAG_PDFRASTERPFXPASSWORD01,
    OS_CFGTAG_PDFRASTERPFXPASSWORD02, OS_CFGTAG_PDFRASTERPFXPASSWORD03,
};
// Network timeouts with the default text "20000". The groups below follow the same scheme: the
// array name carries the value, and s_adefaultgroup pairs them.
constexpr EOSCFGTAG s_aeoscfgtag20000[] = {
    OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
    OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT,
    OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT,
    OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECT,
    OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECT,
    OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECT,
    OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECTECHO,
};
constexpr EOSCFGTAG s_aeoscfgtag10000[] = {
    OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET,         OS_CFGTAG_FORCENETTIMEOUTIMAGENEXT,
    OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT,
    OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD,               OS_CFGTAG_FORCENETTIMEOUTBULKINREAD,
};
constexpr EOSCFGTAG s_aeoscfgtag5000[] = {
    OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, OS_CFGTAG_FORCENETTIMEOUTCOMMAND, OS_CFGTAG_FORCEPAUSETIMEOUT,
    OS_CFGTAG_FORCENETNEWADAPTERDELAY, OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, OS_CFGTAG_FORCEDELAYAFTERTLS,
};
constexpr EOSCFGTAG s_aeoscfgtag3[] = {
    OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE, OS_CFGTAG_FORCENETSTATICIPRETRIES,   OS_CFGTAG_FORCEPROBE,
    OS_CFGTAG_FORCESPAWNRETRY,           OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT,
};
constexpr EOSCFGTAG s_aeoscfgtag10[] = {
    OS_CFGTAG_FORCEMAXMSG, OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES,
    OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGRETRIES, OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW,
};
constexpr EOSCFGTAG s_aeoscfgtag2[] = {
    OS_CFGTAG_FORCENETRETRY, OS_CFGTAG_FORCEUNITSBEHAVIOR, OS_CFGTAG_FORCEUSBPIPEBULKIN,
    OS_CFGTAG_FORCEUSEGLOBALALLOC, OS_CFGTAG_FORCEUSEDNSSD,
};
// These read "-1". DecimalOf-style base-10 parsing turns that into the number -1, which a plain
// digit test would miss.
constexpr EOSCFGTAG s_aeoscfgtagMinus1[] = {
    OS_CFGTAG_EVENTSRELATIVETIME, OS_CFGTAG_FORCEGUIMODAL, OS_CFGTAG_FORCELANGUAGE, OS_CFGTAG_FORCEMONITORMASK,
};
constexpr EOSCFGTAG s_aeoscfgtag100[] = {
    OS_CFGTAG_FORCEZQTHROTTLE, OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, OS_CFGTAG_FORCENETSENDTORETRYDELAY,
};
constexpr EOSCFGTAG s_aeoscfgtag1000[] = {
    OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, OS_CFGTAG_FORCENETSURPRISECOUNTDOWNWAIT, OS_CFGTAG_FORCENETPINGLOCKTIMEOUT,
};
// LOGBACKUP shares its default of "6" with a USB retry count only because both happen to use the
// same text.
constexpr EOSCFGTAG s_aeoscfgtag6[] = {OS_CFGTAG_LOGBACKUP, OS_CFGTAG_FORCEUSBFINDFIRSTCONNECTEDRETRIES};
constexpr EOSCFGTAG s_aeoscfgtag500[] = {OS_CFGTAG_EVENTSSAVED, OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY};
constexpr EOSCFGTAG s_aeoscfgtag2000[] = {OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING,
                                          OS_CFGTAG_FORCEUSBFINDFIRSTCONNECTEDDELAY};
constexpr EOSCFGTAG s_aeoscfgtag15000[] = {OS_CFGTAG_FORCERETRYCREATEFILENAME, OS_CFGTAG_FORCENETSTATICIPPROBE};
constexpr EOSCFGTAG s_aeoscfgtag50[] = {OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY, OS_CFGTAG_FORCENETSENDTORETRIES};
constexpr EOSCFGTAG s_aeoscfgtag250[] = {OS_CFGTAG_FORCEDEVICELOCKINTERVAL,
                                         OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY};

// One text value shared by a run of tags. The pointer and count describe the run because the tag
// arrays differ in length.
struct DefaultGroup {
    // The text that StoreBuiltIn gives to every tag in the run.
    const char *pszValue;
    // First element of one of the static tag arrays above; it stays valid for the whole program.
    const EOSCFGTAG *peoscfgtag;
    // Element count of that array, as deduced by Group.
    size_t sizetCount;
};

// Deduces N from an array reference, so each count always matches its array. Passing a plain
// pointer instead of an array does not compile.
template <size_t N> constexpr DefaultGroup Group(const char *a_szValue, const EOSCFGTAG (&a_aeoscfgtag)[N])
{
    return {a_szValue, a_aeoscfgtag, N};
}

// StoreBuiltIn walks this table front to back. If a tag were listed in two groups, the later
// group's value would be the one left in the table.
constexpr DefaultGroup s_adefaultgroup[] = {
    Group("0", s_aeoscfgtag0),         Group("1", s_aeoscfgtag1),         Group("", s_aeoscfgtagEmpty),
    Group("20000", s_aeoscfgtag20000), Group("10000", s_aeoscfgtag10000), Group("5000", s_aeoscfgtag5000),
    Group("3", s_aeoscfgtag3),         Group("10", s_aeoscfgtag10),       Group("2", s_aeoscfgtag2),
    Group("-1", s_aeoscfgtagMinus1),   Group("100", s_aeoscfgtag100),     Group("1000", s_aeoscfgtag1000),
    Group("6", s_aeoscfgtag6),         Group("500", s_aeoscfgtag500),     Group("2000", s_aeoscfgtag2000),
    Group("15000", s_aeoscfgtag15000), Group("50", s_aeoscfgtag50),       Group("250", s_aeoscfgtag250),
};

// A tag with its own value. It serves the single defaults, the JPEG tables, and the lists that
// StoreFolders and StoreBrand build at run time, where pszValue points at a block member.
struct TagValue {
    int32_t lTag;
    const char *pszValue;
};

// ForceDesktop names a window station, not a path: its '\' stays.
constexpr TagValue s_atagvalueSingle[] = {
    {OS_CFGTAG_ZIVARIZUDVERSION, "00000000"},
    {OS_CFGTAG_FORCEIMAGECACHEMEMORY, "177592500"},
    {OS_CFGTAG_FORCEDESKTOP, "WinSta0\\Default"},
    {OS_CFGTAG_FORCEFILECHUNKSIZE, "16777216"},
    {OS_CFGTAG_FORCEFILECREATIONMASK, "511"},
    {OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, "35000"},
    {OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, "30000"},
    {OS_CFGTAG_FORCEVUXEXEMAXMEMORY, "1800000000"},
    {OS_CFGTAG_FORCENETTIMEOUTIMAGEFIRSTCCD, "70000"},
    {OS_CFGTAG_FORCENETTIMEOUTIMAGEFIRSTCIS, "40000"},
    {OS_CFGTAG_FORCENETDNSQUERY, "8"},
    {OS_CFGTAG_FORCEPINGFORMATWINDOWS, "ping.exe -n 1 -w 10000 %s"},
    {OS_CFGTAG_FORCETIFFVERSION, "7"},
    {OS_CFGTAG_FORCENETSCANSSIDTRIGGER, "60"},
    {OS_CFGTAG_FORCENETTIMEOUTMGRINREAD, "120000"},
    {OS_CFGTAG_FORCENETCLOSEDELAY, "3000"},
    {OS_CFGTAG_FORCENETADAPTERCHECKDELAY, "99999"},
    {OS_CFGTAG_FORCEFINDPROCESSBYTES, "2097152"},
    {OS_CFGTAG_FORCESTATICIPLOGTHROTTLE, "300"},
};

// The text for both quality-100 tables, kept once and shared by two entries of s_atagvalueJpeg.
// The compiler joins the two adjacent literals into one.
constexpr char s_szJpegOnes[] = "01010101010101010101010101010101010101010101010101010101010101010101010101010101010101"
                                "010101010101010101010101010101010101010101";
// The build fails if a digit is added or dropped. 128 characters plus the terminator give 129.
static_assert(sizeof(s_szJpegOnes) == 129, "64 bytes as hexadecimal digits");

// Section 5; the other tags 308 to 349 read empty.
constexpr TagValue s_atagvalueJpeg[] = {
    {OS_CFGTAG_JPEGQUANTIZATION_Y_40,
     "29292929323C4A5C2929292D353F4D6029292F363E4A586B292D36424E5B6C8032353E4E6072879F3C3F4A5B728CA9CA4A4D586C87A9D1FF5C606B809FCAFFFF"},
    {OS_CFGTAG_JPEGQUANTIZATION_CBCR_40,
     "0C202020252B343F202023282E353E4A20272E3945505C6934373E4B5C70859B4D4F57657893B3D86E717A89A0C1EBFF9EA2ACBFDBFFFFFFE5EAF7FFFFFFFFFF"},
    {OS_CFGTAG_JPEGQUANTIZATION_Y_50,
     "0C1114212A354356111421252D38475A1421272E3743536721252E3B4856677D2A2D37485A6E839D353843566E89A7CA4347536783A7D1FF565A677D9DCAFFFF"},
    {OS_CFGTAG_JPEGQUANTIZATION_CBCR_50,
     "0C1818181B21273018181A1E22282F37181D222B343C454F27292F3845546474393B414B5A6E86A253555B677890B1DA7779818FA4C2ECFFACAFB9CBE6FFFFFF"},
    {OS_CFGTAG_JPEGQUANTIZATION_Y_80,
     "0C0D0E12181E26310D0E1215192028330E12161A1F262F3A12151A2128303A4618191F28333E4A591E2026303E4D5E7226282F3A4A5E769231333A46597292B9"},
    {OS_CFGTAG_JPEGQUANTIZATION_CBCR_80,
     "0C12121215181E24121214171A1E232A12161A20272D343C1E1F232A343F4B582B2D31394453657A3E40454E5B6D85A45A5B616C7C92B2DB82848C99ADCAF3FF"},
    {OS_CFGTAG_JPEGQUANTIZATION_Y_90,
     "08090A0B0E12171D090A0B0D0F13181F0A0B0D1013171C230B0D1014181D232A0E0F13181F252D351213171D252F394517181C232D3947581D1F232A3545586F"},
    {OS_CFGTAG_JPEGQUANTIZATION_CBCR_90,
     "0B0B0B0B0C0F12160B0B0C0E101215190B0D1013171B1F241213151A1F262D351A1B1E2229323D4A2627292F3641506336373B414A586B844E4F545C687A92B3"},
    {OS_CFGTAG_JPEGQUANTIZATION_Y_100, s_szJpegOnes},
    {OS_CFGTAG_JPEGQUANTIZATION_CBCR_100, s_szJpegOnes},
};

// Client programs known by their file name; the first match decides.
struct ProgramFlag {
    // Compared with strcasecmp against the whole file-name part of the program path, so it must
    // match exactly apart from case. An entry such as "paint shop pro" matches only a file with
    // exactly that name.
    const char *pszName;
    // The main-section flag set to "1" on a match.
    int32_t lTag;
};

// Two names each lead to IMAGING and to PSP. DetectProgram stops at the first entry whose name
// matches.
constexpr ProgramFlag s_aprogramflag[] = {
    {"brakmont.exe", OS_CFGTAG_APPLICATIONTRESK},      {"imaging.exe", OS_CFGTAG_APPLICATIONIMAGING},
    {"zorvaimg.exe", OS_CFGTAG_APPLICATIONIMAGING},    {"zvstst.exe", OS_CFGTAG_APPLICATIONZVSTST},
    {"pagecrux.exe", OS_CFGTAG_APPLICATIONXJV},        {"hdqn.exe", OS_CFGTAG_APPLICATIONYFKT},
    {"psp.exe", OS_CFGTAG_APPLICATIONPSP},             {"paint shop pro", OS_CFGTAG_APPLICATIONPSP},
    {"fzw.exe", OS_CFGTAG_APPLICATIONFZW},             {"ostranova.exe", OS_CFGTAG_APPLICATIONOSTRANOVA},
    {"photoshop.exe", OS_CFGTAG_APPLICATIONPHOTOSHOP}, {"yvvo.exe", OS_CFGTAG_APPLICATIONVELLOTAP},
};

// --- "const.ini" into the table ---

uint32_t FindRow(const OsCfgName *a_poscfgname, const char *a_szName)
{
    // Walks a table that ends at a row with a null name. A null table pointer ends the walk at
    // once. Names compare without regard to case, so with duplicate names the earlier row wins.
    for (; a_poscfgname != nullptr && a_poscfgname->pszName != nullptr; ++a_poscfgname) {
        if (strcasecmp(a_poscfgname->pszName, a_szName) == 0) {
            return a_poscfgname->u32Id;
        }
    }
    // 0 means "not found". A row whose id is 0 therefore cannot be told apart from a missing name.
    return 0;
}

// Callback through which the ini reader turns section and tag names into numeric ids. The first
// two kinds search the library's own tables. The CALLER kinds search tables held in the block.
// a_pvCfg must be the COsCfgImpl placed in the target by ReadConstIni.
uint32_t IniFindName(void *a_pvCfg, EOSININAMES a_eosininames, const char *a_szName)
{
    const OsCfgBlock *poscfgblock = static_cast<COsCfgImpl *>(a_pvCfg)->m_poscfgblock;
    switch (a_eosininames) {
    case OS_ININAMES_SECTION:
        return FindRow(s_aoscfgsection, a_szName);
    case OS_ININAMES_TAG:
        return FindRow(s_aoscfgtag, a_szName);
    case OS_ININAMES_CALLERSECTION:
        return FindRow(poscfgblock->m_poscfgsection, a_szName);
    case OS_ININAMES_CALLERTAG:
        return FindRow(poscfgblock->m_poscfgtag, a_szName);
    }
    // Reached for any kind not listed in the switch. It is treated like a name that was not found.
    return 0;
}

// Forwards each entry the ini reader parsed to Set. The unsigned ids that IniFindName produced are
// narrowed to the int32_t that Set takes.
EOSSTS IniSet(void *a_pvCfg, uint32_t a_u32Section, uint32_t a_u32Tag, const char *a_pszValue)
{
    return static_cast<COsCfgImpl *>(a_pvCfg)->Set(static_cast<int32_t>(a_u32Section), static_cast<int32_t>(a_u32Tag),
                                                    a_pszValue);
}

// Bundles the implementation with both callbacks so that ReadFileAll can resolve names and store
// values. The file is read into the caller's buffer, limited to OS_CFG_FILEDATASIZE. ReadConstInis
// gives the legacy file and the shared file separate buffers.
void ReadConstIni(COsCfgImpl *a_poscfgimpl, const char *a_szFilename, char *a_szFileData)
{
    OsIniCfgTarget osinicfgtarget = {a_poscfgimpl, IniFindName, IniSet};
    ReadFileAll(a_szFilename, a_szFileData, OS_CFG_FILEDATASIZE, &osinicfgtarget);
}

// --- Steps ---

int32_t DecimalOf(COsCfgImpl *a_poscfgimpl, int32_t a_lTag)
{
    // Parses in base 10, so a leading 0 does not switch to octal. Text that is not a number gives
    // 0: "3" gives 3, while "x3" and "0x10" both give 0.
    return static_cast<int32_t>(strtol(a_poscfgimpl->Get(OS_CFGSECTION_MAIN, a_lTag), OsCfgStrtolEnd(), 10));
}

// Fills the table in a fixed order: shared groups, single values, values prepared in the block,
// version texts, simulation, then JPEG. Everything here can still be replaced by "const.ini",
// which is read afterwards.
void StoreBuiltIn(COsCfgImpl *a_poscfgimpl)
{
    OsCfgBlock *poscfgblock = a_poscfgimpl->m_poscfgblock;
    for (const DefaultGroup &defaultgroup : s_adefaultgroup) {
        for (size_t sizetTag = 0; sizetTag < defaultgroup.sizetCount; ++sizetTag) {
            a_poscfgimpl->Set(OS_CFGSECTION_MAIN, defaultgroup.peoscfgtag[sizetTag], defaultgroup.pszValue);
        }
    }
    for (const TagValue &tagvalue : s_atagvalueSingle) {
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, tagvalue.lTag, tagvalue.pszValue);
    }
    // These six come from block fields filled before SetDefaults runs, not from literals. The
    // user's earlier choices become the starting values.
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, poscfgblock->m_szLogDebug);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGFILTER, poscfgblock->m_szLogFilter);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGDISPLAYLENGTH, poscfgblock->m_szDebugDisplayLength);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_UITIMEOUT, poscfgblock->m_szUiTimeout);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCESOCKETMONITORTIMEOUT,
                      poscfgblock->m_szForceSocketMonitorTimeout);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, poscfgblock->m_szForceUsbMonitorTimeout);
    // Relies on the version tags having consecutive ids. Text k of m_szVersion lands at MAJORNUM
    // plus k, so text 0 is the major number.
    for (size_t sizetText = 0; sizetText < OS_CFG_VERSIONTEXTS; ++sizetText) {
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM + static_cast<int32_t>(sizetText),
                          poscfgblock->m_szVersion[sizetText]);
    }
    // Simulation starts switched off, in its own section, so main-section tags with similar names
    // are not touched.
    a_poscfgimpl->Set(OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMFLATBED, "0");
    a_poscfgimpl->Set(OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMMODEL, "0");
    a_poscfgimpl->Set(OS_CFGSECTION_SIMULATION, OS_CFGTAG_SIMULATION, "false");
    // The range is inclusive, which clears CBCR_100 as well. This loop must come before the next
    // one: in the other order the ten filled tables would be blanked again.
    for (int32_t lTag = OS_CFGTAG_JPEGQUANTIZATION_Y_00; lTag <= OS_CFGTAG_JPEGQUANTIZATION_CBCR_100; ++lTag) {
        a_poscfgimpl->Set(OS_CFGSECTION_ZVS_ALL, lTag, "");
    }
    for (const TagValue &tagvalue : s_atagvalueJpeg) {
        a_poscfgimpl->Set(OS_CFGSECTION_ZVS_ALL, tagvalue.lTag, tagvalue.pszValue);
    }
}

// The legacy file only with the users-folder switch; the shared one wins.
void ReadConstInis(COsCfgImpl *a_poscfgimpl)
{
    OsCfgBlock *poscfgblock = a_poscfgimpl->m_poscfgblock;
    // A non-zero result means the users-folder layout is active. Only then is the legacy file
    // read, and it is read first.
    if (UseUsersFolder(false, nullptr) != 0) {
        ReadConstIni(a_poscfgimpl, poscfgblock->m_szLegacyConfigFilenameConstIni, poscfgblock->m_szFileDataLegacy);
    }
    // Read last, so any tag named in both files ends with the shared file's value.
    ReadConstIni(a_poscfgimpl, poscfgblock->m_szSharedConfigFilenameConstIni, poscfgblock->m_szFileData);
}

// Folders and files that "const.ini" may not move.
void StoreFolders(COsCfgImpl *a_poscfgimpl)
{
    // Runs after "const.ini" has been read, so each tag below is overwritten with the block's
    // value whatever the file said.
    OsCfgBlock *poscfgblock = a_poscfgimpl->m_poscfgblock;
    // Built at run time because the values are members of this block. Each pszValue points into
    // the block and is not a literal.
    const TagValue atagvalue[] = {
        {OS_CFGTAG_LOGDIRECTORY, poscfgblock->m_szLogDirectory},
        {OS_CFGTAG_HOMEDIRECTORY, poscfgblock->m_szHomeDirectory},
        {OS_CFGTAG_HOMENAME, poscfgblock->m_szProgramFileName},
        {OS_CFGTAG_ROOTCOMMONDIRECTORY, poscfgblock->m_szRootCommonDirectory},
        {OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, poscfgblock->m_szSharedRootCommonDirectory},
        {OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, poscfgblock->m_szLegacyRootCommonDirectory},
        {OS_CFGTAG_ROOTCOMMONDIRECTORYUSER, poscfgblock->m_szUserRootCommonDirectory},
        {OS_CFGTAG_COMMONDIRECTORY, poscfgblock->m_szCommonDirectory},
        {OS_CFGTAG_USERDIRECTORY, poscfgblock->m_szUserDirectory},
        {OS_CFGTAG_DEVICEDIRECTORYSHARED, poscfgblock->m_szSharedDeviceDirectory},
        {OS_CFGTAG_DEVICEDIRECTORYLEGACY, poscfgblock->m_szLegacyDeviceDirectory},
        {OS_CFGTAG_ROOTPATH, poscfgblock->m_szRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHSHARED, poscfgblock->m_szSharedRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHLEGACY, poscfgblock->m_szLegacyRootWriteableDirectory},
        {OS_CFGTAG_ROOTPATHUSER, poscfgblock->m_szUserRootWriteableDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORY, poscfgblock->m_szRootModelDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORYSHARED, poscfgblock->m_szSharedRootModelDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, poscfgblock->m_szLegacyRootModelDirectory},
        {OS_CFGTAG_ROOTMODELDIRECTORYUSER, poscfgblock->m_szUserRootModelDirectory},
        {OS_CFGTAG_USERNAMEDIRECTORYLEGACY, poscfgblock->m_szLegacyUsernameDirectory},
        {OS_CFGTAG_MODELDIRECTORY, poscfgblock->m_szModelDirectory},
        {OS_CFGTAG_MODELDIRECTORYREAL, poscfgblock->m_szModelDirectoryReal},
        {OS_CFGTAG_MULTIMEDIADIRECTORY, poscfgblock->m_szMultimediaDirectory},
        {OS_CFGTAG_DRIVERNAME, poscfgblock->m_szLibraryName},
        {OS_CFGTAG_DRIVERPATH, poscfgblock->m_szLibraryPath},
        {OS_CFGTAG_SYSTEMDIRECTORY, poscfgblock->m_szSystemDirectory},
        {OS_CFGTAG_TMPDIRECTORY, poscfgblock->m_szTmpDirectory},
        {OS_CFGTAG_DESKTOPDIRECTORY, poscfgblock->m_szDesktopDirectory},
        {OS_CFGTAG_SHAREDDESKTOPDIRECTORY, poscfgblock->m_szSharedDesktopDirectory},
        {OS_CFGTAG_LOCALLOWDIRECTORY, poscfgblock->m_szLocalLowDirectory},
        {OS_CFGTAG_USERNAME, poscfgblock->m_szUsername},
    };
    // DESKTOPDIRECTORY is on this list too. SetDefaults copies a desktop folder named by
    // "const.ini" into the block first, so that choice comes back here through the member.
    for (const TagValue &tagvalue : atagvalue) {
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, tagvalue.lTag, tagvalue.pszValue);
    }
}

void ConfigureLog(COsCfgImpl *a_poscfgimpl)
{
    // With no log object there is nothing to move. The rest of the configuration goes ahead
    // anyway.
    if (g_poslog == nullptr) {
        return;
    }
    // Base 0: "0x" and a leading '0' select hexadecimal and octal.
    auto u32Debug =
        static_cast<uint32_t>(strtol(a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG), OsCfgStrtolEnd(), 0));
    // ORing in IsDebug keeps debugging on if it is already on. For example, "0x10" in DEBUG gives
    // 16, and that is added to the current setting. The filter is read back from the table, so a
    // value from "const.ini" takes effect.
    g_poslog->Configure(a_poscfgimpl->m_poscfgblock->m_szLogFilename, u32Debug | g_poslog->IsDebug(),
                        a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGFILTER), nullptr);
}

void StoreBrand(COsCfgImpl *a_poscfgimpl)
{
    // Each field below is written to the brand section only when it is not empty. An empty field
    // leaves the earlier value standing, whether built in or from "const.ini".
    const OsCfgBrand &oscfgbrand = a_poscfgimpl->m_poscfgblock->m_oscfgbrand;
    const TagValue atagvalue[] = {
        {OS_CFGTAG_COMPANYNAME, oscfgbrand.m_szCompanyName},
        {OS_CFGTAG_COMPANYNAMESHORT, oscfgbrand.m_szCompanyNameShort},
        {OS_CFGTAG_COPYRIGHT, oscfgbrand.m_szCopyright},
        {OS_CFGTAG_PRODUCTFAMILY, oscfgbrand.m_szProductFamily},
        {OS_CFGTAG_PRODUCTNAME, oscfgbrand.m_szProductName},
        {OS_CFGTAG_URLCOMPANY, oscfgbrand.m_szUrlCompany},
        {OS_CFGTAG_URLSUPPORT, oscfgbrand.m_szUrlSupport},
        {OS_CFGTAG_URLSUPPORTMODEL, oscfgbrand.m_szUrlSupportModel},
        {OS_CFGTAG_MACMFGIDENTITY, oscfgbrand.m_szMacMfgIdentity},
        {OS_CFGTAG_SERVICENAME, oscfgbrand.m_szServiceName},
    };
    for (const TagValue &tagvalue : atagvalue) {
        if (tagvalue.pszValue[0] != '\0') {
            a_poscfgimpl->Set(OS_CFGSECTION_BRAND, tagvalue.lTag, tagvalue.pszValue);
        }
    }
    // Replaces the empty built-in MANUFACTURER only when a brand company name exists. Without one,
    // the value from "const.ini", or the empty string, remains.
    if (oscfgbrand.m_szCompanyName[0] != '\0') {
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MANUFACTURER, oscfgbrand.m_szCompanyName);
    }
}

// One separator at the end. An empty folder stays empty: "/" alone would
// send these files to the file-system root.
void EndWithSeparator(char *a_szFolder)
{
    // Tests the first character because appending to an empty buffer is exactly what the comment
    // above rules out.
    if (a_szFolder[0] != '\0') {
        PathAppend(a_szFolder, OS_CFG_PATHSIZE, "");
    }
}

// The utility keeps its files in the common folder, the others in the user
// folder.
const char *FileFolder(COsCfgImpl *a_poscfgimpl)
{
    // Reads the folders from the table, not from the block. It therefore depends on StoreFolders
    // having run, as SetDefaults ensures.
    EOSCFGENTITY eoscfgentity = a_poscfgimpl->m_poscfgblock->m_eoscfgentity;
    if (eoscfgentity == OS_CFGENTITY_UTILITY) {
        return a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_COMMONDIRECTORY);
    }
    // The range test relies on the enum order between APPLICATION and DLL. An entity outside it is
    // logged as an assertion but still gets the user folder.
    if (eoscfgentity < OS_CFGENTITY_APPLICATION || eoscfgentity > OS_CFGENTITY_DLL) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unrecognized entity...%d", static_cast<int>(eoscfgentity));
    }
    return a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_USERDIRECTORY);
}

// "const.ini"'s name when it gives one, else the name in the entity's
// folder; the tag then points at the member. Without a folder the name
// stays empty rather than landing at the file-system root.
void StoreFileName(COsCfgImpl *a_poscfgimpl, int32_t a_lTag, const char *a_szName, char *a_szMember)
{
    // The folder is looked up before the given name is tested, so an entity that is not recognised
    // is logged even when "const.ini" supplies the path.
    const char *pszFolder = FileFolder(a_poscfgimpl);
    const char *pszGiven = a_poscfgimpl->Get(OS_CFGSECTION_MAIN, a_lTag);
    // A path given in "const.ini" is used as it stands, with no folder added. The caller writes
    // the result back to the tag.
    if (pszGiven[0] != '\0') {
        OsFilePathCopy(a_szMember, OS_CFG_PATHSIZE, pszGiven);
    } else if (pszFolder[0] != '\0') {
        OsFilePathCopy(a_szMember, OS_CFG_PATHSIZE, pszFolder);
        // With a user folder F, the member becomes F joined with a_szName by PathAppend, for
        // example F plus "setup001.ini".
        PathAppend(a_szMember, OS_CFG_PATHSIZE, a_szName);
    } else {
        a_szMember[0] = '\0';
    }
}

void StoreFiles(COsCfgImpl *a_poscfgimpl)
{
    OsCfgBlock *poscfgblock = a_poscfgimpl->m_poscfgblock;
    // The log file name comes straight from the block, so "const.ini" cannot redirect it.
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ZVS_LOG, poscfgblock->m_szLogFilename);
    EndWithSeparator(poscfgblock->m_szFwDirectory);
    EndWithSeparator(poscfgblock->m_szPelkoDirectory);
    EndWithSeparator(poscfgblock->m_szUiDirectory);
    // Only the driver fills in the log path, and only when "const.ini" left it at the empty
    // built-in value.
    if (poscfgblock->m_eoscfgentity == OS_CFGENTITY_DRIVER &&
        a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_PELKO_LOGPATH)[0] == '\0') {
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_PELKO_LOGPATH, poscfgblock->m_szPelkoDirectory);
    }
    StoreFileName(a_poscfgimpl, OS_CFGTAG_SETUP001_INI, "setup001.ini", poscfgblock->m_szGuiFilename);
    // Stores the resolved path back, so readers of the tag see the same file the block uses.
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SETUP001_INI, poscfgblock->m_szGuiFilename);
    StoreFileName(a_poscfgimpl, OS_CFGTAG_RAMSCAN_TXT, "ramscan.txt", poscfgblock->m_szSimulatorFilename);
    // Also taken when the name came out empty. The home-folder fallback below is not itself
    // checked for existence.
    if (!OsFileExists(poscfgblock->m_szSimulatorFilename)) {
        OsFilePathCopy(poscfgblock->m_szSimulatorFilename, OS_CFG_PATHSIZE, poscfgblock->m_szHomeDirectory);
        PathAppend(poscfgblock->m_szSimulatorFilename, OS_CFG_PATHSIZE, "ramscan.txt");
    }
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_RAMSCAN_TXT, poscfgblock->m_szSimulatorFilename);
    // The operating-system name and both "const.ini" paths are informational entries, set last so
    // that the file cannot change them.
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_OSNAME, OsCfgOsInfoGet()->szName);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI, poscfgblock->m_szConfigFilenameConstIni);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED, poscfgblock->m_szSharedConfigFilenameConstIni);
}

void StoreZivaRizudVersion(COsCfgImpl *a_poscfgimpl)
{
    // Base 0 reads the built-in "00000000" as 0. The environment is consulted unless "const.ini"
    // gave a non-zero number. Text that does not parse also counts as 0 and is replaced.
    if (strtol(a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ZIVARIZUDVERSION), OsCfgStrtolEnd(), 0) != 0) {
        return;
    }
    // The result goes into the file-scope 32-byte buffer, with "00000000" passed as the fallback
    // text.
    GetEnv("ZIVARIZUD_VERSION", "00000000", sizeof(s_szZivaRizudVersion), s_szZivaRizudVersion, false);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ZIVARIZUDVERSION, s_szZivaRizudVersion);
}

const char *FileNameOf(const char *a_szPath)
{
    const char *pszSlash = strrchr(a_szPath, '/');
    return pszSlash != nullptr ? pszSlash + 1 : a_szPath;
}

// The program's own file decides the scanner-service flags, the program
// name (after ForceProgramName) the client flags.
void DetectProgram(COsCfgImpl *a_poscfgimpl)
{
    OsCfgBlock *poscfgblock = a_poscfgimpl->m_poscfgblock;
    char szExecutable[OS_CFG_PATHSIZE];
    // Gets the path of the running executable. It is used for the service flags even when a
    // program name has already been set or forced.
    OsCfgModuleFileName(nullptr, szExecutable, sizeof(szExecutable), 1);
    // A program path already set in the block is kept. Only an empty one takes the executable's
    // path.
    if (poscfgblock->m_szApplication[0] == '\0') {
        SStrCpy(poscfgblock->m_szApplication, sizeof(poscfgblock->m_szApplication), szExecutable);
    }
    OsFilePathNormalize(poscfgblock->m_szApplication, '/');
    const char *pszExecutable = FileNameOf(szExecutable);
    // "drivervuxexe" is tested first because it contains "vuxexe". The other order would give a
    // driver executable the wrong flag. Matching is by case-insensitive substring, so
    // "DriverVuxExe64.exe" sets DRIVERVUXEXE.
    if (strcasestr(pszExecutable, "drivervuxexe") != nullptr) {
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATIONDRIVERVUXEXE, "1");
    } else if (strcasestr(pszExecutable, "vuxexe") != nullptr) {
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATIONVUXEXE, "1");
    }
    const char *pszForced = a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPROGRAMNAME);
    // The real program is logged before ForceProgramName replaces it. From here on, both the
    // APPLICATION tag and the client flags follow the forced name.
    if (pszForced[0] != '\0') {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Real program is...<%s>", poscfgblock->m_szApplication);
        OsFilePathCopy(poscfgblock->m_szApplication, sizeof(poscfgblock->m_szApplication), pszForced);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Program is...<%s>", poscfgblock->m_szApplication);
    a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, poscfgblock->m_szApplication);
    const char *pszProgram = FileNameOf(poscfgblock->m_szApplication);
    // Compares the whole file-name part with each entry and stops at the first match. A program
    // that matches nothing sets no client flag.
    for (const ProgramFlag &programflag : s_aprogramflag) {
        if (strcasecmp(pszProgram, programflag.pszName) != 0) {
            continue;
        }
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, programflag.lTag, "1");
        // The imaging clients also get units behaviour 1, in the block and in the table. This
        // overrides the built-in "2" and anything from "const.ini".
        if (programflag.lTag == OS_CFGTAG_APPLICATIONIMAGING) {
            SStrFromNum(1, poscfgblock->m_szUnitsBehavior, sizeof(poscfgblock->m_szUnitsBehavior), 10);
            a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUNITSBEHAVIOR, poscfgblock->m_szUnitsBehavior);
        }
        break;
    }
    // Either module being loaded in the process is enough to set the WHQL flag.
    if (OsPlatModuleLoaded("firmwarewia.dll") || OsPlatModuleLoaded("devicewia.dll")) {
        a_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATIONWHQL, "1");
    }
}

void StartManageLogDirectories(COsCfgImpl *a_poscfgimpl)
{
    // Only a process whose s_blargumentsowner is non-zero starts the clean-up thread.
    if (s_blargumentsowner == 0) {
        return;
    }
    // Allocation failure is not fatal: the function returns quietly and the log folders simply go
    // unmanaged.
    COsThread *posthread = new (std::nothrow) COsThread();
    if (posthread == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posthread),
                 static_cast<int>(sizeof(COsThread)), "COsThread");
    // Stored before Start, so a later SetDefaults can find and stop this thread through
    // StopManageLogDirectories.
    a_poscfgimpl->m_poscfgblock->m_posthreadManageLogDirectories = posthread;
    // The thread procedure receives this COsCfgImpl, so it reads the finished table.
    posthread->Start("managelogdirectories", OsCfgManageLogDirectoriesProc, a_poscfgimpl);
}

} // namespace

// Rebuilds the whole configuration table. Built-in values go first, "const.ini" is layered on top,
// and then the entries the file may not change are set. The order of the calls below matters.
void COsCfgImpl::SetDefaults()
{
    OsCfgBlock *poscfgblock = m_poscfgblock;
    // A repeated run keeps one clean-up thread, and the folders and table
    // change under no reader: the earlier thread ends first.
    StopManageLogDirectories();
    // Prepares the short name and the brand before the folders and the brand fields are used
    // below.
    OsNameShort();
    LoadBrand();
    // Without folders the built-in values still hold; only what needs the
    // folders ("const.ini", the log's file, the clean-up) is skipped.
    bool blDirectories = SetDirectories(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) == OS_STS_SUCCESS;
    if (!blDirectories) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetDirectories failed...");
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Setting configuration defaults...");
    // Clears the item table and both file-data buffers, so nothing from an earlier run survives
    // before the built-in values refill them.
    memset(poscfgblock->m_pszItems, 0, sizeof(poscfgblock->m_pszItems));
    memset(poscfgblock->m_szFileData, 0, sizeof(poscfgblock->m_szFileData));
    memset(poscfgblock->m_szFileDataLegacy, 0, sizeof(poscfgblock->m_szFileDataLegacy));
    StoreBuiltIn(this);
    int32_t lMajor = DecimalOf(this, OS_CFGTAG_VERSION_MAJORNUM);
    int32_t lMinor = DecimalOf(this, OS_CFGTAG_VERSION_MINORNUM);
    if (blDirectories) {
        ReadConstInis(this);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Done setting configuration defaults...");
    // Compares numbers, not text. If the built-in major is "2", a file value of "02" still parses
    // as 2 and sets no override, while "3" sets it.
    if (DecimalOf(this, OS_CFGTAG_VERSION_MAJORNUM) != lMajor ||
        DecimalOf(this, OS_CFGTAG_VERSION_MINORNUM) != lMinor) {
        poscfgblock->m_blVersionOverride = 1;
    }
    // Only "const.ini" can have set DESKTOPDIRECTORY by now, since no built-in list names it and
    // StoreFolders comes later.
    const char *pszDesktop = Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DESKTOPDIRECTORY);
    if (pszDesktop[0] != '\0') {
        // The text lives in the file data, which the copies leave alone.
        OsFilePathCopy(poscfgblock->m_szDesktopDirectory, OS_CFG_PATHSIZE, pszDesktop);
        // Both desktop members take the file's folder, so StoreFolders writes that folder back in
        // place of the ones SetDirectories found.
        OsFilePathCopy(poscfgblock->m_szSharedDesktopDirectory, OS_CFG_PATHSIZE, pszDesktop);
    }
    StoreFolders(this);
    if (blDirectories) {
        // Runs after "const.ini" and StoreFolders, so DEBUG and DEBUGFILTER from the file take
        // effect and the log moves to this run's file.
        ConfigureLog(this);
    }
    StoreBrand(this);
    // Must follow StoreFolders, because FileFolder reads the common and user folders from the
    // table.
    StoreFiles(this);
    StoreZivaRizudVersion(this);
    // Follows "const.ini", so its FORCEPROGRAMNAME is already in the table.
    DetectProgram(this);
    if (blDirectories) {
        // Starts last, once the table and the folders are complete.
        StartManageLogDirectories(this);
    }
}
