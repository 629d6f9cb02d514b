/*
 * Turns the scenario file into a list of checked entries and answers lookups against it. Load
 * reads the file named by the environment variable and splits it into lines. ParseLine then strips
 * the "#"/"@" suffixes, matches the bare name against the key tables (plain, task, command, USB),
 * and checks the value against the key's value kind. Each entry is stored under a canonical name,
 * so lookups built with SimCommandKey or SimUsbKey find it. Find picks among the stored entries by
 * how specific their suffixes are; Number and Text wrap it with defaults.
 */
#include "sim_scenario.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "sim_transcript.h"
#include "sim_usb.h"

namespace {

// A scenario is a handful of lines; anything this large is a mistake.
constexpr size_t kMaxScenarioBytes = 1024 * 1024;

// Value kinds that ValidValue checks a line's text against.
enum class ESimValue { Text, Number, Byte, Reply, ScannerReply, Hex2, Hex4, Hex, UsbResult };

// blLoad allows an "@<n>" suffix on the key and blOccurrence allows "#<n>"; a suffix the spec does
// not allow makes the line an unknown key.
struct SimKeySpec {
    const char *pszName;
    ESimValue eValue;
    bool blLoad;
    bool blOccurrence;
};

// Matched by exact name. Of these, only device.lock accepts "#", and only the device.* keys accept
// "@".
const SimKeySpec kPlainKeys[] = {
    {"transcript", ESimValue::Text, false, false},
    {"received", ESimValue::Text, false, false},
    {"device.log", ESimValue::Text, true, false},
    {"device.logsize", ESimValue::Number, true, false},
    {"device.timeout", ESimValue::Number, true, false},
    {"device.maxtransfer", ESimValue::Number, true, false},
    {"device.blockingfactor", ESimValue::Number, true, false},
    {"device.op29", ESimValue::Number, true, false},
    {"device.rebootanswer", ESimValue::Hex2, true, false},
    {"device.lock", ESimValue::Number, true, true},
    {"scanner.trigger", ESimValue::Text, false, false},
};

// Items after "device.cmd.<hex>."; every one accepts both suffixes.
const SimKeySpec kCommandItems[] = {
    {"status", ESimValue::Byte, true, true},     {"timeouts", ESimValue::Number, true, true},
    {"write", ESimValue::Number, true, true},    {"data", ESimValue::Number, true, true},
    {"statusread", ESimValue::Number, true, true}, {"signature", ESimValue::Hex4, true, true},
    {"unlock", ESimValue::Number, true, true},
};

// Items after "driver.<task>."; they take "@" but not "#".
const SimKeySpec kTaskItems[] = {
    {"reply", ESimValue::Reply, true, false},
    {"replyfile", ESimValue::Text, true, false},
};

// Items after "scanner.<task>."; reply takes both suffixes, busy only "@".
const SimKeySpec kScannerItems[] = {
    {"reply", ESimValue::ScannerReply, true, true},
    {"busy", ESimValue::Number, true, false},
};

const SimKeySpec kUsbItems[] = {
    {"read", ESimValue::Hex, true, true},
    {"result", ESimValue::UsbResult, true, true},
    {"delay", ESimValue::Number, true, true},
    {"count", ESimValue::Number, true, true},
};

// The only texts a usb result value may have, compared as whole strings.
const char *const kUsbResults[] = {"0", "1", "5", "7", "8", SIM_USB_PENDING};

// Only these command codes are accepted in a device.cmd key.
const uint16_t kCommands[] = {0x8070, 0x8071, 0x72, 0x8080, 0x81, 0x82, 0x8001, 0x75};

const char *const kTasks[] = {"interfaceopen", "sessionbegin", "downloadbegin", "downloadrun",
                              "downloadend",   "sessionend",   "interfaceclose"};

// Linear search that copies the first spec whose name equals the item exactly.
bool FindItem(const SimKeySpec *a_pspecs, size_t a_sizetCount, const std::string &a_szItem, SimKeySpec &a_spec)
{
    for (size_t i = 0; i < a_sizetCount; ++i) {
        if (a_szItem == a_pspecs[i].pszName) {
            a_spec = a_pspecs[i];
            return true;
        }
    }
    return false;
}

bool CommandKey(const std::string &a_szName, SimKeySpec &a_spec, std::string &a_szCanonical)
{
    const std::string szPrefix = "device.cmd.";
    if (a_szName.compare(0, szPrefix.size(), szPrefix) != 0) {
        return false;
    }
    size_t sizetDot = a_szName.find('.', szPrefix.size());
    if (sizetDot == std::string::npos) {
        return false;
    }
    std::string szHex = a_szName.substr(szPrefix.size(), sizetDot - szPrefix.size());
    // At most four hex digits, so strtoul below always fits the 16-bit command.
    if (szHex.empty() || szHex.size() > 4 || szHex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    auto u16Command = static_cast<uint16_t>(strtoul(szHex.c_str(), nullptr, 16));
    bool blKnown = false;
    for (uint16_t u16 : kCommands) {
        blKnown = blKnown || u16 == u16Command;
    }
    // The item is everything after the dot. Any further dot stays in it and then fails FindItem.
    std::string szItem = a_szName.substr(sizetDot + 1);
    if (!blKnown || !FindItem(kCommandItems, std::size(kCommandItems), szItem, a_spec)) {
        return false;
    }
    // Reformatting makes spellings converge: "device.cmd.0072.write" and
    // "device.cmd.0072.WRITE"-free variants like "device.cmd.072.write" both become
    // "device.cmd.72.write".
    a_szCanonical = SimCommandKey(u16Command, szItem.c_str());
    return true;
}

// "<prefix><task>.<item>" for one of the given tasks and items.
bool TaskKeyOf(const std::string &a_szName, const std::string &a_szPrefix, const char *const *a_ppszTasks,
               size_t a_sizetTasks, const SimKeySpec *a_pspecs, size_t a_sizetSpecs, SimKeySpec &a_spec)
{
    if (a_szName.compare(0, a_szPrefix.size(), a_szPrefix) != 0) {
        return false;
    }
    size_t sizetDot = a_szName.find('.', a_szPrefix.size());
    if (sizetDot == std::string::npos) {
        return false;
    }
    std::string szTask = a_szName.substr(a_szPrefix.size(), sizetDot - a_szPrefix.size());
    bool blKnown = false;
    for (size_t i = 0; i < a_sizetTasks; ++i) {
        blKnown = blKnown || szTask == a_ppszTasks[i];
    }
    // Task names match case-sensitively against the given list; the item is the rest of the name.
    return blKnown && FindItem(a_pspecs, a_sizetSpecs, a_szName.substr(sizetDot + 1), a_spec);
}

bool TaskKey(const std::string &a_szName, SimKeySpec &a_spec)
{
    // Task keys keep the name as written, so no canonical form is produced here.
    return TaskKeyOf(a_szName, "driver.", kTasks, std::size(kTasks), kTaskItems, std::size(kTaskItems), a_spec) ||
           TaskKeyOf(a_szName, "scanner.", kSimScannerTasks, std::size(kSimScannerTasks), kScannerItems,
                     std::size(kScannerItems), a_spec);
}

// "usb.<operation>.<item>": answers only for operations that read, counts
// only for those that send.
bool UsbKey(const std::string &a_szName, SimKeySpec &a_spec, std::string &a_szCanonical)
{
    const std::string szPrefix = "usb.";
    if (a_szName.compare(0, szPrefix.size(), szPrefix) != 0) {
        return false;
    }
    size_t sizetDot = a_szName.find('.', szPrefix.size());
    uint32_t u32Operation = 0;
    if (sizetDot == std::string::npos ||
        !SimParseNumber(a_szName.substr(szPrefix.size(), sizetDot - szPrefix.size()), u32Operation)) {
        return false;
    }
    // A negative index means the number is not one of the listed operations.
    int nIndex = SimUsbOperationIndex(u32Operation);
    std::string szItem = a_szName.substr(sizetDot + 1);
    if (nIndex < 0 || !FindItem(kUsbItems, std::size(kUsbItems), szItem, a_spec)) {
        return false;
    }
    ESimUsbDirection edirection = kSimUsbOperations[nIndex].edirection;
    // read is refused for Out operations, and count is refused for In and Event operations.
    if ((szItem == "read" && edirection == ESimUsbDirection::Out) ||
        (szItem == "count" && (edirection == ESimUsbDirection::In || edirection == ESimUsbDirection::Event))) {
        return false;
    }
    // Leading zeros vanish here: "usb.007.delay" is stored as "usb.7.delay".
    a_szCanonical = SimUsbKey(static_cast<int32_t>(u32Operation), szItem.c_str());
    return true;
}

bool KnownKey(const std::string &a_szName, SimKeySpec &a_spec, std::string &a_szCanonical)
{
    // Set before the checks so plain and task keys keep their name unchanged; only the command and
    // USB checks overwrite it.
    a_szCanonical = a_szName;
    return FindItem(kPlainKeys, std::size(kPlainKeys), a_szName, a_spec) || TaskKey(a_szName, a_spec) ||
           CommandKey(a_szName, a_spec, a_szCanonical) || UsbKey(a_szName, a_spec, a_szCanonical);
}

bool ValidValue(ESimValue a_eValue, const std::string &a_szValue)
{
    uint32_t u32 = 0;
    std::vector<uint8_t> au8;
    switch (a_eValue) {
    case ESimValue::Text:
        return true;
    case ESimValue::Number:
        return SimParseNumber(a_szValue, u32);
    case ESimValue::Byte:
        return SimParseNumber(a_szValue, u32) && u32 <= 0xFF;
    case ESimValue::Reply:
        // Text values accept anything, including an empty value.
        return a_szValue == "success" || a_szValue == "fail" || a_szValue == "null" || a_szValue == "throw";
    case ESimValue::ScannerReply:
        // A scanner reply accepts "busy" as well as every plain reply word.
        return a_szValue == "busy" || ValidValue(ESimValue::Reply, a_szValue);
    case ESimValue::Hex2:
        return SimParseHexBytes(a_szValue, au8) && au8.size() == 2;
    case ESimValue::Hex4:
        return SimParseHexBytes(a_szValue, au8) && au8.size() == 4;
    case ESimValue::Hex:
        return SimParseHexBytes(a_szValue, au8);
    case ESimValue::UsbResult:
        return std::find(std::begin(kUsbResults), std::end(kUsbResults), a_szValue) != std::end(kUsbResults);
    }
    return false;
}

// Splits "name#occ@load" into its parts; each suffix at most once.
bool SplitSuffixes(const std::string &a_szKey, std::string &a_szName, uint32_t &a_u32Occurrence,
                   uint32_t &a_u32Load, bool &a_blOccurrence, bool &a_blLoad)
{
    // Example: "device.lock#2@3" gives name "device.lock", occurrence 2 and load 3. A zero, an
    // empty number or a repeated suffix kind fails, because 0 is reserved for "every".
    size_t sizetSuffix = a_szKey.find_first_of("#@");
    a_szName = a_szKey.substr(0, sizetSuffix);
    a_blOccurrence = a_blLoad = false;
    a_u32Occurrence = a_u32Load = 0;
    while (sizetSuffix != std::string::npos) {
        char chKind = a_szKey[sizetSuffix];
        size_t sizetNext = a_szKey.find_first_of("#@", sizetSuffix + 1);
        std::string szNumber = a_szKey.substr(sizetSuffix + 1, sizetNext == std::string::npos
                                                                   ? std::string::npos
                                                                   : sizetNext - sizetSuffix - 1);
        // The references point the parse at the flag and value of whichever suffix kind this is.
        bool &blSeen = chKind == '#' ? a_blOccurrence : a_blLoad;
        uint32_t &u32Value = chKind == '#' ? a_u32Occurrence : a_u32Load;
        if (blSeen || !SimParseNumber(szNumber, u32Value) || u32Value == 0) {
            return false;
        }
        blSeen = true;
        sizetSuffix = sizetNext;
    }
    return true;
}

} // namespace

std::string SimCommandKey(uint16_t a_u16Command, const char *a_pszItem)
{
    char achName[64];
    // %x gives lowercase hex without leading zeros, which is the form CommandKey stores.
    snprintf(achName, sizeof(achName), "device.cmd.%x.%s", static_cast<unsigned>(a_u16Command), a_pszItem);
    return achName;
}

std::string SimUsbKey(int32_t a_nOperation, const char *a_pszItem)
{
    return SimFormat("usb.%d.%s", static_cast<int>(a_nOperation), a_pszItem);
}

bool SimParseNumber(const std::string &a_szText, uint32_t &a_u32Value)
{
    // Ten digits at most, so strtoull cannot overflow 64 bits; the range check then rejects values
    // such as 4294967296. Leading zeros are accepted.
    if (a_szText.empty() || a_szText.size() > 10 || a_szText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    uint64_t u64 = strtoull(a_szText.c_str(), nullptr, 10);
    if (u64 > UINT32_MAX) {
        return false;
    }
    // The output is written only on success, which Number relies on to keep its default.
    a_u32Value = static_cast<uint32_t>(u64);
    return true;
}

bool SimParseHexBytes(const std::string &a_szText, std::vector<uint8_t> &a_au8Bytes)
{
    // Empty text passes and yields no bytes. On failure the vector is left untouched, because
    // clearing happens only after validation.
    if (a_szText.size() % 2 != 0 || a_szText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    a_au8Bytes.clear();
    for (size_t i = 0; i < a_szText.size(); i += 2) {
        a_au8Bytes.push_back(static_cast<uint8_t>(strtoul(a_szText.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

bool CSimScenario::ParseLine(const std::string &a_szLine, std::string &a_szProblem)
{
    // The split is at the first '=', so a value may itself contain '='.
    size_t sizetEq = a_szLine.find('=');
    if (sizetEq == std::string::npos) {
        a_szProblem = "scenario line without '=': " + a_szLine;
        return false;
    }
    std::string szKey = a_szLine.substr(0, sizetEq);
    SimScenarioEntry entry{};
    bool blOccurrence = false;
    bool blLoad = false;
    SimKeySpec keyinfo{};
    std::string szCanonical;
    if (!SplitSuffixes(szKey, entry.szName, entry.u32Occurrence, entry.u32Load, blOccurrence, blLoad) ||
        !KnownKey(entry.szName, keyinfo, szCanonical) || (blOccurrence && !keyinfo.blOccurrence) ||
        (blLoad && !keyinfo.blLoad)) {
        // Problems quote the key as written, not the canonical name.
        a_szProblem = "unknown scenario key '" + szKey + "'";
        return false;
    }
    // Stored under the canonical name so that lookups built with SimCommandKey and SimUsbKey
    // match.
    entry.szName = szCanonical;
    entry.szValue = a_szLine.substr(sizetEq + 1);
    if (!ValidValue(keyinfo.eValue, entry.szValue)) {
        a_szProblem = "bad value for scenario key '" + szKey + "': '" + entry.szValue + "'";
        return false;
    }
    m_aentries.push_back(entry);
    return true;
}

void CSimScenario::Load(std::vector<std::string> &a_aszProblems)
{
    // Cleared first, so a missing or oversized file leaves no entries from an earlier load.
    // Problems are appended to the caller's list, never cleared.
    m_aentries.clear();
    const char *pszPath = getenv(SIM_SCENARIO_VARIABLE);
    m_szPath = pszPath ? pszPath : "";
    FILE *pfile = m_szPath.empty() ? nullptr : fopen(m_szPath.c_str(), "rb");
    if (pfile == nullptr) {
        return;
    }
    // Reading one byte past the limit is how an oversized file is detected.
    std::string szText(kMaxScenarioBytes + 1, '\0');
    szText.resize(fread(szText.data(), 1, szText.size(), pfile));
    fclose(pfile);
    if (szText.size() > kMaxScenarioBytes) {
        a_aszProblems.push_back("scenario file larger than 1048576 bytes, ignored");
        return;
    }
    size_t sizetStart = 0;
    // A final line without '\n' is still parsed. A '\r' from CRLF files is dropped, and blank
    // lines and lines starting with '#' are skipped.
    while (sizetStart < szText.size()) {
        size_t sizetEnd = szText.find('\n', sizetStart);
        if (sizetEnd == std::string::npos) {
            sizetEnd = szText.size();
        }
        std::string szLine = szText.substr(sizetStart, sizetEnd - sizetStart);
        sizetStart = sizetEnd + 1;
        if (!szLine.empty() && szLine.back() == '\r') {
            szLine.pop_back();
        }
        std::string szProblem;
        if (!szLine.empty() && szLine[0] != '#' && !ParseLine(szLine, szProblem)) {
            a_aszProblems.push_back(szProblem);
        }
    }
}

const std::string *CSimScenario::Find(const std::string &a_szName, uint32_t a_u32Load, uint32_t a_u32Occurrence) const
{
    // An entry with a nonzero load or occurrence matches only that exact value. Occurrence scores
    // 2 and load 1, so "#" outranks "@". Because the comparison is >=, a later line wins ties.
    // Example: lines "x=a", "x@2=b" and "x#1=c" score 0, 1 and 2 for load 2, occurrence 1, giving
    // "c". Asked with occurrence 0, every "#" line is skipped.
    const std::string *pszBest = nullptr;
    int nBest = -1;
    for (const SimScenarioEntry &entry : m_aentries) {
        if (entry.szName != a_szName || (entry.u32Load != 0 && entry.u32Load != a_u32Load) ||
            (entry.u32Occurrence != 0 && entry.u32Occurrence != a_u32Occurrence)) {
            continue;
        }
        int nScore = (entry.u32Occurrence != 0 ? 2 : 0) + (entry.u32Load != 0 ? 1 : 0);
        if (nScore >= nBest) {
            nBest = nScore;
            pszBest = &entry.szValue;
        }
    }
    return pszBest;
}

uint32_t CSimScenario::Number(const std::string &a_szName, uint32_t a_u32Load, uint32_t a_u32Occurrence,
                              uint32_t a_u32Default) const
{
    const std::string *pszValue = Find(a_szName, a_u32Load, a_u32Occurrence);
    uint32_t u32Value = a_u32Default;
    if (pszValue != nullptr) {
        // If the parse fails, u32Value keeps the default.
        SimParseNumber(*pszValue, u32Value);
    }
    return u32Value;
}

std::string CSimScenario::Text(const std::string &a_szName, uint32_t a_u32Load, const std::string &a_szDefault) const
{
    // No occurrence is passed, so only lines without "#" can answer Text.
    const std::string *pszValue = Find(a_szName, a_u32Load);
    return pszValue ? *pszValue : a_szDefault;
}
