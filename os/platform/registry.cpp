/*
 * Keeps a registry as key records read from a text export: "[path]" header lines and "name=value"
 * lines holding quoted text, hex bytes, a dword or a bare type, where continuation lines extend a
 * text list or a hex run. OsPlatRegistryParse builds a store line by line. OsPlatRegistryLoad
 * fills the process-wide store once from the configured file under a mutex, and Create with
 * AddKey, AddText and AddDword builds a store in code. OsPlatRegOpenKey matches a path without
 * regard to case and yields a handle that points into a store's record, so the store must outlive
 * the handle; values are then enumerated or queried with size negotiation.
 */
#include "registry.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "environment.h"
#include "lasterror.h"

// One value: its name (empty for the default value), its type number and its raw bytes; text is
// stored with its terminating zero.
struct OsPlatRegValue {
    std::string szName;
    uint32_t u32Type;
    std::vector<uint8_t> vu8Data;
};

// A key's path as written in its header, and its values in file or add order. Records with the
// same path may repeat, and lookups use the first.
struct OsPlatRegKeyRecord {
    std::string szPath;
    std::vector<OsPlatRegValue> vosplatregvalue;
};

struct OsPlatRegStore {
    std::vector<OsPlatRegKeyRecord> vosplatregkeyrecord;
};

// An open key: the first record with the path, or null when the path exists only as a prefix of
// deeper keys, plus the distinct names of its immediate subkeys.
struct OsPlatRegKey {
    const OsPlatRegKeyRecord *posplatregkeyrecord;
    std::vector<std::string> vszSubkey;
};

