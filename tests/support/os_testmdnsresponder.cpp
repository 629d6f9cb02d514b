/*
 * Runs fake mDNS scanners on a UDP socket bound to port 5353 and joined to the group on one
 * interface, optionally made inside another network namespace. Served scanners are kept under
 * m_mutex and turned into PTR, SRV, TXT and A announcements, sent on demand by Announce or by the
 * answering thread. That thread polls in 50 ms steps, counts each PTR question for the service
 * and, unless silenced, answers with one message per scanner in shuffled order. The destructor
 * stops and joins the thread before it closes the socket.
 */
#include "os_testmdnsresponder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr char kGroup[] = "224.0.0.251";
// Class IN with the top bit set, the unicast-response (QU) bit of an mDNS question.
constexpr uint16_t kClassUnicast = 0x8001;
constexpr size_t kHeaderSize = 12;
// The whole burst's spread in microseconds, divided evenly among the messages in Answer.
constexpr size_t kAnswerSpreadUs = 100000;

// The socket of the interface address, made while the calling thread
// stands in the namespace; a thread's namespace is its own, so the rest of
// the process stays where it was.
int MdnsResponderSocket(const std::string &a_szInterfaceAddress, int a_hNetns)
{
    int hOwn = -1;
    if (a_hNetns >= 0) {
        // Keeps this thread's own namespace so it can step back into it once the socket exists.
        hOwn = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (hOwn < 0 || setns(a_hNetns, CLONE_NEWNET) != 0) {
            if (hOwn >= 0) {
                close(hOwn);
            }
            return -1;
        }
    }
    // A socket belongs to the namespace current when it is made, so it is created between the two
    // setns calls; its failure is checked only after returning.
    int hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (hOwn >= 0) {
        // Failing to go back would leave the caller's later sockets in the
        // peer: no test can go on from there.
        if (setns(hOwn, CLONE_NEWNET) != 0) {
            abort();
        }
        close(hOwn);
    }
    if (hSocket < 0) {
        return -1;
    }
    // SO_REUSEADDR lets more than one socket bind 5353; the bind is to any address since addr is
    // zeroed, while the membership and IP_MULTICAST_IF tie receiving and sending to the given
    // interface.
    int lOn = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMdnsPort);
    ip_mreq mreq{};
    bool blReady = setsockopt(hSocket, SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof(lOn)) == 0 &&
                   bind(hSocket, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                   inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr) == 1 &&
                   inet_pton(AF_INET, a_szInterfaceAddress.c_str(), &mreq.imr_interface) == 1 &&
                   setsockopt(hSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 &&
                   setsockopt(hSocket, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface, sizeof(in_addr)) == 0;
    if (!blReady) {
        close(hSocket);
        return -1;
    }
    return hSocket;
}

// Waits at most a_lMs for a datagram: its length, or -1.
ssize_t MdnsResponderReceive(int a_hSocket, uint8_t *a_pu8, size_t a_sizet, int a_lMs, sockaddr_in *a_pfrom)
{
    pollfd pfd{a_hSocket, POLLIN, 0};
    // A timeout or poll error gives -1; MSG_DONTWAIT keeps recvfrom from blocking.
    if (poll(&pfd, 1, a_lMs) != 1) {
        return -1;
    }
    socklen_t lFrom = sizeof(*a_pfrom);
    return recvfrom(a_hSocket, a_pu8, a_sizet, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(a_pfrom), &lFrom);
}

} // namespace

// A failed socket leaves m_hSocket at -1, so IsReady is false and StartAnswering refuses.
OsTestMdnsResponder::OsTestMdnsResponder(const std::string &a_szInterfaceAddress, int a_hNetns)
    : m_hSocket(MdnsResponderSocket(a_szInterfaceAddress, a_hNetns))
{
}

OsTestMdnsResponder::~OsTestMdnsResponder()
{
    m_blStop = true;
    if (m_threadAnswer.joinable()) {
        m_threadAnswer.join();
    }
    if (m_hSocket >= 0) {
        close(m_hSocket);
    }
}

void OsTestMdnsResponder::Serve(const OsTestMdnsScanner &a_scanner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (OsTestMdnsScanner &scanner : m_vscanner) {
        if (scanner.szInstance == a_scanner.szInstance) {
            scanner = a_scanner;
            return;
        }
    }
    m_vscanner.push_back(a_scanner);
}

OsTestDnsMessage OsTestMdnsResponder::Announcement(const OsTestMdnsScanner &a_scanner)
{
    std::string szFull = a_scanner.szInstance + "." + ServiceName();
    in_addr addr{};
    inet_pton(AF_INET, a_scanner.szAddress.c_str(), &addr);
    OsTestDnsMessage msg(0, 4);
    msg.Ptr(ServiceName(), a_scanner.u32Ttl, szFull);
    msg.Srv(szFull, a_scanner.u32Ttl, 0, 0, a_scanner.u16Port, a_scanner.szHost);
    msg.Txt(szFull, a_scanner.u32Ttl, a_scanner.vszTxt);
    msg.A(a_scanner.szHost, a_scanner.u32Ttl, std::string(reinterpret_cast<const char *>(&addr), sizeof(addr)));
    return msg;
}

