#include "os_cosini.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "filereplace.h"
#include "lasterror.h"
#include "os_cosfile.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossync.h"

namespace {

constexpr size_t kSlots = 8;
constexpr size_t kTextSize = 8192;
// One byte short of the text, so that a zero always ends it; also the
// largest file the cache writes, so that what it writes reads back whole.
constexpr size_t kReadLimit = kTextSize - 1;
constexpr size_t kNone = SIZE_MAX;
constexpr size_t kSectionNameSize = 512;
// A profile made anew, less the umask, as any file the library creates.
constexpr uint32_t kNewFileMode = 0666;

struct OsCfgProfile {
    uint8_t blDirty;
    uint8_t blPartial;     // the text is not the whole file: it is never written back
    uint64_t u64LastWrite; // raw file time; 0 when the file could not be opened
    char szPath[OS_FILE_PATHSIZE];
    char szText[kTextSize]; // lines, each ended by a zero byte, then zeros
};

// Everything below is guarded by s_u32ProfileLock.
OsCfgProfile s_aoscfgprofile[kSlots];
uint32_t s_u32ProfileLock;
// The file's bytes while a slot loads, and the edited copy of a text.
char s_szProfileScratch[kTextSize];
// The file ProfileWrite writes.
char s_szProfileWritten[kTextSize];

// ---- The configuration, as the "const.ini" loader reads and fills it. Without
// one, no name is known and nothing is set.

uint32_t CfgFindName(const OsIniCfgTarget *a_posinicfgtarget, EOSININAMES a_eosininames, const char *a_szName)
{
    if (a_posinicfgtarget == nullptr || a_posinicfgtarget->pfnFindName == nullptr) {
        return 0;
    }
    return a_posinicfgtarget->pfnFindName(a_posinicfgtarget->pvCfg, a_eosininames, a_szName);
}

void CfgSet(const OsIniCfgTarget *a_posinicfgtarget, uint32_t a_u32Section, uint32_t a_u32Tag, const char *a_pszValue)
{
    if (a_posinicfgtarget != nullptr && a_posinicfgtarget->pfnSet != nullptr) {
        a_posinicfgtarget->pfnSet(a_posinicfgtarget->pvCfg, a_u32Section, a_u32Tag, a_pszValue);
    }
}

// ---- The line list.

bool IsLine(const char *a_szText, size_t a_sizetAt)
{
    return a_sizetAt < kTextSize && a_szText[a_sizetAt] != '\0';
}

size_t NextLine(const char *a_szText, size_t a_sizetAt)
{
    return a_sizetAt + strnlen(a_szText + a_sizetAt, kTextSize - a_sizetAt) + 1;
}

// A section runs up to the next header or the end of the text.
bool InSection(const char *a_szText, size_t a_sizetAt)
{
    return IsLine(a_szText, a_sizetAt) && a_szText[a_sizetAt] != '[';
}

bool IsKeyLine(const char *a_szLine)
{
    return a_szLine[0] != ';' && strchr(a_szLine, '=') != nullptr;
}

// Bytes the lines take, their zero bytes included.
size_t TextUsed(const char *a_szText)
{
    size_t sizetAt = 0;
    while (IsLine(a_szText, sizetAt)) {
        sizetAt = NextLine(a_szText, sizetAt);
    }
    return sizetAt < kTextSize ? sizetAt : kTextSize;
}

// Turns a file's bytes into the line list: a leading byte-order mark, every
// '\r' and every empty line dropped. False when a zero byte ended the text
// before the last byte.
bool TextFromBytes(char *a_szText, const char *a_pchBytes, size_t a_sizetBytes)
{
    memset(a_szText, 0, kTextSize);
    size_t sizetFrom = a_sizetBytes >= 3 && memcmp(a_pchBytes, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    size_t sizetTo = 0;
    size_t sizetLine = 0;
    for (; sizetFrom < a_sizetBytes; ++sizetFrom) {
        char ch = a_pchBytes[sizetFrom];
        if (ch == '\0') {
            return false;
        }
        if (ch == '\n') {
            sizetTo += sizetLine > 0 ? 1 : 0;
            sizetLine = 0;
        } else if (ch != '\r') {
            a_szText[sizetTo++] = ch;
            ++sizetLine;
        }
    }
    return true;
}

bool IsHeader(const char *a_szLine, const char *a_szSection)
{
    size_t sizetSection = strlen(a_szSection);
    return a_szLine[0] == '[' && strncasecmp(a_szLine + 1, a_szSection, sizetSection) == 0 &&
           a_szLine[1 + sizetSection] == ']' && a_szLine[2 + sizetSection] == '\0';
}

// The first line after the first header of the section, or kNone.
size_t FindSection(const char *a_szText, const char *a_szSection)
{
    for (size_t sizetAt = 0; IsLine(a_szText, sizetAt); sizetAt = NextLine(a_szText, sizetAt)) {
        if (IsHeader(a_szText + sizetAt, a_szSection)) {
            return NextLine(a_szText, sizetAt);
        }
    }
    return kNone;
}

// The first line of the section that begins with key + "=", or kNone.
size_t FindKey(const char *a_szText, size_t a_sizetSection, const char *a_szKey)
{
    size_t sizetKey = strlen(a_szKey);
    for (size_t sizetAt = a_sizetSection; InSection(a_szText, sizetAt); sizetAt = NextLine(a_szText, sizetAt)) {
        const char *pszLine = a_szText + sizetAt;
        if (strncasecmp(pszLine, a_szKey, sizetKey) == 0 && pszLine[sizetKey] == '=') {
            return sizetAt;
        }
    }
    return kNone;
}

// "@n": the value of the n-th line of the section, when it holds '='.
const char *NthValue(const char *a_szText, size_t a_sizetSection, const char *a_szIndex)
{
    long lIndex = strtol(a_szIndex, nullptr, 10);
    size_t sizetAt = a_sizetSection;
    for (; lIndex > 0 && InSection(a_szText, sizetAt); --lIndex) {
        sizetAt = NextLine(a_szText, sizetAt);
    }
    if (lIndex < 0 || !InSection(a_szText, sizetAt)) {
        return nullptr;
    }
    const char *pszEquals = strchr(a_szText + sizetAt, '=');
    return pszEquals == nullptr ? nullptr : pszEquals + 1;
}

const char *FindValue(const char *a_szText, const char *a_szSection, const char *a_szKey)
{
    size_t sizetSection = FindSection(a_szText, a_szSection);
    if (sizetSection == kNone || a_szKey[0] == '\0') {
        return nullptr;
    }
    if (a_szKey[0] == '@') {
        return NthValue(a_szText, sizetSection, a_szKey + 1);
    }
    size_t sizetLine = FindKey(a_szText, sizetSection, a_szKey);
    return sizetLine == kNone ? nullptr : a_szText + sizetLine + strlen(a_szKey) + 1;
}

EOSSTS CopyValue(const char *a_szText, const char *a_szSection, const char *a_szKey, char *a_szValue,
                 size_t a_sizetValue)
{
    const char *pszValue = FindValue(a_szText, a_szSection, a_szKey);
    return pszValue != nullptr && SStrCpy(a_szValue, a_sizetValue, pszValue) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Turns the a_sizetOld bytes at a_sizetAt into a_sizetNew bytes for the
// caller to fill, moving the rest of the text; false, with nothing moved,
// when the text would not hold the result.
bool Resize(char *a_szText, size_t a_sizetAt, size_t a_sizetOld, size_t a_sizetNew)
{
    size_t sizetUsed = TextUsed(a_szText);
    if (a_sizetNew > kTextSize || sizetUsed - a_sizetOld + a_sizetNew > kTextSize) {
        return false;
    }
    size_t sizetNewUsed = sizetUsed - a_sizetOld + a_sizetNew;
    memmove(a_szText + a_sizetAt + a_sizetNew, a_szText + a_sizetAt + a_sizetOld, sizetUsed - a_sizetAt - a_sizetOld);
    if (sizetNewUsed < sizetUsed) {
        memset(a_szText + sizetNewUsed, 0, sizetUsed - sizetNewUsed);
    }
    return true;
}

// Puts the line a_szFirst a_szSecond a_szThird (with its zero byte) at a_sizetAt.
bool InsertLine(char *a_szText, size_t a_sizetAt, const char *a_szFirst, const char *a_szSecond, const char *a_szThird)
{
    if (!Resize(a_szText, a_sizetAt, 0, strlen(a_szFirst) + strlen(a_szSecond) + strlen(a_szThird) + 1)) {
        return false;
    }
    char *pchTo = a_szText + a_sizetAt;
    for (const char *pszPart : {a_szFirst, a_szSecond, a_szThird}) {
        size_t sizetPart = strlen(pszPart);
        memcpy(pchTo, pszPart, sizetPart);
        pchTo += sizetPart;
    }
    *pchTo = '\0';
    return true;
}

// Where a new key line goes: after the section's last key line (the header
// when it has none), or after the last line when the section ends the text.
size_t NewKeyPlace(const char *a_szText, size_t a_sizetSection)
{
    size_t sizetPlace = a_sizetSection;
    size_t sizetAt = a_sizetSection;
    for (; InSection(a_szText, sizetAt); sizetAt = NextLine(a_szText, sizetAt)) {
        if (IsKeyLine(a_szText + sizetAt)) {
            sizetPlace = NextLine(a_szText, sizetAt);
        }
    }
    return IsLine(a_szText, sizetAt) ? sizetPlace : sizetAt;
}

bool SetInText(char *a_szText, const char *a_szSection, const char *a_szKey, const char *a_szValue)
{
    size_t sizetSection = FindSection(a_szText, a_szSection);
    if (sizetSection == kNone) {
        size_t sizetEnd = TextUsed(a_szText);
        return InsertLine(a_szText, sizetEnd, "[", a_szSection, "]") &&
               InsertLine(a_szText, NextLine(a_szText, sizetEnd), a_szKey, "=", a_szValue);
    }
    size_t sizetLine = FindKey(a_szText, sizetSection, a_szKey);
    if (sizetLine == kNone) {
        return InsertLine(a_szText, NewKeyPlace(a_szText, sizetSection), a_szKey, "=", a_szValue);
    }
    size_t sizetValueAt = sizetLine + strlen(a_szKey) + 1;
    size_t sizetValue = strlen(a_szValue);
    if (!Resize(a_szText, sizetValueAt, strlen(a_szText + sizetValueAt), sizetValue)) {
        return false;
    }
    memcpy(a_szText + sizetValueAt, a_szValue, sizetValue);
    return true;
}

// Appends to a bounded output, counting what does not fit too.
struct OsIniOutput {
    char *pchOut;
    size_t sizetOut;
    size_t sizetUsed;
};

void Emit(OsIniOutput *a_posinioutput, const char *a_pchBytes, size_t a_sizetBytes)
{
    if (a_posinioutput->pchOut != nullptr && a_posinioutput->sizetUsed + a_sizetBytes <= a_posinioutput->sizetOut) {
        memcpy(a_posinioutput->pchOut + a_posinioutput->sizetUsed, a_pchBytes, a_sizetBytes);
    }
    a_posinioutput->sizetUsed += a_sizetBytes;
}

// The file ProfileWrite makes of a text: every line with "\r\n", and a blank
// line by the header-count rule. Answers its size; only what fits is written.
size_t WrittenForm(const char *a_szText, char *a_pchOut, size_t a_sizetOut)
{
    OsIniOutput osinioutput = {a_pchOut, a_sizetOut, 0};
    int32_t lHeaders = 0;
    bool blPending = false;
    for (size_t sizetAt = 0; IsLine(a_szText, sizetAt); sizetAt = NextLine(a_szText, sizetAt)) {
        const char *pszLine = a_szText + sizetAt;
        bool blHeader = pszLine[0] == '[';
        lHeaders += blHeader ? 1 : 0;
        blPending = blPending || lHeaders > 1;
        bool blPlainKey = IsKeyLine(pszLine) && lHeaders <= 1;
        if (!blPlainKey && blPending) {
            Emit(&osinioutput, "\r\n", 2);
            blPending = false;
            lHeaders = blHeader ? 1 : 0;
        }
        Emit(&osinioutput, pszLine, strlen(pszLine));
        Emit(&osinioutput, "\r\n", 2);
        blPending = blPending || blPlainKey;
    }
    return osinioutput.sizetUsed;
}

// An edited text whose written file the cache would still read whole.
bool WrittenFits(const char *a_szText)
{
    return WrittenForm(a_szText, nullptr, 0) <= kReadLimit;
}

// ---- Slots.

bool NormalisedPath(const char *a_szFilename, char *a_szPath)
{
    OsFilePathCopy(a_szPath, OS_FILE_PATHSIZE, a_szFilename);
    return a_szPath[0] != '\0';
}

// The slot that holds the path, or null.
OsCfgProfile *CachedSlot(const char *a_szPath)
{
    for (OsCfgProfile &oscfgprofile : s_aoscfgprofile) {
        if (oscfgprofile.szPath[0] != '\0' && strcmp(oscfgprofile.szPath, a_szPath) == 0) {
            return &oscfgprofile;
        }
    }
    return nullptr;
}

// The slot that holds the path or the first free one (slots fill in order
// and are only freed all at once); null when all hold other files.
OsCfgProfile *FindSlot(const char *a_szPath)
{
    for (OsCfgProfile &oscfgprofile : s_aoscfgprofile) {
        if (oscfgprofile.szPath[0] == '\0' || strcmp(oscfgprofile.szPath, a_szPath) == 0) {
            return &oscfgprofile;
        }
    }
    return nullptr;
}

// Opens the profile for reading and writing, or else for reading only.
EOSSTS OpenProfile(COsFile *a_posfile, const char *a_szPath, EOSFILESHARE a_eosfileshare)
{
    if (a_posfile->Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, a_eosfileshare) ==
        OS_STS_SUCCESS) {
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = a_posfile->Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE);
    if (eossts == OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "profile opened readonly...<%s>", a_szPath);
    }
    return eossts;
}

// Reads the open file into the slot, which keeps its path. A file the text
// cannot hold whole, or one that cannot be read, is marked partial.
void LoadSlot(OsCfgProfile *a_poscfgprofile, COsFile *a_posfile)
{
    uint32_t u32Read = 0;
    uint32_t u32More = 0;
    char chMore = 0;
    a_poscfgprofile->blDirty = 0;
    a_poscfgprofile->blPartial = 0;
    a_poscfgprofile->u64LastWrite = 0;
    if (a_posfile->Read(s_szProfileScratch, kReadLimit, &u32Read) != OS_STS_SUCCESS ||
        a_posfile->Read(&chMore, 1, &u32More) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ReadFile failed...<%s>", a_poscfgprofile->szPath);
        u32Read = 0;
        a_poscfgprofile->blPartial = 1;
    }
    if (!TextFromBytes(a_poscfgprofile->szText, s_szProfileScratch, u32Read) || u32More != 0) {
        a_poscfgprofile->blPartial = 1;
    }
    a_posfile->GetFileTimes64(nullptr, &a_poscfgprofile->u64LastWrite);
}

// Writes a dirty slot back; the caller holds the lock. A failure keeps the
// slot dirty.
EOSSTS WriteSlot(OsCfgProfile *a_poscfgprofile)
{
    size_t sizetWritten = WrittenForm(a_poscfgprofile->szText, s_szProfileWritten, sizeof(s_szProfileWritten));
    if (sizetWritten > kReadLimit) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "profile too large to write...<%s>", a_poscfgprofile->szPath);
        return OS_STS_FAIL;
    }
    // Written beside the file and renamed over it: a full disk or a killed
    // process leaves the old profile, never an emptied one.
    OsPlatReplace osplatreplace;
    if (OsPlatReplaceBegin(a_poscfgprofile->szPath, kNewFileMode, 0, &osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Could not truncate the file, it might be readonly...<%s>",
                     a_poscfgprofile->szPath);
        return OS_STS_FAIL;
    }
    OsPlatReplaceWrite(&osplatreplace, s_szProfileWritten, sizetWritten);
    if (OsPlatReplaceCommit(&osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "profile write failed...%u <%s>", OsPlatGetLastError(), a_poscfgprofile->szPath);
        return OS_STS_FAIL;
    }
    a_poscfgprofile->blDirty = 0;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "profile successfully written...<%s>", a_poscfgprofile->szPath);
    return OS_STS_SUCCESS;
}

