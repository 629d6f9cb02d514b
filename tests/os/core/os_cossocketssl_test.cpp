/*
 * Tests CSSLClient and OsSocketTlsConnect against a local OpenSSL test server, reached through a
 * test transport that counts reads, bytes written and disconnects. The fixture trusts its own CA,
 * and Level writes the TLS security level. Cfg builds an application configuration on first use so
 * that single tags, such as the forced protocol set, can be changed, and TearDown frees the
 * certificate statics and that configuration. Cases cover transfer, certificate trust per level,
 * the plain-TCP fallback signal, protocol choice, record sizes, buffered reads, close alerts,
 * certificate callbacks and server name indication. Cases that check logs empty the log between
 * rounds so no round sees an earlier line.
 */
#include "os_cossocketssl.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosservicesargs.h"
#include "os_cossocketcert.h"
#include "os_testenv.h"
#include "os_testtls.h"

namespace {

// Timeout, in ms, handed to every OsSocketTlsConnect in this file.
constexpr uint32_t kSslTestTimeout = 20000;

class SslTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        OsCfgSwitchesReset();
        OsTestTrustOwnCa(Dir(), "Test Root", &m_certCa);
    }
    void TearDown() override
    {
        // Certificate statics are freed before the configuration that Cfg may have created;
        // deleting a null m_poscfg does nothing when Cfg was never called.
        OsCertTerminateStatic();
        delete m_poscfg;
        OsCfgOsInfoReset();
        s_blargumentsowner = 0;
        OsCfgSwitchesReset();
        OsTestTrustOwnCaEnd();
        OsTestServicesEnv::TearDown();
    }

    void Level(int a_lLevel)
    {
        std::filesystem::create_directories(PathOf("sysroot/usr/lib/zorva/common"));
        OsTestWriteFile(PathOf("sysroot/usr/lib/zorva/common/const.ini"),
                        "\ntlssecuritylevel=" + std::to_string(a_lLevel) + "\n");
        OsCfgSwitchesReset();
    }
    void Cfg(int32_t a_lTag, const char *a_szValue)
    {
        static const char s_aszversion[OS_CFG_VERSIONTEXTS][OS_CFG_VERSIONSIZE] = {"03", "00", "00", "00",
                                                                                   "18", "05", "2018"};
        // Built on the first call only; later calls just set tags.
        if (m_poscfg == nullptr) {
            m_poscfg = new COsCfg("flashtender", OS_CFGENTITY_APPLICATION, nullptr, s_aszversion, 0,
                                  "/opt/zorva/flashtender");
            // The configuration points the log elsewhere; the test reads its own.
            g_poslog->Configure(LogPath().c_str(), 0, nullptr, nullptr);
        }
        // Each call sets one tag in the main section, and a failing Set stops the test.
        ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, a_szValue), OS_STS_SUCCESS);
    }
    bool Logged(const std::string &a_szText) const { return !LogLine(a_szText).empty(); }

    OsTestCert m_certCa;
    COsCfg *m_poscfg = nullptr;
};

// Reads until a_sizetWant bytes came or a read fails.
std::string SslTestReadAll(CSSLClient *a_psslclient, size_t a_sizetWant, uint32_t a_u32Buffer)
{
    std::string szGot;
    std::vector<char> ach(a_u32Buffer);
    // Stops at the first failed read, so the caller gets a short string instead of a hang; each
    // read may return fewer than a_u32Buffer bytes.
    while (szGot.size() < a_sizetWant) {
        uint32_t u32Read = 0;
        if (a_psslclient->RecvPartial(ach.data(), a_u32Buffer, &u32Read, 5000, 0, nullptr, nullptr, false) !=
            OS_STS_SUCCESS) {
            break;
        }
        szGot.append(ach.data(), u32Read);
    }
    return szGot;
}

