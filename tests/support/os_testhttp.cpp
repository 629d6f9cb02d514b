/*
 * Runs a loopback HTTP or TLS server on one thread that takes connections one after another. For
 * each one it reads until the header block and its Content-Length body are in, records the bytes,
 * and writes the next scripted reply. Replies are used in order, one per connection. Once they run
 * out, or when HoldOpen is set, the connection is held until the client sends or closes or the
 * server stops. Requests is read under a mutex and the flags are atomics, so a test can check them
 * while the thread runs.
 */
#include "os_testhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Each poll waits at most this long, so a set stop flag is seen within one tick.
constexpr int kPollMs = 50;
// A request that has not come in whole after this much idle polling is recorded as it stands.
constexpr int kRequestWaitMs = 10000;
// Reading stops once this many bytes have arrived, whether or not the request is whole.
constexpr size_t kRequestMax = 4 * 1024 * 1024;

// True only when poll reports the socket ready within a_lMs; a time-out or a poll error both give
// false.
bool Readable(int a_hSocket, int a_lMs)
{
    pollfd pollfdSocket{a_hSocket, POLLIN, 0};
    return poll(&pollfdSocket, 1, a_lMs) > 0;
}

// The request is whole once its header block and Content-Length body are in.
bool RequestWhole(const std::string &a_szData)
{
    size_t sizetEnd = a_szData.find("\r\n\r\n");
    if (sizetEnd == std::string::npos) {
        return false;
    }
    size_t sizetLength = 0;
    size_t sizetAt = a_szData.find("Content-Length: ");
    if (sizetAt != std::string::npos && sizetAt < sizetEnd) {
        // The value starts 16 characters after the match, the length of "Content-Length: ". The
        // header is only taken when it lies before the empty line, so a body that contains the
        // text is not read as a header.
        sizetLength = std::stoul(a_szData.substr(sizetAt + 16));
    }
    // With the empty line found at 40 and a length of 5, the request is whole at 40 + 4 + 5 = 49
    // bytes.
    return a_szData.size() >= sizetEnd + 4 + sizetLength;
}
}

// Every reply carries Connection: close, and a_szHeaders must end in its own CRLF because it is
// put straight before that line.
std::string OsTestHttpReply(const std::string &a_szStatus, const std::string &a_szBody, const std::string &a_szHeaders)
{
    return "HTTP/1.1 " + a_szStatus + "\r\nContent-Length: " + std::to_string(a_szBody.size()) + "\r\n" +
           a_szHeaders + "Connection: close\r\n\r\n" + a_szBody;
}

OsTestHttpServer::OsTestHttpServer(const std::vector<std::string> &a_aszReplies, const OsTestCert *a_pcert,
                                   uint16_t a_u16Port)
    : m_aszReplies(a_aszReplies), m_pcert(a_pcert)
{
    m_hListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sockaddrin{};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddrin.sin_port = htons(a_u16Port);
    // A fixed port is taken again while the last server's connections wait.
    int lReuse = 1;
    setsockopt(m_hListen, SOL_SOCKET, SO_REUSEADDR, &lReuse, sizeof(lReuse));
    socklen_t socklen = sizeof(sockaddrin);
    EXPECT_EQ(bind(m_hListen, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin)), 0);
    EXPECT_EQ(listen(m_hListen, 8), 0);
    // When a_u16Port is 0 the system picks the port, and getsockname reads it back so that Port
    // and Url give the real one.
    getsockname(m_hListen, reinterpret_cast<sockaddr *>(&sockaddrin), &socklen);
    m_u16Port = ntohs(sockaddrin.sin_port);
    // The thread starts only after the socket is listening, so a client may connect as soon as the
    // constructor returns.
    m_thread = std::thread([this] { Run(); });
}

OsTestHttpServer::~OsTestHttpServer()
{
    // The stop flag is seen by Run and Serve within one poll tick, so join returns without the
    // client's help.
    m_blStop = true;
    m_thread.join();
    close(m_hListen);
}

