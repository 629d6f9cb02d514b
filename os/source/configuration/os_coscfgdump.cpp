// The configuration dump "zvsoscfg": the environment, the system facts,
// every setting and every folder member, written for people reading a
// support case. Nothing reads it back.
#include <cstring>

#include "environment.h"
#include "filereplace.h"
#include "lasterror.h"
#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_coscfginfo.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "security.h"

namespace {

// Lines of the settings are formatted in this many bytes; a long value is
// cut so that its line still fits.
constexpr size_t SIZET_LINE = 1023;
// Width of the name column in WriteItem; its format string spells the same 48, so both must change
// together.
constexpr int L_NAMEWIDTH = 48;
// Column at which a fact's value starts; the dots string is checked against it at compile time.
constexpr size_t SIZET_FACTWIDTH = 38;
// Size of the "ZVS_OSCFGDIR" buffer; the dump name buffer is this plus a path size, so either
// naming route fits.
constexpr size_t SIZET_OSCFGDIR = 1024;
// The last section 1 tag written: 304 to 307 hold passwords.
constexpr int32_t L_LASTMAINTAG = OS_CFGTAG_PDFRASTERPFXFILE03;

// The dump uses "\r\n" line ends throughout, whatever the platform.
constexpr char s_szheadingenvironment[] = "\r\n*** Environmentals ***************************************\r\n\r\n";
constexpr char s_szheadinginfo[] = "\r\n*** CFG Info *********************************************\r\n\r\n";
constexpr char s_szheadingitems[] = "\r\n*** OS Library Items *************************************\r\n";
constexpr char s_szheadingnolocal[] = "\r\n*** There are no local items ************************\r\n";
constexpr char s_szheadinglocal[] = "\r\n*** Local Items *************************************\r\n";
constexpr char s_szheadingdirectories[] = "\r\n*** Directories *************************************\r\n";
// Written before the first group of folder members and after each group.
constexpr char s_szgroupend[] = "---\r\n";

// Picks the getter and the printf form: text, an unsigned 64-bit count, the load as unsigned long,
// and other numbers as int.
enum EFACT { FACT_TEXT, FACT_LONGLONG, FACT_LOAD, FACT_LONG };

// The name column shows pszName, which spells the item's enum name.
struct Fact {
    const char *pszName;
    EOSCFGINFO eoscfginfo;
    EFACT efact;
};

// In the order people are used to, not the order of the items.
constexpr Fact s_afact[] = {
    {"OS_CFGINFO_OS_BUILDSTRING", OS_CFGINFO_OS_BUILDSTRING, FACT_TEXT},
    {"OS_CFGINFO_OS_NAMESTRING", OS_CFGINFO_OS_NAMESTRING, FACT_TEXT},
    {"OS_CFGINFO_OS_NAMERAWSTRING", OS_CFGINFO_OS_NAMERAWSTRING, FACT_TEXT},
    {"OS_CFGINFO_OS_VERSIONSTRING", OS_CFGINFO_OS_VERSIONSTRING, FACT_TEXT},
    {"OS_CFGINFO_OS_KERNELVERSIONSTRING", OS_CFGINFO_OS_KERNELVERSIONSTRING, FACT_TEXT},
    {"OS_CFGINFO_OS_USERNAME", OS_CFGINFO_OS_USERNAME, FACT_TEXT},
    {"OS_CFGINFO_MEM_TOTALPHYSICAL", OS_CFGINFO_MEM_TOTALPHYSICAL, FACT_LONGLONG},
    {"OS_CFGINFO_MEM_AVAILABLEPHYSICAL", OS_CFGINFO_MEM_AVAILABLEPHYSICAL, FACT_LONGLONG},
    {"OS_CFGINFO_MEM_TOTALVIRTUAL", OS_CFGINFO_MEM_TOTALVIRTUAL, FACT_LONGLONG},
    {"OS_CFGINFO_MEM_AVAILABLEVIRTUAL", OS_CFGINFO_MEM_AVAILABLEVIRTUAL, FACT_LONGLONG},
    {"OS_CFGINFO_MEM_TOTALPAGEFILE", OS_CFGINFO_MEM_TOTALPAGEFILE, FACT_LONGLONG},
    {"OS_CFGINFO_MEM_AVAILABLEPAGEFILE", OS_CFGINFO_MEM_AVAILABLEPAGEFILE, FACT_LONGLONG},
    {"OS_CFGINFO_MEM_LOAD", OS_CFGINFO_MEM_LOAD, FACT_LOAD},
    {"OS_CFGINFO_CPU_CACHESIZE", OS_CFGINFO_CPU_CACHESIZE, FACT_LONG},
    {"OS_CFGINFO_CPU_FAMILY", OS_CFGINFO_CPU_FAMILY, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_3DNOW", OS_CFGINFO_CPU_IS_3DNOW, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_FPU", OS_CFGINFO_CPU_IS_FPU, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_HYPERTHREADING", OS_CFGINFO_CPU_IS_HYPERTHREADING, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_MMX", OS_CFGINFO_CPU_IS_MMX, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_POPCNT", OS_CFGINFO_CPU_IS_POPCNT, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_SSE", OS_CFGINFO_CPU_IS_SSE, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_SSE2", OS_CFGINFO_CPU_IS_SSE2, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_SSE3", OS_CFGINFO_CPU_IS_SSE3, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_SSE41", OS_CFGINFO_CPU_IS_SSE41, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_SSE42", OS_CFGINFO_CPU_IS_SSE42, FACT_LONG},
    {"OS_CFGINFO_CPU_IS_SSE4A", OS_CFGINFO_CPU_IS_SSE4A, FACT_LONG},
    {"OS_CFGINFO_CPU_LEVEL", OS_CFGINFO_CPU_LEVEL, FACT_LONG},
    {"OS_CFGINFO_CPU_MACHINEBITS", OS_CFGINFO_CPU_MACHINEBITS, FACT_LONG},
    {"OS_CFGINFO_CPU_MHZ", OS_CFGINFO_CPU_MHZ, FACT_LONG},
    {"OS_CFGINFO_CPU_MODEL", OS_CFGINFO_CPU_MODEL, FACT_LONG},
    {"OS_CFGINFO_CPU_MODELSTRING", OS_CFGINFO_CPU_MODELSTRING, FACT_TEXT},
    {"OS_CFGINFO_CPU_PROCESSBITS", OS_CFGINFO_CPU_PROCESSBITS, FACT_LONG},
    {"OS_CFGINFO_CPU_STEPPING", OS_CFGINFO_CPU_STEPPING, FACT_LONG},
    {"OS_CFGINFO_CPU_TOTAL", OS_CFGINFO_CPU_TOTAL, FACT_LONG},
    {"OS_CFGINFO_CPU_VENDORSTRING", OS_CFGINFO_CPU_VENDORSTRING, FACT_TEXT},
    {"OS_CFGINFO_CPU_HYPERVENDORSTRING", OS_CFGINFO_CPU_HYPERVENDORSTRING, FACT_TEXT},
};

// A member line, or a group's end when the name is null.
struct Member {
    // Null marks the end of a group in the folder table.
    const char *pszName;
    // Points at the block member's own text; the table is built just before writing, so it shows
    // the current values.
    const char *pszValue;
};

// Writes the text without its terminator; the write status is not checked.
void WriteText(OsPlatReplace *a_posplatreplace, const char *a_szText)
{
    OsPlatReplaceWrite(a_posplatreplace, a_szText, strlen(a_szText));
}

// The environment as the process holds it; false when it cannot be had.
bool WriteEnvironment(OsPlatReplace *a_posplatreplace)
{
    // Without the block nothing more is written here, and Dump then skips every later section.
    char *pszBlock = OsPlatGetEnvironmentStrings();
    if (pszBlock == nullptr) {
        return false;
    }
    // The block holds entries each ended by a nul; the walk steps past each terminator, stops at
    // the first empty entry, and writes each entry on its own line before the block is freed.
    for (const char *pszEntry = pszBlock; *pszEntry != '\0'; pszEntry += strlen(pszEntry) + 1) {
        WriteText(a_posplatreplace, pszEntry);
        WriteText(a_posplatreplace, "\r\n");
    }
    OsPlatFreeEnvironmentStrings(pszBlock);
    return true;
}

// Writes each fact as its name, dots up to column 38 and the value: "OS_CFGINFO_MEM_LOAD" has 19
// characters and gets 19 dots.
void WriteFacts(OsPlatReplace *a_posplatreplace)
{
    static const char s_szdots[] = "......................................";
    static_assert(sizeof(s_szdots) - 1 == SIZET_FACTWIDTH, "fact names are padded to 38");
    for (const Fact &fact : s_afact) {
        // Names must stay shorter than 38 characters for the count to be positive; the longest
        // here has 33.
        int lDots = static_cast<int>(SIZET_FACTWIDTH - strlen(fact.pszName));
        switch (fact.efact) {
        case FACT_TEXT:
            OsPlatReplacePrintf(a_posplatreplace, "%s%.*s%s\r\n", fact.pszName, lDots, s_szdots,
                              COsCfg::InfoGetString(fact.eoscfginfo, 0, false));
            break;
        case FACT_LONGLONG:
            OsPlatReplacePrintf(a_posplatreplace, "%s%.*s%llu\r\n", fact.pszName, lDots, s_szdots,
                              static_cast<unsigned long long>(COsCfg::InfoGetLongLong(fact.eoscfginfo, 0, false)));
            break;
        case FACT_LOAD:
            OsPlatReplacePrintf(a_posplatreplace, "%s%.*s%lu\r\n", fact.pszName, lDots, s_szdots,
                              static_cast<unsigned long>(COsCfg::InfoGetLong(fact.eoscfginfo, 0, false)));
            break;
        case FACT_LONG:
            OsPlatReplacePrintf(a_posplatreplace, "%s%.*s%d\r\n", fact.pszName, lDots, s_szdots,
                              static_cast<int>(COsCfg::InfoGetLong(fact.eoscfginfo, 0, false)));
            break;
        }
    }
}

// The first row's name of that id, null when none has it.
const char *NameOfId(const OsCfgName *a_poscfgname, uint32_t a_u32Id)
{
    // Walks a table ended by a row with a null name; with duplicate ids the first row wins.
    for (; a_poscfgname->pszName != nullptr; ++a_poscfgname) {
        if (a_poscfgname->u32Id == a_u32Id) {
            return a_poscfgname->pszName;
        }
    }
    return nullptr;
}

// "%-48s <%s>\r\n", the value cut so that the line fits its buffer.
void WriteItem(OsPlatReplace *a_posplatreplace, const char *a_szName, const char *a_szValue)
{
    char szLine[SIZET_LINE];
    // The name is counted up to 511 characters, so at most half the line goes to it.
    int lName = static_cast<int>(strnlen(a_szName, SIZET_LINE / 2));
    // Room for the value: 1022 bytes minus the wider of name and column, minus the 5 characters of
    // " <>\r\n"; a 20-character name leaves 1022 - 48 - 5 = 969 characters.
    int lRoom = static_cast<int>(SIZET_LINE - 1) - (lName > L_NAMEWIDTH ? lName : L_NAMEWIDTH) -
                static_cast<int>(strlen(" <>\r\n"));
    int lLength = SStrPrintf(szLine, sizeof(szLine), "%-48.*s <%.*s>\r\n", lName, a_szName, lRoom, a_szValue);
    // A failed or empty format writes nothing.
    if (lLength > 0) {
        OsPlatReplaceWrite(a_posplatreplace, szLine, static_cast<size_t>(lLength));
    }
}

// Writes the main section's tags from 1 to L_LASTMAINTAG, the supported sizes and the JPEG
// quantisation tables, each value through Get.
void WriteLibraryItems(OsPlatReplace *a_posplatreplace, COsCfgImpl *a_poscfgimpl)
{
    char szName[64];
    WriteText(a_posplatreplace, s_szheadingitems);
    WriteText(a_posplatreplace, "\r\nOS_CFGSECTION_MAIN\r\n");
    for (int32_t lTag = 1; lTag <= L_LASTMAINTAG; ++lTag) {
        const char *pszName = NameOfId(s_aoscfgtag, static_cast<uint32_t>(lTag));
        if (pszName == nullptr) {
            // An unnamed tag is shown by its number, e.g. tag 26 as "0x00001a".
            SStrPrintf(szName, sizeof(szName), "0x%06x", static_cast<unsigned>(lTag));
            pszName = szName;
        }
        WriteItem(a_posplatreplace, pszName, a_poscfgimpl->Get(OS_CFGSECTION_MAIN, lTag));
    }
    WriteText(a_posplatreplace, "\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\n");
    for (int32_t lTag = OS_CFGTAG_N0; lTag <= OS_CFGTAG_N50; ++lTag) {
        // Size tags are named by their offset from N0: "N00" to "N50".
        SStrPrintf(szName, sizeof(szName), "N%02d", static_cast<int>(lTag - OS_CFGTAG_N0));
        WriteItem(a_posplatreplace, szName, a_poscfgimpl->Get(OS_CFGSECTION_SUPPORTEDSIZES, lTag));
    }
    WriteText(a_posplatreplace, "\r\nOS_CFGSECTION_ZVS_ALL\r\n");
    for (int32_t lTag = OS_CFGTAG_JPEGQUANTIZATION_Y_00; lTag <= OS_CFGTAG_JPEGQUANTIZATION_CBCR_100; ++lTag) {
        int32_t lOffset = lTag - OS_CFGTAG_JPEGQUANTIZATION_Y_00;
        // Y and CBCR tags alternate, and each pair steps the quality by 5: offsets 0, 1, 2, 3 give
        // Y_00, CBCR_00, Y_05, CBCR_05, and offset 41 gives CBCR_100.
        SStrPrintf(szName, sizeof(szName), "OS_CFGTAG_JPEGQUANTIZATION_%s_%02d", lOffset % 2 == 0 ? "Y" : "CBCR",
                   static_cast<int>(lOffset / 2 * 5));
        WriteItem(a_posplatreplace, szName, a_poscfgimpl->Get(OS_CFGSECTION_ZVS_ALL, lTag));
    }
}

// Writes the caller's own sections and tags, named through the block's tables with ids offset by
// OS_CFG_CALLERBASE.
void WriteLocalItems(OsPlatReplace *a_posplatreplace, COsCfgImpl *a_poscfgimpl)
{
    const OsCfgBlock *poscfgblock = a_poscfgimpl->m_poscfgblock;
    // With no sections only the "no local items" heading is written.
    if (poscfgblock->m_lCfgSectionCount == 0) {
        WriteText(a_posplatreplace, s_szheadingnolocal);
        return;
    }
    WriteText(a_posplatreplace, s_szheadinglocal);
    char szName[64];
    // Indexes start at 1 and stop below the count, so index 0 is never written; a count of 1
    // writes the heading and no section.
    for (int32_t lSection = 1; lSection < poscfgblock->m_lCfgSectionCount; ++lSection) {
        const char *pszSection =
            NameOfId(poscfgblock->m_poscfgsection, static_cast<uint32_t>(OS_CFG_CALLERBASE + lSection));
        if (pszSection != nullptr) {
            OsPlatReplacePrintf(a_posplatreplace, "\r\n[%s]\r\n", pszSection);
        } else {
            // The fallback shows the index, not the id with OS_CFG_CALLERBASE added that the
            // lookup used.
            OsPlatReplacePrintf(a_posplatreplace, "\r\n[0x%06x]\r\n", static_cast<unsigned>(lSection));
        }
        for (int32_t lTag = 1; lTag < poscfgblock->m_lCfgTagCount; ++lTag) {
            const char *pszTag = NameOfId(poscfgblock->m_poscfgtag, static_cast<uint32_t>(OS_CFG_CALLERBASE + lTag));
            if (pszTag == nullptr) {
                SStrPrintf(szName, sizeof(szName), "0x%06x", static_cast<unsigned>(lTag));
                pszTag = szName;
            }
            WriteItem(a_posplatreplace, pszTag, a_poscfgimpl->Get(OS_CFG_CALLERBASE + lSection, OS_CFG_CALLERBASE + lTag));
        }
    }
}

// Writes every folder, file and brand member as "name= <value>" in groups, names padded to 36.
void WriteDirectories(OsPlatReplace *a_posplatreplace, const OsCfgBlock *a_poscfgblock)
{
    const OsCfgBlock &b = *a_poscfgblock;
    const OsCfgBrand &brand = b.m_oscfgbrand;
    // m_szLibraryName is a pointer and may be null; it is written as an empty value then.
    const Member amember[] = {
        {"m_szSystemDirectory", b.m_szSystemDirectory},
        {"m_szHomeDirectory", b.m_szHomeDirectory},
        {"m_szLibraryPath", b.m_szLibraryPath},
        {nullptr, nullptr},
        {"m_szLegacyRootWriteableDirectory", b.m_szLegacyRootWriteableDirectory},
        {"m_szLegacyRootCommonDirectory", b.m_szLegacyRootCommonDirectory},
        {"m_szLegacyRootModelDirectory", b.m_szLegacyRootModelDirectory},
        {"m_szLegacyCommonDirectory", b.m_szLegacyCommonDirectory},
        {"m_szLegacyDeviceDirectory", b.m_szLegacyDeviceDirectory},
        {"m_szLegacyUserDirectory", b.m_szLegacyUserDirectory},
        {nullptr, nullptr},
        {"m_szUserRootWriteableDirectory", b.m_szUserRootWriteableDirectory},
        {"m_szUserRootCommonDirectory", b.m_szUserRootCommonDirectory},
        {"m_szUserRootModelDirectory", b.m_szUserRootModelDirectory},
        {nullptr, nullptr},
        {"m_szSharedRootWriteableDirectory", b.m_szSharedRootWriteableDirectory},
        {"m_szSharedRootCommonDirectory", b.m_szSharedRootCommonDirectory},
        {"m_szSharedRootModelDirectory", b.m_szSharedRootModelDirectory},
        {"m_szSharedCommonDirectory", b.m_szSharedCommonDirectory},
        {"m_szSharedDeviceDirectory", b.m_szSharedDeviceDirectory},
        {"m_szSharedUserDirectory", b.m_szSharedUserDirectory},
        {nullptr, nullptr},
        {"m_szRootWriteableDirectory", b.m_szRootWriteableDirectory},
        {"m_szRootCommonDirectory", b.m_szRootCommonDirectory},
        {"m_szRootModelDirectory", b.m_szRootModelDirectory},
        {"m_szCommonDirectory", b.m_szCommonDirectory},
        {"m_szUserDirectory", b.m_szUserDirectory},
        {"m_szDriverDirectory", b.m_szDriverDirectory},
        {"m_szLogDirectory", b.m_szLogDirectory},
        {"m_szFwDirectory", b.m_szFwDirectory},
        {"m_szPelkoDirectory", b.m_szPelkoDirectory},
        {"m_szUiDirectory", b.m_szUiDirectory},
        {"m_szTmpDirectory", b.m_szTmpDirectory},
        {nullptr, nullptr},
        {"m_szSimulatorFilename", b.m_szSimulatorFilename},
        {nullptr, nullptr},
        {"m_szConfigFilenameConstIni", b.m_szConfigFilenameConstIni},
        {"m_szSharedConfigFilenameConstIni", b.m_szSharedConfigFilenameConstIni},
        {"m_szLegacyConfigFilenameConstIni", b.m_szLegacyConfigFilenameConstIni},
        {"m_szLogFilename", b.m_szLogFilename},
        {"m_szGuiFilename", b.m_szGuiFilename},
        {nullptr, nullptr},
        {"m_szDesktopDirectory", b.m_szDesktopDirectory},
        {"m_szSharedDesktopDirectory", b.m_szSharedDesktopDirectory},
        {"m_szMultimediaDirectory", b.m_szMultimediaDirectory},
        {"m_szVirtualizedDirectory", b.m_szVirtualizedDirectory},
        {nullptr, nullptr},
        {"m_szApplication", b.m_szApplication},
        {nullptr, nullptr},
        {"m_szFudge", b.m_szFudge},
        {"m_szRootDirectory", brand.m_szRootDirectory},
        {"m_szModelDirectory", b.m_szModelDirectory},
        {"m_szModelDirectoryReal", b.m_szModelDirectoryReal},
        {"m_szProgramFileName", b.m_szProgramFileName},
        {"m_szLibraryName", b.m_szLibraryName != nullptr ? b.m_szLibraryName : ""},
        {"m_szLogTimeStamp", b.m_szLogTimeStamp},
        {nullptr, nullptr},
        {"m_szFileData", b.m_szFileData},
        {"m_szFileDataLegacy", b.m_szFileDataLegacy},
        {"m_szUnitsBehavior", b.m_szUnitsBehavior},
        {nullptr, nullptr},
        {"m_szLogDebug", b.m_szLogDebug},
        {"m_szLogFilter", b.m_szLogFilter},
        {"m_szDebugDisplayLength", b.m_szDebugDisplayLength},
        {"m_szForceSocketMonitorTimeout", b.m_szForceSocketMonitorTimeout},
        {"m_szForceUsbMonitorTimeout", b.m_szForceUsbMonitorTimeout},
        {"m_szUiTimeout", b.m_szUiTimeout},
        {nullptr, nullptr},
        {"m_szCompanyName", brand.m_szCompanyName},
        {"m_szCompanyNameShort", brand.m_szCompanyNameShort},
        {"m_szCopyright", brand.m_szCopyright},
        {"m_szProductFamily", brand.m_szProductFamily},
        {"m_szProductName", brand.m_szProductName},
        {"m_szServiceName", brand.m_szServiceName},
        {nullptr, nullptr},
    };
    WriteText(a_posplatreplace, s_szheadingdirectories);
    WriteText(a_posplatreplace, "\r\n");
    WriteText(a_posplatreplace, s_szgroupend);
    // Each group-end row writes "---", so with the one before the loop the list opens and closes
    // with it.
    for (const Member &member : amember) {
        if (member.pszName == nullptr) {
            WriteText(a_posplatreplace, s_szgroupend);
        } else {
            OsPlatReplacePrintf(a_posplatreplace, "%-36s= <%s>\r\n", member.pszName, member.pszValue);
        }
    }
}

// The folder's "zvsoscfg" (with "_" and the real model folder for the
// utilities) and ".txt"; with "ZVS_OSCFGDIR" a new file per call in that
// folder, named with the time.
void DumpFileName(COsCfgImpl *a_poscfgimpl, const char *a_szFolder, char *a_szName, size_t a_sizetName)
{
    // With "ZVS_OSCFGDIR" set the name is "<dir>/zvsoscfg_<time>.txt" and a_szFolder is not used;
    // otherwise "<folder>/zvsoscfg.txt", or for a utility with real model "m100"
    // "<folder>/zvsoscfg_m100.txt".
    char szOscfgDir[SIZET_OSCFGDIR] = {};
    GetEnv("ZVS_OSCFGDIR", "", sizeof(szOscfgDir), szOscfgDir, false);
    // The named folder is not created here; Dump makes only the folder it was given.
    if (szOscfgDir[0] != '\0') {
        OsTimeRecord timerecord = {};
        char szTime[20] = {};
        OsTimeSystem(&timerecord, nullptr);
        OsTimeFormat(&timerecord, szTime, sizeof(szTime));
        SStrPrintf(a_szName, a_sizetName, "%s/zvsoscfg_%s.txt", szOscfgDir, szTime);
        return;
    }
    SStrCpy(a_szName, a_sizetName, a_szFolder);
    PathAppend(a_szName, a_sizetName, "zvsoscfg");
    EOSCFGENTITY eoscfgentity = a_poscfgimpl->m_poscfgblock->m_eoscfgentity;
    if (eoscfgentity == OS_CFGENTITY_UTILITY || eoscfgentity == OS_CFGENTITY_APPUTILITY) {
        SStrCat(a_szName, a_sizetName, "_");
        // The real model name is read through Get from the main section.
        SStrCat(a_szName, a_sizetName, a_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL));
    }
    SStrCat(a_szName, a_sizetName, ".txt");
}

} // namespace

