// A session on the emulated scanner over the real USB road: the services as
// the fake's session suites start them, but the sysfs walk reads the test
// bed's /sys, the device monitor hears udev, and the device files go
// through libusb. Session waits are recorded on the test clock, so the
// monitor's one-second period costs a few real milliseconds. A copy of
// this program re-run as a peer makes no test bed of its own: it sees the
// parent's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "os_testusbemu.h"
#include "os_testusbsession.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/session/os_cosusb.h"

class UsbEmuSessionEnv : public OsTestUsbScannerEnv {
protected:
    void SetUp() override;
    void TearDown() override;

    // The services and stand-ins of a process on the emulated bus, for a
    // peer that uses its parent's test bed.
    void UseTheBus();
    // Session waits of a real tenth of their time, still recorded: a
    // monitor period of 100 ms, long beside the emulator's delivery of a
    // uevent and its gap between "remove" and leaving sysfs, so that the
    // pass after an unplug hears it and finds the device gone.
    static void UseARealPeriod();
    // Finds the emulated scanner as model "A", the session's device record.
    bool Find(COsUsb *a_posusb);
    // Finds and opens it with bulk in, bulk out and interrupt pipes, the
    // connection callback registered, and lets the device lock go.
    void Open();
    // The session's connection and what the client's kind-2 callback heard.
    int32_t Connection() const;
    std::vector<int32_t> Heard();
    // The monitor's waits when the client last heard a change.
    int32_t WaitsAtLastChange();
    // The full close leaves nothing claimed or in flight.
    void CloseLeavingNothing();

    std::unique_ptr<OsTestUsbEmu> m_pemu;
    std::unique_ptr<COsUsb> m_posusb;
    OsUsbFind m_osusbfind{};

private:
    static EOSSTS OnConnection(OsUsbCallback *a_posusbcallback);

    std::mutex m_mutex;
    std::vector<int32_t> m_vlHeard;
    int32_t m_lWaitsAtChange = 0;
};
