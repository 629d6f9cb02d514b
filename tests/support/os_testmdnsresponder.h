// Scanners on the multicast DNS group for the discovery tests and the
// benchmark: one socket on port 5353 of one interface address, possibly
// in another network namespace, that announces the scanners it serves,
// answers the questions for them and can fall silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os_testdnsmessage.h"

struct OsTestMdnsScanner {
    // The instance label, as in "<instance>._scanner._tcp.local".
    std::string szInstance;
    std::string szHost;
    // Dotted IPv4 address of the host's A record.
    std::string szAddress;
    uint16_t u16Port = 0;
    std::vector<std::string> vszTxt;
    uint32_t u32Ttl = 120;
};

class OsTestMdnsResponder {
public:
    // The socket is made in the network namespace of a_hNetns (an open
    // /proc/<pid>/ns/net; -1 the caller's), bound to 5353 and joined to
    // the group on the interface that holds a_szInterfaceAddress.
    explicit OsTestMdnsResponder(const std::string &a_szInterfaceAddress, int a_hNetns = -1);
    ~OsTestMdnsResponder();
    OsTestMdnsResponder(const OsTestMdnsResponder &) = delete;
    OsTestMdnsResponder &operator=(const OsTestMdnsResponder &) = delete;

    bool IsReady() const { return m_hSocket >= 0; }

    // Adds the scanner, or replaces the one of the same instance.
    void Serve(const OsTestMdnsScanner &a_scanner);
    // One unsolicited announcement per scanner served; false when a send
    // failed or the responder is silent.
    bool Announce();
    bool Send(const OsTestDnsMessage &a_msg);
    static std::string ServiceName() { return "_scanner._tcp.local"; }
    static OsTestDnsMessage Announcement(const OsTestMdnsScanner &a_scanner);

    // Without the answering thread: the class of the first question for the
    // service among the next few datagrams, each awaited at most 5 s; 0 when
    // none came.
    uint16_t AwaitQuestion();

    // A thread that answers every question for the service with all
    // scanners served (QU to the asker, QM to the group), one message per
    // scanner in a random order spread over 100 ms, and counts them.
    bool StartAnswering();
    // Neither announces nor answers from now on; questions are still counted.
    void FallSilent();
    int Questions() const { return m_lQuestions.load(); }
    // Whether more than a_lCount questions were heard within 20 s.
    bool AwaitQuestionsAbove(int a_lCount) const;

private:
    void AnswerLoop();
    void Answer(bool a_blUnicast, const sockaddr_in &a_from);
    uint16_t QuestionClass(const uint8_t *a_pu8, size_t a_sizetLength) const;
    bool SendTo(const OsTestDnsMessage &a_msg, const void *a_pvTo, uint32_t a_u32ToLength);

    int m_hSocket = -1;
    std::mutex m_mutex;
    std::vector<OsTestMdnsScanner> m_vscanner;
    std::atomic<bool> m_blSilent{false};
    std::atomic<bool> m_blStop{false};
    std::atomic<int> m_lQuestions{0};
    std::mt19937 m_random{5353};
    std::thread m_threadAnswer;
};