// Makes room for a ninth file: dirty slots are written back, then every
// slot is emptied and slot 0 is used. The caller holds the lock, so the
// write-back must not take it again.
OsCfgProfile *EmptyCache()
{
    for (OsCfgProfile &oscfgprofile : s_aoscfgprofile) {
        if (oscfgprofile.blDirty != 0 && WriteSlot(&oscfgprofile) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "profile edits lost...<%s>", oscfgprofile.szPath);
        }
    }
    memset(s_aoscfgprofile, 0, sizeof(s_aoscfgprofile));
    return &s_aoscfgprofile[0];
}

// A cached file is read again when its last-write time changed; when it
// cannot be opened the cached text stands.
void RefreshSlot(OsCfgProfile *a_poscfgprofile)
{
    COsFile osfile;
    if (OpenProfile(&osfile, a_poscfgprofile->szPath, OS_FILESHARE_READ) != OS_STS_SUCCESS) {
        return;
    }
    uint64_t u64LastWrite = 0;
    osfile.GetFileTimes64(nullptr, &u64LastWrite);
    if (u64LastWrite == a_poscfgprofile->u64LastWrite) {
        return;
    }
    if (a_poscfgprofile->blDirty != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "we're reloading over a dirty profile...");
    }
    LoadSlot(a_poscfgprofile, &osfile);
}