TEST_F(SslTest, HandshakeAndTransferOverTheSocketsOwnReadAndWrite)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    CSSLClient *psslclient = nullptr;
    ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
    // Without ForceTlsProtocols the client settles on TLS 1.2, reported as 303.
    EXPECT_EQ(psslclient->GetTlsVersion(), 303) << "TLS 1.2 alone without ForceTlsProtocols";
    EXPECT_TRUE(psslclient->GetTrusted());
    EXPECT_TRUE(psslclient->GetNameMatch());
    uint32_t u32Written = 0;
    ASSERT_EQ(psslclient->SendPartial("ping", 4, &u32Written, 100, 0, true), OS_STS_SUCCESS);
    EXPECT_EQ(u32Written, 4u);
    // The test server echoes, so what was sent comes back.
    EXPECT_EQ(SslTestReadAll(psslclient, 4, 32000), "ping");
    delete psslclient;
}

TEST_F(SslTest, HandshakeRecordsAreDumpedOnlyWhileDebugging)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    for (int lDebug : {0, 1}) {
        SCOPED_TRACE(lDebug);
        // The log is emptied each round so that records from the previous round are not counted.
        g_poslog->SetDebug(lDebug);
        OsTestWriteFile(LogPath(), "");
        OsTestTlsServer server(config);
        OsTestTransport transport(server.Port());
        CSSLClient *psslclient = nullptr;
        ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
        delete psslclient;
        // The client's hello goes out and the server's comes in, each a
        // handshake record (22, version 3.x) on one line of the dump.
        std::string szLog = OsTestReadFile(LogPath());
        size_t sizetRecords = 0;
        // Counts dump lines at offset 0000 that start with a handshake record header; at least two
        // (the two hellos) must appear, and only while debugging.
        for (size_t sizetAt = szLog.find("0000  16 03 0"); sizetAt != std::string::npos;
             sizetAt = szLog.find("0000  16 03 0", sizetAt + 1)) {
            ++sizetRecords;
        }
        EXPECT_EQ(sizetRecords >= 2, lDebug == 1) << szLog;
        // No dump line at offset 0010 means each record is dumped as its first line only.
        EXPECT_EQ(szLog.find("0010  "), std::string::npos) << "only the first line of each";
    }
}

struct SslTestCertCase {
    int lLevel;
    const char *pszKind;
    EOSSTS eossts;
    bool blTrusted;
    bool blNameMatch;
};

TEST_F(SslTest, ServerCertificatesUnderEachTrustLevel)
{
    OsTestCert certSigned;
    OsTestMakeServerCert(&m_certCa, &certSigned);
    OsTestCert certExpired;
    OsTestMakeServerCert(&m_certCa, &certExpired, -60);
    OsTestCert certSelf;
    OsTestCertSpec certspec;
    certspec.szCommonName = "localhost";
    certspec.aszDns = {"localhost"};
    // With no issuer the certificate is self-signed; certWrongName reuses the spec with another
    // name and with the test CA as issuer.
    OsTestMakeCert(certspec, &certSelf);
    OsTestCert certWrongName;
    certspec.szCommonName = "printer.example";
    certspec.aszDns = {"printer.example"};
    certspec.pcertIssuer = &m_certCa;
    OsTestMakeCert(certspec, &certWrongName);
    const std::pair<const char *, const OsTestCert *> akind[] = {
        {"signed", &certSigned}, {"selfsigned", &certSelf}, {"wrongname", &certWrongName}, {"expired", &certExpired}};
    // At levels 0 and 1 every certificate connects, and the trust and name flags report what is
    // wrong with it. At level 2 only the signed one connects; a refused handshake hands back no
    // client, so its false flags go unchecked.
    const SslTestCertCase acase[] = {
        {0, "signed", OS_STS_SUCCESS, true, true},      {0, "selfsigned", OS_STS_SUCCESS, false, true},
        {0, "wrongname", OS_STS_SUCCESS, true, false},  {0, "expired", OS_STS_SUCCESS, false, true},
        {1, "signed", OS_STS_SUCCESS, true, true},      {1, "selfsigned", OS_STS_SUCCESS, false, true},
        {1, "wrongname", OS_STS_SUCCESS, true, false},  {1, "expired", OS_STS_SUCCESS, false, true},
        {2, "signed", OS_STS_SUCCESS, true, true},      {2, "selfsigned", OS_STS_FAIL, false, false},
        {2, "wrongname", OS_STS_FAIL, false, false},    {2, "expired", OS_STS_FAIL, false, false},
    };
    for (const SslTestCertCase &c : acase) {
        SCOPED_TRACE(std::to_string(c.lLevel) + " " + c.pszKind);
        Level(c.lLevel);
        OsTestTlsServerConfig config;
        // Picks the certificate whose kind name matches the case.
        for (const auto &kind : akind) {
            if (strcmp(kind.first, c.pszKind) == 0) {
                config.pcert = kind.second;
            }
        }
        OsTestTlsServer server(config);
        CSSLClient *psslclient = nullptr;
        {
            // The transport lives in this scope, so it is closed before the log is checked and
            // emptied.
            OsTestTransport transport(server.Port());
            ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), c.eossts);
            if (psslclient != nullptr) {
                EXPECT_EQ(psslclient->GetTrusted(), c.blTrusted);
                EXPECT_EQ(psslclient->GetNameMatch(), c.blNameMatch);
                delete psslclient;
                psslclient = nullptr;
            }
        }
        // Only level 2 enforces the server certificate; every other level logs that it is not
        // enforced.
        EXPECT_EQ(Logged("server certificate not enforced"), c.lLevel != 2);
        if (c.eossts != OS_STS_SUCCESS) {
            EXPECT_TRUE(Logged("SSPINegotiateLoop: Error 0x80090304 returned by InitializeSecurityContext (2)"));
            EXPECT_TRUE(Logged("SSPINegotiateLoop: handshake refused...<"));
        }
        OsTestWriteFile(LogPath(), "");
    }
}

