// A network scanner's pipe reads as a session makes them, over a loopback
// connection: the input names the pipe and the room of each read, and the
// rest is what the scanner sends, written whole before its end of the
// connection closes, so no read waits. Every read that succeeds gives the
// next bytes of the frames' payloads in order, never more than its room
// (which sits in a heap block of its exact size, so a write past it is
// caught); the first failure ends the input, as it ends the session's
// connection.
//
// Input: one byte of switches (bit 0: the lock-in pipe, else bulk in), one
// byte whose low four bits are the number of reads less one, three bytes a
// read (bit 0 of the first: a variable read on bulk in; then the room,
// 16-bit little-endian), then the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_guard.h"
#include "fuzz_services.h"
#include "os_cossocket.h"
#include "os_testusbsession.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbioctl.h"
#include "usb/session/os_cosusbnetsock.h"

namespace {

constexpr size_t kHeader = 16;
constexpr size_t kReadSpec = 3;
constexpr size_t kStreamMax = 65536;
// The scanner has closed by the first read, so this only bounds a read
// that would wait in spite of that.
constexpr int32_t kTimeoutMs = 200;

struct Read {
    int32_t eosusbioctl;
    uint32_t u32Room;
};

uint32_t Le(const uint8_t *a_pu8, int a_lBytes)
{
    uint32_t u32 = 0;
    for (int i = a_lBytes - 1; i >= 0; --i) {
        u32 = (u32 << 8) | a_pu8[i];
    }
    return u32;
}

// The frames' payloads end to end, as far as the stream holds them and up
// to the first header the reader refuses (a header length other than 16,
// a total below 16).
std::string Payloads(const uint8_t *a_pu8, size_t a_sizet)
{
    std::string szPayloads;
    size_t sizetAt = 0;
    while (a_sizet - sizetAt >= kHeader) {
        uint32_t u32Total = Le(a_pu8 + sizetAt, 4);
        if (Le(a_pu8 + sizetAt + 6, 2) != kHeader || u32Total < kHeader) {
            break;
        }
        sizetAt += kHeader;
        size_t sizetTake = std::min<size_t>(u32Total - kHeader, a_sizet - sizetAt);
        szPayloads.append(reinterpret_cast<const char *>(a_pu8 + sizetAt), sizetTake);
        sizetAt += sizetTake;
    }
    return szPayloads;
}

// The scanner's side: a loopback listener, made once.
int Listener(uint16_t *a_pu16Port)
{
    int hListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t socklen = sizeof(addr);
    if (hListen < 0 || bind(hListen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(hListen, 1) != 0 || getsockname(hListen, reinterpret_cast<sockaddr *>(&addr), &socklen) != 0) {
        abort();
    }
    *a_pu16Port = ntohs(addr.sin_port);
    return hListen;
}

int Start(uint16_t *a_pu16Port)
{
    FuzzServicesStart();
    FuzzSandboxStart();
    return Listener(a_pu16Port);
}

// What the socket buffers take without a reader: the rest is not sent.
size_t Send(int a_hPeer, const uint8_t *a_pu8, size_t a_sizet)
{
    size_t sizetSent = 0;
    while (sizetSent < a_sizet) {
        ssize_t sWritten = send(a_hPeer, a_pu8 + sizetSent, a_sizet - sizetSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sWritten <= 0) {
            break;
        }
        sizetSent += static_cast<size_t>(sWritten);
    }
    return sizetSent;
}

// A session on line whose pipe holds the client end of a new connection;
// the scanner's end comes out.
std::unique_ptr<COsUsb> Session(int a_hListen, uint16_t a_u16Port, int32_t a_eosusbpipe, int *a_phPeer)
{
    auto posusb = std::make_unique<COsUsb>();
    auto possocket = std::make_unique<COsSocket>();
    if (posusb->GetImpl() == nullptr ||
        possocket->Connect("127.0.0.1", std::to_string(a_u16Port).c_str(), "fuzz", 0, 1, 2000, false, false,
                           OS_SOCKETTLS_NONE) != OS_STS_SUCCESS) {
        abort();
    }
    *a_phPeer = accept4(a_hListen, nullptr, nullptr, SOCK_CLOEXEC);
    OsUsbImplPod *pod = posusb->GetImpl()->GetPod();
    OsTestUsbNetSessionReady(pod, kTimeoutMs);
    if (*a_phPeer < 0 || !OsUsbNetSocketSet(pod, a_eosusbpipe, possocket.release())) {
        abort();
    }
    return posusb;
}

std::vector<Read> Reads(const uint8_t *a_pu8Data, bool a_blLockIn, size_t *a_psizetUsed)
{
    size_t sizetReads = (a_pu8Data[1] & 0x0f) + 1u;
    std::vector<Read> vread;
    for (size_t i = 0; i < sizetReads; ++i) {
        const uint8_t *pu8 = a_pu8Data + 2 + kReadSpec * i;
        int32_t eosusbioctl = a_blLockIn             ? OS_USBIOCTL_LOCKIN
                              : (pu8[0] & 1) != 0 ? OS_USBIOCTL_BULKINVARIABLE
                                                  : OS_USBIOCTL_BULKIN;
        vread.push_back({eosusbioctl, Le(pu8 + 1, 2)});
    }
    *a_psizetUsed = 2 + kReadSpec * sizetReads;
    return vread;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static uint16_t s_u16Port = 0;
    static const int s_hListen = Start(&s_u16Port);
    if (a_sizetData < 2 || a_sizetData < 2 + kReadSpec * ((a_pu8Data[1] & 0x0f) + 1u)) {
        return 0;
    }
    bool blLockIn = (a_pu8Data[0] & 1) != 0;
    size_t sizetUsed = 0;
    std::vector<Read> vread = Reads(a_pu8Data, blLockIn, &sizetUsed);
    int hPeer = -1;
    std::unique_ptr<COsUsb> posusb =
        Session(s_hListen, s_u16Port, blLockIn ? OS_USBPIPE_LOCKIN : OS_USBPIPE_BULKIN, &hPeer);
    size_t sizetSent = Send(hPeer, a_pu8Data + sizetUsed, std::min(a_sizetData - sizetUsed, kStreamMax));
    close(hPeer);

    const std::string szPayloads = Payloads(a_pu8Data + sizetUsed, sizetSent);
    size_t sizetGiven = 0;
    for (const Read &read : vread) {
        std::vector<char> vchRoom(read.u32Room);
        uint32_t u32Returned = UINT32_MAX;
        EOSSTS eossts = posusb->GetImpl()->IoctlSocket(read.eosusbioctl, nullptr, 0, vchRoom.data(), read.u32Room,
                                                       &u32Returned, false, 0);
        FuzzCheck(u32Returned <= read.u32Room);
        if (eossts != OS_STS_SUCCESS) {
            break;
        }
        FuzzCheck(u32Returned <= szPayloads.size() - sizetGiven);
        FuzzCheck(szPayloads.compare(sizetGiven, u32Returned, vchRoom.data(), u32Returned) == 0);
        sizetGiven += u32Returned;
    }
    return 0;
}
