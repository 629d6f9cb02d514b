#include "os_coslinuxtool.h"

#include <cstring>
#include <new>

#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"

namespace {

constexpr size_t kPathSize = 256;
// Standard input, output and error piped, one start attempt, no window.
constexpr int32_t kSpawnFlags = OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_STDIO;
// The thread object buffers at most 64 KiB of one line; a line that fits
// there comes out whole into this, with its line feed and terminator.
constexpr uint32_t kScratchSize = 65537;
// A line past this many full buffers ends the reading, as a failing pipe does.
constexpr int kDropReadsMax = 16;

// udev ships bin/udevadm, and wireless-tools' sbin is usr/sbin.
const char *const s_aszDefault[OS_LINUXTOOL_COUNT] = {"/usr/bin/lsusb", "/usr/bin/udevadm", "/sbin/iwgetid",
                                                      "/sbin/iwlist", "/usr/bin/stdbuf"};
const char *const s_aszName[OS_LINUXTOOL_COUNT] = {"lsusb", "udevadm", "iwgetid", "iwlist", "stdbuf"};
// Events come when they come; iwgetid answers at once or not at all.
const int32_t s_alDefaultTimeout[OS_LINUXTOOL_COUNT] = {5000, -1, 100, 1000, 0};

char s_aszPath[OS_LINUXTOOL_COUNT][kPathSize];
int32_t s_alTimeout[OS_LINUXTOOL_COUNT] = {5000, -1, 100, 1000, 0};

bool InTable(EOSLINUXTOOL a_eoslinuxtool)
{
    return a_eoslinuxtool >= 0 && a_eoslinuxtool < OS_LINUXTOOL_COUNT;
}

// The tool's program, and whether it runs line-buffered under stdbuf.
EOSLINUXTOOL ToolOf(EOSLINUXCOMMAND a_eoslinuxcommand, bool *a_pblWrapped)
{
    *a_pblWrapped = a_eoslinuxcommand != OS_LINUXCOMMAND_LSUSB;
    switch (a_eoslinuxcommand) {
    case OS_LINUXCOMMAND_LSUSB: return OS_LINUXTOOL_LSUSB;
    case OS_LINUXCOMMAND_UDEVADMUSB:
    case OS_LINUXCOMMAND_UDEVADMNET: return OS_LINUXTOOL_UDEVADM;
    case OS_LINUXCOMMAND_IWGETID: return OS_LINUXTOOL_IWGETID;
    case OS_LINUXCOMMAND_IWLIST: return OS_LINUXTOOL_IWLIST;
    }
    return OS_LINUXTOOL_COUNT;
}

// stdbuf starts whatever it is given, and only then finds a tool missing:
// look first, so that the caller hears of it.
bool ToolPresent(EOSLINUXTOOL a_eoslinuxtool)
{
    const char *pszPath = OsLinuxToolGetPath(a_eoslinuxtool);
    if (pszPath[0] != '\0' && OsFileExists(pszPath)) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> %s is not installed...<%s>", s_aszName[a_eoslinuxtool], pszPath);
    return false;
}

EOSSTS SpawnWrapped(COsThread *a_posthread, EOSLINUXCOMMAND a_eoslinuxcommand, const char *a_szTool,
                    const char *a_szInterface)
{
    const char *pszStdbuf = OsLinuxToolGetPath(OS_LINUXTOOL_STDBUF);
    switch (a_eoslinuxcommand) {
    case OS_LINUXCOMMAND_UDEVADMUSB:
        // A device's children (input, block, tty) carry its ids too.
        return a_posthread->Spawn(kSpawnFlags, pszStdbuf, pszStdbuf, "-oL", "-eL", a_szTool, "monitor", "--udev",
                                  "--property", "--subsystem-match=usb/usb_device", nullptr);
    case OS_LINUXCOMMAND_UDEVADMNET:
        return a_posthread->Spawn(kSpawnFlags, pszStdbuf, pszStdbuf, "-oL", "-eL", a_szTool, "monitor", "--udev",
                                  "--property", "--subsystem-match=net", nullptr);
    case OS_LINUXCOMMAND_IWGETID:
        return a_posthread->Spawn(kSpawnFlags, pszStdbuf, pszStdbuf, "-oL", "-eL", a_szTool, a_szInterface, nullptr);
    case OS_LINUXCOMMAND_IWLIST:
        return a_posthread->Spawn(kSpawnFlags, pszStdbuf, pszStdbuf, "-oL", "-eL", a_szTool, a_szInterface,
                                  "scanning", "last", nullptr);
    case OS_LINUXCOMMAND_LSUSB: break;
    }
    return OS_STS_FAIL;
}

} // namespace

const char *OsLinuxToolGetPath(EOSLINUXTOOL a_eoslinuxtool)
{
    if (!InTable(a_eoslinuxtool)) {
        return "";
    }
    return s_aszPath[a_eoslinuxtool][0] != '\0' ? s_aszPath[a_eoslinuxtool] : s_aszDefault[a_eoslinuxtool];
}