namespace {

const char *const kDefaultFile = "/etc/zvs/registry.txt";
const char *const kDefaultName = "default";

// Stays null until OsPlatRegistryLoad first runs, and becomes null again after a reset.
std::mutex s_mutexStore;
OsPlatRegStore *s_posplatregstore = nullptr;

// What the line being parsed continues: nothing, a text list, hex bytes.
enum class Continue { None, Text, Hex };

// State carried from line to line: the store being built, what the next line may continue, the
// 1-based number of the current line and the reason for a failure.
struct Parser {
    OsPlatRegStore *posplatregstore;
    Continue eContinue;
    size_t sizetLine;
    const char *pszReason;
};

// Returns the text inside the double quotes exactly as written, with no escape handling; an
// embedded zero is refused because stored text ends at its zero.
bool ParseTextBody(const std::string &a_szText, std::string *a_pszOut)
{
    if (a_szText.size() < 2 || a_szText.front() != '"' || a_szText.back() != '"') {
        return false;
    }
    *a_pszOut = a_szText.substr(1, a_szText.size() - 2);
    return a_pszOut->find('\0') == std::string::npos;
}

// Only lowercase digits count, so "0A" is refused and a byte must be written "0a".
int HexDigit(char a_ch)
{
    if (a_ch >= '0' && a_ch <= '9') {
        return a_ch - '0';
    }
    if (a_ch >= 'a' && a_ch <= 'f') {
        return a_ch - 'a' + 10;
    }
    return -1;
}

// "xx,xx,...,xx" with an optional '\' at the end that continues the list.
bool ParseHexRun(const std::string &a_szRun, OsPlatRegValue *a_posplatregvalue, bool *a_pblMore)
{
    // The function works on a copy so it can strip the trailing backslash.
    std::string szRun = a_szRun;
    *a_pblMore = !szRun.empty() && szRun.back() == '\\';
    if (*a_pblMore) {
        szRun.pop_back();
    }
    size_t sizetAt = 0;
    while (sizetAt < szRun.size()) {
        if (sizetAt + 2 > szRun.size()) {
            return false;
        }
        int lHigh = HexDigit(szRun[sizetAt]);
        int lLow = HexDigit(szRun[sizetAt + 1]);
        // The cap applies to the bytes collected over the value's first line and all its
        // continuation lines together.
        if (lHigh < 0 || lLow < 0 || a_posplatregvalue->vu8Data.size() >= OS_PLATREG_DATASIZE) {
            return false;
        }
        a_posplatregvalue->vu8Data.push_back(static_cast<uint8_t>(lHigh * 16 + lLow));
        sizetAt += 2;
        // After a byte, only a comma followed by another byte may come. A trailing comma therefore
        // fails, even before the backslash: "01,ff\" gives 0x01 0xff and asks for a continuation
        // line, "01,ff,\" is refused, and "1,ff" fails on the first digit pair.
        if (sizetAt < szRun.size() && (szRun[sizetAt] != ',' || sizetAt + 1 == szRun.size())) {
            return false;
        }
        sizetAt += sizetAt < szRun.size() ? 1 : 0;
    }
    return true;
}

// A number form is accepted only when writing it again gives the same text.
bool ParseDword(const std::string &a_szText, OsPlatRegValue *a_posplatregvalue)
{
    // The text must be exactly "0x%08x (%d)", the hex and then the signed decimal of the same
    // bits. "0x0000002a (42)" passes; "0x2a (42)" fails, and so does "0xffffffff (4294967295)",
    // because its decimal must be -1.
    if (a_szText.size() < 10 || a_szText.compare(0, 2, "0x") != 0) {
        return false;
    }
    char *pszEnd = nullptr;
    unsigned long ulValue = strtoul(a_szText.c_str() + 2, &pszEnd, 16);
    uint32_t u32Value = static_cast<uint32_t>(ulValue);
    char szAgain[64];
    snprintf(szAgain, sizeof(szAgain), "0x%08x (%d)", u32Value, static_cast<int>(u32Value));
    // strtoul can yield more than 32 bits where long is 64 bits, hence the range test next to the
    // round trip.
    if (ulValue > UINT32_MAX || a_szText != szAgain) {
        return false;
    }
    a_posplatregvalue->u32Type = OS_PLATREG_DWORD;
    a_posplatregvalue->vu8Data.resize(4);
    // The value is stored as 4 bytes in host byte order.
    memcpy(a_posplatregvalue->vu8Data.data(), &u32Value, 4);
    return true;
}

bool ParseOtherType(const std::string &a_szText, OsPlatRegValue *a_posplatregvalue)
{
    unsigned int uType = 0;
    // Other types carry no data and must read "type:N (0x...)", with N in decimal and the same
    // number in eight hex digits, for example "type:11 (0x0000000b)".
    if (sscanf(a_szText.c_str(), "type:%u", &uType) != 1) {
        return false;
    }
    char szAgain[64];
    snprintf(szAgain, sizeof(szAgain), "type:%d (0x%08x)", static_cast<int>(uType), uType);
    if (a_szText != szAgain) {
        return false;
    }
    a_posplatregvalue->u32Type = uType;
    return true;
}

void AppendText(std::vector<uint8_t> *a_pvu8Data, const std::string &a_szText)
{
    a_pvu8Data->insert(a_pvu8Data->end(), a_szText.begin(), a_szText.end());
    a_pvu8Data->push_back(0);
}

// Tries the forms in turn: quoted text (type SZ, which a following comma line may turn into a
// list), "hex:" bytes (BINARY, possibly continued), then a dword, then a bare type. The text size
// check counts the terminator.
bool ParseValueBody(Parser *a_pparser, const std::string &a_szBody, OsPlatRegValue *a_posplatregvalue)
{
    std::string szText;
    if (ParseTextBody(a_szBody, &szText)) {
        a_posplatregvalue->u32Type = OS_PLATREG_SZ;
        AppendText(&a_posplatregvalue->vu8Data, szText);
        a_pparser->eContinue = Continue::Text;
        return a_posplatregvalue->vu8Data.size() <= OS_PLATREG_DATASIZE;
    }
    if (a_szBody.compare(0, 4, "hex:") == 0) {
        a_posplatregvalue->u32Type = OS_PLATREG_BINARY;
        bool blMore = false;
        if (!ParseHexRun(a_szBody.substr(4), a_posplatregvalue, &blMore)) {
            return false;
        }
        a_pparser->eContinue = blMore ? Continue::Hex : Continue::None;
        return true;
    }
    a_pparser->eContinue = Continue::None;
    return ParseDword(a_szBody, a_posplatregvalue) || ParseOtherType(a_szBody, a_posplatregvalue);
}

// ",\"text\"" adds a string to the value before it, which becomes a list.
bool ParseTextContinuation(const std::string &a_szLine, OsPlatRegValue *a_posplatregvalue)
{
    std::string szText;
    if (a_szLine.empty() || a_szLine[0] != ',' || !ParseTextBody(a_szLine.substr(1), &szText)) {
        return false;
    }
    std::vector<uint8_t> &vu8Data = a_posplatregvalue->vu8Data;
    // Each string keeps its zero, and the list ends with one more zero, which the next item
    // removes first. For example, "a" followed by ,"b" gives a\0b\0\0, and a further ,"c" gives
    // a\0b\0c\0\0.
    if (a_posplatregvalue->u32Type == OS_PLATREG_MULTI_SZ) {
        vu8Data.pop_back();
    }
    a_posplatregvalue->u32Type = OS_PLATREG_MULTI_SZ;
    AppendText(&vu8Data, szText);
    vu8Data.push_back(0);
    return vu8Data.size() <= OS_PLATREG_DATASIZE;
}

// Every part of the path is named, so that no key is its own subkey.
bool IsKeyPath(const std::string &a_szPath)
{
    // A leading, trailing or doubled backslash marks an empty part. "a\b" passes, while the empty
    // path, "\a", "a\" and "a\\b" fail.
    bool blEmptyPart = a_szPath.empty() || a_szPath.front() == '\\' || a_szPath.back() == '\\' ||
                       a_szPath.find("\\\\") != std::string::npos;
    return !blEmptyPart && a_szPath.size() < OS_PLATREG_PATHSIZE && a_szPath.find('\0') == std::string::npos;
}

bool ParseHeader(Parser *a_pparser, const std::string &a_szLine)
{
    // A root exported whole is written "[root\]".
    std::string szPath = a_szLine.substr(1, a_szLine.size() - 2);
    // Only one trailing backslash is dropped, so "[a\\]" still ends in a backslash and fails the
    // path check.
    if (!szPath.empty() && szPath.back() == '\\') {
        szPath.pop_back();
    }
    if (!IsKeyPath(szPath)) {
        a_pparser->pszReason = "bad key header";
        return false;
    }
    // A header always starts a new record, even for a path seen before, and the value lines after
    // it go to that record.
    a_pparser->posplatregstore->vosplatregkeyrecord.push_back({szPath, {}});
    a_pparser->eContinue = Continue::None;
    return true;
}

bool ParseValueLine(Parser *a_pparser, const std::string &a_szLine)
{
    std::vector<OsPlatRegKeyRecord> &vkey = a_pparser->posplatregstore->vosplatregkeyrecord;
    size_t sizetEqual = a_szLine.find('=');
    // The name is everything before the first '=' and may be empty. It must be shorter than
    // OS_PLATREG_NAMESIZE, and a value line before any header fails.
    if (vkey.empty() || sizetEqual == std::string::npos || sizetEqual >= OS_PLATREG_NAMESIZE) {
        a_pparser->pszReason = "value line without a key or a name";
        return false;
    }
    OsPlatRegValue osplatregvalue{a_szLine.substr(0, sizetEqual), 0, {}};
    // The literal name "default" stands for the key's unnamed value and is stored as the empty
    // name.
    if (osplatregvalue.szName == kDefaultName) {
        osplatregvalue.szName.clear();
    }
    if (!ParseValueBody(a_pparser, a_szLine.substr(sizetEqual + 1), &osplatregvalue)) {
        a_pparser->pszReason = "bad value";
        return false;
    }
    vkey.back().vosplatregvalue.push_back(std::move(osplatregvalue));
    return true;
}

bool ParseLine(Parser *a_pparser, const std::string &a_szLine)
{
    std::vector<OsPlatRegKeyRecord> &vkey = a_pparser->posplatregstore->vosplatregkeyrecord;
    // A pending hex run takes the next line whole. Even an empty line is taken; it adds no bytes
    // and ends the run.
    if (a_pparser->eContinue == Continue::Hex) {
        bool blMore = false;
        a_pparser->eContinue = Continue::None;
        if (!ParseHexRun(a_szLine, &vkey.back().vosplatregvalue.back(), &blMore)) {
            a_pparser->pszReason = "bad hex continuation";
            return false;
        }
        a_pparser->eContinue = blMore ? Continue::Hex : Continue::None;
        return true;
    }
    // A blank line ends any text list, so a later comma line is parsed as a value line.
    if (a_szLine.empty()) {
        a_pparser->eContinue = Continue::None;
        return true;
    }
    // A comma line continues only a text value that was the last thing parsed, and the Text state
    // stays so more items may follow.
    if (a_pparser->eContinue == Continue::Text && a_szLine[0] == ',') {
        if (!ParseTextContinuation(a_szLine, &vkey.back().vosplatregvalue.back())) {
            a_pparser->pszReason = "bad text continuation";
            return false;
        }
        return true;
    }
    // A header is any line that both starts with '[' and ends with ']'.
    if (a_szLine.front() == '[' && a_szLine.back() == ']') {
        return ParseHeader(a_pparser, a_szLine);
    }
    return ParseValueLine(a_pparser, a_szLine);
}

bool ParseAll(Parser *a_pparser, const char *a_pText, size_t a_sizetText)
{
    size_t sizetAt = 0;
    while (sizetAt < a_sizetText) {
        // Lines are split at '\n', and one '\r' before it is dropped. A last line without a
        // newline is still parsed, and a final newline adds no empty line.
        const char *pEnd = static_cast<const char *>(memchr(a_pText + sizetAt, '\n', a_sizetText - sizetAt));
        size_t sizetEnd = pEnd != nullptr ? static_cast<size_t>(pEnd - a_pText) : a_sizetText;
        size_t sizetLength = sizetEnd - sizetAt;
        if (sizetLength > 0 && a_pText[sizetEnd - 1] == '\r') {
            --sizetLength;
        }
        ++a_pparser->sizetLine;
        // A line of the format holds at most a path, or a name and a text.
        if (sizetLength > OS_PLATREG_NAMESIZE + OS_PLATREG_DATASIZE * 3 + 16) {
            a_pparser->pszReason = "line too long";
            return false;
        }
        if (!ParseLine(a_pparser, std::string(a_pText + sizetAt, sizetLength))) {
            return false;
        }
        sizetAt = sizetEnd + 1;
    }
    // A backslash on the last hex line leaves the value waiting for bytes that never come.
    if (a_pparser->eContinue == Continue::Hex) {
        a_pparser->pszReason = "hex bytes cut off at the end";
        return false;
    }
    return true;
}

// True when the path lies strictly under the key: the key is a case-insensitive prefix followed by
// a backslash. So "a\bc" lies under "a", but "ab" does not.
bool StartsWithKey(const std::string &a_szPath, const std::string &a_szKey)
{
    return a_szPath.size() > a_szKey.size() && strncasecmp(a_szPath.c_str(), a_szKey.c_str(), a_szKey.size()) == 0 &&
           a_szPath[a_szKey.size()] == '\\';
}

// Subkey names are kept distinct without regard to case, in order of first appearance and with
// their first spelling.
void AddSubkey(OsPlatRegKey *a_posplatregkey, const std::string &a_szName)
{
    for (const std::string &szName : a_posplatregkey->vszSubkey) {
        if (strcasecmp(szName.c_str(), a_szName.c_str()) == 0) {
            return;
        }
    }
    a_posplatregkey->vszSubkey.push_back(a_szName);
}

// Exactly the size fstat gave is read. If the file shrinks meanwhile, read returns 0 and the load
// fails; bytes added past that size are ignored.
bool ReadWholeFile(int a_fd, std::string *a_pszText, char *a_szError, size_t a_sizetError)
{
    struct stat statFile;
    if (fstat(a_fd, &statFile) != 0 || !S_ISREG(statFile.st_mode) ||
        static_cast<uint64_t>(statFile.st_size) > OS_PLATREG_FILEMAX) {
        snprintf(a_szError, a_sizetError, "not a regular file of at most %zu bytes", OS_PLATREG_FILEMAX);
        return false;
    }
    a_pszText->resize(static_cast<size_t>(statFile.st_size));
    size_t sizetDone = 0;
    while (sizetDone < a_pszText->size()) {
        ssize_t sizetRead = read(a_fd, a_pszText->data() + sizetDone, a_pszText->size() - sizetDone);
        if (sizetRead <= 0) {
            snprintf(a_szError, a_sizetError, "read failed (%d)", errno);
            return false;
        }
        sizetDone += static_cast<size_t>(sizetRead);
    }
    return true;
}

// The whole load under the store's lock: an absent file is the empty store.
EOSSTS LoadLocked(char *a_szError, size_t a_sizetError)
{
    // The empty store is installed before anything else, so the store is non-null after this call
    // whatever follows, and OsPlatRegistryLoad will not read the file again until a reset. An
    // absent file thus yields an empty registry.
    s_posplatregstore = new OsPlatRegStore;
    char szFile[OS_PLATREG_PATHSIZE];
    // A pipe in the file's place would hold the open until a writer came.
    int fd = open(OsPlatRegistryFile(szFile, sizeof(szFile)), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return OS_STS_SUCCESS;
        }
        snprintf(a_szError, a_sizetError, "open failed (%d)", errno);
        return OsPlatStsFromErrno(errno);
    }
    std::string szText;
    bool blRead = ReadWholeFile(fd, &szText, a_szError, a_sizetError);
    close(fd);
    if (!blRead) {
        return OS_STS_FAIL;
    }
    OsPlatRegStore *posplatregstore = nullptr;
    // The parsed store replaces the empty one only on success.
    EOSSTS eossts = OsPlatRegistryParse(szText.data(), szText.size(), &posplatregstore, a_szError, a_sizetError);
    if (eossts == OS_STS_SUCCESS) {
        delete s_posplatregstore;
        s_posplatregstore = posplatregstore;
    }
    return eossts;
}

} // namespace