TEST_F(SslTest, OnlyAPeerThatNeverSpokeTlsMayBeTriedInPlainTcp)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    struct Case {
        OsTestTlsServerMode mode;
        int lServerMin;
        EOSSTS eossts;
    };
    // A plain server, one that hangs up and one that stays silent all give OS_STS_NOTSUPPORTED,
    // the sign that the peer never spoke TLS. A TLS server refusing the version answers with an
    // alert and gives OS_STS_FAIL instead.
    const Case acase[] = {
        {OsTestTlsServerMode::Plain, 0, OS_STS_NOTSUPPORTED},
        {OsTestTlsServerMode::Hangup, 0, OS_STS_NOTSUPPORTED},
        {OsTestTlsServerMode::Silent, 0, OS_STS_NOTSUPPORTED},
        // A TLS server that refuses the version answered with an alert.
        {OsTestTlsServerMode::Echo, TLS1_3_VERSION, OS_STS_FAIL},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        OsTestTlsServerConfig config;
        config.pcert = &cert;
        config.mode = c.mode;
        config.lMinVersion = c.lServerMin;
        // The non-TLS text a plain server sends first.
        config.szGreeting = "SSH-2.0-OpenSomething\r\n";
        OsTestTlsServer server(config);
        OsTestTransport transport(server.Port());
        CSSLClient *psslclient = nullptr;
        EXPECT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), c.eossts);
        // None of these failures hands out a client object.
        EXPECT_EQ(psslclient, nullptr);
        EXPECT_TRUE(Logged("Initialize failed...-2146893052"));
    }
}