// Writes the dump into a_szFolder, or into the log folder published as a main setting when
// a_szFolder is null.
EOSSTS COsCfgImpl::Dump(const char *a_szFolder)
{
    char szFolder[OS_CFG_PATHSIZE];
    OsFilePathCopy(szFolder, sizeof(szFolder),
                   a_szFolder != nullptr ? a_szFolder : Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY));
    // An existing folder counts as success; any other failure returns OS_STS_CANNOTMAKE before any
    // file is touched.
    EOSSTS eossts = OsFileCreateDirectory(szFolder, nullptr);
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_ALREADYEXISTS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Error creating...<%s>", szFolder);
        return OS_STS_CANNOTMAKE;
    }
    char szName[SIZET_OSCFGDIR + OS_CFG_PATHSIZE] = {};
    DumpFileName(this, szFolder, szName, sizeof(szName));
    // The environment may hold credentials: the file is its owner's only,
    // whatever an older dump allowed, and a link planted at its name is
    // replaced, never written through.
    OsPlatReplace osplatreplace;
    if (OsPlatReplaceBegin(szName, OS_PLATSECURITY_DEFAULTMODE, OS_PLATREPLACE_OWNMODE, &osplatreplace) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Error creating...<%s>", szName);
        return OS_STS_CANNOTMAKE;
    }
    WriteText(&osplatreplace, s_szheadingenvironment);
    // When the environment cannot be had, only the first heading is written, yet the file is still
    // committed and Dump then returns OS_STS_FAIL.
    bool blEnvironment = WriteEnvironment(&osplatreplace);
    if (blEnvironment) {
        WriteText(&osplatreplace, s_szheadinginfo);
        WriteFacts(&osplatreplace);
        WriteLibraryItems(&osplatreplace, this);
        WriteLocalItems(&osplatreplace, this);
        WriteDirectories(&osplatreplace, m_poscfgblock);
    }
    // Renamed into place only when whole: a full disk keeps the older dump.
    if (OsPlatReplaceCommit(&osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Error creating...%u <%s>", OsPlatGetLastError(), szName);
        return OS_STS_CANNOTMAKE;
    }
    // OS_STS_SUCCESS only when the environment was written and the commit succeeded.
    return blEnvironment ? OS_STS_SUCCESS : OS_STS_FAIL;
}
