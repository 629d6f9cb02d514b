/*
 * Chooses the firmware package to install and copies program resources into memory. The embedded
 * manifest is parsed into entries: one entry is used as it stands, several are told apart by the
 * firmware uid read from the scanner's log through CDeviceCommands, and with no manifest a package
 * file is searched for in the current folder or picked by the user. SelectPackage drives the
 * choice, with ReadFirmwareManifest, SelectPackageByUid and GetFirmwareUid beneath it. These share
 * m_vecManifest, m_szResourceName, m_szModel, m_szCompany and m_blOem, and the model and company
 * must be set before GetFirmwareUid opens the scanner.
 */
#include "cdmfirmwareloader.h"

#include <cstring>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>

#include "cdevicecommands.h"
#include "consoleui.h"
#include "flashtender.h"
#include "flashtenderres.h"
#include "os_coslocale.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "os_cosresource.h"
#include "os_cosxml.h"

namespace {

// FirmwareUidFind looks for uids only from the first occurrence of this text onward, so a uid
// printed earlier in the log does not count.
constexpr char FIRMWARE_UID[] = "Firmware UID";
constexpr char PACKAGE_PATTERN[] = "*.fwpkg";
constexpr char PACKAGE_FILTER[] = "(*.fwpkg)|*.fwpkg|";
// Size of the directory, pattern, chosen-path and package-name buffers in SelectPackage.
constexpr size_t NAMESIZE = 512;

void ReadAttribute(COsXml *a_posxml, const char *a_szName, char *a_szValue)
{
    // A missing attribute leaves the buffer as it was.
    a_szValue[0] = '\0';
    // The read is bounded by FLASHTENDER_ATTRIBUTESIZE, so every buffer passed here must hold at
    // least that many bytes, as each FirmwarePackageEntry field does.
    a_posxml->NodeGetProperty(a_szName, a_szValue, FLASHTENDER_ATTRIBUTESIZE);
}

// A uid inside another lets the shorter one be found in the longer one's
// log. Uids are short, so looking up every part of each one keeps a large
// manifest linear; each uid text is named once per entry that holds it.
void WarnNestedUids(const std::vector<FirmwarePackageEntry> &a_vecEntries)
{
    // Maps each uid text to the first entry that holds it; emplace keeps the first index on
    // duplicates, so a second entry with an equal uid finds the first one and is reported as
    // nested.
    std::unordered_map<std::string_view, size_t> mapFirst;
    for (size_t sizet = 0; sizet < a_vecEntries.size(); ++sizet) {
        mapFirst.emplace(a_vecEntries[sizet].szUid, sizet);
    }
    // Entries without a uid take no part in the warning.
    mapFirst.erase("");
    for (size_t sizetOuter = 0; sizetOuter < a_vecEntries.size(); ++sizetOuter) {
        std::string_view svOuter = a_vecEntries[sizetOuter].szUid;
        // Uids are at most 31 characters after the parse check, so each outer uid has at most 496
        // substrings. The set keeps an inner uid that occurs at several places, such as "AB" in
        // "ABAB", to one log line.
        std::unordered_set<std::string_view> setNamed;
        for (size_t sizetAt = 0; sizetAt < svOuter.size(); ++sizetAt) {
            for (size_t sizetLength = 1; sizetAt + sizetLength <= svOuter.size(); ++sizetLength) {
                std::string_view svInner = svOuter.substr(sizetAt, sizetLength);
                auto it = mapFirst.find(svInner);
                // Skipped: a substring that is no uid, one whose first holder is this same entry,
                // or one already named for this entry. With "AB" at index 0 and "XABY" at index 1,
                // the substring "AB" of entry 1 maps to 0 and is logged once.
                if (it == mapFirst.end() || it->second == sizetOuter || !setNamed.insert(svInner).second) {
                    continue;
                }
                FT_LOG(OS_LOGLEVEL_ERROR, "Manifest uid <%s> occurs inside uid <%s>...", a_vecEntries[it->second].szUid,
                       a_vecEntries[sizetOuter].szUid);
            }
        }
    }
}

// A search match that can be the package: a file (not a folder, device,
// FIFO or socket) whose name can be represented here and whose full path
// fits.
bool IsPackageMatch(const OsFileInfo &a_osfileinfo)
{
    // The name is compared in its lowercase form. Anything that is not a plain file is refused, as
    // is a name holding a backslash.
    if (strcmp(a_osfileinfo.szNameLower, ".") == 0 || strcmp(a_osfileinfo.szNameLower, "..") == 0 ||
        a_osfileinfo.eosfiletype != OS_FILETYPE_FILE || strchr(a_osfileinfo.szName, '\\') != nullptr) {
        return false;
    }
    // A path that would not fit with its terminator is skipped rather than cut.
    if (strlen(a_osfileinfo.szPath) >= FLASHTENDER_PACKAGEPATHSIZE) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Package path too long, skipped...<%s>", a_osfileinfo.szPath);
        return false;
    }
    return true;
}

} // namespace

