// flashtender end to end: the real program runs as a child in a temporary
// tree against the simulated scanner, one row per outcome. Each row checks
// the exit code, the message boxes and wait-dialog texts on the console, the
// driver's tasks with their ids, the device's command blocks byte for byte,
// the package that reached the scanner, the log, and that the simulated
// libraries saw no protocol violation.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "installer_child.h"
#include "os_cosresource.h"
#include "os_testenv.h"

namespace {

namespace fs = std::filesystem;

// With the 4096-byte chunk, a package goes as 4096, 4096 and 1808 bytes, in three 0x81 blocks.
constexpr uint32_t kPackageSize = 10000;
constexpr uint32_t kChunk = 4096; // every row's scenario sets this maximum transfer

// These are the bits of E2ERow::uLibs. LayOutScanner copies one library per set bit. The two
// swapped bits put the other simulated library under the expected name, so that library's entry
// function is missing.
constexpr unsigned kDriver = 1;
constexpr unsigned kDevice = 2;
constexpr unsigned kBoth = kDriver | kDevice;
constexpr unsigned kDriverWithoutEntry = 4; // "driver.so" is the device library
constexpr unsigned kDeviceWithoutEntry = 8; // "device.so" is the driver library

// This caption is expected on every box unless a row sets pszCaption; the OEM rows expect
// kOemTitle instead.
const char kTitle[] = "Zorva Scanner Firmware";
const char kOemTitle[] = "Scanner Firmware";

// A package's bytes, different for every name.
std::string Package(const std::string &a_szName)
{
    // FNV-1a over the name seeds a linear congruential generator whose bits 16 to 23 give each
    // byte. The same name always yields the same 10000 bytes, so Run can compare received.bin with
    // Package of the expected name.
    uint32_t u32 = 2166136261u;
    for (char ch : a_szName) {
        u32 = (u32 ^ static_cast<uint8_t>(ch)) * 16777619u;
    }
    std::string sz(kPackageSize, '\0');
    for (char &ch : sz) {
        u32 = u32 * 1103515245u + 12345u;
        ch = static_cast<char>(u32 >> 16);
    }
    return sz;
}

// One expected 20-byte command block. lLoad numbers the device library load the block was sent on,
// as in the transcript's "device <load>" lines.
struct Cmd {
    int lLoad;
    uint16_t u16Command;
    uint32_t u32Length;
    uint32_t u32Params; // the four parameter bytes, first one most significant
};

using Cmds = std::vector<Cmd>;
using Lines = std::vector<std::string>;

// The three blocks of one log read. The 0x8071 block's length is the log size the scanner reports,
// so rows pass LogSize of the scenario's log or a raw device.logsize value such as 33 or 0.
Cmds LogRead(int a_lLoad, uint32_t a_u32LogSize)
{
    return {{a_lLoad, 0x8070, 4, 0x04000000}, {a_lLoad, 0x8071, a_u32LogSize, 0}, {a_lLoad, 0x72, 0, 0}};
}

// 0x8080, a_lChunks chunks of 0x81 (-1: the whole package), then 0x82.
Cmds Download(int a_lLoad, uint32_t a_u32Chunk, int a_lChunks = -1)
{
    // The 0x8080 block's parameters carry the package size, 10000.
    Cmds acmds = {{a_lLoad, 0x8080, 8, kPackageSize}};
    uint32_t u32Sent = 0;
    // Stops when the package is covered or a_lChunks blocks are emitted. 10000 bytes at 4096 gives
    // 4096, 4096 and 10000 - 8192 = 1808. An a_lChunks of 0 leaves only 0x8080 and 0x82.
    for (int lChunk = 0; u32Sent < kPackageSize && (a_lChunks < 0 || lChunk < a_lChunks); ++lChunk) {
        uint32_t u32Length = std::min(a_u32Chunk, kPackageSize - u32Sent);
        acmds.push_back({a_lLoad, 0x81, u32Length, 0});
        u32Sent += u32Length;
    }
    acmds.push_back({a_lLoad, 0x82, 0, 0});
    return acmds;
}

Cmds Reboot(int a_lLoad, bool a_blRestart = true)
{
    // The 0x8001 block always goes. 0x75 follows only when a_blRestart is set, so rows whose
    // reboot query fails or is answered too low pass false.
    Cmds acmds = {{a_lLoad, 0x8001, 2, 0x00110000}};
    if (a_blRestart) {
        acmds.push_back({a_lLoad, 0x75, 0, 0});
    }
    return acmds;
}

// One driver session's tasks with their ids from 1.
Lines Tasks(int a_lLoad, const std::vector<const char *> &a_apszNames)
{
    Lines asz;
    for (size_t sizet = 0; sizet < a_apszNames.size(); ++sizet) {
        // Tasks(2, {"a", "b"}) gives "2 a 1" and "2 b 2", the form Run builds from the
        // transcript's task lines.
        asz.push_back(std::to_string(a_lLoad) + " " + a_apszNames[sizet] + " " + std::to_string(sizet + 1));
    }
    return asz;
}

// These are the tasks of a session that downloads nothing through the driver; embedded packages
// reach the device as command blocks instead.
Lines FullSession(int a_lLoad)
{
    return Tasks(a_lLoad, {"interfaceopen", "sessionbegin", "sessionend", "interfaceclose"});
}

// These are the tasks of a session in which the driver itself downloads an external package; the
// rows that use it expect no 0x80 command blocks.
Lines ExternalSession(int a_lLoad)
{
    return Tasks(a_lLoad, {"interfaceopen", "sessionbegin", "downloadbegin", "downloadrun", "downloadend",
                           "sessionend", "interfaceclose"});
}

// Takes the first vector by value and appends to that copy, so the callers' vectors stay
// unchanged.
template <typename T> std::vector<T> Cat(std::vector<T> a_vec, const std::vector<T> &a_vecMore)
{
    a_vec.insert(a_vec.end(), a_vecMore.begin(), a_vecMore.end());
    return a_vec;
}

// The log served as UTF-16: two bytes per character of an ASCII text.
uint32_t LogSize(const std::string &a_szLog)
{
    return static_cast<uint32_t>(2 * a_szLog.size());
}

// Manifest({kSingle}) gives the root element around one "<firmwarepackage
// file='t7300_221203.fwpkg'/>" line. An empty list gives the bare root, which the EmptyManifest
// row relies on.
std::string Manifest(const Lines &a_aszEntries)
{
    std::string sz = "<FirmwareManifest>\n";
    for (const std::string &szEntry : a_aszEntries) {
        sz += "\t<firmwarepackage " + szEntry + "/>\n";
    }
    return sz + "</FirmwareManifest>\n";
}

// Empty input gives no parts, and a trailing separator adds no empty last part, so a text ending
// in a line feed splits into its lines only. Two separators in a row do give an empty part.
Lines Split(const std::string &a_sz, char a_chSeparator = '\n')
{
    Lines asz;
    std::istringstream in(a_sz);
    for (std::string szPart; std::getline(in, szPart, a_chSeparator);) {
        asz.push_back(szPart);
    }
    return asz;
}

// A console line as written, with the record format's escapes undone.
std::string Unescape(const std::string &a_szLine)
{
    std::string sz;
    for (size_t sizet = 0; sizet < a_szLine.size(); ++sizet) {
        // A lone backslash at the end is kept as it is.
        if (a_szLine[sizet] != '\\' || sizet + 1 == a_szLine.size()) {
            sz += a_szLine[sizet];
            continue;
        }
        char ch = a_szLine[++sizet];
        // "\x" must be followed by both hex digits, so "a\x41" becomes "aA". An "x" without them,
        // and any escaped character other than n, r and t, is kept without its backslash.
        if (ch == 'x' && sizet + 2 < a_szLine.size()) {
            sz += static_cast<char>(std::stoi(a_szLine.substr(sizet + 1, 2), nullptr, 16));
            sizet += 2;
        } else {
            sz += ch == 'n' ? '\n' : ch == 'r' ? '\r' : ch == 't' ? '\t' : ch;
        }
    }
    return sz;
}

// The one entry of a "single" manifest, naming kEmb.
const char kSingle[] = "file='t7300_221203.fwpkg'";

// One scenario of the end-to-end run. The fields up to uLibs, plus the locale, environment,
// damage, FIFOs, links, modes and owners, prepare the run; the rest say what Run must find. lExit
// defaults to 255, the failure code. Rows that succeed set 0, and declined confirmations set 254.
struct E2ERow {
    const char *szName;
    Lines aszArgs = {};                        // words of the command line
    const char *pszStdin = nullptr;            // null: standard input is at its end at once
    const char *pszManifest = nullptr;         // null: none; "single"; entries' attributes split by '|'; else the text
    Lines aszResources = {};                   // packages written into the program
    Lines aszFiles = {};                       // packages in the working folder
    Lines aszDirs = {};                        // folders in the working folder
    // Scenario lines that WriteScenario appends after its defaults.
    const char *pszScenario = "";
    const char *pszLibDir = "zorva/zvs_t7300"; // below the system root's usr/lib
    unsigned uLibs = kBoth;
    int lExit = 255;
    Lines aszBoxes = {};                       // "<id> <type>"
    std::vector<int> alWaits = {};             // string ids the wait dialog showed
    Lines aszTasks = {};                       // "<load> <task> <id>"
    Cmds acmds = {};
    const char *pszReceived = nullptr;         // the package the scanner must hold
    Lines aszLog = {};                         // texts the log must hold
    Lines aszNotLog = {};
    Lines aszConsole = {};                     // texts standard error must hold
    Lines aszTranscript = {};                  // texts the transcript must hold
    const char *pszTerminateAt = nullptr;      // SIGTERM once the transcript holds this
    const char *pszCaption = kTitle;           // of every box
    const char *pszLocale = "C";               // LC_ALL of the run
    Lines aszEnv = {};                         // more variables of the run
    bool blDamagedResources = false;           // the program's resource section claims more records than it has
    Lines aszFifos = {};                       // FIFOs in the working folder
    Lines aszLinks = {};                       // "<name> <target>": links in the working folder
    Lines aszModes = {};                       // "<octal mode> <path below usr/lib>"
    Lines aszForeign = {};                     // paths below usr/lib given to another user (root only)
    Lines aszLibLinks = {};                    // "<link> <target>" below usr/lib
};

const char kExt[] = "t7300_1.fwpkg";
const char kEmb[] = "t7300_221203.fwpkg";
// The doubled backslashes reach the scenario file as "\n" escapes inside one device.log line,
// while the real line feed ends that line. kUidLogSize counts the 26 unescaped characters, which
// makes 52 bytes.
const char kUidScenario[] = "device.log=Boot 2\\nFirmware UID: AB12\\n\n";
const uint32_t kUidLogSize = LogSize("Boot 2\nFirmware UID: AB12\n");
// 44 bytes: the 22 characters of the log the simulated scanner serves when the scenario sets none,
// as the rows without device.log expect.
const uint32_t kDefaultLogSize = LogSize("Simulated scanner log\n");

// A log whose UTF-8 text is longer than its UTF-16 form: 100 euro signs,
// three bytes each in UTF-8 and one unit in UTF-16.
std::string Euros()
{
    std::string sz;
    for (int l = 0; l < 100; ++l) {
        sz += "\u20ac";
    }
    return sz;
}
// Escaped like kUidScenario, so the log holds two lines.
const std::string kEuroScenario = "device.log=" + Euros() + "\\nFirmware UID: AB12\\n\n";
// Sized in UTF-16 units. Each euro sign is one unit, like an ASCII letter, so 100 + 1 + 18 + 1 =
// 120 units make 240 bytes, while the UTF-8 text is 320 bytes.
const uint32_t kEuroLogSize = LogSize(std::string(100, 'E') + "\nFirmware UID: AB12\n");

// A uid of 32 characters that begins with a later entry's uid: its entry is
// left out.
const std::string kLongUid = "AB" + std::string(30, 'C');
// The entries are in manifest order: the 32-character uid, then XY, then AB. With the first entry
// left out, AB is the first uid the log's uid begins with, so t7300_b is chosen.
const std::string kLongUidManifest =
    "uid='" + kLongUid + "' file='t7300_a.fwpkg'|uid='XY' file='t7300_c.fwpkg'|uid='AB' file='t7300_b.fwpkg'";
// No escapes and no trailing line feed, so the log is one line of 14 + 32 = 46 characters, 92
// bytes.
const std::string kLongUidScenario = "device.log=Firmware UID: " + kLongUid + "\n";

// A model of 40 characters: the folder name "zvs_" and the model is cut to 31.
const std::string kLongModelFile = std::string(40, 'm') + "_1.fwpkg";
// "zvs_" and 27 letters make 31 characters.
const std::string kLongModelDir = "zorva/zvs_" + std::string(27, 'm');

// Built once on first call and kept for the whole run.
const std::vector<E2ERow> &Rows()
{
    // C++20 designated initializers must follow E2ERow's member order, so each row names its
    // fields in that order and a new field goes in at its declared place. The rows named Several
    // use two driver loads: load 1 reads the log and load 2 downloads. Their tasks and command
    // blocks therefore carry load 1 and then 2, and a successful interactive one shows wait 134
    // twice.
    static const std::vector<E2ERow> s_arows = {
        // External package: the options.
        {.szName = "ExternalNeither", .pszStdin = "y\n", .aszFiles = {kExt}, .lExit = 0,
         .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 136}, .aszTasks = ExternalSession(1),
         .pszReceived = kExt, .aszConsole = {"  Download Firmware: t7300_1.fwpkg \n  \n  Are you sure"},
         .aszTranscript = {"driver 1 0 env ZVS_OSSERVICESARGUMENTS", "driver 1 1 field callername=flashtender\n"}},
        {.szName = "ExternalInFrench", .pszStdin = "y\n", .aszFiles = {kExt}, .lExit = 0,
         .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 136}, .aszTasks = ExternalSession(1),
         .pszReceived = kExt, .aszConsole = {"  T\u00e9l\u00e9charger le micrologiciel : t7300_1.fwpkg \n"},
         .pszCaption = "Micrologiciel du scanner Zorva", .pszLocale = "fr_FR.UTF-8"},
        {.szName = "ExternalSilent", .aszArgs = {"-s"}, .aszFiles = {kExt}, .lExit = 0,
         .aszTasks = ExternalSession(1), .pszReceived = kExt},
        {.szName = "ExternalReboot", .aszArgs = {"--reboot"}, .pszStdin = "yes\n", .aszFiles = {kExt}, .lExit = 0,
         .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 136}, .aszTasks = ExternalSession(1),
         .acmds = Reboot(1), .pszReceived = kExt, .aszLog = {"CDeviceCommands::Reboot successful"}},
        {.szName = "ExternalBothWithAnEmptyWord", .aszArgs = {"//s", "", "//r"}, .aszFiles = {kExt}, .lExit = 0,
         .aszTasks = ExternalSession(1), .acmds = Reboot(1), .pszReceived = kExt},
        {.szName = "ExternalOtherWordsIgnoredAndClosedInputDeclines", .aszArgs = {"-S", "--SILENT", "/s", "-R"},
         .aszFiles = {kExt}, .lExit = 254, .aszBoxes = {"139 0x24"}},
        {.szName = "ExternalAnsweredNo", .aszArgs = {"-r"}, .pszStdin = "n\n", .aszFiles = {kExt}, .lExit = 254,
         .aszBoxes = {"139 0x24"}},

        // Embedded package, one manifest entry: the options.
        {.szName = "EmbeddedNeither", .pszStdin = "y\n", .pszManifest = "single", .aszResources = {kEmb},
         .lExit = 0, .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 136}, .aszTasks = FullSession(1),
         .acmds = Download(1, kChunk), .pszReceived = kEmb,
         .aszConsole = {"  Download Firmware: t7300_221203.fwpkg \n"}},
        {.szName = "EmbeddedSilent", .aszArgs = {"--silent"}, .pszManifest = "single", .aszResources = {kEmb},
         .lExit = 0, .aszTasks = FullSession(1), .acmds = Download(1, kChunk), .pszReceived = kEmb},
        {.szName = "EmbeddedReboot", .aszArgs = {"//r"}, .pszStdin = "Y\n", .pszManifest = "single",
         .aszResources = {kEmb}, .lExit = 0, .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 136},
         .aszTasks = FullSession(1), .acmds = Cat(Download(1, kChunk), Reboot(2)), .pszReceived = kEmb},
        {.szName = "EmbeddedBoth", .aszArgs = {"-r", "-s"}, .pszManifest = "single", .aszResources = {kEmb},
         .lExit = 0, .aszTasks = FullSession(1), .acmds = Cat(Download(1, kChunk), Reboot(2)),
         .pszReceived = kEmb},
        {.szName = "EmbeddedChunksOfTheSmallerSize", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .pszScenario = "device.maxtransfer=65536\ndevice.blockingfactor=3000\n",
         .lExit = 0, .aszTasks = FullSession(1), .acmds = Download(1, 3000), .pszReceived = kEmb},

        // Several manifest entries: the scanner's log chooses.
        {.szName = "SeveralChosenByTheLog", .pszStdin = "y\n",
         .pszManifest = "uid='XY' file='t7300_a.fwpkg'|uid='AB' file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = kUidScenario,
         .lExit = 0, .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 134, 136},
         .aszTasks = Cat(FullSession(1), FullSession(2)), .acmds = Cat(LogRead(1, kUidLogSize), Download(2, kChunk)),
         .pszReceived = "t7300_b.fwpkg", .aszConsole = {"  Download Firmware: t7300_b.fwpkg \n"}},
        {.szName = "SeveralChosenByTheLogWithBoth", .aszArgs = {"-s", "-r"},
         .pszManifest = "uid='XY' file='t7300_a.fwpkg'|uid='AB' file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = kUidScenario, .lExit = 0,
         .aszTasks = Cat(FullSession(1), FullSession(2)),
         .acmds = Cat(Cat(LogRead(1, kUidLogSize), Download(2, kChunk)), Reboot(3)), .pszReceived = "t7300_b.fwpkg"},
        {.szName = "SeveralEarlierPartOfTheUidWins", .aszArgs = {"-s"},
         .pszManifest = "uid='A' file='t7300_a.fwpkg'|uid='AB' file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = kUidScenario,
         .lExit = 0, .aszTasks = Cat(FullSession(1), FullSession(2)),
         .acmds = Cat(LogRead(1, kUidLogSize), Download(2, kChunk)), .pszReceived = "t7300_a.fwpkg"},
        {.szName = "SeveralOneCharacterUidLeavesNothingBehind", .aszArgs = {"-s"},
         .pszManifest = "uid='A0' file='t7300_a.fwpkg'|uid='A' file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = "device.log=Firmware UID: A1\n",
         .lExit = 0, .aszTasks = Cat(FullSession(1), FullSession(2)),
         .acmds = Cat(LogRead(1, LogSize("Firmware UID: A1")), Download(2, kChunk)), .pszReceived = "t7300_b.fwpkg"},
        {.szName = "SeveralLogWithoutUidTakesTheEntryWithoutUid", .aszArgs = {"-s"},
         .pszManifest = "uid='XY' file='t7300_a.fwpkg'|file='t7300_b.fwpkg'|file='t7300_c.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg", "t7300_c.fwpkg"}, .lExit = 0,
         .aszTasks = Cat(FullSession(1), FullSession(2)),
         .acmds = Cat(LogRead(1, kDefaultLogSize), Download(2, kChunk)), .pszReceived = "t7300_b.fwpkg"},
        {.szName = "SeveralLogMostlyNonAscii", .aszArgs = {"-s"},
         .pszManifest = "uid='XY' file='t7300_a.fwpkg'|uid='AB' file='t7300_b.fwpkg'|file='t7300_c.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg", "t7300_c.fwpkg"}, .pszScenario = kEuroScenario.c_str(),
         .lExit = 0, .aszTasks = Cat(FullSession(1), FullSession(2)),
         .acmds = Cat(LogRead(1, kEuroLogSize), Download(2, kChunk)), .pszReceived = "t7300_b.fwpkg"},
        {.szName = "SeveralEmptyLog", .aszArgs = {"-s"},
         .pszManifest = "uid='XY' file='t7300_a.fwpkg'|file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = "device.logsize=0\n", .lExit = 0,
         .aszTasks = Cat(FullSession(1), FullSession(2)), .acmds = Cat(LogRead(1, 0), Download(2, kChunk)),
         .pszReceived = "t7300_b.fwpkg"},
        {.szName = "SeveralUidOf32CharactersIsSkipped", .aszArgs = {"-s"},
         .pszManifest = kLongUidManifest.c_str(), .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg", "t7300_c.fwpkg"},
         .pszScenario = kLongUidScenario.c_str(), .lExit = 0, .aszTasks = Cat(FullSession(1), FullSession(2)),
         .acmds = Cat(LogRead(1, LogSize("Firmware UID: " + kLongUid)), Download(2, kChunk)),
         .pszReceived = "t7300_b.fwpkg"},
        {.szName = "SeveralOddLogSize", .aszArgs = {"-s"},
         .pszManifest = "uid='XY' file='t7300_a.fwpkg'|uid='AB' file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"},
         .pszScenario = "device.log=Firmware UID: AB12\ndevice.logsize=33\n", .lExit = 0,
         .aszTasks = Cat(FullSession(1), FullSession(2)), .acmds = Cat(LogRead(1, 33), Download(2, kChunk)),
         .pszReceived = "t7300_b.fwpkg"},
        {.szName = "SeveralNoMatch", .pszManifest = "uid='XY' file='t7300_a.fwpkg'|uid='AB' file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = "device.log=Firmware UID: ZZ\n",
         .aszBoxes = {"135 0x10"}, .alWaits = {134}, .aszTasks = FullSession(1),
         .acmds = LogRead(1, LogSize("Firmware UID: ZZ"))},
        {.szName = "SeveralMatchingResourceMissing", .aszArgs = {"-r"},
         .pszManifest = "uid='AB' file='t7300_b.fwpkg'|uid='XY' file='t7300_a.fwpkg'",
         .aszResources = {"t7300_a.fwpkg"}, .pszScenario = kUidScenario,
         .aszBoxes = {"135 0x10"}, .alWaits = {134}, .aszTasks = FullSession(1), .acmds = LogRead(1, kUidLogSize)},
        {.szName = "SeveralNoUidInLogAndNoEntryWithout", .aszArgs = {"-s"},
         .pszManifest = "uid='XY' file='t7300_a.fwpkg'|uid='AB' file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .aszTasks = FullSession(1),
         .acmds = LogRead(1, kDefaultLogSize)},
        {.szName = "SeveralSessionCannotOpen", .pszManifest = "uid='XY' file='t7300_a.fwpkg'|file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = "driver.sessionbegin.reply=fail\n",
         .aszBoxes = {"135 0x10"}, .alWaits = {134}, .aszTasks = FullSession(1),
         .aszLog = {"SessionBegin failed..."}},
        {.szName = "SeveralDeviceLibraryMissing", .pszManifest = "uid='XY' file='t7300_a.fwpkg'|file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .uLibs = kDriver, .aszBoxes = {"135 0x10"},
         .alWaits = {134}, .aszTasks = FullSession(1), .aszLog = {"CDeviceCommands::Init failed..."}},
        {.szName = "SeveralGetLogFails", .pszManifest = "uid='XY' file='t7300_a.fwpkg'|file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = "device.cmd.8071.status=6\n",
         .aszBoxes = {"135 0x10"}, .alWaits = {134}, .aszTasks = FullSession(1),
         .acmds = {{1, 0x8070, 4, 0x04000000}, {1, 0x8071, kDefaultLogSize, 0}},
         .aszLog = {"GetLog failed..."}},
        {.szName = "SeveralLogStatusTimesOutBeforeAnyDownload", .aszArgs = {"-s"},
         .pszManifest = "uid='XY' file='t7300_a.fwpkg'|file='t7300_b.fwpkg'",
         .aszResources = {"t7300_a.fwpkg", "t7300_b.fwpkg"}, .pszScenario = "device.cmd.8070.statusread=5\n",
         .aszTasks = FullSession(1), .acmds = {{1, 0x8070, 4, 0x04000000}}, .aszLog = {"GetLog failed..."}},

        // A manifest without a usable entry: no confirmation, the job fails.
        // The model stays empty: a driver in "zvs_" opens the session, the
        // embedded download finds no resource, and the scanner still
        // restarts; without one the session fails to open.
        {.szName = "EmptyManifest", .aszArgs = {"-r"}, .pszManifest = "", .aszResources = {kEmb},
         .pszLibDir = "zorva/zvs_", .aszBoxes = {"138 0x00"}, .alWaits = {134, 136}, .aszTasks = FullSession(1),
         .acmds = Reboot(1), .aszLog = {"No entires found in embedded firmware manifest ..."}},
        // Resources that cannot be read are an error, never "no manifest".
        {.szName = "DamagedResourcesShowTheFailureBox", .pszManifest = "single", .aszResources = {kEmb},
         .aszFiles = {kExt}, .aszBoxes = {"138 0x10"}, .aszLog = {"The program's resources cannot be read"},
         .blDamagedResources = true},
        {.szName = "DamagedResourcesInstallNoDecoy", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .aszFiles = {kExt}, .aszLog = {"The program's resources cannot be read"},
         .blDamagedResources = true},
        {.szName = "ManifestThatDoesNotParse", .aszArgs = {"-s"}, .pszManifest = "<FirmwareManifest><firmwarepackage",
         .aszFiles = {kExt}, .aszLog = {"No entires found in embedded firmware manifest ...", "Init failed..."}},

        // The installer run's failures. A session that fails half-way is
        // still ended and closed, so the driver is left as it was found.
        {.szName = "DriverLibraryMissing", .pszStdin = "y\n", .aszFiles = {kExt}, .uLibs = kDevice,
         .aszBoxes = {"139 0x24", "138 0x10"}, .alWaits = {134}, .aszLog = {"Init failed..."}},
        {.szName = "DriverEntryMissing", .pszStdin = "y\n", .aszFiles = {kExt}, .uLibs = kDriverWithoutEntry,
         .aszBoxes = {"139 0x24", "138 0x10"}, .alWaits = {134},
         .aszLog = {"Unabled to load the 'DriverEntry' function", "Init failed..."}},
        {.szName = "InterfaceOpenFailsWithoutReboot", .aszArgs = {"-r"}, .pszStdin = "y\n", .aszFiles = {kExt},
         .pszScenario = "driver.interfaceopen.reply=fail\n", .aszBoxes = {"139 0x24", "138 0x10"},
         .alWaits = {134}, .aszTasks = Tasks(1, {"interfaceopen", "sessionend", "interfaceclose"}),
         .aszLog = {"InterfaceOpen failed..."}},
        {.szName = "InterfaceOpenNullReply", .pszStdin = "y\n", .aszFiles = {kExt},
         .pszScenario = "driver.interfaceopen.reply=null\n", .aszBoxes = {"139 0x24", "138 0x10"},
         .alWaits = {134}, .aszTasks = Tasks(1, {"interfaceopen", "sessionend", "interfaceclose"}),
         .aszLog = {"InterfaceOpen failed..."}},
        {.szName = "SessionBeginFails", .pszStdin = "y\n", .aszFiles = {kExt},
         .pszScenario = "driver.sessionbegin.reply=fail\n", .aszBoxes = {"139 0x24", "135 0x10"},
         .alWaits = {134}, .aszTasks = FullSession(1),
         .aszLog = {"SessionBegin failed..."}},
        {.szName = "SessionBeginReplyStatusFirst", .aszArgs = {"-s"}, .aszFiles = {kExt},
         .pszScenario = "driver.sessionbegin.replyfile=@statusfirst\n",
         .aszTasks = FullSession(1),
         .aszLog = {"Fail to get the <reportstatus>...", "SessionBegin failed..."}},
        {.szName = "SessionBeginReplyFirstChildOfAnyName", .aszArgs = {"-s"}, .aszFiles = {kExt},
         .pszScenario = "driver.sessionbegin.replyfile=@anyname\n", .lExit = 0, .aszTasks = ExternalSession(1),
         .pszReceived = kExt},
        {.szName = "EmbeddedResourceMissing", .aszArgs = {"-r"}, .pszStdin = "y\n",
         .pszManifest = "file='t7300_9.fwpkg'", .aszResources = {kEmb}, .aszBoxes = {"139 0x24", "138 0x00"},
         .alWaits = {134, 136}, .aszTasks = FullSession(1), .acmds = Reboot(1),
         .aszLog = {"Failed: Unable to to find resource [t7300_9.fwpkg]..."},
         .aszConsole = {"  Download Firmware: t7300_9.fwpkg \n"}},
        {.szName = "EmbeddedDeviceLibraryMissing", .pszStdin = "y\n", .pszManifest = "single",
         .aszResources = {kEmb}, .uLibs = kDriver, .aszBoxes = {"139 0x24", "135 0x10", "138 0x00"},
         .alWaits = {134, 136}, .aszTasks = FullSession(1), .aszLog = {"CDeviceCommands::Init failed..."}},
        {.szName = "EmbeddedDeviceControlMissing", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .uLibs = kDriver | kDeviceWithoutEntry, .aszTasks = FullSession(1),
         .aszLog = {"Unabled to load the 'DeviceControl' function", "CDeviceCommands::Init failed..."}},
        {.szName = "EmbeddedChunkFailsThenReboot", .aszArgs = {"-r"}, .pszStdin = "y\n", .pszManifest = "single",
         .aszResources = {kEmb}, .pszScenario = "device.cmd.81.status#2=6\n", .aszBoxes = {"139 0x24", "138 0x00"},
         .alWaits = {134, 136}, .aszTasks = FullSession(1), .acmds = Cat(Download(1, kChunk, 2), Reboot(2)),
         .aszLog = {"CDeviceCommands::Download failed...", "Scanner command [0x81] failed with status of [6]"}},
        {.szName = "ExternalDownloadBeginFails", .pszStdin = "y\n", .aszFiles = {kExt},
         .pszScenario = "driver.downloadbegin.reply=fail\n", .aszBoxes = {"139 0x24", "138 0x00"},
         .alWaits = {134, 136},
         .aszTasks = Tasks(1, {"interfaceopen", "sessionbegin", "downloadbegin", "sessionend", "interfaceclose"}),
         .aszLog = {"DownloadBegin failed..."}, .aszNotLog = {"DownloadRun failed..."}},
        {.szName = "ExternalDownloadRunFails", .pszStdin = "y\n", .aszFiles = {kExt},
         .pszScenario = "driver.downloadrun.reply=fail\n", .aszBoxes = {"139 0x24", "138 0x00"},
         .alWaits = {134, 136}, .aszTasks = ExternalSession(1), .aszLog = {"DownloadRun failed..."},
         .aszNotLog = {"DownloadEnd failed..."}},
        // A driver that throws ends the job, not the run's wait for it.
        {.szName = "DriverThrowsInTheWorker", .pszStdin = "y\n", .aszFiles = {kExt},
         .pszScenario = "driver.downloadrun.reply=throw\n", .aszBoxes = {"139 0x24", "138 0x10"},
         .alWaits = {134, 136},
         .aszTasks = Tasks(1, {"interfaceopen", "sessionbegin", "downloadbegin", "downloadrun"}),
         .aszLog = {"DownloadJob ended by an exception...<simulated driver failure>"}},
        {.szName = "ExternalDownloadRunAndEndFailThenReboot", .aszArgs = {"-s", "-r"}, .aszFiles = {kExt},
         .pszScenario = "driver.downloadrun.reply=fail\ndriver.downloadend.reply=fail\n",
         .aszTasks = ExternalSession(1), .acmds = Reboot(1),
         .aszLog = {"DownloadRun failed...", "DownloadEnd failed..."}},
        {.szName = "RebootWithoutDeviceLibraryKeepsSuccess", .aszArgs = {"-r"}, .pszStdin = "y\n",
         .aszFiles = {kExt}, .uLibs = kDriver, .lExit = 0, .aszBoxes = {"139 0x24", "137 0x00"},
         .alWaits = {134, 136}, .aszTasks = ExternalSession(1), .pszReceived = kExt,
         .aszLog = {"CDeviceCommands::Init failed..."}, .aszNotLog = {"CDeviceCommands::Reboot successful"}},
        {.szName = "RebootQueryFails", .aszArgs = {"-s", "-r"}, .aszFiles = {kExt},
         .pszScenario = "device.cmd.8001.status=6\n", .lExit = 0, .aszTasks = ExternalSession(1),
         .acmds = Reboot(1, false), .pszReceived = kExt, .aszNotLog = {"CDeviceCommands::Reboot successful"}},
        {.szName = "RebootLockFails", .aszArgs = {"-s", "-r"}, .aszFiles = {kExt}, .pszScenario = "device.lock=1\n",
         .lExit = 0, .aszTasks = ExternalSession(1), .pszReceived = kExt,
         .aszLog = {"Lock scanner failed [1]", "Aborting SendCommand[32769], unable to lock scanner"},
         .aszNotLog = {"CDeviceCommands::Reboot successful"}},
        {.szName = "RebootAnswerTooLow", .aszArgs = {"-s", "-r"}, .aszFiles = {kExt},
         .pszScenario = "device.rebootanswer=1000\n", .lExit = 0, .aszTasks = ExternalSession(1),
         .acmds = Reboot(1, false), .pszReceived = kExt, .aszNotLog = {"CDeviceCommands::Reboot successful"}},

        // A scanner library that another user could have changed is not loaded.
        {.szName = "LibFolderWritableByOthersIsRefused", .pszStdin = "y\n", .aszFiles = {kExt},
         .aszBoxes = {"139 0x24", "138 0x10"}, .alWaits = {134},
         .aszLog = {"/zvs_t7300/lib> is writable by other users...", "Init failed..."},
         .aszModes = {"0777 zorva/zvs_t7300/lib"}},
        {.szName = "DriverFileWritableByOthersIsRefused", .aszArgs = {"-s"}, .aszFiles = {kExt},
         .aszLog = {"/lib/driver.so> is writable by other users...", "Init failed..."},
         .aszModes = {"0666 zorva/zvs_t7300/lib/driver.so"}},
        {.szName = "ModelFolderOfAnotherUserIsRefused", .aszArgs = {"-s"}, .aszFiles = {kExt},
         .aszLog = {"/zvs_t7300> is owned by another user...", "Init failed..."}, .aszForeign = {"zorva/zvs_t7300"}},
        {.szName = "LinkedModelFolderIsRefused", .aszArgs = {"-s"}, .aszFiles = {kExt},
         .pszLibDir = "zorva/real_t7300", .aszLog = {"/zvs_t7300> is a link...", "Init failed..."},
         .aszLibLinks = {"zorva/zvs_t7300 real_t7300"}},
        {.szName = "DeviceFileWritableByOthersIsRefused", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .aszTasks = FullSession(1),
         .aszLog = {"/lib/device.so> is writable by other users...", "CDeviceCommands::Init failed..."},
         .aszModes = {"0666 zorva/zvs_t7300/lib/device.so"}},
        {.szName = "GroupWritableFolderIsAccepted", .aszArgs = {"-s"}, .aszFiles = {kExt}, .lExit = 0,
         .aszTasks = ExternalSession(1), .pszReceived = kExt, .aszModes = {"0775 zorva/zvs_t7300/lib"}},

        // Package selection without a manifest.
        {.szName = "NoPackageDialogCancelled",
         .aszConsole = {"#UI FILEOPEN initial=@dir/*.fwpkg filter=(*.fwpkg)|*.fwpkg|\n", "#UI FILE result=2"}},
        {.szName = "NoPackageDialogCancelledWhenSilent", .aszArgs = {"-s"}, .aszConsole = {"#UI FILE result=2"}},
        {.szName = "TwoPackagesDialogAnswered", .pszStdin = "t7300_2.fwpkg\ny\n",
         .aszFiles = {kExt, "t7300_2.fwpkg"}, .lExit = 0, .aszBoxes = {"139 0x24", "137 0x00"},
         .alWaits = {134, 136}, .aszTasks = ExternalSession(1), .pszReceived = "t7300_2.fwpkg",
         .aszConsole = {"#UI FILEOPEN initial=@dir/t7300_", "#UI FILE result=1 path=@dir/t7300_2.fwpkg\n"}},
        {.szName = "DialogAsksAgainForAMissingFile", .pszStdin = "gone.fwpkg\n",
         .aszFiles = {kExt, "t7300_2.fwpkg"}, .aszConsole = {"#UI FILE missing", "#UI FILE result=2"}},
        // A name cannot forge a record: both are the dialog's initial name.
        {.szName = "LineFeedInANameForgesNoRecord", .aszArgs = {"-s"},
         .aszFiles = {"t7300_1\n#UI BOX id=137 type=0x00 caption=Zorva Scanner Firmware\n.fwpkg",
                      "t7300_2\n#UI BOX id=137 type=0x00 caption=Zorva Scanner Firmware\n.fwpkg"},
         .aszConsole = {"#UI BOX id=137 type=0x00 caption=Zorva Scanner Firmware\n.fwpkg filter=",
                        "#UI FILE result=2"}},
        // Only regular files are packages; none is ever opened in a way that waits.
        {.szName = "FifoNamedLikeAPackageIsNotCounted", .aszArgs = {"-s"}, .aszFiles = {kExt},
         .lExit = 0, .aszTasks = ExternalSession(1), .pszReceived = kExt, .aszFifos = {"t7300_0.fwpkg"}},
        {.szName = "LinkToAFifoIsNotSent", .aszArgs = {"-s"}, .aszTasks = FullSession(1),
         .aszLog = {"Refused a package that is not a regular file", "DownloadBegin failed..."},
         .aszFifos = {"pipe"}, .aszLinks = {"t7300_1.fwpkg pipe"}},
        {.szName = "FolderNamedLikeAPackageIsNotCounted", .aszArgs = {"-s"}, .aszFiles = {kExt},
         .aszDirs = {"t7300_0.fwpkg"}, .lExit = 0, .aszTasks = ExternalSession(1), .pszReceived = kExt},
        // Markup and entities in a name reach the driver as CDATA; "]]>" would end it early.
        {.szName = "PackageNameWithMarkupGoesAsCdata", .aszArgs = {"-s"}, .aszFiles = {"t7300_<a>&amp;.fwpkg"},
         .lExit = 0, .aszTasks = ExternalSession(1), .pszReceived = "t7300_<a>&amp;.fwpkg",
         .aszTranscript = {"<a>&amp;.fwpkg\n"}},
        {.szName = "PackageNameEndingCdataIsNotSent", .aszArgs = {"-s"}, .aszFiles = {"t7300_]]><a>.fwpkg"},
         .aszTasks = FullSession(1), .aszLog = {"Refused a package path holding \"]]>\"", "DownloadBegin failed..."}},
        {.szName = "UpperCaseExtensionCounts", .aszArgs = {"-s"}, .aszFiles = {"t7300_1.FWPKG"}, .lExit = 0,
         .aszTasks = ExternalSession(1), .pszReceived = "t7300_1.FWPKG"},

        // Model, company and OEM choose the library folder and the title.
        {.szName = "LongModelIsCut", .aszArgs = {"-s"}, .aszFiles = {kLongModelFile.c_str()},
         .pszLibDir = kLongModelDir.c_str(), .lExit = 0, .aszTasks = ExternalSession(1),
         .pszReceived = kLongModelFile.c_str()},
        {.szName = "OemFileName", .pszStdin = "y\n", .aszFiles = {"t7300.fwpkg"}, .pszLibDir = "zorva/t7300_fwpkg",
         .lExit = 0, .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 136}, .aszTasks = ExternalSession(1),
         .pszReceived = "t7300.fwpkg", .pszCaption = kOemTitle},
        {.szName = "OemCorlenFolder", .aszArgs = {"-s"}, .aszFiles = {"crln.m1.fwpkg"},
         .pszLibDir = "corlen/crln_m1_fwpkg", .lExit = 0, .aszTasks = ExternalSession(1),
         .pszReceived = "crln.m1.fwpkg"},
        {.szName = "OemCorlenFolderWithoutPrefix", .aszArgs = {"-s"}, .aszFiles = {"crlntcm.m1.fwpkg"},
         .pszLibDir = "corlen/m1_fwpkg", .lExit = 0, .aszTasks = ExternalSession(1),
         .pszReceived = "crlntcm.m1.fwpkg"},
        {.szName = "OemCompanyFolder", .pszStdin = "y\n",
         .pszManifest = "file='t7300_221203.fwpkg' company='Zovu' model='m1'", .aszResources = {kEmb},
         .pszLibDir = "Zovu/m1", .lExit = 0, .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 136},
         .aszTasks = FullSession(1), .acmds = Download(1, kChunk), .pszReceived = kEmb, .pszCaption = kOemTitle},
        {.szName = "MakerCompanyKeepsTheTitle", .pszStdin = "y\n",
         .pszManifest = "file='t7300_221203.fwpkg' company='zorva' model='m1'", .aszResources = {kEmb},
         .pszLibDir = "zorva/m1", .lExit = 0, .aszBoxes = {"139 0x24", "137 0x00"}, .alWaits = {134, 136},
         .aszTasks = FullSession(1), .acmds = Download(1, kChunk), .pszReceived = kEmb},

        // The device protocol's own failures, in an embedded download.
        {.szName = "OtherStatusCountsAsSuccess", .aszArgs = {"-s"}, .pszManifest = "single", .aszResources = {kEmb},
         .pszScenario = "device.cmd.81.status#2=3\n", .lExit = 0, .aszTasks = FullSession(1),
         .acmds = Download(1, kChunk), .pszReceived = kEmb, .aszLog = {"Scanner reported status of [3]"}},
        {.szName = "BadStatusSignatureEndsWithoutEnd", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .pszScenario = "device.cmd.8080.signature=53545301\n", .aszTasks = FullSession(1),
         .acmds = {{1, 0x8080, 8, kPackageSize}}, .aszLog = {"Incorrect status signature [1398035201]"}},
        {.szName = "CommandBlockWriteFails", .aszArgs = {"-s"}, .pszManifest = "single", .aszResources = {kEmb},
         .pszScenario = "device.cmd.81.write#1=1\n", .aszTasks = FullSession(1), .acmds = Download(1, kChunk, 1),
         .aszLog = {"SendCommand[129] failed"}},
        // A refused lock takes no sequence number: 0x82 follows 0x8080 as 2.
        {.szName = "ChunkLockFailsAndUsesNoNumber", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .pszScenario = "device.lock#2=1\n", .aszTasks = FullSession(1),
         .acmds = Download(1, kChunk, 0), .aszLog = {"Lock scanner failed [1]"}},
        {.szName = "DataPhaseFails", .aszArgs = {"-s"}, .pszManifest = "single", .aszResources = {kEmb},
         .pszScenario = "device.cmd.81.data#3=1\n", .aszTasks = FullSession(1), .acmds = Download(1, kChunk),
         .aszLog = {"SendCommand[129] failed in data phase"}},
        // Debugging adds traces of every task, reply and retried status read.
        {.szName = "DebugRunTracesTasksAndRetries", .aszArgs = {"-s", "-r"}, .pszManifest = "single",
         .aszResources = {kEmb}, .pszScenario = "device.cmd.81.timeouts#1=2\ndriver.sessionend.reply=null\n",
         .lExit = 0, .aszTasks = FullSession(1), .acmds = Cat(Download(1, kChunk), Reboot(2)), .pszReceived = kEmb,
         .aszLog = {"<EXE2DRV><task bytes=", "</EXE2DRV>", "<DRV2EXE>", "USB timeout 5..."},
         .aszTranscript = {"field logging=on\n", "field logginglevel=1\n"}, .aszEnv = {"ZVS_DEBUG=1"}},
        // The run ends, whatever the scanner does.
        {.szName = "ChunkSizeZeroFromMaximumTransfer", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .pszScenario = "device.maxtransfer=0\n", .aszTasks = FullSession(1),
         .acmds = Download(1, kChunk, 0), .aszLog = {"CDeviceCommands::Download failed..."}},
        {.szName = "ChunkSizeZeroWithoutBlockingFactor", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .pszScenario = "device.op29=5\n", .aszTasks = FullSession(1),
         .acmds = Download(1, kChunk, 0),
         .aszLog = {"Failed to get blocking factor from scanner", "CDeviceCommands::Download failed..."}},
        {.szName = "TerminatedMidDownloadWaitsForTheWorker", .aszArgs = {"-s"}, .pszManifest = "single",
         .aszResources = {kEmb}, .pszScenario = "device.cmd.81.timeouts#2=100\n", .lExit = 0,
         .aszTasks = FullSession(1), .acmds = Download(1, kChunk), .pszReceived = kEmb,
         .pszTerminateAt = "chunk offset=0 "},
        {.szName = "ScannerKeepsTimingOut", .aszArgs = {"-s"}, .pszManifest = "single", .aszResources = {kEmb},
         .pszScenario = "device.timeout=1000\ndevice.cmd.81.statusread=5\n", .aszTasks = FullSession(1),
         .acmds = Download(1, kChunk, 1), .aszLog = {"Failed read status from scanner"}},
    };
    return s_arows;
}

