// A network scanner's pipe reads as a session makes them, over a loopback
// connection: the input names the pipe and the room of each read, and the
// rest is what the scanner sends, written whole before its end of the
// connection closes, so no read waits for data that never comes. The reads
// must go as the stream's frames say: each takes from the frame in hand, or
// from the next whole header's frame, at most its room, and gives exactly
// those bytes (a variable read may stop short once the data does); a read
// fails only where the stream holds no sound header or, for a plain read,
// too little payload; the first failure ends the input. The room is a heap
// block of its exact size, so a write past it is caught.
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
// The scanner has closed by the first read, so a read waits only while the
// loopback delivers what was sent.
constexpr int32_t kTimeoutMs = 500;

uint32_t Le(const uint8_t *a_pu8, int a_lBytes)
{
    uint32_t u32 = 0;
    for (int i = a_lBytes - 1; i >= 0; --i) {
        u32 = (u32 << 8) | a_pu8[i];
    }
    return u32;
}

struct Read {
    int32_t eosusbioctl;
    uint32_t u32Room;
};

// Where the reads stand in the stream: the next byte they take and what is
// left of the frame in hand (none: a header comes next).
struct Position {
    size_t sizetAt = 0;
    uint64_t u64Left = 0;
};

// Takes the next header when no frame is in hand; false when the stream
// holds no whole header the reader accepts (a header length other than 16,
// a total below 16).
bool FrameInHand(const std::string &a_szStream, Position *a_pposition)
{
    if (a_pposition->u64Left > 0) {
        return true;
    }
    if (a_szStream.size() - a_pposition->sizetAt < kHeader) {
        return false;
    }
    const auto *pu8 = reinterpret_cast<const uint8_t *>(a_szStream.data()) + a_pposition->sizetAt;
    uint32_t u32Total = Le(pu8, 4);
    if (Le(pu8 + 6, 2) != kHeader || u32Total < kHeader) {
        return false;
    }
    a_pposition->sizetAt += kHeader;
    a_pposition->u64Left = u32Total - kHeader;
    return true;
}

// Checks one read against the stream and moves past what it took; false
// when the read failed, as the stream says it must.
bool CheckRead(const std::string &a_szStream, const Read &a_read, EOSSTS a_eossts, const char *a_pchGot,
               uint32_t a_u32Got, Position *a_pposition)
{
    FuzzCheck(a_u32Got <= a_read.u32Room);
    bool blVariable = a_read.eosusbioctl == OS_USBIOCTL_BULKINVARIABLE;
    bool blFrame = FrameInHand(a_szStream, a_pposition);
    uint64_t u64Take = std::min<uint64_t>(a_pposition->u64Left, a_read.u32Room);
    size_t sizetThere = a_szStream.size() - a_pposition->sizetAt;
    bool blGives = blFrame && (blVariable ? u64Take == 0 || sizetThere > 0 : u64Take <= sizetThere);
    FuzzCheck((a_eossts == OS_STS_SUCCESS) == blGives);
    if (!blGives) {
        return false;
    }
    uint64_t u64Most = std::min<uint64_t>(u64Take, sizetThere);
    FuzzCheck(blVariable ? a_u32Got <= u64Most && (a_u32Got > 0 || u64Take == 0) : a_u32Got == u64Take);
    FuzzCheck(a_szStream.compare(a_pposition->sizetAt, a_u32Got, a_pchGot, a_u32Got) == 0);
    a_pposition->sizetAt += a_u32Got;
    a_pposition->u64Left -= a_u32Got;
    return true;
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

    const std::string szStream(reinterpret_cast<const char *>(a_pu8Data + sizetUsed), sizetSent);
    Position position;
    for (const Read &read : vread) {
        std::vector<char> vchRoom(read.u32Room);
        uint32_t u32Got = UINT32_MAX;
        EOSSTS eossts = posusb->GetImpl()->IoctlSocket(read.eosusbioctl, nullptr, 0, vchRoom.data(), read.u32Room,
                                                       &u32Got, false, 0);
        if (!CheckRead(szStream, read, eossts, vchRoom.data(), u32Got, &position)) {
            break;
        }
    }
    return 0;
}