// The slot of the file, loaded or refreshed; a file that cannot be opened
// takes a slot with an empty text. The caller holds the lock.
OsCfgProfile *TakeSlot(const char *a_szPath, bool *a_pblOpened)
{
    OsCfgProfile *poscfgprofile = FindSlot(a_szPath);
    if (poscfgprofile == nullptr) {
        poscfgprofile = EmptyCache();
    }
    *a_pblOpened = true;
    if (poscfgprofile->szPath[0] != '\0') {
        RefreshSlot(poscfgprofile);
        return poscfgprofile;
    }
    SStrCpy(poscfgprofile->szPath, sizeof(poscfgprofile->szPath), a_szPath);
    COsFile osfile;
    if (OpenProfile(&osfile, a_szPath, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
        *a_pblOpened = false;
        return poscfgprofile;
    }
    LoadSlot(poscfgprofile, &osfile);
    return poscfgprofile;
}

// The slot of a file about to be edited, or null after logging why not.
OsCfgProfile *EditableSlot(const char *a_szPath)
{
    OsCfgProfile *poscfgprofile = CachedSlot(a_szPath);
    if (poscfgprofile == nullptr) {
        bool blOpened = false;
        poscfgprofile = TakeSlot(a_szPath, &blOpened);
    }
    if (poscfgprofile->blPartial != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "profile not held whole, not edited...<%s>", a_szPath);
        return nullptr;
    }
    return poscfgprofile;
}