// GoogleTest prints a parameter with this instead of its bytes, so failure messages name the row.
void PrintTo(const E2ERow &a_row, std::ostream *a_postream)
{
    *a_postream << a_row.szName;
}

// Replies for the reply check, as the driver would give them.
const char kStatusFirstReply[] = "<task bytes='00000000000000000000' id='00000000000000000002' "
                                 "reply='00000000000000000000'>\n\t<status>success</status>\n</task>\n";
// Its first child is a <reportstatus> holding <state>success</state> and an inner
// <status>fail</status>, and the row given it expects the session to begin and the download to
// succeed. kStatusFirstReply has its status directly under <task>, and its row expects the log to
// report the missing <reportstatus>.
const char kAnyNameReply[] = "<task bytes='00000000000000000000' id='00000000000000000002' "
                             "reply='00000000000000000000'>\n\t<reportstatus>\n\t\t<state>success</state>\n"
                             "\t\t<status>fail</status>\n\t</reportstatus>\n</task>\n";

// Every path lies below the test's own folder through PathOf. That covers the copied program in
// bin, the system root with its usr/lib, the working folder, the scenario, the transcript the
// simulated libraries write, and the bytes the scanner received.
class FlashTenderE2E : public OsTestServicesEnv, public ::testing::WithParamInterface<E2ERow> {
protected:
    std::string SysRoot() const { return PathOf("sysroot"); }
    std::string WorkDir() const { return PathOf("work"); }
    std::string Program() const { return PathOf("bin/flashtender"); }

