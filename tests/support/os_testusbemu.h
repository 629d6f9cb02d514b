// An emulated USB scanner on a umockdev test bed, for the cases that run
// the real USB road (libusb back end, udev watcher, sysfs walk). The test
// program runs under umockdev's preload (umockdev-wrapper), which moves
// all of /sys into the test bed and answers the device node's ioctls from
// here, on umockdev's worker thread.
//
// It checks rather than agrees: every ioctl leaves a transcript line, and
// what a kernel would refuse or what the back end must never do leaves a
// line starting "VIOLATION": a URB on an interface the file has not
// claimed (a transfer after release included), an endpoint the
// descriptors lack, a claim of an interface the same file holds, a URB
// still in flight, or an interface still claimed, when a file closes.
// Each fixture's tear-down fails its case for any such line the case has
// not taken (OsTestUsbEmuCheck). Another file's claim of a held interface
// is answered busy, as usbfs does.
// Transcript lines (endpoints in two hex digits): "PLUG <node>", "UNPLUG
// <node>", "OPEN <node>", "CLOSE <node>", "CLAIM 0", "CLAIM 0 busy...",
// "RELEASE 0", "CLEAR_HALT 81", "SUBMIT 81 <length>", "CONTROL <type>
// <request> <value> <index> <length>" (hex), "DISCARD 81", "DONE 81
// <status> <count>" (status 0 or a negative errno).
//
// One emulator per process; a child process started from the test (it
// inherits the preload and UMOCKDEV_DIR) sees the same device, and its
// ioctls come here too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Transfer types as in the descriptors.
constexpr uint8_t OS_TESTUSBEMU_BULK = 2;
constexpr uint8_t OS_TESTUSBEMU_INTERRUPT = 3;

struct OsTestUsbEmuEndpoint {
    uint8_t u8Address;     // 0x80 set for IN
    uint8_t u8Type;        // OS_TESTUSBEMU_BULK or OS_TESTUSBEMU_INTERRUPT
    uint16_t u16PacketSize;
    uint8_t u8Interval;
};

// What the emulated scanner looks like. The defaults: a still-image
// scanner (class 6/1/1) at bus 1, address 5, high speed, with bulk in
// 0x81, bulk out 0x02 and interrupt in 0x83, in that order.
struct OsTestUsbEmuModel {
    uint16_t u16Vendor = 0x04b8;
    uint16_t u16Product = 0x0142;
    uint16_t u16Release = 0x0100;
    // 0xff/0xff/0xff for the vendor-class variant.
    uint8_t au8Class[3] = {6, 1, 1};
    std::string szSerial = "EMU0001";
    std::string szManufacturer = "Emulated Maker";
    std::string szProduct = "Emulated Scanner";
    uint32_t u32Bus = 1;
    uint32_t u32Address = 5;
    // Mbit/s as sysfs writes it: 12 full speed, 480 high, 5000 super.
    uint32_t u32Speed = 480;
    std::vector<OsTestUsbEmuEndpoint> vendpoint = {
        {0x81, OS_TESTUSBEMU_BULK, 512, 0},
        {0x02, OS_TESTUSBEMU_BULK, 512, 0},
        {0x83, OS_TESTUSBEMU_INTERRUPT, 8, 10},
    };
    // Extra udev properties, name then value.
    std::vector<std::pair<std::string, std::string>> vproperty;
};

// One scripted answer to one URB on an endpoint. Answers queue per
// endpoint and are taken in order, one per URB; an endpoint with none
// queued uses its default (see OsTestUsbEmu::SetDefault).
struct OsTestUsbEmuAnswer {
    enum Kind {
        kEcho,  // OUT: take the data into the echo pool; IN: answer from
                // the pool, waiting while it is empty
        kData,  // IN: these bytes; what the URB cannot take stays queued
                // for the next one. Control IN: the data stage.
        kShort, // IN: u32Length bytes of a counting pattern; OUT: take
                // only u32Length bytes
        kStall, // the URB ends -EPIPE and the endpoint stays halted (every
                // URB ends so) until a CLEAR_HALT
        kNever, // the URB stays in flight until discarded or unplugged
    };
    Kind kind = kEcho;
    std::vector<uint8_t> vu8Data;
    uint32_t u32Length = 0;
    // Waits this long from the moment the answer meets its URB.
    uint32_t u32DelayMs = 0;

