// The system tools that the Linux listing back end runs, and the reading of
// their output. Every tool is started from one table of paths (tests point
// it at scripts) through an argument vector, never a shell. A line longer
// than the tool's line size is dropped whole and reading goes on, so one
// long dump or property value ends neither a listing nor a watcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "os_types.h"

class COsThread;

enum EOSLINUXTOOL : int32_t {
    OS_LINUXTOOL_LSUSB = 0,
    OS_LINUXTOOL_UDEVADM = 1,
    OS_LINUXTOOL_IWGETID = 2,
    OS_LINUXTOOL_IWLIST = 3,
    OS_LINUXTOOL_STDBUF = 4,
    OS_LINUXTOOL_COUNT = 5,
};

// What is run: the program and its arguments.
enum EOSLINUXCOMMAND : int32_t {
    OS_LINUXCOMMAND_LSUSB = 0,
    OS_LINUXCOMMAND_UDEVADMUSB = 1,
    OS_LINUXCOMMAND_UDEVADMNET = 2,
    OS_LINUXCOMMAND_IWGETID = 3,
    OS_LINUXCOMMAND_IWLIST = 4,
};

// The tools' line buffers, line end and terminator included.
constexpr uint32_t OS_LINUXTOOL_LSUSBLINE = 512;
constexpr uint32_t OS_LINUXTOOL_UDEVADMLINE = 512;
constexpr uint32_t OS_LINUXTOOL_IWLINE = 524;

// The tool's path; "" for a value outside the table.
const char *OsLinuxToolGetPath(EOSLINUXTOOL a_eoslinuxtool);
// Null restores the system's path. Only while no tool runs; false for a
// value outside the table or a path that does not fit.
bool OsLinuxToolSetPath(EOSLINUXTOOL a_eoslinuxtool, const char *a_szPath);
// The wait for each line of the tool's output, in ms (negative: none).
int32_t OsLinuxToolGetTimeout(EOSLINUXTOOL a_eoslinuxtool);
// Only while no tool runs; false for a value outside the table.
bool OsLinuxToolSetTimeout(EOSLINUXTOOL a_eoslinuxtool, int32_t a_lTimeout);
// Every path and wait back to the system's.
void OsLinuxToolReset();

// Starts the command on the thread object, with the interface name where
// the command takes one. 0; 1 with a log line when the program is missing
// or does not start.
EOSSTS OsLinuxToolSpawn(COsThread *a_posthread, EOSLINUXCOMMAND a_eoslinuxcommand, const char *a_szInterface);

// Copies a value cut at its first carriage return or line feed and to the
// field's size, the rest of the field zero-filled.
void OsLinuxToolCopyValue(char *a_szField, size_t a_sizetField, const char *a_szValue);

// Reads the output of the tool running on a thread object, one line at a
// time, into a buffer of the line size.
class COsLinuxToolReader {
public:
    COsLinuxToolReader(COsThread *a_posthread, uint32_t a_u32LineSize, EOSLINUXTOOL a_eoslinuxtool);
    ~COsLinuxToolReader();
    COsLinuxToolReader(const COsLinuxToolReader &) = delete;
    COsLinuxToolReader &operator=(const COsLinuxToolReader &) = delete;

    // The next line that fits, with its line end, within the tool's wait:
    // 0. Otherwise what ended the reading (the tool's end, a time-out, an
    // interrupt or a failure).
    EOSSTS Read(char *a_szLine);

    // Lines handed out so far, for the callers' log lines about a tool
    // that printed nothing they understood.
    uint32_t GetLines() const { return m_u32Lines; }

private:
    EOSSTS DropOverlong(int32_t a_lTimeout);

    COsThread *m_posthread;
    uint32_t m_u32LineSize;
    EOSLINUXTOOL m_eoslinuxtool;
    uint32_t m_u32Lines = 0;
    std::unique_ptr<char[]> m_pszScratch;
};