TEST_F(SslTest, ProtocolsFollowForceTlsProtocolsAndNeverBelowTls12)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    struct Case {
        const char *pszProtocols;
        int lServerMin;
        int lServerMax;
        EOSSTS eossts;
        int32_t lVersion;
        const char *pszLog;
    };
    // Unset, the client offers only TLS 1.2, so a server demanding TLS 1.3 fails; "-1" reaches
    // whichever version the server allows. The table pins each setting to the version reached, 304
    // for TLS 1.3 and 303 for TLS 1.2. The extra bits in 0x2208 are logged as ignored, and 0x2a8
    // fails at credential acquisition.
    const Case acase[] = {
        {nullptr, 0, 0, OS_STS_SUCCESS, 303, nullptr},
        {nullptr, TLS1_3_VERSION, 0, OS_STS_FAIL, 0, nullptr},
        {"-1", TLS1_3_VERSION, 0, OS_STS_SUCCESS, 304, nullptr},
        {"-1", 0, TLS1_2_VERSION, OS_STS_SUCCESS, 303, nullptr},
        {"0x2000", 0, 0, OS_STS_SUCCESS, 304, nullptr},
        {"0x2800", 0, TLS1_2_VERSION, OS_STS_SUCCESS, 303, nullptr},
        {"0x2208", 0, 0, OS_STS_SUCCESS, 304, "protocol bits ignored...0x208"},
        {"0x2a8", 0, 0, OS_STS_FAIL, 0, "AcquireCredentialsHandle failed...0x80090331"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszProtocols != nullptr ? c.pszProtocols : "unset");
        // An empty value stands for the tag being unset.
        Cfg(OS_CFGTAG_FORCETLSPROTOCOLS, c.pszProtocols != nullptr ? c.pszProtocols : "");
        OsTestTlsServerConfig config;
        config.pcert = &cert;
        config.lMinVersion = c.lServerMin;
        config.lMaxVersion = c.lServerMax;
        OsTestTlsServer server(config);
        OsTestTransport transport(server.Port());
        CSSLClient *psslclient = nullptr;
        EXPECT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), c.eossts);
        if (psslclient != nullptr) {
            EXPECT_EQ(psslclient->GetTlsVersion(), c.lVersion);
            delete psslclient;
        }
        if (c.pszLog != nullptr) {
            EXPECT_TRUE(Logged(c.pszLog));
        }
        OsTestWriteFile(LogPath(), "");
    }
}

TEST_F(SslTest, AMegabyteInSendSizedPiecesArrivesWhole)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    CSSLClient *psslclient = nullptr;
    ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
    size_t sizetBefore = transport.BytesWritten();
    uint32_t u32Written = 0;
    // One byte over OS_SSL_MAXSEND is refused with OS_STS_DISCONNECTED, and the next check shows
    // nothing reached the transport.
    std::string szTooLong(OS_SSL_MAXSEND + 1, 'x');
    EXPECT_EQ(psslclient->SendPartial(szTooLong.data(), OS_SSL_MAXSEND + 1, &u32Written, 100, 0, true),
              OS_STS_DISCONNECTED);
    EXPECT_EQ(transport.BytesWritten(), sizetBefore) << "nothing of a refused send goes out";
    std::string szData(1 << 20, '\0');
    for (size_t sizetAt = 0; sizetAt < szData.size(); ++sizetAt) {
        // The pattern sizetAt*7 + sizetAt/251 keeps bytes from repeating with a short period, so a
        // misplaced piece would show.
        szData[sizetAt] = static_cast<char>(sizetAt * 7 + sizetAt / 251);
    }
    // The echo comes back while the rest is sent, so sending and reading
    // take turns.
    std::string szBack;
    // Sends in OS_SSL_MAXSEND pieces, the last one shorter. After each piece it reads back exactly
    // what is outstanding, sizetAt + u32Piece − szBack.size(), which is the whole piece on the
    // first round.
    for (size_t sizetAt = 0; sizetAt < szData.size(); sizetAt += OS_SSL_MAXSEND) {
        auto u32Piece = static_cast<uint32_t>(std::min<size_t>(OS_SSL_MAXSEND, szData.size() - sizetAt));
        ASSERT_EQ(psslclient->SendPartial(szData.data() + sizetAt, u32Piece, &u32Written, 100, 0, false),
                  OS_STS_SUCCESS);
        szBack += SslTestReadAll(psslclient, sizetAt + u32Piece - szBack.size(), 32000);
    }
    EXPECT_TRUE(szBack == szData) << szBack.size();
    delete psslclient;
}