bool OsTestMdnsResponder::SendTo(const OsTestDnsMessage &a_msg, const void *a_pvTo, uint32_t a_u32ToLength)
{
    return sendto(m_hSocket, a_msg.Data(), a_msg.Size(), 0, static_cast<const sockaddr *>(a_pvTo), a_u32ToLength) ==
           static_cast<ssize_t>(a_msg.Size());
}

bool OsTestMdnsResponder::Send(const OsTestDnsMessage &a_msg)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    return SendTo(a_msg, &to, sizeof(to));
}

bool OsTestMdnsResponder::Announce()
{
    // Checked before taking the lock; a silent responder sends nothing.
    if (m_blSilent) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    bool blSent = true;
    for (const OsTestMdnsScanner &scanner : m_vscanner) {
        // Send goes first so every scanner is still announced after a failure; blSent stays false
        // once any send fails.
        blSent = Send(Announcement(scanner)) && blSent;
    }
    return blSent;
}

// The class of the message's first question when it asks for the service's
// PTR records, else 0.
uint16_t OsTestMdnsResponder::QuestionClass(const uint8_t *a_pu8, size_t a_sizetLength) const
{
    // The service name in wire form followed by type PTR; the first question must start right
    // after the header with exactly these bytes, compared byte for byte.
    const std::string szAsked = OsTestDnsMessage::WireName(ServiceName()) + std::string("\0\x0C", 2);
    // Bit 0x80 of byte 2 marks a response, which is ignored; the question count in bytes 4 and 5
    // must be nonzero, and the length check covers the two class bytes read after the name.
    bool blQuestion = a_sizetLength >= kHeaderSize + szAsked.size() + 2 && (a_pu8[2] & 0x80) == 0 &&
                      ((a_pu8[4] << 8) | a_pu8[5]) > 0 && memcmp(a_pu8 + kHeaderSize, szAsked.data(), szAsked.size()) == 0;
    if (!blQuestion) {
        return 0;
    }
    const uint8_t *pu8Class = a_pu8 + kHeaderSize + szAsked.size();
    return static_cast<uint16_t>((pu8Class[0] << 8) | pu8Class[1]);
}

uint16_t OsTestMdnsResponder::AwaitQuestion()
{
    // Skips up to eight unrelated datagrams; any 5 s without one ends the wait with 0.
    for (int i = 0; i < 8; ++i) {
        uint8_t au8[512];
        sockaddr_in from{};
        ssize_t sizetRead = MdnsResponderReceive(m_hSocket, au8, sizeof(au8), 5000, &from);
        if (sizetRead < 0) {
            return 0;
        }
        uint16_t u16Class = QuestionClass(au8, static_cast<size_t>(sizetRead));
        if (u16Class != 0) {
            return u16Class;
        }
    }
    return 0;
}

bool OsTestMdnsResponder::StartAnswering()
{
    // Only one answering thread is ever started per responder.
    if (!IsReady() || m_threadAnswer.joinable()) {
        return false;
    }
    m_threadAnswer = std::thread([this] { AnswerLoop(); });
    return true;
}

void OsTestMdnsResponder::FallSilent()
{
    m_blSilent = true;
}

// Polls in short steps so that the destructor's stop is seen at once.
void OsTestMdnsResponder::AnswerLoop()
{
    while (!m_blStop) {
        uint8_t au8[1500];
        sockaddr_in from{};
        ssize_t sizetRead = MdnsResponderReceive(m_hSocket, au8, sizeof(au8), 50, &from);
        if (sizetRead < 0) {
            continue;
        }
        uint16_t u16Class = QuestionClass(au8, static_cast<size_t>(sizetRead));
        if (u16Class == 0) {
            continue;
        }
        // Counted even while silent, so tests can see the client still asking.
        ++m_lQuestions;
        if (!m_blSilent) {
            Answer(u16Class == kClassUnicast, from);
        }
    }
}

// Each scanner is a device of its own that answers after its own short
// delay: the answers come in a new order each time, spread over about
// 100 ms, so a receiver that drops part of a burst hears the others next
// time.
void OsTestMdnsResponder::Answer(bool a_blUnicast, const sockaddr_in &a_from)
{
    std::vector<OsTestDnsMessage> vmsg;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const OsTestMdnsScanner &scanner : m_vscanner) {
            vmsg.push_back(Announcement(scanner));
        }
    }
    // The generator has a fixed seed, so the series of orders repeats from run to run.
    std::shuffle(vmsg.begin(), vmsg.end(), m_random);
    for (const OsTestDnsMessage &msg : vmsg) {
        // Checked before each message, so a stop or FallSilent cuts a burst short.
        if (m_blStop || m_blSilent) {
            return;
        }
        if (a_blUnicast) {
            // QU answers go straight to the asker's address and port; QM answers go to the group.
            SendTo(msg, &a_from, sizeof(a_from));
        } else {
            Send(msg);
        }
        // With four scanners each message is followed by 25 000 us; vmsg is never empty inside
        // this loop.
        usleep(static_cast<useconds_t>(kAnswerSpreadUs / vmsg.size()));
    }
}

bool OsTestMdnsResponder::AwaitQuestionsAbove(int a_lCount) const
{
    // At most 400 waits of 50 ms, which is the 20 s bound.
    for (int i = 0; i < 400 && m_lQuestions.load() <= a_lCount; ++i) {
        usleep(50 * 1000);
    }
    return m_lQuestions.load() > a_lCount;
}