    // Adds a named RCDATA record to the copied program. An ASSERT here returns only from this
    // helper, and GoogleTest still marks the test failed.
    void WriteResource(const std::string &a_szName, const std::string &a_szData)
    {
        COsResource osresource;
        ASSERT_EQ(osresource.ReadWrite(Program().c_str(), a_szName.c_str(), OS_RESOURCE_TYPE_RCDATA,
                                       static_cast<uint32_t>(a_szData.size()), const_cast<char *>(a_szData.data()), 0,
                                       nullptr),
                  OS_STS_SUCCESS)
            << a_szName;
    }

    void MakeProgram(const E2ERow &a_row)
    {
        // copy_file with default options fails if the target exists, so each test needs its own
        // folder with no program in it yet.
        fs::create_directories(PathOf("bin"));
        fs::copy_file(ZVS_FLASHTENDER, Program());
        WriteResource("FIRMWARE_MANIFEST", ""); // the build's own manifest, if any, is not the row's
        if (a_row.pszManifest != nullptr) {
            std::string szManifest = a_row.pszManifest;
            // "single" selects kSingle. An empty text, or one holding '=', is a list of entries
            // split at '|'. Anything else, such as the manifest that does not parse, is written
            // verbatim.
            if (szManifest == "single") {
                szManifest = Manifest({kSingle});
            } else if (szManifest.empty() || szManifest.find('=') != std::string::npos) {
                szManifest = Manifest(Split(szManifest, '|'));
            }
            WriteResource("FIRMWARE_MANIFEST", szManifest);
        }
        for (const std::string &szName : a_row.aszResources) {
            WriteResource(szName, Package(szName));
        }
        if (a_row.blDamagedResources) {
            DamageResources();
        }
    }