// Opens a resource of the program: OS_STS_NOTFOUND when the program does
// not hold it, any other failure when its resources cannot be read at all.
EOSSTS OpenProgramResource(COsResource *a_posresource, const char *a_szName)
{
    // Looks only in the program's own raw-data resources.
    EOSSTS eossts = a_posresource->Open(OS_RESOURCE_LOCAL, a_szName, OS_RESOURCE_TYPE_RCDATA);
    if (eossts == OS_STS_NOTFOUND) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Failed: Unable to to find resource [%s]...", a_szName);
    } else if (eossts != OS_STS_SUCCESS) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Failed: The program's resources cannot be read, resource [%s]...%d", a_szName,
               static_cast<int>(eossts));
    }
    return eossts;
}

bool CDmFirmwareLoader::InitializeBufferWithResource(const char *a_szResourceName, uint8_t **a_ppu8Buffer,
                                                     uint32_t *a_pu32Size)
{
    // A null name is treated as the empty name and goes to the lookup like any other.
    const char *pszName = a_szResourceName != nullptr ? a_szResourceName : "";
    COsResource osresource;
    if (OpenProgramResource(&osresource, pszName) != OS_STS_SUCCESS) {
        return false;
    }
    // The size is widened to size_t before one is added, so the largest 32-bit size cannot wrap to
    // a zero-byte allocation.
    uint32_t u32Size = osresource.GetSize();
    // One byte more terminates a text resource.
    auto pu8Buffer = static_cast<uint8_t *>(
        OsMemAlloc(static_cast<size_t>(u32Size) + 1, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
    if (pu8Buffer == nullptr) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Failed: Unable to allocate memory for loading the resource %s", pszName);
        return false;
    }
    // An empty resource copies nothing and still yields a one-byte buffer with a size of 0.
    if (u32Size != 0) {
        memcpy(pu8Buffer, osresource.GetData(), u32Size);
    }
    osresource.Close();
    *a_ppu8Buffer = pu8Buffer;
    *a_pu32Size = u32Size;
    FT_LOG_DEBUG(OS_LOGLEVEL_USBIO, "Exiting CDmFirmwareLoader::InitializeBufferWithResource");
    return true;
}

// Opens the resource only to learn its status and closes it straight away; the failure lines come
// from OpenProgramResource.
EOSSTS ResourceStatus(const char *a_szResourceName)
{
    COsResource osresource;
    EOSSTS eossts = OpenProgramResource(&osresource, a_szResourceName != nullptr ? a_szResourceName : "");
    // Close runs whether or not the open succeeded.
    osresource.Close();
    return eossts;
}

bool ResourceExists(const char *a_szResourceName)
{
    return ResourceStatus(a_szResourceName) == OS_STS_SUCCESS;
}

EOSSTS FirmwareManifestParse(const char *a_szManifest, std::vector<FirmwarePackageEntry> *a_pvecEntries)
{
    // Cleared first, so every failure below leaves no entries.
    a_pvecEntries->clear();
    size_t sizetLength = strlen(a_szManifest);
    // The size is checked before parsing, so an oversized text is never handed to the XML reader.
    if (sizetLength > FLASHTENDER_MANIFEST_MAXSIZE) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Manifest of %zu bytes is larger than %zu, not read...", sizetLength,
               FLASHTENDER_MANIFEST_MAXSIZE);
        return OS_STS_FAIL;
    }
    COsXml osxml;
    // Every atom takes at least four characters ("<a/>", " a=''"), so one
    // step of growth holds them all: a small step would copy the atoms
    // again every few entries.
    osxml.SetAtomGrowth(static_cast<int32_t>(sizetLength / 4 + 1));
    // With a 4000-byte manifest the growth step set above is 1001 atoms.
    EOSSTS eossts = osxml.DocumentLoad(a_szManifest);
    if (eossts != OS_STS_SUCCESS) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Fail to DocumentLoad the manifest...%d", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    // Walks only the root's direct children; the loop ends at the first cursor move that does not
    // succeed.
    for (eossts = osxml.NodeChild(); eossts == OS_STS_SUCCESS; eossts = osxml.NodeNext()) {
        char szName[64];
        szName[0] = '\0';
        // A name that does not fit the 64-byte buffer, or any other element name, skips the node.
        if (osxml.NodeGetName(szName, sizeof(szName)) != OS_STS_SUCCESS || strcmp(szName, "firmwarepackage") != 0) {
            continue;
        }
        // Zero-initialised, so an attribute that is absent reads as an empty string.
        FirmwarePackageEntry firmwarepackageentry = {};
        ReadAttribute(&osxml, "uid", firmwarepackageentry.szUid);
        ReadAttribute(&osxml, "file", firmwarepackageentry.szFile);
        ReadAttribute(&osxml, "company", firmwarepackageentry.szCompany);
        ReadAttribute(&osxml, "model", firmwarepackageentry.szModel);
        // An entry without a file could not be loaded and is dropped.
        if (firmwarepackageentry.szFile[0] == '\0') {
            continue;
        }
        // A cut uid would match shorter ones by prefix.
        if (strlen(firmwarepackageentry.szUid) >= FLASHTENDER_UIDSIZE) {
            // With FLASHTENDER_UIDSIZE of 32, a 31-character uid is kept and a 32-character one is
            // skipped.
            FT_LOG(OS_LOGLEVEL_ERROR, "Manifest uid too long, entry skipped...<%s>", firmwarepackageentry.szUid);
            continue;
        }
        a_pvecEntries->push_back(firmwarepackageentry);
    }
    // Only accepted entries are checked for nesting. Once the document has loaded, the result is
    // success even when no entry was accepted.
    WarnNestedUids(*a_pvecEntries);
    return OS_STS_SUCCESS;
}