TEST_F(SslTest, ShortRawWritesStillSendEveryRecordWhole)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    // With raw writes limited to 100 bytes, a full record needs many writes, and SendPartial must
    // still report all OS_SSL_MAXSEND bytes.
    transport.LimitWrites(100);
    CSSLClient *psslclient = nullptr;
    ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
    std::string szData(OS_SSL_MAXSEND, 'w');
    uint32_t u32Written = 0;
    ASSERT_EQ(psslclient->SendPartial(szData.data(), OS_SSL_MAXSEND, &u32Written, 100, 0, true), OS_STS_SUCCESS);
    EXPECT_EQ(u32Written, OS_SSL_MAXSEND);
    EXPECT_EQ(SslTestReadAll(psslclient, szData.size(), 32000), szData);
    delete psslclient;
}

TEST_F(SslTest, RecordsWithoutDataAreReadPast)
{
    Level(1);
    // 0x2000 is the setting that reached TLS 1.3 in the protocol test.
    Cfg(OS_CFGTAG_FORCETLSPROTOCOLS, "0x2000");
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    config.mode = OsTestTlsServerMode::KeyUpdate;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    CSSLClient *psslclient = nullptr;
    ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
    // Tickets and a key update come before the greeting.
    EXPECT_EQ(SslTestReadAll(psslclient, config.szGreeting.size(), 32000), config.szGreeting);
    uint32_t u32Written = 0;
    // A send after the key update shows the session still works.
    EXPECT_EQ(psslclient->SendPartial("after", 5, &u32Written, 100, 0, true), OS_STS_SUCCESS);
    delete psslclient;
}

TEST_F(SslTest, ANewSelfSignedCertificateIsNotRefusedAsAChangedOne)
{
    // No first-use pinning: a scanner reset to a new certificate stays reachable.
    Level(1);
    // Each of the two rounds makes a fresh self-signed certificate for the same name, and both
    // must connect at level 1.
    for (int lRound = 0; lRound < 2; ++lRound) {
        OsTestCertSpec certspec;
        certspec.szCommonName = "localhost";
        OsTestCert cert;
        OsTestMakeCert(certspec, &cert);
        OsTestTlsServerConfig config;
        config.pcert = &cert;
        OsTestTlsServer server(config);
        OsTestTransport transport(server.Port());
        CSSLClient *psslclient = nullptr;
        EXPECT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
        delete psslclient;
    }
}

TEST_F(SslTest, SmallReadsDrainTheRecordWithoutReadingTheSocket)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    config.mode = OsTestTlsServerMode::Greet;
    // A 1003-byte greeting drained below in reads of at most 10 bytes.
    config.szGreeting = std::string(1000, 'g') + "end";
    config.lMaxVersion = TLS1_2_VERSION;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    CSSLClient *psslclient = nullptr;
    ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
    // The greeting came with the server's last handshake flight.
    int lReads = transport.Reads();
    // Pending counts decrypted bytes already held from that record.
    EXPECT_GT(psslclient->Pending(), 0u);
    std::string szGot;
    char ach[10];
    // Small reads must drain the held record; the unchanged read count shows no further socket
    // read was made, and Pending ends at zero.
    while (szGot.size() < config.szGreeting.size()) {
        uint32_t u32Read = 0;
        ASSERT_EQ(psslclient->RecvPartial(ach, sizeof(ach), &u32Read, 1000, 0, nullptr, nullptr, false),
                  OS_STS_SUCCESS);
        ASSERT_LE(u32Read, sizeof(ach));
        szGot.append(ach, u32Read);
    }
    EXPECT_EQ(szGot, config.szGreeting);
    EXPECT_EQ(transport.Reads(), lReads);
    EXPECT_EQ(psslclient->Pending(), 0u);
    delete psslclient;
}

TEST_F(SslTest, CloseAlertEndsTheSessionWithContextExpired)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    config.mode = OsTestTlsServerMode::CloseNotify;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    CSSLClient *psslclient = nullptr;
    ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
    char ach[64];
    uint32_t u32Read = 0;
    // A close alert ends the read with OS_STS_DISCONNECTED and leaves SEC_I_CONTEXT_EXPIRED as the
    // last status.
    EXPECT_EQ(psslclient->RecvPartial(ach, sizeof(ach), &u32Read, 5000, 0, nullptr, nullptr, false),
              OS_STS_DISCONNECTED);
    EXPECT_EQ(psslclient->GetLastStatus(), SEC_I_CONTEXT_EXPIRED);
    EXPECT_TRUE(Logged("RecvPartial: Server signalled end of session"));
    delete psslclient;
}