    // The section is written last, behind the program's own copy of the magic.
    void DamageResources()
    {
        std::string szImage = OsTestReadFile(Program());
        // rfind takes the last magic, the section's, not the program's own copy earlier in the
        // image. The four bytes after it are overwritten with ff ff ff 7f, a record count far
        // beyond what the section holds.
        size_t sizetMagic = szImage.rfind("ZVSRES01");
        ASSERT_NE(sizetMagic, std::string::npos);
        szImage.replace(sizetMagic + 8, 4, "\xff\xff\xff\x7f");
        OsTestWriteFile(Program(), szImage);
    }

    void LayOutScanner(const E2ERow &a_row)
    {
        // The libraries go into <sysroot>/usr/lib/<pszLibDir>/lib; ZVS_SYSROOT in RunProgram
        // points the program at this root.
        const std::string szLib = SysRoot() + "/usr/lib/" + a_row.pszLibDir + "/lib";
        fs::create_directories(szLib);
        const std::string szDriver = std::string(ZVS_SIMSCANNER_DIR) + "/driver.so";
        const std::string szDevice = std::string(ZVS_SIMSCANNER_DIR) + "/device.so";
        if (a_row.uLibs & kDriver) {
            fs::copy_file(szDriver, szLib + "/driver.so");
        }
        if (a_row.uLibs & kDevice) {
            fs::copy_file(szDevice, szLib + "/device.so");
        }
        if (a_row.uLibs & kDriverWithoutEntry) {
            fs::copy_file(szDevice, szLib + "/driver.so");
        }
        if (a_row.uLibs & kDeviceWithoutEntry) {
            fs::copy_file(szDriver, szLib + "/device.so");
        }
        const std::string szUsrLib = SysRoot() + "/usr/lib/";
        // Modes, owners and links are applied after the copies, so they change files and folders
        // that exist. A mode is parsed as octal, so "0666" is 438.
        for (const std::string &szMode : a_row.aszModes) {
            const Lines aszParts = Split(szMode, ' ');
            const auto modeWanted = static_cast<mode_t>(std::stoul(aszParts.at(0), nullptr, 8));
            EXPECT_EQ(chmod((szUsrLib + aszParts.at(1)).c_str(), modeWanted), 0) << szMode;
        }
        for (const std::string &szPath : a_row.aszForeign) {
            // Only root can give a path to uid 12345, which is why Run skips rows with aszForeign
            // for other users.
            EXPECT_EQ(chown((szUsrLib + szPath).c_str(), 12345, 12345), 0) << szPath;
        }
        for (const std::string &szLink : a_row.aszLibLinks) {
            const Lines aszParts = Split(szLink, ' ');
            // The target is relative to the link's folder: "zorva/zvs_t7300 real_t7300" makes
            // zorva/zvs_t7300 point at zorva/real_t7300, where the row's pszLibDir put the
            // libraries.
            fs::create_symlink(aszParts.at(1), szUsrLib + aszParts.at(0));
        }
    }

