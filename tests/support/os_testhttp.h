// A loopback HTTP server for the socket object's requests: plain or TLS
// (with a certificate made by the test), one thread, connections served
// one after another. Each records the request bytes it received and
// answers with the next scripted reply; an empty script stalls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_testtls.h"

class OsTestHttpServer {
public:
    // a_pcert null: plain HTTP. a_u16Port 0: a free port.
    explicit OsTestHttpServer(const std::vector<std::string> &a_aszReplies, const OsTestCert *a_pcert = nullptr,
                              uint16_t a_u16Port = 0);
    ~OsTestHttpServer();
    OsTestHttpServer(const OsTestHttpServer &) = delete;
    OsTestHttpServer &operator=(const OsTestHttpServer &) = delete;

    uint16_t Port() const { return m_u16Port; }
    std::string Url(const std::string &a_szPath = "/") const;
    // The bytes of each request received so far.
    std::vector<std::string> Requests();
    // Whether a connection was taken (a stalling server took it).
    bool Accepted() const { return m_blAccepted; }
    // Whether a reply has been sent whole.
    bool Replied() const { return m_blReplied; }
    // After each reply the connection stays open until the client goes.
    void HoldOpen() { m_blHoldOpen = true; }

private:
    void Run();
    void Serve(int a_hSocket, const std::string &a_szReply);

    std::vector<std::string> m_aszReplies;
    const OsTestCert *m_pcert;
    int m_hListen = -1;
    uint16_t m_u16Port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_aszRequests;
    std::atomic<bool> m_blAccepted{false};
    std::atomic<bool> m_blReplied{false};
    std::atomic<bool> m_blHoldOpen{false};
    std::atomic<bool> m_blStop{false};
};

// A reply with a Content-Length, from the status text ("200 OK") and body.
std::string OsTestHttpReply(const std::string &a_szStatus, const std::string &a_szBody,
                            const std::string &a_szHeaders = "");