EOSSTS OsPlatRegistryParse(const char *a_pText, size_t a_sizetText, OsPlatRegStore **a_pposplatregstore,
                           char *a_szError, size_t a_sizetError)
{
    // Null text with size 0 is empty input and yields an empty store.
    if (a_pposplatregstore == nullptr || (a_pText == nullptr && a_sizetText > 0)) {
        return OS_STS_BADARG;
    }
    *a_pposplatregstore = nullptr;
    Parser parser{new OsPlatRegStore, Continue::None, 0, nullptr};
    if (!ParseAll(&parser, a_pText, a_sizetText)) {
        if (a_szError != nullptr && a_sizetError > 0) {
            // The message reads "line N: reason", where N is the 1-based line that failed; for a
            // hex run cut off at the end, N is the count of lines read.
            snprintf(a_szError, a_sizetError, "line %zu: %s", parser.sizetLine, parser.pszReason);
        }
        delete parser.posplatregstore;
        return OS_STS_FAIL;
    }
    *a_pposplatregstore = parser.posplatregstore;
    return OS_STS_SUCCESS;
}

void OsPlatRegistryFree(OsPlatRegStore *a_posplatregstore)
{
    delete a_posplatregstore;
}

OsPlatRegStore *OsPlatRegistryCreate()
{
    return new OsPlatRegStore;
}