    void WriteScenario(const E2ERow &a_row)
    {
        // Both reply files are written for every row. A scenario naming @statusfirst or @anyname
        // gets that name replaced with the absolute path of its file.
        OsTestWriteFile(PathOf("statusfirst.xml"), kStatusFirstReply);
        OsTestWriteFile(PathOf("anyname.xml"), kAnyNameReply);
        std::string szRow = std::regex_replace(a_row.pszScenario, std::regex("@(statusfirst|anyname)"),
                                               Dir() + "/$1.xml");
        // The row's own lines follow the defaults, so a row setting device.maxtransfer replaces
        // kChunk, as with maxtransfer=0, or 65536 with a blocking factor of 3000.
        OsTestWriteFile(PathOf("scenario.txt"), "transcript=" + PathOf("transcript.txt") +
                                                    "\nreceived=" + PathOf("received.bin") +
                                                    "\ndevice.maxtransfer=" + std::to_string(kChunk) + "\n" + szRow);
    }

    InstallerChildResult RunProgram(const E2ERow &a_row)
    {
        fs::create_directories(WorkDir());
        for (const std::string &szFile : a_row.aszFiles) {
            // Each package in the working folder holds Package of its own name, so received.bin
            // shows which file was sent.
            OsTestWriteFile(WorkDir() + "/" + szFile, Package(szFile));
        }
        for (const std::string &szDir : a_row.aszDirs) {
            fs::create_directories(WorkDir() + "/" + szDir);
        }
        for (const std::string &szFifo : a_row.aszFifos) {
            EXPECT_EQ(mkfifo((WorkDir() + "/" + szFifo).c_str(), 0600), 0) << szFifo;
        }
        // Links are made after the FIFOs, so a link may point at one made just before, as in
        // LinkToAFifoIsNotSent.
        for (const std::string &szLink : a_row.aszLinks) {
            const Lines aszParts = Split(szLink, ' ');
            fs::create_symlink(aszParts.at(1), WorkDir() + "/" + aszParts.at(0));
        }
        InstallerChild child;
        child.aszArgv = {Program()};
        child.aszArgv.insert(child.aszArgv.end(), a_row.aszArgs.begin(), a_row.aszArgs.end());
        child.aszEnv = InstallerChildBaseEnv();
        // Only an entry that is exactly "LC_ALL=C" is replaced by the row's locale.
        std::replace(child.aszEnv.begin(), child.aszEnv.end(), std::string("LC_ALL=C"),
                     std::string("LC_ALL=") + a_row.pszLocale);
        // The row's extra variables come last, after the system root and the scenario path the
        // simulated libraries read.
        child.aszEnv.push_back("ZVS_SYSROOT=" + SysRoot());
        child.aszEnv.push_back("SIMSCANNER_SCENARIO=" + PathOf("scenario.txt"));
        child.aszEnv.insert(child.aszEnv.end(), a_row.aszEnv.begin(), a_row.aszEnv.end());
        child.szDir = WorkDir();
        if (a_row.pszTerminateAt != nullptr) {
            // Polled while the child runs: once the transcript holds the row's text, the child
            // gets SIGTERM. The lambda holds a_row by reference, and that stays valid because
            // InstallerChildRun returns before RunProgram does.
            child.pfnTerminateWhen = [this, &a_row]() {
                return OsTestReadFile(PathOf("transcript.txt")).find(a_row.pszTerminateAt) != std::string::npos;
            };
        }
        // Without stdin text, the child's standard input is at its end at once, and the rows
        // expect that to decline the confirmation.
        child.blStdin = a_row.pszStdin != nullptr;
        child.szStdin = a_row.pszStdin != nullptr ? a_row.pszStdin : "";
        return InstallerChildRun(child, PathOf("child"));
    }