TEST_F(SslTest, ASecondInitializeOnAnOpenClientIsRefused)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    CSSLClient sslclient(transport.Get());
    ASSERT_EQ(sslclient.Initialize("localhost", nullptr, 0), SEC_E_OK);
    // A second Initialize without closing in between is refused with OS_CERT_E_FAIL and logged.
    EXPECT_EQ(sslclient.Initialize("localhost", nullptr, 0), OS_CERT_E_FAIL);
    EXPECT_TRUE(Logged("Doing Initialize on a object that hasn't been closed..."));
}

TEST_F(SslTest, DisconnectClosesTheSocketOnceAndSendsNoCloseAlert)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    CSSLClient sslclient(transport.Get());
    ASSERT_EQ(sslclient.Initialize("localhost", nullptr, 0), SEC_E_OK);
    size_t sizetBefore = transport.BytesWritten();
    // Both calls return true, yet the transport is disconnected once and no bytes are written, so
    // no close alert goes out.
    EXPECT_TRUE(sslclient.Disconnect());
    EXPECT_TRUE(sslclient.Disconnect());
    EXPECT_EQ(transport.Disconnects(), 1);
    EXPECT_EQ(transport.BytesWritten(), sizetBefore);
}

// Globals, because the callback is a lambda without captures; they hold the flags it received.
bool s_blSslTestTrusted = false;
bool s_blSslTestNameMatches = false;

TEST_F(SslTest, TheServerCertificateCallbackDecidesWithTheFlags)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    OsTestTlsServer server(config);
    OsTestTransport transport(server.Port());
    CSSLClient sslclient(transport.Get());
    sslclient.SetServerCertCallback([](const OsPlatCert *, bool a_blTrusted, bool a_blNameMatches) {
        s_blSslTestTrusted = a_blTrusted;
        s_blSslTestNameMatches = a_blNameMatches;
        // Returning false refuses the certificate, which Initialize reports as
        // SEC_E_UNKNOWN_CREDENTIALS after both flags were recorded as true.
        return false;
    });
    EXPECT_EQ(sslclient.Initialize("127.0.0.1", nullptr, 0), SEC_E_UNKNOWN_CREDENTIALS);
    EXPECT_TRUE(s_blSslTestTrusted);
    EXPECT_TRUE(s_blSslTestNameMatches) << "an address matches the certificate's address entry";
}

TEST_F(SslTest, ServerNameIndicationOnlyForAName)
{
    Level(2);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestCert certNoAddress;
    OsTestCertSpec certspec;
    certspec.szCommonName = "127.0.0.1";
    certspec.aszDns = {"localhost"};
    certspec.pcertIssuer = &m_certCa;
    OsTestMakeCert(certspec, &certNoAddress);
    struct Case {
        const char *pszTarget;
        const OsTestCert *pcert;
        EOSSTS eossts;
        const char *pszServerName;
    };
    // A name goes out as the server name with a trailing dot dropped and its case kept, while an
    // address sends none. At level 2, an address that appears only as the certificate's common
    // name fails.
    const Case acase[] = {
        {"localhost", &cert, OS_STS_SUCCESS, "localhost"},
        {"LOCALHOST.", &cert, OS_STS_SUCCESS, "LOCALHOST"},
        {"127.0.0.1", &cert, OS_STS_SUCCESS, ""},
        // An address matches only an address entry, never the common name.
        {"127.0.0.1", &certNoAddress, OS_STS_FAIL, ""},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszTarget);
        OsTestTlsServerConfig config;
        config.pcert = c.pcert;
        OsTestTlsServer server(config);
        {
            OsTestTransport transport(server.Port());
            CSSLClient *psslclient = nullptr;
            EXPECT_EQ(OsSocketTlsConnect(transport.Get(), c.pszTarget, kSslTestTimeout, &psslclient), c.eossts);
            delete psslclient;
        }
        // Join waits for the server, so ServerName holds what this handshake sent.
        server.Join();
        EXPECT_EQ(server.ServerName(), c.pszServerName);
    }
}