// The first matching entry in manifest order wins, not the earliest position in the log. With
// entries "A1" then "A12" and a log holding "Firmware UID: A12", "A1" is returned, which is why
// nested uids are warned about.
int32_t FirmwareUidFind(const char *a_szLog, const std::vector<FirmwarePackageEntry> &a_vecEntries, char *a_szUid)
{
    const char *pszFrom = strstr(a_szLog, FIRMWARE_UID);
    if (pszFrom == nullptr) {
        return 2;
    }
    for (const FirmwarePackageEntry &firmwarepackageentry : a_vecEntries) {
        if (firmwarepackageentry.szUid[0] != '\0' && strstr(pszFrom, firmwarepackageentry.szUid) != nullptr) {
            // The copy stays within the buffer only while the uid is shorter than
            // FLASHTENDER_UIDSIZE, which FirmwareManifestParse ensures for its entries.
            memset(a_szUid, 0, FLASHTENDER_UIDSIZE);
            memcpy(a_szUid, firmwarepackageentry.szUid, strlen(firmwarepackageentry.szUid));
            return 0;
        }
    }
    return 1;
}

int32_t FirmwareUidFromLog(uint8_t *a_pu8Log, uint32_t a_u32Size, const std::vector<FirmwarePackageEntry> &a_vecEntries,
                           char *a_szUid)
{
    // UTF-8 needs at most three bytes for each UTF-16 unit of the log.
    uint32_t u32Units = a_u32Size / 2;
    // Computed in size_t, so tripling a large unit count cannot overflow 32 bits.
    size_t sizetText = static_cast<size_t>(u32Units) * 3 + 1;
    auto pszText = static_cast<char *>(OsMemAlloc(sizetText, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
    if (pszText == nullptr) {
        FT_LOG(OS_LOGLEVEL_ERROR, "Alloc memory buffer for version log failed...");
        return 3;
    }
    // Stays 2, meaning no "Firmware UID", when the log has no whole unit.
    int32_t lResult = 2;
    if (u32Units > 0) {
        // Swaps each byte pair of the caller's buffer in place; the log is altered once this
        // returns.
        OsMemByteSwap16(a_pu8Log, a_pu8Log, static_cast<size_t>(u32Units) * 2);
        // A log from GetLog is at most DEVICE_LOG_MAXSIZE bytes, so its unit count fits the signed
        // count.
        COsLocale::CopyUtf8FromWchar(pszText, sizetText, reinterpret_cast<const char16_t *>(a_pu8Log),
                                     static_cast<int32_t>(u32Units));
        lResult = FirmwareUidFind(pszText, a_vecEntries, a_szUid);
    }
    OsMemFree(pszText, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    return lResult;
}

const FirmwarePackageEntry *FirmwareEntrySelect(const std::vector<FirmwarePackageEntry> &a_vecEntries,
                                                int32_t a_lUidResult, const char *a_szUid,
                                                bool (*a_pfnExists)(const char *))
{
    for (const FirmwarePackageEntry &firmwarepackageentry : a_vecEntries) {
        const char *pszUid = firmwarepackageentry.szUid;
        // For result 0, the entry's uid must begin the found uid, which holds for the entry it
        // came from and for any shorter uid that prefixes it. For result 2, only entries without a
        // uid qualify. Result 1 selects nothing.
        bool blCandidate = (a_lUidResult == 0 && pszUid[0] != '\0' && strncmp(pszUid, a_szUid, strlen(pszUid)) == 0) ||
                           (a_lUidResult == 2 && pszUid[0] == '\0');
        // Existence is tested only for candidates in order, so an entry whose resource is missing
        // lets a later one be chosen.
        if (blCandidate && a_pfnExists(firmwarepackageentry.szFile)) {
            return &firmwarepackageentry;
        }
    }
    return nullptr;
}

void FormatWithName(char *a_szText, size_t a_sizetText, const char *a_szFormat, const char *a_szName)
{
    // Only the first "%s" is replaced, and any further one is copied as text. "Install %s?" with
    // "a.fwpkg" gives "Install a.fwpkg?".
    const char *pszAt = strstr(a_szFormat, "%s");
    if (pszAt == nullptr) {
        SStrCpy(a_szText, a_sizetText, a_szFormat);
        return;
    }
    // Copies the part of the format before "%s"; its length is the distance from the start to the
    // marker.
    SStrNcpy(a_szText, a_sizetText, a_szFormat, static_cast<size_t>(pszAt - a_szFormat));
    SStrCat(a_szText, a_sizetText, a_szName);
    SStrCat(a_szText, a_sizetText, pszAt + 2);
}

// --- The choice, as members of the application ---

bool CFlashTenderApp::SelectPackage()
{
    // Cleared so that a failed or repeated choice leaves no earlier path or model behind.
    memset(m_szPackagePath, 0, sizeof(m_szPackagePath));
    memset(m_szModel, 0, sizeof(m_szModel));
    char szPackageName[NAMESIZE] = {};
    // 0 means the manifest named a resource in m_szResourceName. 1 means no manifest or no
    // entries. 2 means a failure whose message is already shown.
    int32_t lManifest = ReadFirmwareManifest();
    if (lManifest == 2) {
        return false;
    }
    if (lManifest == 0) {
        SStrCpy(szPackageName, sizeof(szPackageName), m_szResourceName);
    } else {
        // A manifest that loaded but named nothing: the job fails on its own.
        if (m_u8Mode != 1) {
            return true;
        }
        char szDirectory[NAMESIZE];
        char szPattern[NAMESIZE];
        szPattern[0] = '\0';
        // If the current directory cannot be read, the pattern is the bare relative "*.fwpkg".
        if (OsFileGetCurrentDirectory(szDirectory, sizeof(szDirectory)) == OS_STS_SUCCESS) {
            SStrCpy(szPattern, sizeof(szPattern), szDirectory);
        }
        PathAppend(szPattern, sizeof(szPattern), PACKAGE_PATTERN);
        // The path is prefilled with the pattern only when it fits, giving the dialog an initial
        // value.
        if (strlen(szPattern) < sizeof(m_szPackagePath)) {
            SStrCpy(m_szPackagePath, sizeof(m_szPackagePath), szPattern);
        }
        // The loop keeps the last match's path and name; only the count decides whether they are
        // used directly.
        int32_t lMatches = 0;
        OsFileInfo osfileinfo = {};
        for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
             eossts = OsFileFindNext(&osfileinfo)) {
            if (!IsPackageMatch(osfileinfo)) {
                continue;
            }
            SStrCpy(m_szPackagePath, sizeof(m_szPackagePath), osfileinfo.szPath);
            SStrCpy(szPackageName, sizeof(szPackageName), osfileinfo.szName);
            ++lMatches;
        }
        OsFileFindClose(&osfileinfo);
        // With no match the dialog starts from the pattern, and with several it starts from the
        // last match found.
        if (lMatches != 1) {
            char szChosen[NAMESIZE];
            const char *pszInitial = lMatches == 0 ? szPattern : m_szPackagePath;
            if (OsPlatUiGet()->FileOpen(pszInitial, PACKAGE_FILTER, szChosen, sizeof(szChosen)) != OS_PLAT_IDOK) {
                return false;
            }
            // A cut path would name another file.
            if (strlen(szChosen) >= sizeof(m_szPackagePath)) {
                FT_LOG(OS_LOGLEVEL_ERROR, "Package path too long...<%s>", szChosen);
                ShowMessage(IDS_FLASHTENDER_FAILED, OS_PLAT_MB_ICONERROR);
                return false;
            }
            SStrCpy(m_szPackagePath, sizeof(m_szPackagePath), szChosen);
            char *pszName = nullptr;
            // Only the name part of the chosen path is used for the confirmation and the model.
            OsFilePathSplit(szChosen, nullptr, &pszName);
            SStrCpy(szPackageName, sizeof(szPackageName), pszName);
        }
        // The model is derived from the file name only in the search case; in the manifest case it
        // was set during ReadFirmwareManifest or GetFirmwareUid.
        ModelFromFileName(szPackageName);
    }
    LoadLocalizedString(IDS_FLASHTENDER_CONFIRM, m_szString);
    char szConfirm[FLASHTENDER_CONFIRMSIZE];
    FormatWithName(szConfirm, sizeof(szConfirm), m_szString, szPackageName);
    // In silent mode the choice is accepted without asking, after the confirmation text is built.
    if (m_blSilent != 0) {
        return true;
    }
    // The wait cursor and wait dialog are put away so the question is not hidden behind them.
    CPleaseWaitDlg::EndWaitCursor();
    if (m_pwaitdlg != nullptr) {
        m_pwaitdlg->ShowWindow(false);
    }
    if (OsPlatUiGet()->MessageBox(IDS_FLASHTENDER_CONFIRM, szConfirm, m_szTitle,
                                  OS_PLAT_MB_ICONQUESTION | OS_PLAT_MB_YESNO) != OS_PLAT_IDYES) {
        // -2 marks a user who declined; other false returns leave the exit code as it was.
        m_lExitCode = -2;
        return false;
    }
    return true;
}

int32_t CFlashTenderApp::ReadFirmwareManifest()
{
    // The status is read first, so only a manifest that truly is not there leads to the folder
    // search.
    EOSSTS eossts = ResourceStatus(FLASHTENDER_MANIFEST);
    if (eossts == OS_STS_NOTFOUND) {
        return 1;
    }
    // Resources that cannot be read may hold a manifest: falling back to
    // a package in the current folder would install whatever lies there.
    uint8_t *pu8Manifest = nullptr;
    uint32_t u32Size = 0;
    if (eossts != OS_STS_SUCCESS ||
        !CDmFirmwareLoader::InitializeBufferWithResource(FLASHTENDER_MANIFEST, &pu8Manifest, &u32Size)) {
        ShowMessage(IDS_FLASHTENDER_FAILED, OS_PLAT_MB_ICONERROR);
        return 2;
    }
    // Mode 0 keeps SelectPackage from searching the folder, so a manifest with no usable entries
    // ends the job instead.
    m_u8Mode = 0;
    // The parse result is not checked; a failed parse leaves the list empty and ends at the "no
    // entries" return.
    FirmwareManifestParse(reinterpret_cast<const char *>(pu8Manifest), &m_vecManifest);
    OsMemFree(pu8Manifest, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    // A single entry is used without asking the scanner, and its resource is not checked for
    // existence here.
    if (m_vecManifest.size() == 1) {
        const FirmwarePackageEntry &firmwarepackageentry = m_vecManifest.front();
        if (!ModelFromManifestEntry(firmwarepackageentry)) {
            ModelFromFileName(firmwarepackageentry.szFile);
        }
        SStrCpy(m_szResourceName, sizeof(m_szResourceName), firmwarepackageentry.szFile);
        return 0;
    }
    if (m_vecManifest.size() > 1) {
        // With several entries the scanner's uid decides, and any failure there becomes 2.
        return SelectPackageByUid() == 0 ? 0 : 2;
    }
    FT_LOG(OS_LOGLEVEL_ERROR, "No entires found in embedded firmware manifest ...");
    return 1;
}

bool CFlashTenderApp::ModelFromManifestEntry(const FirmwarePackageEntry &a_firmwarepackageentry)
{
    // Both company and model are needed; otherwise the caller derives the model from the file
    // name.
    if (a_firmwarepackageentry.szModel[0] == '\0' || a_firmwarepackageentry.szCompany[0] == '\0') {
        return false;
    }
    m_blOem = 1;
    SStrNcpy(m_szCompany, sizeof(m_szCompany), a_firmwarepackageentry.szCompany, sizeof(m_szCompany) - 1);
    // The title changes to the OEM form unless the company equals this name, compared without
    // regard to case.
    if (strcasecmp(a_firmwarepackageentry.szCompany, "ZORVA") != 0) {
        SetTitle(IDS_FLASHTENDER_TITLEOEM);
    }
    SStrNcpy(m_szModel, sizeof(m_szModel), a_firmwarepackageentry.szModel, sizeof(m_szModel) - 1);
    return true;
}

bool CFlashTenderApp::ModelFromFileName(const char *a_szFileName)
{
    // Reset first, so only a dot in the name sets the OEM flag.
    m_blOem = 0;
    size_t sizetModel = 0;
    // The model is the name up to its first '_', cut to fit m_szModel. "abc-d.e_x.fwpkg" gives
    // "abc_d_e" with OEM set, and "model.fwpkg" gives "model_fwpkg".
    for (const char *psz = a_szFileName; *psz != '\0' && *psz != '_' && sizetModel < sizeof(m_szModel) - 1; ++psz) {
        char ch = *psz;
        if (ch == '.') {
            ch = '_';
            m_blOem = 1;
            SetTitle(IDS_FLASHTENDER_TITLEOEM);
        } else if (ch == '-') {
            ch = '_';
        }
        m_szModel[sizetModel++] = ch;
    }
    m_szModel[sizetModel] = '\0';
    return true;
}

int32_t CFlashTenderApp::SelectPackageByUid()
{
    char szUid[FLASHTENDER_UIDSIZE] = {};
    int32_t lUid = GetFirmwareUid(szUid);
    // A 3 means the message was already shown or the session could not open; both end the choice
    // as a failure.
    if (lUid == 3) {
        return 2;
    }
    const FirmwarePackageEntry *pfirmwarepackageentry = FirmwareEntrySelect(m_vecManifest, lUid, szUid, ResourceExists);
    // Also reached for result 1, a uid that matches no entry.
    if (pfirmwarepackageentry == nullptr) {
        ShowMessage(IDS_FLASHTENDER_OPENFAILED, OS_PLAT_MB_ICONERROR);
        return 2;
    }
    SStrCpy(m_szResourceName, sizeof(m_szResourceName), pfirmwarepackageentry->szFile);
    return 0;
}

int32_t CFlashTenderApp::GetFirmwareUid(char *a_szUid)
{
    // Company, model and OEM flag come from the first entry, because Init uses them to find the
    // device library.
    if (!m_vecManifest.empty() && !ModelFromManifestEntry(m_vecManifest.front())) {
        ModelFromFileName(m_vecManifest.front().szFile);
    }
    ShowConnecting();
    if (!OpenDriverSession()) {
        return 3;
    }
    CDeviceCommands *posdevicecommands = NewDeviceCommands();
    // Stays 3 on every failure before the log is read; otherwise it takes FirmwareUidFromLog's
    // answer.
    int32_t lResult = 3;
    uint8_t *pu8Log = nullptr;
    uint32_t u32Size = 0;
    if (posdevicecommands == nullptr) {
        CloseDriverSession();
        return 3;
    }
    // Each failure shows a message. The log is freed only on success, since GetLog leaves nothing
    // to free when it fails.
    if (posdevicecommands->Init(m_szCompany, m_szModel, m_blOem) != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "CDeviceCommands::Init failed...");
        ShowMessage(IDS_FLASHTENDER_OPENFAILED, OS_PLAT_MB_ICONERROR);
    } else if (posdevicecommands->GetLog(&pu8Log, &u32Size) != 0) {
        FT_LOG(OS_LOGLEVEL_ERROR, "GetLog failed...");
        ShowMessage(IDS_FLASHTENDER_OPENFAILED, OS_PLAT_MB_ICONERROR);
    } else {
        lResult = FirmwareUidFromLog(pu8Log, u32Size, m_vecManifest, a_szUid);
        if (lResult == 3) {
            ShowMessage(IDS_FLASHTENDER_OPENFAILED, OS_PLAT_MB_ICONERROR);
        }
        OsMemFree(pu8Log, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    }
    // The session is closed and the commands object deleted on every path once the session has
    // opened.
    CloseDriverSession();
    DeleteDeviceCommands(posdevicecommands);
    return lResult;
}