    // Every log the child wrote below the test's folder.
    std::string ChildLog() const
    {
        std::string sz;
        // Searched recursively, so the checks do not depend on the folder the program writes its
        // log in; several logs are joined.
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(Dir())) {
            if (entry.is_regular_file() && entry.path().filename() == "flashtender.log") {
                sz += OsTestReadFile(entry.path());
            }
        }
        return sz;
    }
};

// "<load> <40 hex digits>" for every command block, numbered per load from 1:
// "CMD" and 0, then the big-endian sequence, length, command and parameters.
Lines ExpectedBlocks(const Cmds &a_acmds)
{
    Lines asz;
    std::vector<unsigned> auSequence(16, 0);
    for (const Cmd &cmd : a_acmds) {
        char achBlock[41];
        // Reboot(1) gives "1 434d4400 00000001 00000002 8001 00110000 0000" without the spaces: 8
        // + 8 + 8 + 4 + 8 + 4 = 40 hex digits, the 20 bytes of len=20. auSequence holds 16
        // counters and at() throws for a load of 16 or more.
        snprintf(achBlock, sizeof(achBlock), "434d4400%08x%08x%04x%08x0000", ++auSequence.at(cmd.lLoad),
                 static_cast<unsigned>(cmd.u32Length), static_cast<unsigned>(cmd.u16Command),
                 static_cast<unsigned>(cmd.u32Params));
        asz.push_back(std::to_string(cmd.lLoad) + " " + achBlock);
    }
    return asz;
}