// The path is read up to OS_PLATREG_PATHSIZE characters, so a longer path fails IsKeyPath's length
// test rather than being cut.
EOSSTS OsPlatRegistryAddKey(OsPlatRegStore *a_posplatregstore, const char *a_szPath)
{
    if (a_posplatregstore == nullptr || a_szPath == nullptr) {
        return OS_STS_BADARG;
    }
    std::string szPath(a_szPath, strnlen(a_szPath, OS_PLATREG_PATHSIZE));
    if (!IsKeyPath(szPath)) {
        return OS_STS_BADARG;
    }
    a_posplatregstore->vosplatregkeyrecord.push_back({szPath, {}});
    return OS_STS_SUCCESS;
}

namespace {

EOSSTS AddValue(OsPlatRegStore *a_posplatregstore, const char *a_szName, OsPlatRegValue &&a_osplatregvalue)
{
    // A value goes to the most recently added key. Nothing is added when there is no key, when the
    // name has OS_PLATREG_NAMESIZE characters or more, or when the data exceeds the limit.
    if (a_posplatregstore == nullptr || a_szName == nullptr || a_posplatregstore->vosplatregkeyrecord.empty() ||
        strnlen(a_szName, OS_PLATREG_NAMESIZE) >= OS_PLATREG_NAMESIZE ||
        a_osplatregvalue.vu8Data.size() > OS_PLATREG_DATASIZE) {
        return OS_STS_BADARG;
    }
    a_osplatregvalue.szName = a_szName;
    a_posplatregstore->vosplatregkeyrecord.back().vosplatregvalue.push_back(std::move(a_osplatregvalue));
    return OS_STS_SUCCESS;
}

} // namespace