// Takes the edited scratch text into the slot when its written file still
// fits the cache.
EOSSTS CommitScratch(OsCfgProfile *a_poscfgprofile, bool a_blFits)
{
    if (!a_blFits || !WrittenFits(s_szProfileScratch)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "profile edit does not fit...<%s>", a_poscfgprofile->szPath);
        return OS_STS_FAIL;
    }
    memcpy(a_poscfgprofile->szText, s_szProfileScratch, kTextSize);
    a_poscfgprofile->blDirty = 1;
    return OS_STS_SUCCESS;
}

EOSSTS SetLocked(const char *a_szPath, const char *a_szSection, const char *a_szKey, const char *a_szValue)
{
    OsCfgProfile *poscfgprofile = EditableSlot(a_szPath);
    if (poscfgprofile == nullptr) {
        return OS_STS_FAIL;
    }
    memcpy(s_szProfileScratch, poscfgprofile->szText, kTextSize);
    return CommitScratch(poscfgprofile, SetInText(s_szProfileScratch, a_szSection, a_szKey, a_szValue));
}

EOSSTS DeleteLocked(const char *a_szPath, const char *a_szSection, const char *a_szKey)
{
    OsCfgProfile *poscfgprofile = EditableSlot(a_szPath);
    if (poscfgprofile == nullptr) {
        return OS_STS_FAIL;
    }
    memcpy(s_szProfileScratch, poscfgprofile->szText, kTextSize);
    size_t sizetSection = FindSection(s_szProfileScratch, a_szSection);
    if (sizetSection == kNone) {
        return OS_STS_SUCCESS;
    }
    if (a_szKey[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad key...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    size_t sizetLine = FindKey(s_szProfileScratch, sizetSection, a_szKey);
    if (sizetLine == kNone) {
        return OS_STS_SUCCESS;
    }
    size_t sizetLength = NextLine(s_szProfileScratch, sizetLine) - sizetLine;
    return CommitScratch(poscfgprofile, Resize(s_szProfileScratch, sizetLine, sizetLength, 0));
}

EOSSTS WriteLocked(const char *a_szPath)
{
    OsCfgProfile *poscfgprofile = CachedSlot(a_szPath);
    if (poscfgprofile == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "s_aoscfgprofile is full...sorry...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    if (poscfgprofile->blPartial != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "profile not held whole, not written...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    return poscfgprofile->blDirty != 0 ? WriteSlot(poscfgprofile) : OS_STS_SUCCESS;
}

// ---- The "const.ini" grammar.

struct OsIniConstIniState {
    uint32_t u32Section;       // the configuration's, 0 when none
    uint32_t u32CallerSection; // the component's own, 0 when none
};

// A header names the current sections; a line under one sets the value of
// its name. The line is cut in place at its '='.
void ConstIniLine(char *a_szLine, OsIniConstIniState *a_posiniconstinistate, const OsIniCfgTarget *a_posinicfgtarget)
{
    if (a_szLine[0] == '[') {
        char szName[kSectionNameSize] = {};
        size_t sizetName = strcspn(a_szLine + 1, "]");
        if (sizetName < sizeof(szName)) {
            memcpy(szName, a_szLine + 1, sizetName);
        }
        a_posiniconstinistate->u32Section = CfgFindName(a_posinicfgtarget, OS_ININAMES_SECTION, szName);
        a_posiniconstinistate->u32CallerSection = CfgFindName(a_posinicfgtarget, OS_ININAMES_CALLERSECTION, szName);
    }
    if (a_posiniconstinistate->u32Section == 0 && a_posiniconstinistate->u32CallerSection == 0) {
        return;
    }
    char *pszEquals = strchr(a_szLine, '=');
    if (pszEquals == nullptr) {
        return;
    }
    *pszEquals = '\0';
    const char *pszValue = pszEquals + 1 + strspn(pszEquals + 1, " \t");
    if (a_posiniconstinistate->u32Section != 0) {
        uint32_t u32Tag = CfgFindName(a_posinicfgtarget, OS_ININAMES_TAG, a_szLine);
        if (u32Tag != 0) {
            CfgSet(a_posinicfgtarget, a_posiniconstinistate->u32Section, u32Tag, pszValue);
        }
    }
    if (a_posiniconstinistate->u32CallerSection != 0) {
        uint32_t u32Tag = CfgFindName(a_posinicfgtarget, OS_ININAMES_CALLERTAG, a_szLine);
        if (u32Tag != 0) {
            CfgSet(a_posinicfgtarget, a_posiniconstinistate->u32CallerSection, u32Tag, pszValue);
        }
    }
}

} // namespace

EOSSTS ProfileOpen(const char *a_szFilename, const char *a_szSection, const char *a_szKey, char *a_szValue,
                   size_t a_sizetValue, uint8_t a_blLock)
{
    if (a_szFilename == nullptr || a_szSection == nullptr || a_szKey == nullptr || a_szValue == nullptr ||
        a_sizetValue == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ProfileOpen: bad argument...");
        return OS_STS_BADARG;
    }
    a_szValue[0] = '\0';
    char szPath[OS_FILE_PATHSIZE];
    if (!NormalisedPath(a_szFilename, szPath)) {
        return OS_STS_FAIL;
    }
    if (a_blLock != 0) {
        OsSyncSpinLock(&s_u32ProfileLock);
    }
    bool blOpened = false;
    OsCfgProfile *poscfgprofile = TakeSlot(szPath, &blOpened);
    EOSSTS eossts =
        blOpened ? CopyValue(poscfgprofile->szText, a_szSection, a_szKey, a_szValue, a_sizetValue) : OS_STS_FAIL;
    if (a_blLock != 0) {
        OsSyncSpinUnlock(&s_u32ProfileLock);
    }
    return eossts;
}

EOSSTS ProfileSetString(const char *a_szFilename, const char *a_szSection, const char *a_szKey,
                        const char *a_szValue)
{
    if (a_szFilename == nullptr || a_szSection == nullptr || a_szKey == nullptr || a_szValue == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ProfileSetString: bad argument...");
        return OS_STS_BADARG;
    }
    // Before anything is added: an empty key would write a "=value" line.
    if (a_szKey[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad key...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    char szPath[OS_FILE_PATHSIZE];
    if (!NormalisedPath(a_szFilename, szPath)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "failed to create profile...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    OsSyncSpinLock(&s_u32ProfileLock);
    EOSSTS eossts = SetLocked(szPath, a_szSection, a_szKey, a_szValue);
    OsSyncSpinUnlock(&s_u32ProfileLock);
    return eossts;
}

EOSSTS ProfileDeleteKey(const char *a_szFilename, const char *a_szSection, const char *a_szKey)
{
    if (a_szFilename == nullptr || a_szSection == nullptr || a_szKey == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ProfileDeleteKey: bad argument...");
        return OS_STS_BADARG;
    }
    char szPath[OS_FILE_PATHSIZE];
    if (!NormalisedPath(a_szFilename, szPath)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "failed to create profile...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    OsSyncSpinLock(&s_u32ProfileLock);
    EOSSTS eossts = DeleteLocked(szPath, a_szSection, a_szKey);
    OsSyncSpinUnlock(&s_u32ProfileLock);
    return eossts;
}

EOSSTS ProfileWrite(const char *a_szFilename)
{
    if (a_szFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ProfileWrite: bad argument...");
        return OS_STS_BADARG;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "trying to write profile...<%s>", a_szFilename);
    char szPath[OS_FILE_PATHSIZE];
    if (!NormalisedPath(a_szFilename, szPath)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "s_aoscfgprofile is full...sorry...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    OsSyncSpinLock(&s_u32ProfileLock);
    EOSSTS eossts = WriteLocked(szPath);
    OsSyncSpinUnlock(&s_u32ProfileLock);
    return eossts;
}

EOSSTS ReadFileAll(const char *a_szFilename, char *a_szBuffer, size_t a_sizetBuffer,
                   const OsIniCfgTarget *a_posinicfgtarget)
{
    if (a_szFilename == nullptr || a_szBuffer == nullptr || a_sizetBuffer == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ReadFileAll: bad argument...");
        return OS_STS_BADARG;
    }
    COsFile osfile;
    if (osfile.Open(a_szFilename, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) !=
        OS_STS_SUCCESS) {
        return OS_STS_FILENOTFOUND;
    }
    uint32_t u32Limit = a_sizetBuffer - 1 < UINT32_MAX ? static_cast<uint32_t>(a_sizetBuffer - 1) : UINT32_MAX;
    uint32_t u32Read = 0;
    uint32_t u32More = 0;
    char chMore = 0;
    if (osfile.Read(a_szBuffer, u32Limit, &u32Read) != OS_STS_SUCCESS ||
        osfile.Read(&chMore, 1, &u32More) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ReadFile failed...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    a_szBuffer[u32Read] = '\0';
    if (u32More != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "file larger than %u bytes, the rest is ignored...<%s>", u32Limit, a_szFilename);
    }
    ReadTextAll(a_szBuffer, a_posinicfgtarget);
    return OS_STS_SUCCESS;
}

void ReadTextAll(char *a_szText, const OsIniCfgTarget *a_posinicfgtarget)
{
    OsIniConstIniState osiniconstinistate = {};
    char *pszEnd = a_szText + strlen(a_szText);
    for (char *pszLine = a_szText; pszLine < pszEnd;) {
        size_t sizetLine = strcspn(pszLine, "\r\n");
        pszLine[sizetLine] = '\0';
        if (sizetLine > 0 && pszLine[0] != ';') {
            ConstIniLine(pszLine, &osiniconstinistate, a_posinicfgtarget);
        }
        pszLine += sizetLine + 1;
    }
}

EOSSTS ProfileTextOpen(const char *a_pchBytes, size_t a_sizetBytes, const char *a_szSection, const char *a_szKey,
                       char *a_szValue, size_t a_sizetValue)
{
    if ((a_pchBytes == nullptr && a_sizetBytes != 0) || a_szSection == nullptr || a_szKey == nullptr ||
        a_szValue == nullptr || a_sizetValue == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ProfileTextOpen: bad argument...");
        return OS_STS_BADARG;
    }
    a_szValue[0] = '\0';
    char szText[kTextSize];
    TextFromBytes(szText, a_pchBytes, a_sizetBytes < kReadLimit ? a_sizetBytes : kReadLimit);
    return CopyValue(szText, a_szSection, a_szKey, a_szValue, a_sizetValue);
}

EOSSTS ProfileTextSetString(const char *a_pchBytes, size_t a_sizetBytes, const char *a_szSection,
                            const char *a_szKey, const char *a_szValue, char *a_pchWritten, size_t a_sizetWritten,
                            size_t *a_psizetWritten)
{
    if ((a_pchBytes == nullptr && a_sizetBytes != 0) || a_szSection == nullptr || a_szKey == nullptr ||
        a_szValue == nullptr || a_pchWritten == nullptr || a_psizetWritten == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ProfileTextSetString: bad argument...");
        return OS_STS_BADARG;
    }
    if (a_szKey[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad key...<in memory>");
        return OS_STS_FAIL;
    }
    char szText[kTextSize];
    if (a_sizetBytes > kReadLimit || !TextFromBytes(szText, a_pchBytes, a_sizetBytes)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "profile not held whole, not edited...<in memory>");
        return OS_STS_FAIL;
    }
    if (!SetInText(szText, a_szSection, a_szKey, a_szValue) || !WrittenFits(szText)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "profile edit does not fit...<in memory>");
        return OS_STS_FAIL;
    }
    size_t sizetWritten = WrittenForm(szText, a_pchWritten, a_sizetWritten);
    if (sizetWritten > a_sizetWritten) {
        return OS_STS_NOMEMORY;
    }
    *a_psizetWritten = sizetWritten;
    return OS_STS_SUCCESS;
}

void OsIniTerminateStatic()
{
    OsSyncSpinLock(&s_u32ProfileLock);
    memset(s_aoscfgprofile, 0, sizeof(s_aoscfgprofile));
    OsSyncSpinUnlock(&s_u32ProfileLock);
}
