/*
 * Builds the USB device-configuration XML text for a driver library and looks up device entries in
 * it. OsUsbDeviceConfig reads the library's DEVICECONFIG resource. For a WIA host it also locates
 * the driver's INF through OsUsbFindDriverInf, which caches the text under s_mutexInf.
 * OsUsbDeviceConfigAddInf then turns the INF's model lines into extra <device> entries, each
 * cloned from an entry already in the list, and inserts them before </devicelist>.
 * OsUsbDeviceConfigFindEntry picks one entry by vendor and product id, and CheckDeviceConfig
 * passes that entry to the trust check before a found device is used.
 */
#include "os_cosusbdeviceconfig.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "knownfolder.h"
#include "modulefile.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosfiletrust.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "usb/session/os_cosusbimpl.h"

namespace {

// Caps on the INF text, on the list the new entries are built from, and on how many INF lines and
// entries are looked at.
constexpr size_t kInfSize = 65536;
constexpr size_t kInfNameWindow = 128;
constexpr size_t kListMax = 65536;
constexpr size_t kMaxLines = 8192;
constexpr size_t kMaxSectionLines = 32;
constexpr size_t kMaxEntries = 32;
constexpr size_t kPidSize = 32;
constexpr size_t kModelSize = 64;
constexpr size_t kNameSize = 64;
// A name escaped for the document: every character may become "&amp;".
constexpr size_t kEscapedSize = kNameSize * 5;
constexpr size_t kTemplateSize = 2048;
// A template with its names replaced and its product id set.
constexpr size_t kWorkSize = kTemplateSize * 4;
constexpr size_t kIdSize = 16;
constexpr char kModelsHeader[] = "[Models.ntamd64]";
constexpr char kStringsHeader[] = "[Strings]";
constexpr char kListEnd[] = "</devicelist>";

// Guards s_szInfPath and s_pszInf, which OsUsbFindDriverInf and OsUsbDeviceConfigTerminateStatic
// share.
std::mutex s_mutexInf;
char s_szInfPath[OS_FILE_PATHSIZE];
// Null until a search ran; then the INF found, or an empty text.
char *s_pszInf = nullptr;

void FreeText(char *a_psz)
{
    if (a_psz != nullptr) {
        OsMemFree(a_psz, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

char *AllocText(size_t a_sizetBytes)
{
    return static_cast<char *>(OsMemAlloc(a_sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
}

// "device.so" becomes "devicewia.so"; a file name without a '.' stays.
void WiaLibrary(char *a_szLibrary, size_t a_sizetLibrary)
{
    char *pszName = strrchr(a_szLibrary, '/');
    char *pszDot = strrchr(pszName != nullptr ? pszName : a_szLibrary, '.');
    if (pszDot == nullptr) {
        return;
    }
    *pszDot = '\0';
    SStrCat(a_szLibrary, a_sizetLibrary, "wia");
    OsFilePathAddDll(a_szLibrary, a_sizetLibrary);
    OS_LOG_DEBUG(4, "updated for whql...<%s>", a_szLibrary);
}

// The resource's bytes, a terminator and a_sizetRoom spare bytes; an empty
// text when it cannot be read, null without memory.
char *ReadResource(const char *a_szModule, size_t a_sizetRoom)
{
    COsResource osresource;
    if (osresource.Open(a_szModule, "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA) != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(4, "Open failed...<%s>", a_szModule);
        return AllocText(1);
    }
    uint32_t u32Size = osresource.GetSize();
    if (u32Size > OS_USBDEVICECONFIG_MAX || osresource.GetData() == nullptr) {
        OS_LOG(1, "DEVICECONFIG too big...<%s> %u", a_szModule, u32Size);
        return AllocText(1);
    }
    // The spare bytes stay after the copied text so OsUsbDeviceConfigAddInf can grow the document
    // in place.
    char *pszText = AllocText(u32Size + 1 + a_sizetRoom);
    if (pszText == nullptr) {
        OS_LOG(1, "OsMemAlloc failed...<%s>", a_szModule);
        return AllocText(1);
    }
    memcpy(pszText, osresource.GetData(), u32Size);
    return pszText;
}

// The driver folder's INF name: the library's folder, or the one above it
// when that folder is "lib", and ".inf". Empty without a folder.
void InfName(const char *a_szLibrary, char *a_szName, size_t a_sizetName)
{
    a_szName[0] = '\0';
    char szPath[OS_FILE_PATHSIZE];
    OsFilePathCopy(szPath, sizeof(szPath), a_szLibrary);
    // At most two folders are stripped: when the library's own folder is "lib", its parent names
    // the INF, so "drv/lib/device.so" gives "drv.inf".
    for (int l = 0; l < 2; ++l) {
        size_t sizetFolder = 0;
        OsFilePathSplit(szPath, &sizetFolder, nullptr);
        szPath[sizetFolder] = '\0';
        char *pszLast = strrchr(szPath, '/');
        if (strcmp(pszLast != nullptr ? pszLast + 1 : szPath, "lib") != 0) {
            break;
        }
    }
    char *pszLast = strrchr(szPath, '/');
    const char *pszFolder = pszLast != nullptr ? pszLast + 1 : szPath;
    if (pszFolder[0] != '\0') {
        SStrPrintf(a_szName, a_sizetName, "%s.inf", pszFolder);
    }
}

// Reads at most kInfSize - 1 bytes of a regular file into the zeroed buffer.
bool ReadInf(const char *a_szPath, char *a_szBuffer)
{
    // Zeroing first and reading one byte short keeps the text terminated whatever length is read.
    memset(a_szBuffer, 0, kInfSize);
    COsFile osfile;
    if (osfile.Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) != OS_STS_SUCCESS ||
        !osfile.IsRegular()) {
        return false;
    }
    uint32_t u32Read = 0;
    if (osfile.Read(a_szBuffer, kInfSize - 1, &u32Read) != OS_STS_SUCCESS) {
        OS_LOG(1, "ReadFile failed...<%s>", a_szPath);
        memset(a_szBuffer, 0, kInfSize);
        return false;
    }
    return true;
}

// Searches the INFs for the name: the text found, else an empty text; null
// without memory. Sets s_szInfPath on a match.
char *SearchInf(const char *a_szInfName)
{
    char *pszBuffer = AllocText(kInfSize);
    if (pszBuffer == nullptr || a_szInfName[0] == '\0') {
        return pszBuffer;
    }
    char szPattern[OS_FILE_PATHSIZE];
    if (OsCfgKnownFolder(OS_PLAT_CSIDL_WINDOWS, szPattern, sizeof(szPattern)) != OS_STS_SUCCESS ||
        PathAppend(szPattern, sizeof(szPattern), "inf/oem*.inf") == 0) {
        return pszBuffer;
    }
    OsFileInfo osfileinfo{};
    bool blFound = false;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && !blFound;
         eossts = OsFileFindNext(&osfileinfo)) {
        // Files are tried in the order the find returns them; the loop stops at the first whose
        // text holds the name, looked for with the kInfNameWindow window, and the buffer keeps
        // that file's text.
        blFound = osfileinfo.eosfiletype == OS_FILETYPE_FILE && ReadInf(osfileinfo.szPath, pszBuffer) &&
                  StrNstr(pszBuffer, a_szInfName, kInfNameWindow) != nullptr;
        if (blFound) {
            SStrCpy(s_szInfPath, sizeof(s_szInfPath), osfileinfo.szPath);
        }
    }
    OsFileFindClose(&osfileinfo);
    if (!blFound) {
        // Without a match the buffer still holds the last file read, so it is cut to an empty
        // text, which callers treat as no INF.
        pszBuffer[0] = '\0';
    }
    return pszBuffer;
}

// One model the INF adds: its product-id element, the model line's name
// (the text before its '=', escaped) and its friendly name as the document
// writes it.
struct InfEntry {
    char szPid[kPidSize];
    char szModel[kEscapedSize + 1];
    char szFriendlyName[kEscapedSize + 1];
    char szKey[kModelSize + 1];
};

// The INF's lines, split in place at "\r\n".
struct InfLines {
    char **ppszLine;
    size_t sizetLines;
};

void SplitLines(char *a_szText, InfLines *a_plines)
{
    a_plines->sizetLines = 0;
    // The line limit drops the text behind the last line kept.
    for (char *psz = a_szText; psz != nullptr && a_plines->sizetLines < kMaxLines;) {
        // Only "\r\n" splits lines, so a bare '\n' stays inside a line; the last line needs no
        // terminator.
        a_plines->ppszLine[a_plines->sizetLines++] = psz;
        char *pszEnd = strstr(psz, "\r\n");
        if (pszEnd != nullptr) {
            pszEnd[0] = '\0';
            pszEnd += 2;
        }
        psz = pszEnd;
    }
}

bool BeginsWith(const char *a_szLine, const char *a_szHead)
{
    return strncasecmp(a_szLine, a_szHead, strlen(a_szHead)) == 0;
}

// The index of the first line from a_sizetFrom on that holds '['.
size_t SectionEnd(const InfLines &a_lines, size_t a_sizetFrom)
{
    size_t sizetAt = a_sizetFrom;
    // A '[' anywhere in a line ends the section, not only at its start.
    while (sizetAt < a_lines.sizetLines && strchr(a_lines.ppszLine[sizetAt], '[') == nullptr) {
        ++sizetAt;
    }
    return sizetAt;
}

void Trim(char *a_szText)
{
    size_t sizetLength = strlen(a_szText);
    // Trailing characters go for any isspace, leading ones only for space and tab.
    while (sizetLength > 0 && isspace(static_cast<unsigned char>(a_szText[sizetLength - 1]))) {
        a_szText[--sizetLength] = '\0';
    }
    size_t sizetLead = strspn(a_szText, " \t");
    // The move includes the terminator; for "  ab" the length 4 minus lead 2 plus 1 moves "ab\0".
    memmove(a_szText, a_szText + sizetLead, sizetLength - sizetLead + 1);
}

// The product id a model line ends in: four hex digits, not 0.
uint32_t LinePid(const char *a_szLine)
{
    size_t sizetLength = strlen(a_szLine);
    // The line needs more than the four digits; for "...PID_01A0" the last four give 0x1a0.
    if (sizetLength <= 4) {
        return 0;
    }
    const char *pszId = a_szLine + sizetLength - 4;
    for (int l = 0; l < 4; ++l) {
        if (!isxdigit(static_cast<unsigned char>(pszId[l]))) {
            return 0;
        }
    }
    return StrHexToU32N(pszId, 4);
}

// An entry from a model line whose id the list lacks; false to skip it.
bool MakeEntry(const char *a_szLine, const char *a_szKnown, const char *a_szFirstName, InfEntry *a_pentry)
{
    uint32_t u32Pid = LinePid(a_szLine);
    // Lines of kModelSize or more are skipped, so the copy below and the key, at most 63
    // characters plus '=', fit.
    if (u32Pid == 0 || strlen(a_szLine) >= kModelSize) {
        return false;
    }
    // The entry is written in the form the known ids are looked up in.
    char szPid[kPidSize];
    // For 0x1a0 this gives "<pid>0x1a0</pid>", lower case with no leading zeros, the form KnownIds
    // brings the list's ids to.
    SStrPrintf(szPid, sizeof(szPid), "<pid>0x%x</pid>", u32Pid);
    if (strstr(a_szKnown, szPid) != nullptr) {
        return false;
    }
    *a_pentry = {};
    SStrCpy(a_pentry->szPid, sizeof(a_pentry->szPid), szPid);
    char szModel[kModelSize];
    SStrCpy(szModel, sizeof(szModel), a_szLine);
    char *pszEqual = strchr(szModel, '=');
    if (pszEqual != nullptr) {
        *pszEqual = '\0';
    }
    size_t sizetKey = 0;
    // The key keeps only letters and digits of the model's name, so "%Dev.Name% " becomes
    // "DevName="; NameEntry matches string lines by it.
    for (const char *psz = szModel; *psz != '\0'; ++psz) {
        if (isalnum(static_cast<unsigned char>(*psz))) {
            a_pentry->szKey[sizetKey++] = *psz;
        }
    }
    a_pentry->szKey[sizetKey] = '=';
    Trim(szModel);
    // The list's first friendly name stands in until NameEntry finds the model's own.
    SStrCpy(a_pentry->szFriendlyName, sizeof(a_pentry->szFriendlyName), a_szFirstName);
    return OsXmlValueEscape(a_pentry->szModel, sizeof(a_pentry->szModel), szModel);
}

// The last string line that begins with the entry's key names it.
void NameEntry(const InfLines &a_lines, size_t a_sizetFrom, size_t a_sizetTo, InfEntry *a_pentry)
{
    // At most kMaxSectionLines string lines are scanned, counted from a_sizetFrom.
    for (size_t sizetAt = a_sizetFrom; sizetAt < a_sizetTo && sizetAt - a_sizetFrom < kMaxSectionLines; ++sizetAt) {
        const char *pszLine = a_lines.ppszLine[sizetAt];
        if (!BeginsWith(pszLine, a_pentry->szKey)) {
            continue;
        }
        // The key ends in '=', so a line that begins with it always has one and the pointer is
        // never null plus one.
        const char *pszValue = strchr(pszLine, '=') + 1;
        char szName[kNameSize];
        if (strlen(pszValue) >= sizeof(szName)) {
            continue;
        }
        SStrCpy(szName, sizeof(szName), pszValue);
        char *pszOut = szName;
        // Quotes are dropped in place; the write pointer never passes the read pointer.
        for (const char *psz = szName; *psz != '\0'; ++psz) {
            if (*psz != '"') {
                *pszOut++ = *psz;
            }
        }
        *pszOut = '\0';
        char szEscaped[kEscapedSize + 1];
        if (OsXmlValueEscape(szEscaped, sizeof(szEscaped), szName)) {
            SStrCpy(a_pentry->szFriendlyName, sizeof(a_pentry->szFriendlyName), szEscaped);
        }
    }
}

// The content of the list's first "<device>" whose friendly name is the
// entry's and which has "<usb>", else of the last one examined, into
// a_szTemplate; false when the list has none that fits.
bool PickTemplate(const char *a_szList, const InfEntry &a_entry, char *a_szTemplate)
{
    bool blFound = false;
    // Each pass copies one entry's content; a later entry overwrites the template, which is why
    // the fallback is the last one examined.
    for (const char *psz = strstr(a_szList, "<device>"); psz != nullptr; psz = strstr(psz, "<device>")) {
        psz += strlen("<device>");
        const char *pszEnd = strstr(psz, "</device>");
        if (pszEnd == nullptr) {
            break;
        }
        // Entries too long for the template buffer are skipped, not cut.
        if (static_cast<size_t>(pszEnd - psz) >= kTemplateSize) {
            psz = pszEnd;
            continue;
        }
        SStrNcpy(a_szTemplate, kTemplateSize, psz, static_cast<size_t>(pszEnd - psz));
        blFound = true;
        char szName[kEscapedSize + 1];
        if (OsXmlGetTagValue(a_szTemplate, "<devicefriendlyname>", "</devicefriendlyname>", szName, sizeof(szName),
                             true) &&
            strcasecmp(szName, a_entry.szFriendlyName) == 0 && strstr(a_szTemplate, "<usb>") != nullptr) {
            return true;
        }
    }
    return blFound;
}

// "<device>", the template with the entry's names and product id, and
// "</device>" appended to the addition: 0; 14 without a template that has a
// product id or takes the names; 2 when the addition is full.
EOSSTS AddEntry(const char *a_szList, const InfEntry &a_entry, char *a_szAddition, size_t a_sizetAddition)
{
    // szWork is four times a template so the name replacement below has room to grow.
    char szWork[kWorkSize];
    if (!PickTemplate(a_szList, a_entry, szWork)) {
        return OS_STS_NOTFOUND;
    }
    // The template's text equal to the entry's friendly name is replaced by the model's escaped
    // name; an empty friendly name leaves the template as it is.
    if (a_entry.szFriendlyName[0] != '\0' &&
        SStrReplace(szWork, sizeof(szWork), a_entry.szFriendlyName, a_entry.szModel, true) == OS_STS_FAIL) {
        return OS_STS_NOTFOUND;
    }
    char *pszPid = strstr(szWork, "<pid>");
    char *pszPidEnd = pszPid != nullptr ? strstr(pszPid, "</pid>") : nullptr;
    if (pszPidEnd == nullptr) {
        return OS_STS_NOTFOUND;
    }
    pszPidEnd += strlen("</pid>");
    // The size counts the addition so far, "<device>", the template up to its "<pid>", the new pid
    // element, the rest after "</pid>" and "</device>"; the template's own pid element is dropped.
    size_t sizetNeeded = strlen(a_szAddition) + strlen("<device>") + static_cast<size_t>(pszPid - szWork) +
                         strlen(a_entry.szPid) + strlen(pszPidEnd) + strlen("</device>");
    if (sizetNeeded >= a_sizetAddition) {
        OS_LOG(1, "no room for more of the INF's models...%zu", sizetNeeded);
        return OS_STS_NOMEMORY;
    }
    // Written only after the size check, so a full addition is never left holding half an entry.
    SStrCat(a_szAddition, a_sizetAddition, "<device>");
    SStrNcat(a_szAddition, a_sizetAddition, szWork, static_cast<size_t>(pszPid - szWork));
    SStrCat(a_szAddition, a_sizetAddition, a_entry.szPid);
    SStrCat(a_szAddition, a_sizetAddition, pszPidEnd);
    SStrCat(a_szAddition, a_sizetAddition, "</device>");
    return OS_STS_SUCCESS;
}

// The product ids of the list, lower case and without leading zeros.
char *KnownIds(const char *a_szList, size_t a_sizetList)
{
    char *pszKnown = AllocText(a_sizetList + 1);
    if (pszKnown == nullptr) {
        OS_LOG(1, "OsStrDup failed...");
        return nullptr;
    }
    memcpy(pszKnown, a_szList, a_sizetList);
    StrLower(pszKnown);
    // Each pass drops one leading zero, so "<pid>0x0001" becomes "<pid>0x1" after all three and
    // compares with MakeEntry's "%x" form.
    for (int l = 0; l < 3; ++l) {
        SStrReplace(pszKnown, a_sizetList + 1, "<pid>0x0", "<pid>0x", true);
    }
    return pszKnown;
}

// Builds the new entries into the addition: false when there are none.
bool BuildAddition(const InfLines &a_lines, const char *a_szList, size_t a_sizetList, char *a_szAddition)
{
    size_t sizetModels = 0;
    // Header lines match case-insensitively and only at a line's start.
    while (sizetModels < a_lines.sizetLines && !BeginsWith(a_lines.ppszLine[sizetModels], kModelsHeader)) {
        ++sizetModels;
    }
    if (sizetModels == a_lines.sizetLines) {
        return false;
    }
    size_t sizetModelsEnd = SectionEnd(a_lines, sizetModels + 1);
    // The line that ends the models may itself be the strings' header.
    size_t sizetStrings = sizetModelsEnd;
    while (sizetStrings < a_lines.sizetLines && !BeginsWith(a_lines.ppszLine[sizetStrings], kStringsHeader)) {
        ++sizetStrings;
    }
    size_t sizetStringsEnd = sizetStrings < a_lines.sizetLines ? SectionEnd(a_lines, sizetStrings + 1) : sizetStrings;

    char szFirstName[kEscapedSize + 1] = {};
    // This fills szFirstName with the first friendly name in the list; it stays empty when there
    // is none.
    OsXmlGetTagValue(a_szList, "<devicefriendlyname>", "</devicefriendlyname>", szFirstName, sizeof(szFirstName),
                     true);
    char *pszKnown = KnownIds(a_szList, a_sizetList);
    if (pszKnown == nullptr) {
        return false;
    }
    size_t sizetEntries = 0;
    size_t sizetKept = 0;
    // Candidate lines and added entries are each capped at 32; only lines holding "ZVS_X64" count
    // toward the first cap.
    for (size_t sizetAt = sizetModels + 1; sizetAt < sizetModelsEnd && sizetKept < kMaxSectionLines &&
                                           sizetEntries < kMaxEntries;
         ++sizetAt) {
        const char *pszLine = a_lines.ppszLine[sizetAt];
        if (strstr(pszLine, "ZVS_X64") == nullptr) {
            continue;
        }
        ++sizetKept;
        InfEntry entry;
        if (!MakeEntry(pszLine, pszKnown, szFirstName, &entry)) {
            continue;
        }
        NameEntry(a_lines, sizetStrings + 1, sizetStringsEnd, &entry);
        // The addition is capped at OS_USBDEVICECONFIG_INFROOM, the spare room OsUsbDeviceConfig
        // reserved.
        EOSSTS eossts = AddEntry(a_szList, entry, a_szAddition, OS_USBDEVICECONFIG_INFROOM);
        // A full addition ends the loop; a missing template only skips this model and does not
        // count it.
        if (eossts == OS_STS_NOMEMORY) {
            break;
        }
        sizetEntries += eossts == OS_STS_SUCCESS ? 1 : 0;
    }
    FreeText(pszKnown);
    return a_szAddition[0] != '\0';
}

// Puts the addition before the list's end, when the buffer holds it.
bool Insert(char *a_szDocument, size_t a_sizetDocument, char *a_pszListEnd, const char *a_szAddition)
{
    size_t sizetDocument = strlen(a_szDocument);
    size_t sizetAddition = strlen(a_szAddition);
    // The document's length plus the addition must leave room for the terminator inside the
    // buffer.
    if (sizetDocument + sizetAddition >= a_sizetDocument) {
        OS_LOG(1, "no room for the INF's models...%zu", sizetAddition);
        return false;
    }
    // The tail from "</devicelist>" on, with its terminator, moves right to open a gap the
    // addition then fills.
    memmove(a_pszListEnd + sizetAddition, a_pszListEnd, strlen(a_pszListEnd) + 1);
    memcpy(a_pszListEnd, a_szAddition, sizetAddition);
    return true;
}

} // namespace

// Returns true only when entries were inserted. The document must hold
// "<devicelist>...</devicelist>" and a_sizetDocument must count its spare room.
bool OsUsbDeviceConfigAddInf(char *a_szDocument, size_t a_sizetDocument, const char *a_szInf)
{
    char *pszList = strstr(a_szDocument, "<devicelist>");
    char *pszListEnd = pszList != nullptr ? strstr(pszList, kListEnd) : nullptr;
    if (pszListEnd == nullptr || a_szInf == nullptr || a_szInf[0] == '\0') {
        return false;
    }
    pszList += strlen("<devicelist>");
    size_t sizetList = static_cast<size_t>(pszListEnd - pszList);
    if (sizetList > kListMax) {
        OS_LOG(1, "device list too long for the INF's models...%zu", sizetList);
        return false;
    }
    // The INF is copied because SplitLines writes terminators into the text it splits.
    char *pszInf = OsStrDup(a_szInf, 0, __FILE__, __LINE__);
    auto **ppszLine = static_cast<char **>(OsMemAlloc(kMaxLines * sizeof(char *), __FILE__, __LINE__,
                                                      OS_LOGFLAG_NORMAL));
    char *pszAddition = AllocText(OS_USBDEVICECONFIG_INFROOM);
    bool blAdded = false;
    if (pszInf == nullptr || ppszLine == nullptr) {
        OS_LOG_DEBUG(4, "OsMemQuickAlloc failed...");
        // When the INF copy or the line table cannot be allocated, the document is cut to an empty
        // text; when only the addition fails, the document is left unchanged.
        a_szDocument[0] = '\0';
    } else if (pszAddition == nullptr) {
        OS_LOG(1, "OsMemQuickAlloc failed...");
    } else {
        InfLines lines{ppszLine, 0};
        SplitLines(pszInf, &lines);
        // The list ends for the readers of its entries, until the insertion.
        *pszListEnd = '\0';
        bool blBuilt = BuildAddition(lines, pszList, sizetList, pszAddition);
        *pszListEnd = kListEnd[0];
        blAdded = blBuilt && Insert(a_szDocument, a_sizetDocument, pszListEnd, pszAddition);
    }
    FreeText(pszAddition);
    FreeText(reinterpret_cast<char *>(ppszLine));
    FreeText(pszInf);
    return blAdded;
}

char *OsUsbDeviceConfig(const char *a_szLibrary, bool a_blWia)
{
    if (g_posmem == nullptr) {
        return nullptr;
    }
    // The WIA path is taken when asked for or when IsWiaHost reports 1.
    bool blWia = a_blWia || IsWiaHost() == 1;
    char szLibrary[OS_FILE_PATHSIZE] = {};
    if (a_szLibrary != nullptr && a_szLibrary[0] != '\0') {
        SStrCpy(szLibrary, sizeof(szLibrary), a_szLibrary);
        if (blWia) {
            WiaLibrary(szLibrary, sizeof(szLibrary));
        }
    }
    // Without a library name the local module's resource is read. Only the WIA path reserves room,
    // since only it adds INF entries.
    char *pszText = ReadResource(szLibrary[0] != '\0' ? szLibrary : OS_RESOURCE_LOCAL,
                                 blWia ? OS_USBDEVICECONFIG_INFROOM : 0);
    if (pszText == nullptr || pszText[0] == '\0' || !blWia) {
        return pszText;
    }
    // The caller's name is passed, not the WIA-renamed one, so the INF is found from the library's
    // own folder.
    char *pszInf = OsUsbFindDriverInf(a_szLibrary, nullptr, 0);
    if (pszInf != nullptr && pszInf[0] != '\0') {
        // The size is the text's length and terminator plus the reserved room, which matches the
        // buffer only when the text's length is the resource's size.
        OsUsbDeviceConfigAddInf(pszText, strlen(pszText) + 1 + OS_USBDEVICECONFIG_INFROOM, pszInf);
    }
    FreeText(pszInf);
    return pszText;
}

char *OsUsbFindDriverInf(const char *a_szLibrary, char *a_szInfPath, size_t a_sizetInfPath)
{
    // The lock covers both the search and the copy, so two threads never search at once or free
    // the cache under each other.
    std::lock_guard<std::mutex> lock(s_mutexInf);
    char szLibrary[OS_FILE_PATHSIZE] = {};
    // A named library always searches again and replaces the cache. Without a name, the cache is
    // reused; the first such call searches from this module's own file name.
    bool blNamed = a_szLibrary != nullptr && a_szLibrary[0] != '\0';
    if (blNamed) {
        SStrCpy(szLibrary, sizeof(szLibrary), a_szLibrary);
    } else if (s_pszInf == nullptr) {
        OsPlatModuleFileName(nullptr, szLibrary, sizeof(szLibrary));
    }
    if (blNamed || s_pszInf == nullptr) {
        FreeText(s_pszInf);
        s_szInfPath[0] = '\0';
        char szInfName[OS_FILE_PATHSIZE];
        InfName(szLibrary, szInfName, sizeof(szInfName));
        s_pszInf = SearchInf(szInfName);
    }
    // Null here means the search had no memory; the next call searches again.
    if (s_pszInf == nullptr) {
        return nullptr;
    }
    // The path is copied only when a search matched an INF, so a_szInfPath is left untouched
    // otherwise.
    if (a_szInfPath != nullptr && a_sizetInfPath != 0 && s_szInfPath[0] != '\0') {
        SStrCpy(a_szInfPath, a_sizetInfPath, s_szInfPath);
    }
    // The caller gets its own copy to free; an empty text means no INF was found.
    return OsStrDup(s_pszInf, 0, __FILE__, __LINE__);
}

char *OsUsbDeviceConfigFindEntry(char *a_szList, int32_t a_lVid, int32_t a_lPid)
{
    char szVid[kIdSize];
    char szPid[kIdSize];
    // Ids are written as four hex digits, so 0x4b8 becomes "0x04b8"; entries compare
    // case-insensitively, so "0x04B8" matches but "0x4b8" does not.
    SStrPrintf(szVid, sizeof(szVid), "0x%04x", static_cast<unsigned>(a_lVid));
    SStrPrintf(szPid, sizeof(szPid), "0x%04x", static_cast<unsigned>(a_lPid));
    for (char *psz = strstr(a_szList, "<device>"); psz != nullptr; psz = strstr(psz + 1, "<device>")) {
        char *pszEnd = strstr(psz, "</device>");
        if (pszEnd == nullptr) {
            return nullptr;
        }
        pszEnd += strlen("</device>");
        // The entry is ended at its "</device>" so the tag reads see only this entry.
        char chKept = *pszEnd;
        *pszEnd = '\0';
        char szEntryVid[kIdSize];
        char szEntryPid[kIdSize];
        if (OsXmlGetTagValue(psz, "<vid>", "</vid>", szEntryVid, sizeof(szEntryVid), true) &&
            OsXmlGetTagValue(psz, "<pid>", "</pid>", szEntryPid, sizeof(szEntryPid), true) &&
            strcasecmp(szEntryVid, szVid) == 0 && strcasecmp(szEntryPid, szPid) == 0) {
            // On a match the terminator stays, so the returned text is that one entry and the
            // caller's list ends there.
            return psz;
        }
        *pszEnd = chKept;
    }
    return nullptr;
}

void OsUsbModelLibrary(char *a_szPath, size_t a_sizetPath, int32_t a_lModelTag, const char *a_szName)
{
    // The path is the system folder, the model folder for a_lModelTag, "lib", then a_szName with
    // the library extension.
    SStrCpy(a_szPath, a_sizetPath, OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY));
    PathAppend(a_szPath, a_sizetPath, OsCfgText(a_lModelTag));
    PathAppend(a_szPath, a_sizetPath, "lib");
    PathAppend(a_szPath, a_sizetPath, a_szName);
    OsFilePathAddDll(a_szPath, a_sizetPath);
}

void OsUsbCurrentDeviceLibrary(char *a_szPath, size_t a_sizetPath)
{
    OsUsbModelLibrary(a_szPath, a_sizetPath, OS_CFGTAG_MODELDIRECTORYREAL, "device");
}

void OsUsbDeviceConfigTerminateStatic()
{
    std::lock_guard<std::mutex> lock(s_mutexInf);
    // Clearing the cache makes the next OsUsbFindDriverInf call search again.
    FreeText(s_pszInf);
    s_pszInf = nullptr;
    s_szInfPath[0] = '\0';
}

bool COsUsbImpl::CheckDeviceConfig(OsUsbFind *a_posusbfind)
{
    OsUsbImplPod *p = m_posusbimplpod;
    if (p == nullptr || a_posusbfind == nullptr) {
        return false;
    }
    char *pszList = nullptr;
    // An application whose name holds "usbtst" checks against the session's device list; any other
    // reads this module's own configuration without INF entries.
    if (StrIstr(OsCfgText(OS_CFGTAG_APPLICATION), "usbtst") != nullptr) {
        pszList = OsStrDup(p->m_pszDeviceList != nullptr ? p->m_pszDeviceList : "", 0, __FILE__, __LINE__);
        if (pszList == nullptr) {
            OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
            return false;
        }
    } else {
        pszList = OsUsbDeviceConfig(nullptr, false);
        if (pszList == nullptr) {
            OS_LOG(1, "usbpnp>>> OsUsbDeviceConfig failed...");
            return false;
        }
        OsXmlGetTagValue(pszList, "<devdevicelist>", "</devdevicelist>", pszList, 0, true);
    }
    bool blPass = true;
    char *pszEntry = OsUsbDeviceConfigFindEntry(pszList, a_posusbfind->lVid, a_posusbfind->lPid);
    // A device with no entry passes; only an entry found is sent to the trust check.
    if (pszEntry != nullptr) {
        uint8_t blDisableScanning = 0;
        blPass = OsFileVerifyTrust("DON'T TEST THIS DLL", nullptr, 1, 1, pszEntry, &blDisableScanning) ==
                 OS_STS_SUCCESS;
        if (!blPass) {
            OS_LOG(64, "corrupted binary...");
        }
        if (blDisableScanning != 0) {
            // The scanning flag sets bit 0 of the find's flags, whether or not the check passed.
            a_posusbfind->u32Flags |= 1;
        }
    }
    // The entry points into pszList, so the list is freed only after the check is done.
    FreeText(pszList);
    return blPass;
}