EOSSTS OsPlatRegistryAddText(OsPlatRegStore *a_posplatregstore, const char *a_szName, const char *a_szText)
{
    if (a_szText == nullptr) {
        return OS_STS_BADARG;
    }
    OsPlatRegValue osplatregvalue{"", OS_PLATREG_SZ, {}};
    // With its zero added, a text capped at OS_PLATREG_DATASIZE characters is one byte over the
    // limit and is refused, so the longest accepted text has OS_PLATREG_DATASIZE - 1 characters.
    AppendText(&osplatregvalue.vu8Data, std::string(a_szText, strnlen(a_szText, OS_PLATREG_DATASIZE)));
    return AddValue(a_posplatregstore, a_szName, std::move(osplatregvalue));
}

EOSSTS OsPlatRegistryAddDword(OsPlatRegStore *a_posplatregstore, const char *a_szName, uint32_t a_u32Value)
{
    OsPlatRegValue osplatregvalue{"", OS_PLATREG_DWORD, std::vector<uint8_t>(4)};
    memcpy(osplatregvalue.vu8Data.data(), &a_u32Value, 4);
    return AddValue(a_posplatregstore, a_szName, std::move(osplatregvalue));
}

const char *OsPlatRegistryFile(char *a_szBuffer, size_t a_sizetBuffer)
{
    // Read under the environment's lock; a value that does not fit is not
    // cut into another file's name.
    size_t sizetLength = OsPlatGetEnvironmentVariable("ZVS_REGISTRYFILE", a_szBuffer, a_sizetBuffer);
    // An unset or empty variable, or one too long for the buffer, selects the default file.
    if (sizetLength == 0 || sizetLength >= a_sizetBuffer) {
        snprintf(a_szBuffer, a_sizetBuffer, "%s", kDefaultFile);
    }
    return a_szBuffer;
}