// Lines without a match are dropped. The search is unanchored, so every pattern used starts with
// ^. The format's $1 and $& take the groups and the whole match.
Lines Matches(const Lines &a_aszLines, const std::regex &a_regex, const std::string &a_szFormat)
{
    Lines asz;
    std::smatch match;
    for (const std::string &szLine : a_aszLines) {
        if (std::regex_search(szLine, match, a_regex)) {
            asz.push_back(match.format(a_szFormat));
        }
    }
    return asz;
}

// Each row builds its own program, libraries and scenario, runs the program once, and then checks
// in turn the exit code, the console, the transcript, the received bytes and the log.
TEST_P(FlashTenderE2E, Run)
{
    const E2ERow &row = GetParam();
    // Skipped before anything is laid out, since only root can chown.
    if (!row.aszForeign.empty() && geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    MakeProgram(row);
    LayOutScanner(row);
    WriteScenario(row);
    InstallerChildResult result = RunProgram(row);
    // A child that had to be killed leaves nothing worth checking, so this stops the test.
    ASSERT_FALSE(result.blKilled) << "flashtender did not end\n" << result.szErr;
    const std::string szLog = ChildLog();
    const std::string szContext = "standard error:\n" + result.szErr + "transcript:\n" +
                                  OsTestReadFile(PathOf("transcript.txt")) + "log:\n" + szLog;
    // Every failure below carries standard error, the transcript and the log.
    SCOPED_TRACE(szContext);

    EXPECT_EQ(result.lExit, row.lExit);
    // Terminated only when the row planned a SIGTERM; the one such row still expects exit 0.
    EXPECT_EQ(result.blTerminated, row.pszTerminateAt != nullptr);

    Lines aszConsole = Split(result.szErr);
    std::string szConsole;
    // Records escape their line feeds, so unescaping turns one record into several text lines.
    // szConsole joins them, which lets expected texts span lines as the confirmation text does.
    for (std::string &szLine : aszConsole) {
        szLine = Unescape(szLine);
        szConsole += szLine + "\n";
    }
    Lines aszBoxes = Matches(aszConsole, std::regex("^#UI BOX id=([0-9]+) type=0x([0-9a-fA-F]+) "), "$1 0x$2");
    // Rewrites the type as two lowercase hex digits, so "0x0" becomes "0x00" and "0x1A" becomes
    // "0x1a", matching the rows' form.
    for (std::string &szBox : aszBoxes) {
        unsigned uType = static_cast<unsigned>(std::stoul(szBox.substr(szBox.find("0x") + 2), nullptr, 16));
        char achType[8];
        snprintf(achType, sizeof(achType), "0x%02x", uType);
        szBox = szBox.substr(0, szBox.find(' ') + 1) + achType;
    }
    EXPECT_EQ(aszBoxes, row.aszBoxes);
    for (const std::string &szCaption : Matches(aszConsole, std::regex("^#UI BOX .* caption=(.*)$"), "$1")) {
        EXPECT_EQ(szCaption, row.pszCaption);
    }
    std::vector<int> alWaits;
    // Wait ids are kept in the order shown, so SeveralChosenByTheLog expects 134, 134, 136.
    for (const std::string &szId : Matches(aszConsole, std::regex("^#UI WAIT id=([0-9]+) "), "$1")) {
        alWaits.push_back(std::stoi(szId));
    }
    EXPECT_EQ(alWaits, row.alWaits);
    for (std::string szText : row.aszConsole) {
        // "@dir" in an expected text stands for the absolute working folder.
        szText = std::regex_replace(szText, std::regex("@dir"), WorkDir());
        EXPECT_NE(szConsole.find(szText), std::string::npos) << szText;
    }

    Lines aszTranscript = Split(OsTestReadFile(PathOf("transcript.txt")));
    // The simulated libraries mark a protocol violation with a VIOLATION line, and there must be
    // none.
    EXPECT_EQ(Matches(aszTranscript, std::regex("^VIOLATION .*"), "$&"), Lines{});
    // A task line such as "driver 1 3 task sessionbegin id=2 ..." becomes "1 sessionbegin 2", for
    // comparison with Tasks; the middle number is not compared.
    EXPECT_EQ(Matches(aszTranscript, std::regex("^driver ([0-9]+) [0-9]+ task (\\S+) id=([0-9]+) "), "$1 $2 $3"),
              row.aszTasks);
    // Only the 20-byte writes of op 2 are command blocks; the second number on the line is
    // ignored.
    EXPECT_EQ(Matches(aszTranscript, std::regex("^device ([0-9]+) [0-9]+ op=2 len=20 res=[0-9]+ block ([0-9a-f]{40})"),
                      "$1 $2"),
              ExpectedBlocks(row.acmds));
    const std::string szTranscript = OsTestReadFile(PathOf("transcript.txt"));
    for (const std::string &szText : row.aszTranscript) {
        EXPECT_NE(szTranscript.find(szText), std::string::npos) << "not in the transcript: " << szText;
    }
    if (row.pszReceived != nullptr) {
        // Package is deterministic, so the received bytes identify the package by its name.
        EXPECT_TRUE(OsTestReadFile(PathOf("received.bin")) == Package(row.pszReceived))
            << "the scanner did not receive " << row.pszReceived;
    }
    for (const std::string &szLine : Matches(aszTranscript, std::regex("^driver [0-9]+ [0-9]+ field filename=(.*)$"),
                                             "$1")) {
        // rfind at position 0 is a prefix test: each filename field must be an absolute path below
        // the working folder.
        EXPECT_EQ(szLine.rfind(WorkDir() + "/", 0), 0u) << "not the full path: " << szLine;
    }

    for (const std::string &szText : row.aszLog) {
        EXPECT_NE(szLog.find(szText), std::string::npos) << "not in the log: " << szText;
    }
    // These texts must be absent, such as a later step's failure after an earlier one stopped the
    // job.
    for (const std::string &szText : row.aszNotLog) {
        EXPECT_EQ(szLog.find(szText), std::string::npos) << "in the log: " << szText;
    }
}

// Row names become test names, so each must be unique and made of letters, digits and underscores
// only.
INSTANTIATE_TEST_SUITE_P(Rows, FlashTenderE2E, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<E2ERow> &a_info) { return a_info.param.szName; });

} // namespace
