// The two threads of an open session: "InterruptThread", which serves the
// client's interrupt request by reading the interrupt pipe again and
// again, and the device monitor ("usbmonitor", or "usbmonitorwia" in the
// WIA host), which takes the session off line when its USB scanner goes
// and back on line when it returns. The session starts them with its open
// and stops them with its full close (COsUsbImpl::StartSessionThreads,
// StopSessionThreads); their loops are COsUsbImpl members beside these.
// Their times come from OsPlatBootClockMs, which counts suspended time and
// never jumps with the wall clock: a removal's time in m_tRemoved is one
// of its readings (0: none).
#pragma once

#include <atomic>
#include <cstdint>

#include "os_types.h"

class COsThread;
struct OsPlatEvent;

// Thread procedures. The interrupt thread's data is the session's request
// record, whose owner leads to the session; a monitor's is the COsUsbImpl.
uint32_t OsUsbInterruptThreadFriend(COsThread *a_posthread);
uint32_t MonitorUsbThreadFriend(COsThread *a_posthread);
uint32_t MonitorUsbThreadWiaFriend(COsThread *a_posthread);

// For tests: the event that feeds the monitors' device-change watch in
// place of udev; null gives each monitor the real watch.
extern std::atomic<OsPlatEvent *> g_peventOsUsbMonitorWatchFake;

// One read of a byte stream into the buffer: 0 with the count (0 bytes
// means the stream ended), else the failure's status.
using PFNOSUSBFRAMEREAD = EOSSTS (*)(void *a_pvSource, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read);

// Frames of the network interrupt pipe carry at most this much payload.
constexpr uint32_t OS_USBINTERRUPTFRAME_MAX = 1024 * 1024;

// Reads one network frame: its 16-byte header, however the reads split it,
// then its payload, at most a_u32Data bytes of it into a_pvData and the
// rest read and dropped. 0 with the payload bytes kept in *a_pu32Returned;
// the status of a read that failed (a time-out too) before the frame began;
// 1 for a header whose lengths do not hold together or promise more than
// OS_USBINTERRUPTFRAME_MAX, or a stream that ends or times out inside the
// frame.
EOSSTS OsUsbReadInterruptFrame(PFNOSUSBFRAMEREAD a_pfnRead, void *a_pvSource, void *a_pvData, uint32_t a_u32Data,
                               uint32_t *a_pu32Returned);