EOSSTS OsPlatRegistryLoad(char *a_szError, size_t a_sizetError)
{
    // Without an error buffer, the message goes to a small local one and is dropped.
    char szIgnored[8];
    if (a_szError == nullptr || a_sizetError == 0) {
        a_szError = szIgnored;
        a_sizetError = sizeof(szIgnored);
    }
    a_szError[0] = '\0';
    std::lock_guard<std::mutex> lock(s_mutexStore);
    // A store already in place answers success at once; OsPlatRegistryReset allows the file to be
    // read again.
    if (s_posplatregstore != nullptr) {
        return OS_STS_SUCCESS;
    }
    return LoadLocked(a_szError, a_sizetError);
}

void OsPlatRegistryReset()
{
    std::lock_guard<std::mutex> lock(s_mutexStore);
    // Handles opened on this store point into its records, so they must be closed before a reset.
    delete s_posplatregstore;
    s_posplatregstore = nullptr;
}

EOSSTS OsPlatRegOpenKey(OsPlatRegStore *a_posplatregstore, const char *a_szKey, OsPlatRegKey **a_pposplatregkey)
{
    if (a_szKey == nullptr || a_pposplatregkey == nullptr) {
        return OS_STS_BADARG;
    }
    *a_pposplatregkey = nullptr;
    // A null store means the process-wide one; without a load there is nothing to find.
    OsPlatRegStore *posplatregstore = a_posplatregstore != nullptr ? a_posplatregstore : s_posplatregstore;
    if (posplatregstore == nullptr) {
        return OS_STS_NOTFOUND;
    }
    // The key is read up to OS_PLATREG_PATHSIZE characters, and trailing backslashes are dropped,
    // so "a\" opens "a".
    std::string szKey(a_szKey, strnlen(a_szKey, OS_PLATREG_PATHSIZE));
    while (!szKey.empty() && szKey.back() == '\\') {
        szKey.pop_back();
    }
    OsPlatRegKey *posplatregkey = new OsPlatRegKey{nullptr, {}};
    bool blFound = false;
    // One pass over all records. An exact match in any case sets the record, the first match
    // winning, and each deeper path adds its next part as a subkey. Opening "a" over "a", "A\b\c"
    // and "a\d" gives the record "a" and the subkeys "b" and "d"; a path present only as a prefix
    // opens with no record.
    for (const OsPlatRegKeyRecord &record : posplatregstore->vosplatregkeyrecord) {
        if (strcasecmp(record.szPath.c_str(), szKey.c_str()) == 0) {
            if (posplatregkey->posplatregkeyrecord == nullptr) {
                posplatregkey->posplatregkeyrecord = &record;
            }
            blFound = true;
        } else if (StartsWithKey(record.szPath, szKey)) {
            std::string szRest = record.szPath.substr(szKey.size() + 1);
            AddSubkey(posplatregkey, szRest.substr(0, szRest.find('\\')));
            blFound = true;
        }
    }
    // The empty path, for example one made only of backslashes, never opens.
    if (!blFound || szKey.empty()) {
        delete posplatregkey;
        return OS_STS_NOTFOUND;
    }
    *a_pposplatregkey = posplatregkey;
    return OS_STS_SUCCESS;
}