// Filled by the capture-free client certificate callback below.
std::vector<uint8_t> s_au8SslTestIssuer;
std::vector<uint32_t> s_au32SslTestFlags;
OsPlatCert *s_pcertSslTestClient = nullptr;

TEST_F(SslTest, AClientCertificateIsPickedFromTheServersIssuerList)
{
    Level(1);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    config.pcertClientCa = &m_certCa;
    config.mode = OsTestTlsServerMode::Greet;
    OsTestTlsServer server(config);
    // The certificate with common name client-one that the callback hands out; it is freed once
    // the server has joined.
    ASSERT_EQ(OsPlatCertCreate("client-one", true, &s_pcertSslTestClient), OS_STS_SUCCESS);
    {
        OsTestTransport transport(server.Port());
        CSSLClient sslclient(transport.Get());
        sslclient.SetClientCertCallback(
            [](OsPlatCert **a_ppcert, const OsSslIssuerList *a_pissuerlist, uint32_t a_u32Flag) -> int32_t {
                s_au32SslTestFlags.push_back(a_u32Flag);
                // The callback runs first with flag 0, then with 1; a call without an issuer list
                // returns without setting a certificate.
                if (a_pissuerlist == nullptr) {
                    return 0;
                }
                if (a_pissuerlist->sizetCount == 1) {
                    s_au8SslTestIssuer.assign(a_pissuerlist->ppu8Name[0],
                                              a_pissuerlist->ppu8Name[0] + a_pissuerlist->psizetName[0]);
                }
                *a_ppcert = OsPlatCertDup(s_pcertSslTestClient);
                return 0;
            });
        ASSERT_EQ(sslclient.Initialize("localhost", nullptr, 0), SEC_E_OK);
        EXPECT_EQ(SslTestReadAll(&sslclient, config.szGreeting.size(), 32000), config.szGreeting);
    }
    server.Join();
    OsPlatCertFree(s_pcertSslTestClient);
    EXPECT_EQ(s_au32SslTestFlags, (std::vector<uint32_t>{0, 1}));
    // The one issuer name the server sent is the DER subject of the test CA.
    EXPECT_EQ(s_au8SslTestIssuer, m_certCa.SubjectDer());
    EXPECT_EQ(server.ClientCommonName(), "client-one");
}

TEST_F(SslTest, Level2PresentsTheConfiguredClientCertificate)
{
    Level(2);
    // Only a non-null return is checked before freeing it; the client then presents whatever
    // OsCertConfiguredLoad found from the tag set next, and the server reports its common name.
    OsPlatCert *pcert = CreateCertificate(false, "configured client", nullptr, nullptr, true);
    ASSERT_NE(pcert, nullptr);
    OsPlatCertFree(pcert);
    Cfg(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, "my/CONFIGURED");
    OsCertConfiguredLoad();
    ASSERT_NE(OsCertConfigured(), nullptr);
    OsTestCert cert;
    OsTestMakeServerCert(&m_certCa, &cert);
    OsTestTlsServerConfig config;
    config.pcert = &cert;
    config.pcertClientCa = &m_certCa;
    config.mode = OsTestTlsServerMode::Greet;
    OsTestTlsServer server(config);
    {
        OsTestTransport transport(server.Port());
        CSSLClient *psslclient = nullptr;
        ASSERT_EQ(OsSocketTlsConnect(transport.Get(), "localhost", kSslTestTimeout, &psslclient), OS_STS_SUCCESS);
        EXPECT_EQ(SslTestReadAll(psslclient, config.szGreeting.size(), 32000), config.szGreeting);
        delete psslclient;
    }
    server.Join();
    EXPECT_EQ(server.ClientCommonName(), "configured client");
}

} // namespace