bool OsLinuxToolSetPath(EOSLINUXTOOL a_eoslinuxtool, const char *a_szPath)
{
    if (!InTable(a_eoslinuxtool)) {
        return false;
    }
    return SStrCpy(s_aszPath[a_eoslinuxtool], kPathSize, a_szPath != nullptr ? a_szPath : "") == 0;
}

int32_t OsLinuxToolGetTimeout(EOSLINUXTOOL a_eoslinuxtool)
{
    return InTable(a_eoslinuxtool) ? s_alTimeout[a_eoslinuxtool] : 0;
}

bool OsLinuxToolSetTimeout(EOSLINUXTOOL a_eoslinuxtool, int32_t a_lTimeout)
{
    if (!InTable(a_eoslinuxtool)) {
        return false;
    }
    s_alTimeout[a_eoslinuxtool] = a_lTimeout;
    return true;
}

void OsLinuxToolReset()
{
    memset(s_aszPath, 0, sizeof(s_aszPath));
    memcpy(s_alTimeout, s_alDefaultTimeout, sizeof(s_alTimeout));
}

EOSSTS OsLinuxToolSpawn(COsThread *a_posthread, EOSLINUXCOMMAND a_eoslinuxcommand, const char *a_szInterface)
{
    bool blWrapped = false;
    EOSLINUXTOOL eoslinuxtool = ToolOf(a_eoslinuxcommand, &blWrapped);
    if (a_posthread == nullptr || !InTable(eoslinuxtool)) {
        return OS_STS_FAIL;
    }
    bool blNeedsInterface = a_eoslinuxcommand == OS_LINUXCOMMAND_IWGETID || a_eoslinuxcommand == OS_LINUXCOMMAND_IWLIST;
    // An empty argument ends the argument list, and the tool would then
    // answer for every interface.
    if (blNeedsInterface && (a_szInterface == nullptr || a_szInterface[0] == '\0')) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> %s needs an interface name...", s_aszName[eoslinuxtool]);
        return OS_STS_FAIL;
    }
    if (!ToolPresent(eoslinuxtool) || (blWrapped && !ToolPresent(OS_LINUXTOOL_STDBUF))) {
        return OS_STS_FAIL;
    }
    const char *pszTool = OsLinuxToolGetPath(eoslinuxtool);
    if (!blWrapped) {
        return a_posthread->Spawn(kSpawnFlags, pszTool, pszTool, "-v", nullptr);
    }
    return SpawnWrapped(a_posthread, a_eoslinuxcommand, pszTool, a_szInterface);
}

void OsLinuxToolCopyValue(char *a_szField, size_t a_sizetField, const char *a_szValue)
{
    if (a_szField == nullptr || a_sizetField == 0) {
        return;
    }
    memset(a_szField, 0, a_sizetField);
    size_t sizetLength = strcspn(a_szValue, "\r\n");
    memcpy(a_szField, a_szValue, sizetLength < a_sizetField ? sizetLength : a_sizetField - 1);
}

COsLinuxToolReader::COsLinuxToolReader(COsThread *a_posthread, uint32_t a_u32LineSize, EOSLINUXTOOL a_eoslinuxtool)
    : m_posthread(a_posthread), m_u32LineSize(a_u32LineSize), m_eoslinuxtool(a_eoslinuxtool)
{
}

COsLinuxToolReader::~COsLinuxToolReader() = default;

EOSSTS COsLinuxToolReader::Read(char *a_szLine)
{
    int32_t lTimeout = OsLinuxToolGetTimeout(m_eoslinuxtool);
    for (;;) {
        EOSSTS eossts = m_posthread->SpawnRead(a_szLine, m_u32LineSize, nullptr, lTimeout);
        if (eossts == OS_STS_SUCCESS) {
            ++m_u32Lines;
            return OS_STS_SUCCESS;
        }
        if (eossts != OS_STS_FAIL) {
            return eossts;
        }
        eossts = DropOverlong(lTimeout);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
}

// A line too long for the caller's buffer stays with the thread object:
// take it whole and drop it. A line longer than the object's own buffer
// was dropped there in part, and its rest comes as the next line.
EOSSTS COsLinuxToolReader::DropOverlong(int32_t a_lTimeout)
{
    if (m_pszScratch == nullptr) {
        m_pszScratch.reset(new (std::nothrow) char[kScratchSize]);
        if (m_pszScratch == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
            return OS_STS_FAIL;
        }
    }
    for (int lRead = 0; lRead < kDropReadsMax; ++lRead) {
        uint32_t u32Length = 0;
        EOSSTS eossts = m_posthread->SpawnRead(m_pszScratch.get(), kScratchSize, &u32Length, a_lTimeout);
        if (eossts == OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> %s line too long, dropped...%u", s_aszName[m_eoslinuxtool],
                   static_cast<unsigned>(u32Length));
            return OS_STS_SUCCESS;
        }
        if (eossts != OS_STS_FAIL) {
            return eossts;
        }
    }
    return OS_STS_FAIL;
}