void OsPlatRegCloseKey(OsPlatRegKey *a_posplatregkey)
{
    delete a_posplatregkey;
}

uint32_t OsPlatRegValueCount(const OsPlatRegKey *a_posplatregkey)
{
    // A handle without a record, such as one for a path known only as a prefix, has no values.
    if (a_posplatregkey == nullptr || a_posplatregkey->posplatregkeyrecord == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(a_posplatregkey->posplatregkeyrecord->vosplatregvalue.size());
}

uint32_t OsPlatRegSubkeyCount(const OsPlatRegKey *a_posplatregkey)
{
    return a_posplatregkey == nullptr ? 0 : static_cast<uint32_t>(a_posplatregkey->vszSubkey.size());
}

namespace {

// The type is written when asked for. Without a size pointer, nothing else is given. Without a
// data buffer, the size is reported and success returned. A buffer too small gets the needed size
// and OS_STS_NOMEMORY; for example, a dword with *a_pu32Data of 2 gets 4. Otherwise the bytes are
// copied and the size is set.
EOSSTS CopyValue(const OsPlatRegValue &a_osplatregvalue, uint32_t *a_pu32Type, uint8_t *a_pu8Data,
                 uint32_t *a_pu32Data)
{
    uint32_t u32Size = static_cast<uint32_t>(a_osplatregvalue.vu8Data.size());
    if (a_pu32Type != nullptr) {
        *a_pu32Type = a_osplatregvalue.u32Type;
    }
    if (a_pu32Data == nullptr) {
        return OS_STS_SUCCESS;
    }
    if (a_pu8Data == nullptr || *a_pu32Data < u32Size) {
        *a_pu32Data = u32Size;
        return a_pu8Data == nullptr ? OS_STS_SUCCESS : OS_STS_NOMEMORY;
    }
    if (u32Size > 0) {
        memcpy(a_pu8Data, a_osplatregvalue.vu8Data.data(), u32Size);
    }
    *a_pu32Data = u32Size;
    return OS_STS_SUCCESS;
}

} // namespace

// Values come in the key's file or add order, and the default value's name is empty. A name buffer
// without room for the name and its zero gets OS_STS_NOMEMORY with nothing copied; a null handle
// answers OS_STS_NOMORE.
EOSSTS OsPlatRegEnumValue(const OsPlatRegKey *a_posplatregkey, uint32_t a_u32Index, char *a_szName,
                          size_t a_sizetName, uint32_t *a_pu32Type, uint8_t *a_pu8Data, uint32_t *a_pu32Data)
{
    if (a_szName == nullptr || a_sizetName == 0) {
        return OS_STS_BADARG;
    }
    if (a_u32Index >= OsPlatRegValueCount(a_posplatregkey)) {
        return OS_STS_NOMORE;
    }
    const OsPlatRegValue &value = a_posplatregkey->posplatregkeyrecord->vosplatregvalue[a_u32Index];
    if (value.szName.size() >= a_sizetName) {
        return OS_STS_NOMEMORY;
    }
    memcpy(a_szName, value.szName.c_str(), value.szName.size() + 1);
    return CopyValue(value, a_pu32Type, a_pu8Data, a_pu32Data);
}

// Subkeys come in order of first appearance among the store's paths.
EOSSTS OsPlatRegEnumKey(const OsPlatRegKey *a_posplatregkey, uint32_t a_u32Index, char *a_szName,
                        size_t a_sizetName)
{
    if (a_szName == nullptr || a_sizetName == 0) {
        return OS_STS_BADARG;
    }
    if (a_u32Index >= OsPlatRegSubkeyCount(a_posplatregkey)) {
        return OS_STS_NOMORE;
    }
    const std::string &szName = a_posplatregkey->vszSubkey[a_u32Index];
    if (szName.size() >= a_sizetName) {
        return OS_STS_NOMEMORY;
    }
    memcpy(a_szName, szName.c_str(), szName.size() + 1);
    return OS_STS_SUCCESS;
}

// Returns the first value whose name matches without regard to case; the empty name finds the
// default value. A null handle, or one without a record, answers OS_STS_NOTFOUND.
EOSSTS OsPlatRegQueryValue(const OsPlatRegKey *a_posplatregkey, const char *a_szName, uint32_t *a_pu32Type,
                           uint8_t *a_pu8Data, uint32_t *a_pu32Data)
{
    if (a_szName == nullptr) {
        return OS_STS_BADARG;
    }
    uint32_t u32Count = OsPlatRegValueCount(a_posplatregkey);
    for (uint32_t u32Index = 0; u32Index < u32Count; ++u32Index) {
        const OsPlatRegValue &value = a_posplatregkey->posplatregkeyrecord->vosplatregvalue[u32Index];
        if (strcasecmp(value.szName.c_str(), a_szName) == 0) {
            return CopyValue(value, a_pu32Type, a_pu8Data, a_pu32Data);
        }
    }
    return OS_STS_NOTFOUND;
}