std::string OsTestHttpServer::Url(const std::string &a_szPath) const
{
    return std::string(m_pcert != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_u16Port) +
           a_szPath;
}

std::vector<std::string> OsTestHttpServer::Requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aszRequests;
}

// Connections are served strictly one at a time, so a second client waits in the listen backlog
// while one is held open.
void OsTestHttpServer::Run()
{
    size_t sizetNext = 0;
    while (!m_blStop) {
        if (!Readable(m_hListen, kPollMs)) {
            continue;
        }
        int hSocket = accept(m_hListen, nullptr, nullptr);
        if (hSocket < 0) {
            continue;
        }
        m_blAccepted = true;
        // Each accepted connection uses up one scripted reply. Past the end of the script the
        // reply is empty, which makes Serve stall.
        std::string szReply = sizetNext < m_aszReplies.size() ? m_aszReplies[sizetNext++] : std::string();
        Serve(hSocket, szReply);
        close(hSocket);
    }
}

void OsTestHttpServer::Serve(int a_hSocket, const std::string &a_szReply)
{
    SSL_CTX *pctx = nullptr;
    SSL *pssl = nullptr;
    if (m_pcert != nullptr) {
        // A fresh TLS context is made and freed for each connection, from the certificate the test
        // supplied.
        pctx = OsTestServerContext(*m_pcert);
        pssl = SSL_new(pctx);
        SSL_set_fd(pssl, a_hSocket);
    }
    // A failed handshake leaves blOk false: nothing is read or sent, but an empty request is still
    // recorded.
    bool blOk = pssl == nullptr || SSL_accept(pssl) == 1;
    std::string szRequest;
    char achBuffer[65536];
    for (int lWaited = 0; blOk && !m_blStop && lWaited < kRequestWaitMs && !RequestWhole(szRequest) &&
                          szRequest.size() < kRequestMax;) {
        // SSL_pending is checked because TLS may already hold decrypted bytes while the socket
        // itself shows nothing to read; waiting on poll then would lose them.
        if (!Readable(a_hSocket, kPollMs) && (pssl == nullptr || SSL_pending(pssl) == 0)) {
            lWaited += kPollMs;
            continue;
        }
        int lRead = pssl != nullptr ? SSL_read(pssl, achBuffer, sizeof(achBuffer))
                                    : static_cast<int>(read(a_hSocket, achBuffer, sizeof(achBuffer)));
        // A read of zero or less ends the loop and also stops the reply from being sent.
        blOk = lRead > 0;
        szRequest.append(achBuffer, blOk ? static_cast<size_t>(lRead) : 0);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The request is recorded even when it is partial or the read failed, so a test can see
        // what came in before the client stopped.
        m_aszRequests.push_back(szRequest);
    }
    if (blOk && !a_szReply.empty()) {
        for (size_t sizetAt = 0; sizetAt < a_szReply.size();) {
            // The reply goes out in pieces of up to 64 KiB, and short writes are resumed where
            // they stopped.
            int lChunk = static_cast<int>(std::min<size_t>(a_szReply.size() - sizetAt, 65536));
            int lSent = pssl != nullptr ? SSL_write(pssl, a_szReply.data() + sizetAt, lChunk)
                                        : static_cast<int>(send(a_hSocket, a_szReply.data() + sizetAt,
                                                                static_cast<size_t>(lChunk), MSG_NOSIGNAL));
            if (lSent <= 0) {
                break;
            }
            sizetAt += static_cast<size_t>(lSent);
        }
        // This is set even when the write loop broke off early.
        m_blReplied = true;
    }
    if (a_szReply.empty() || m_blHoldOpen) {
        // Stalls until the client gives up.
        while (!m_blStop && !Readable(a_hSocket, kPollMs)) {
        }
    }
    if (pssl != nullptr) {
        SSL_shutdown(pssl);
        SSL_free(pssl);
        SSL_CTX_free(pctx);
    }
}
