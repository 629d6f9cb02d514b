// The task exchange of a button monitor with its scanner's driver library:
// the task texts it sends, one call that stamps and sends a task with its
// tries, and the test of a reply.
//
// A task is the 90-character first line
//   <task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>
// then "\n", the body (tab-indented lines, each ending "\n") and "</task>"
// with no line end; the send writes the finished length and the id into
// the zeros. Values from outside are escaped (OsXmlValueEscape); the device
// element of monitorbegin and the button text of setocpbuttons go in as
// they come. A builder whose text does not fit leaves an empty buffer,
// which the send answers with the failure reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The driver library's entry point: one task text in, a reply out that
// the library owns and keeps only until its next call.
using PFNOSDRIVERENTRY = const char *(*)(const char *a_szTask);

// What the exchange needs of a button monitor's entry (COsMonitorCache),
// which owns it: the entry point and the mutex under which it is read and
// called and under which the monitor's clean-up clears it before freeing
// the library, the task counter, and the two flags a closing task clears.
struct OsDriverTaskEntry {
    std::mutex m_mutexLibrary;
    PFNOSDRIVERENTRY m_pfnEntryPoint = nullptr; // null while no library is loaded
    std::atomic<uint32_t> m_u32TaskCounter{0};  // last id handed out
    std::atomic<uint8_t> m_blInterfaceOpen{0};  // interfaceclose is owed
    std::atomic<uint8_t> m_blMonitoring{0};     // monitorend is owed
};

constexpr size_t OS_DRIVERTASK_LINE = 90;
// Holds every task but monitorbegin and setocpbuttons, with each value at
// its field's width and escaped.
constexpr size_t OS_DRIVERTASK_SIZE = 4096;
// What monitorbegin and setocpbuttons add to their content, terminator
// included.
constexpr size_t OS_DRIVERTASK_WRAPSIZE = 256;
// Longer replies are not read.
constexpr size_t OS_DRIVERTASK_MAXREPLY = 1024 * 1024;

// The tasks whose body carries no value.
enum EOSDRIVERTASK : int32_t {
    OS_DRIVERTASK_INTERFACEOPEN = 1, // the short form
    OS_DRIVERTASK_MONITOREND = 2,
    OS_DRIVERTASK_RESOURCELOCK = 3,
    OS_DRIVERTASK_RESOURCEUNLOCK = 4,
    OS_DRIVERTASK_SESSIONEND = 5,
    OS_DRIVERTASK_INTERFACECLOSE = 6,
};

enum EOSDRIVERREPLY : int32_t {
    OS_DRIVERREPLY_FAILED = 0, // anything but the two below
    OS_DRIVERREPLY_SUCCESS = 1,
    OS_DRIVERREPLY_BUSY = 2,
};

// Builders: true when the task fits a_szTask of a_sizetTask characters.
bool OsDriverTaskPlain(char *a_szTask, size_t a_sizetTask, EOSDRIVERTASK a_eosdrivertask);
bool OsDriverTaskInterfaceOpen(char *a_szTask, size_t a_sizetTask, const char *a_szCallerName,
                               const char *a_szVersion, const char *a_szDeviceFileName);
bool OsDriverTaskMonitorBegin(char *a_szTask, size_t a_sizetTask, const char *a_szDevice);
bool OsDriverTaskSessionBegin(char *a_szTask, size_t a_sizetTask, const char *a_szLanguage);
// Neither address may be null.
bool OsDriverTaskRegisterCallback(char *a_szTask, size_t a_sizetTask, const char *a_szCallbackName,
                                  const void *a_pvFunction, const void *a_pvUser);
bool OsDriverTaskUserChanged(char *a_szTask, size_t a_sizetTask, bool a_blLoggedIn, const char *a_szSessionId,
                             const char *a_szUserName);
bool OsDriverTaskSetOcpButtons(char *a_szTask, size_t a_sizetTask, const char *a_szButtons);

// Sends the task, stamped in place, up to a_lTries times while the library
// answers busy, pausing a_lWaitMs after each busy reply (OsUsbWait). The
// library's mutex is held across each call, never across a pause. The
// reply is this thread's copy, valid until its next send; where there is
// no usable reply, the failure reply. "<monitorend>" and "<interfaceclose>"
// clear their flags first, whatever follows.
const char *OsDriverTaskSend(OsDriverTaskEntry *a_posentry, char *a_szTask, size_t a_sizetTask, int32_t a_lTries,
                             int32_t a_lWaitMs);

// "<status>success</status>" anywhere wins over "<status>busy</status>".
EOSDRIVERREPLY OsDriverTaskReplyStatus(const char *a_szReply);
bool OsDriverTaskSucceeded(const char *a_szReply);
// Whether the reply lists the value as "<value>" a_szValue "</value>"
// (a value of 32 characters or more never matches).
bool OsDriverTaskReplyHasValue(const char *a_szReply, const char *a_szValue);