    static OsTestUsbEmuAnswer Echo() { return {kEcho, {}, 0, 0}; }
    static OsTestUsbEmuAnswer Data(std::vector<uint8_t> a_vu8Data) { return {kData, std::move(a_vu8Data), 0, 0}; }
    static OsTestUsbEmuAnswer Short(uint32_t a_u32Length) { return {kShort, {}, a_u32Length, 0}; }
    static OsTestUsbEmuAnswer Stall() { return {kStall, {}, 0, 0}; }
    static OsTestUsbEmuAnswer Never() { return {kNever, {}, 0, 0}; }
    OsTestUsbEmuAnswer Delayed(uint32_t a_u32DelayMs) const
    {
        OsTestUsbEmuAnswer answer = *this;
        answer.u32DelayMs = a_u32DelayMs;
        return answer;
    }
};

class OsTestUsbEmu {
public:
    // Makes the test bed; plugs nothing yet.
    explicit OsTestUsbEmu(OsTestUsbEmuModel a_model = {});
    // Unplugs, then ends the test bed.
    ~OsTestUsbEmu();
    OsTestUsbEmu(const OsTestUsbEmu &) = delete;
    OsTestUsbEmu &operator=(const OsTestUsbEmu &) = delete;

    // False, with the reason, when the process runs without umockdev's
    // preload: nothing is redirected then, and a case must skip.
    bool InMockEnvironment(std::string *a_pszWhy) const;

    // Attaches the device at the model's address: the node, sysfs, and the
    // "add" uevent. Unplug sends "remove" (URBs in flight end -ESHUTDOWN,
    // later ioctls of its files answer ENODEV). Replug attaches it again
    // under a new address, as the bus does.
    bool Plug();
    void Unplug();
    bool Replug(uint32_t a_u32Address);
    bool Plugged() const;
    // A device of another subsystem, an input device, added with its "add"
    // uevent: what a watcher of USB devices must not hear.
    bool AddInputDevice();

    // Bus x 1000 + address, the stack's device number, and its names.
    uint32_t Number() const;
    std::string DeviceFile() const; // "\\.\Usbscan1005"
    std::string Node() const;       // "/dev/bus/usb/001/005"
    std::string SysfsName() const;  // "1-1"
    // The device and configuration descriptors the node answers.
    std::vector<uint8_t> Descriptors() const;
    const OsTestUsbEmuModel &Model() const;

    // Queues an answer for the endpoint's next URB. Endpoint 0 takes
    // Data (a control IN's data stage) and Stall; with nothing queued a
    // control request for the device or configuration descriptor is
    // answered, another IN request stalls and an OUT request is taken.
    void Script(uint8_t a_u8Endpoint, OsTestUsbEmuAnswer a_answer);
    // What a bulk or interrupt endpoint answers while nothing is queued:
    // bulk IN Echo, OUT Echo (taken into the pool), interrupt IN Never.
    void SetDefault(uint8_t a_u8Endpoint, OsTestUsbEmuAnswer a_answer);
    // An interrupt event: the bytes on the first interrupt IN endpoint,
    // a_u32DelayMs from now at the earliest.
    void Event(std::vector<uint8_t> a_vu8Data, uint32_t a_u32DelayMs = 0);
    // The next a_u32Count claims answer EBUSY, as while another process
    // holds the interface.
    void BusyClaims(uint32_t a_u32Count);

    // Every byte the endpoint has taken, in order; for endpoint 0 each
    // control request's setup packet and the data it sent.
    std::vector<uint8_t> Received(uint8_t a_u8Endpoint) const;
    std::vector<std::string> Transcript() const;
    // The VIOLATION lines not taken yet, which are taken now: a case that
    // provokes one takes it, and leaves the tear-down's check the rest.
    std::vector<std::string> Violations();
    // Whether a transcript line containing the text comes within the time.
    bool WaitFor(const std::string &a_szText, uint32_t a_u32TimeoutMs) const;
    // Whether every file on the node (of any attachment) has closed within
    // the time. A close is seen only when asked, by any of these calls or
    // a request, so its VIOLATION lines come then.
    bool WaitClosed(uint32_t a_u32TimeoutMs) const;
    // Now: interfaces claimed, URBs submitted and not yet reaped, files
    // open on the node (any process).
    uint32_t Claimed() const;
    uint32_t InFlight() const;
    uint32_t OpenFiles() const;
    // Ioctls and node reads answered so far; for what an idle file costs.
    uint64_t Requests() const;

    struct State;

private:
    std::unique_ptr<State> m_pstate;
};

// Every case's last check, made by its fixture's tear-down once the case's
// files are closed: every file on the node closes (a close's VIOLATION
// lines come only then), and no VIOLATION line is left untaken.
void OsTestUsbEmuCheck(OsTestUsbEmu *a_pemu);
