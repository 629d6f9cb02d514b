/*
 * Tests the certificate layer behind the socket code: store folder naming, opening a store,
 * creating self-signed certificates, finding client, issuer-listed and thumbprint-matched
 * certificates, host name matching, chain trust, server certificate checks, debug tracing,
 * per-thread friendly names and the configured client certificate. Each test runs in a fresh
 * services environment whose own test root CA is trusted. Certificates are either made by
 * CreateCertificate or built by the test TLS helpers and planted as thumbprint-named .crt/.key
 * files. Most checks read the log file as well as return values. Tests that load statics clear
 * them first so earlier results do not carry over.
 */
#include "os_cossocketcert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "lasterror.h"
#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coslog.h"
#include "os_cosservicesargs.h"
#include "os_testenv.h"
#include "os_testtls.h"

namespace {

// Fixture shared by the CertTest cases; it owns the trusted test CA and an optional configuration
// object made on demand by Cfg.
class CertTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // Statics are released before the CA is trusted so nothing cached by an earlier test is
        // seen.
        OsCertTerminateStatic();
        OsTestTrustOwnCa(Dir(), "Test Root", &m_certCa);
        g_poslog->SetDebug(1);
    }
    void TearDown() override
    {
        // Releases cached certificates before the configuration and trust they came from are torn
        // down.
        OsCertTerminateStatic();
        delete m_poscfg;
        OsCfgOsInfoReset();
        s_blargumentsowner = 0;
        OsTestTrustOwnCaEnd();
        OsTestServicesEnv::TearDown();
    }

    // Sets one main-section configuration value, making the application configuration on first
    // use. The ASSERT_EQ returns only from this helper, not from the calling test, so callers
    // continue after a failed Set.
    void Cfg(int32_t a_lTag, const char *a_szValue)
    {
        static const char s_aszversion[OS_CFG_VERSIONTEXTS][OS_CFG_VERSIONSIZE] = {"03", "00", "00", "00",
                                                                                   "18", "05", "2018"};
        if (m_poscfg == nullptr) {
            m_poscfg = new COsCfg("flashtender", OS_CFGENTITY_APPLICATION, nullptr, s_aszversion, 0,
                                  "/opt/zorva/flashtender");
            // The configuration points the log elsewhere; the test reads its own.
            g_poslog->Configure(LogPath().c_str(), 0, nullptr, nullptr);
            // Debug is set again after the log is reconfigured so debug-level lines keep reaching
            // the file the tests read.
            g_poslog->SetDebug(1);
        }
        ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, a_szValue), OS_STS_SUCCESS);
    }
    // The per-user store folder for "MY" under the test root; MachineStore is the matching
    // machine-wide folder.
    std::string UserStore() const { return PathOf("config/zvs_zorva/certificates/MY"); }
    std::string MachineStore() const { return PathOf("sysroot/var/lib/zvs_zorva/certificates/MY"); }
    bool Logged(const std::string &a_szText) const { return !LogLine(a_szText).empty(); }
    // Hex thumbprint as store files are named: each byte becomes two lowercase hex digits, so a
    // 20-byte hash gives 40 characters.
    static std::string Thumb(const OsPlatCert *a_pcert)
    {
        uint8_t au8[OS_PLAT_CERT_SHA1_BYTES];
        EXPECT_EQ(OsPlatCertThumbprint(a_pcert, au8), OS_STS_SUCCESS);
        // Two hex digits plus the terminating NUL.
        char sz[3];
        std::string szHex;
        for (uint8_t u8 : au8) {
            snprintf(sz, sizeof(sz), "%02x", u8);
            szHex += sz;
        }
        return szHex;
    }
    // Places a test-made certificate (and its key) into a store folder.
    static OsPlatCert *Plant(const std::string &a_szFolder, const OsTestCert &a_cert, bool a_blKey)
    {
        std::string szPem = a_cert.CertPem();
        OsPlatCert *pcert = nullptr;
        // The returned certificate is owned by the caller and must be released with
        // OsPlatCertFree.
        EXPECT_EQ(OsPlatCertRead(szPem.data(), szPem.size(), &pcert), OS_STS_SUCCESS);
        std::filesystem::create_directories(a_szFolder);
        // Files are named by thumbprint so the store code can pair each .crt with its .key.
        std::string szBase = a_szFolder + "/" + Thumb(pcert);
        OsTestWriteFile(szBase + ".crt", szPem);
        if (a_blKey) {
            OsTestWriteFile(szBase + ".key", a_cert.KeyPem());
        }
        return pcert;
    }

    OsTestCert m_certCa;
    COsCfg *m_poscfg = nullptr;
};

TEST_F(CertTest, StoreNamesFoldToOneFolderAndOutsideTextIsNoStore)
{
    struct Case {
        const char *pszName;
        bool blUser;
        const char *pszFolder;
    };
    // Store names are case-folded to upper case and placed under the user or machine root; any
    // name with a path separator, a dot-only name, a space, empty text or null makes no folder.
    const Case acase[] = {
        {"MY", true, "config/zvs_zorva/certificates/MY"},
        {"My", true, "config/zvs_zorva/certificates/MY"},
        {"root.ca_2-x", false, "sysroot/var/lib/zvs_zorva/certificates/ROOT.CA_2-X"},
        {"..", true, nullptr},
        {".", true, nullptr},
        {"../MY", true, nullptr},
        {"a/b", true, nullptr},
        {"my store", true, nullptr},
        {"", true, nullptr},
        {nullptr, true, nullptr},
    };
    for (const Case &c : acase) {
        // Starting at "x" proves that a refused name leaves the buffer emptied, not untouched.
        char szFolder[4096] = "x";
        bool blMade = OsCertStoreFolder(c.blUser, c.pszName, szFolder, sizeof(szFolder));
        EXPECT_EQ(blMade, c.pszFolder != nullptr) << (c.pszName ? c.pszName : "null");
        EXPECT_EQ(szFolder, c.pszFolder != nullptr ? PathOf(c.pszFolder) : "");
    }
}

TEST_F(CertTest, GetStoreNeedsTheFolderAndRefusesALink)
{
    const OsCertStore *pstore = nullptr;
    // With no folder yet the store cannot be opened; 0x80070002 is error 2 as OsCertHResult maps
    // it (see the last test).
    EXPECT_EQ(GetStore(&pstore, true), static_cast<int32_t>(0x80070002));
    EXPECT_TRUE(Logged("GetStore: CertOpenStore failed.."));
    std::filesystem::create_directories(PathOf("elsewhere"));
    std::filesystem::create_directories(std::filesystem::path(UserStore()).parent_path());
    // A symbolic link in place of the store folder must be refused even though it points at a real
    // directory.
    std::filesystem::create_directory_symlink(PathOf("elsewhere"), UserStore());
    EXPECT_EQ(GetStore(&pstore, true), static_cast<int32_t>(0x80070014)) << "ENOTDIR: a link is not a store";
    std::filesystem::remove(UserStore());
    std::filesystem::create_directories(UserStore());
    EXPECT_EQ(GetStore(&pstore, true), OS_CERT_S_OK);
    EXPECT_NE(pstore, nullptr);
}

TEST_F(CertTest, CreateCertificateWritesAnEntryNamedByItsHashWithAPrivateKey)
{
    // User-store client certificate with every optional text left null, so the defaults are
    // checked below.
    OsPlatCert *pcert = CreateCertificate(false, nullptr, nullptr, nullptr, true);
    ASSERT_NE(pcert, nullptr);
    std::string szBase = UserStore() + "/" + Thumb(pcert);
    struct stat st;
    ASSERT_EQ(stat((szBase + ".key").c_str(), &st), 0);
    // The key file is readable only by its owner, and the store folder is private to the owner as
    // well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(UserStore().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(OsTestExists(szBase + ".crt"));
    EXPECT_FALSE(OsTestExists(MachineStore())) << "a user certificate's key never goes machine-wide";

    char szText[256];
    EXPECT_TRUE(OsCertSimpleName(pcert, szText, sizeof(szText)));
    // With no name given the common name defaults to "localuser", and the friendly name to
    // "SSLStream Testing".
    EXPECT_STREQ(szText, "localuser");
    EXPECT_EQ(std::u16string(CertGetFriendlyName(pcert)), u"SSLStream Testing");
    EXPECT_TRUE(OsPlatCertGetProp(pcert, OS_PLATCERT_PROP_DESCRIPTION, szText, sizeof(szText)));
    EXPECT_STREQ(szText, "SSL Stream Client Test created automatically");
    // The usage check reports client authentication allowed and server authentication not allowed
    // for a client certificate.
    EXPECT_EQ(OsPlatCertUsage(pcert, true), 1);
    EXPECT_EQ(OsPlatCertUsage(pcert, false), 0);
    X509 *px509 = OsPlatCertX509(pcert);
    EXPECT_EQ(X509_get_signature_nid(px509), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_get_version(px509), X509_VERSION_3);
    // The serial number is 16 bytes and positive.
    BIGNUM *pbn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(px509), nullptr);
    EXPECT_EQ(BN_num_bytes(pbn), 16);
    EXPECT_FALSE(BN_is_negative(pbn));
    BN_free(pbn);
    int lDays = 0;
    int lSeconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&lDays, &lSeconds, X509_get0_notBefore(px509), X509_get0_notAfter(px509)), 1);
    // The validity span is five years; the bounds allow for leap days.
    EXPECT_GE(lDays, 5 * 365);
    EXPECT_LE(lDays, 5 * 366);

    // Read back from the store, it is the same certificate with its key.
    const OsCertStore *pstore = nullptr;
    ASSERT_EQ(GetStore(&pstore, true), OS_CERT_S_OK);
    // The store lookup is by the hex thumbprint computed here, and the client search must return
    // the same certificate with its private key attached.
    EXPECT_EQ(CertFindCertificateBySignature(pstore, Thumb(pcert).c_str()), OS_CERT_S_OK);
    OsPlatCert *pcertFound = nullptr;
    ASSERT_EQ(CertFindClientCertificate(&pcertFound, nullptr, true), OS_CERT_S_OK);
    EXPECT_EQ(Thumb(pcertFound), Thumb(pcert));
    EXPECT_TRUE(OsPlatCertHasKey(pcertFound));
    OsPlatCertFree(pcertFound);
    OsPlatCertFree(pcert);
}

TEST_F(CertTest, CreateCertificateForAServerInTheMachineStore)
{
    // A server certificate in the machine store with a given name, friendly name and two-line
    // description.
    OsPlatCert *pcertMade = CreateCertificate(true, "scanner.local", "Front desk", "line one\nline two", false);
    ASSERT_NE(pcertMade, nullptr);
    OsPlatCert *pcert = nullptr;
    ASSERT_EQ(OsPlatCertStoreFind(MachineStore().c_str(), Thumb(pcertMade).c_str(), &pcert), OS_STS_SUCCESS);
    OsPlatCertFree(pcertMade);
    char szText[256];
    EXPECT_TRUE(OsPlatCertGetProp(pcert, OS_PLATCERT_PROP_DESCRIPTION, szText, sizeof(szText)));
    // Line breaks in a property are turned into spaces when stored.
    EXPECT_STREQ(szText, "line one line two") << "a property is one line";
    EXPECT_EQ(std::u16string(CertGetFriendlyName(pcert)), u"Front desk");
    EXPECT_TRUE(ValidServerCert(pcert, nullptr, "scanner.local"));
    OsPlatCertFree(pcert);
    // With no description a server certificate gets the server default text, different from the
    // client default above.
    pcert = CreateCertificate(true, nullptr, nullptr, nullptr, false);
    ASSERT_NE(pcert, nullptr);
    EXPECT_TRUE(OsPlatCertGetProp(pcert, OS_PLATCERT_PROP_DESCRIPTION, szText, sizeof(szText)));
    EXPECT_STREQ(szText, "SSLStream Server Test created automatically");
    OsPlatCertFree(pcert);
}

TEST_F(CertTest, ASymbolicLinkInAStoreIsNeverFollowed)
{
    OsTestCertSpec certspec;
    certspec.szCommonName = "planted";
    certspec.pszUsage = "clientAuth";
    OsTestCert cert;
    OsTestMakeCert(certspec, &cert);
    // The certificate and key are written outside the store so the store entries below can be
    // links to them.
    OsPlatCert *pcertPlanted = Plant(PathOf("elsewhere"), cert, true);
    std::filesystem::create_directories(UserStore());
    std::string szThumb = Thumb(pcertPlanted);
    std::filesystem::create_symlink(PathOf("elsewhere/" + szThumb + ".crt"), UserStore() + "/" + szThumb + ".crt");
    std::filesystem::create_symlink(PathOf("elsewhere/" + szThumb + ".key"), UserStore() + "/" + szThumb + ".key");
    OsPlatCert *pcert = nullptr;
    // The linked entry must not be read: the search reports not found, leaves the output null and
    // logs the refused thumbprint.
    EXPECT_EQ(CertFindClientCertificate(&pcert, nullptr, true), OS_CERT_E_NOTFOUND);
    EXPECT_EQ(pcert, nullptr);
    EXPECT_TRUE(Logged("certificate store entry refused, not read...<" + szThumb + ">"));
    // Writing the same entry replaces the links and leaves their targets alone.
    std::string szTarget = OsTestReadFile(PathOf("elsewhere/" + szThumb + ".key"));
    // Adding the planted certificate writes over the entry; the link target's key must be
    // unchanged afterwards.
    ASSERT_EQ(OsPlatCertStoreAdd(UserStore().c_str(), pcertPlanted), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("elsewhere/" + szThumb + ".key")), szTarget);
    EXPECT_FALSE(std::filesystem::is_symlink(UserStore() + "/" + szThumb + ".crt"));
    // The planted certificate object was read from PEM alone, so no key file is written for it.
    EXPECT_FALSE(OsTestExists(UserStore() + "/" + szThumb + ".key")) << "the certificate came without a key";
    OsPlatCertFree(pcertPlanted);
}

TEST_F(CertTest, ClientCertificateSearch)
{
    struct CertCase {
        const char *pszName;
        const char *pszUsage;
        bool blKey;
    };
    // Files are listed by thumbprint, so the order is whatever the hashes give.
    const CertCase aspec[] = {
        {"alpha", "clientAuth", true},
        {"beta", nullptr, true},
        {"gamma", "serverAuth", true},
        {"delta", "clientAuth", false},
    };
    std::vector<std::pair<std::string, std::string>> athumbname;
    for (const CertCase &certspec : aspec) {
        OsTestCertSpec spectest;
        spectest.szCommonName = certspec.pszName;
        spectest.pszUsage = certspec.pszUsage;
        OsTestCert cert;
        OsTestMakeCert(spectest, &cert);
        OsPlatCert *pcert = Plant(UserStore(), cert, certspec.blKey);
        athumbname.emplace_back(Thumb(pcert), certspec.pszName);
        OsPlatCertFree(pcert);
    }
    // Sorting by thumbprint reproduces the order the store search walks the files in.
    std::sort(athumbname.begin(), athumbname.end());
    std::string szFirstUsable;
    std::string szLastUsable;
    // For example, if beta sorts before alpha, a null subject returns beta and a failed match
    // returns alpha.
    for (const auto &thumbname : athumbname) {
        if (thumbname.second == "alpha" || thumbname.second == "beta") {
            szLastUsable = thumbname.second;
            szFirstUsable = szFirstUsable.empty() ? thumbname.second : szFirstUsable;
        }
    }
    struct Case {
        const char *pszSubject;
        std::string szExpected;
    };
    // A matching subject wins; a subject that names only an unusable certificate, or differs in
    // case, falls back to the last usable one.
    const Case acase[] = {
        {"beta", "beta"},
        {"alpha", "alpha"},
        {nullptr, szFirstUsable},
        // Without a match the last usable one is kept.
        {"nobody", szLastUsable},
        {"gamma", szLastUsable},
        {"delta", szLastUsable},
        {"ALPHA", szLastUsable},
    };
    for (const Case &c : acase) {
        OsPlatCert *pcert = nullptr;
        ASSERT_EQ(CertFindClientCertificate(&pcert, c.pszSubject, true), OS_CERT_S_OK);
        char szName[128];
        ASSERT_TRUE(OsCertSimpleName(pcert, szName, sizeof(szName)));
        EXPECT_EQ(szName, c.szExpected) << (c.pszSubject ? c.pszSubject : "null");
        OsPlatCertFree(pcert);
    }
    // Delta's missing key is logged during the search.
    EXPECT_TRUE(Logged("CertFindClientCertificate: Certificate is unsuitable, it has no private key"));
}

TEST_F(CertTest, AStoreWithoutUsableKeysAnswersNotFound)
{
    OsTestCertSpec certspec;
    certspec.szCommonName = "keyless";
    certspec.pszUsage = "clientAuth";
    OsTestCert cert;
    OsTestMakeCert(certspec, &cert);
    // A client certificate with no key file at all.
    OsPlatCertFree(Plant(UserStore(), cert, false));
    // A key that belongs to another certificate is no key.
    OsTestCert certOther;
    OsTestMakeCert(certspec, &certOther);
    OsPlatCert *pcert = Plant(UserStore(), certOther, false);
    // A second certificate gets the first one's key file, so a key is present but does not belong
    // to it.
    OsTestWriteFile(UserStore() + "/" + Thumb(pcert) + ".key", cert.KeyPem());
    // pcert is passed in still holding the planted certificate; the search releases it and writes
    // null when nothing usable is found.
    EXPECT_EQ(CertFindClientCertificate(&pcert, nullptr, true), OS_CERT_E_NOTFOUND);
    EXPECT_EQ(pcert, nullptr) << "the certificate passed in is freed";
    // The failure also sets the platform last error and logs the same code.
    EXPECT_EQ(OsPlatGetLastError(), 0x80092004u);
    EXPECT_TRUE(Logged("CertFindClientCertificate: Error 0x80092004 returned"));
}

TEST_F(CertTest, TheIssuerListPicksFromTheMachineStore)
{
    OsTestCertSpec certspec;
    certspec.szCommonName = "issued";
    certspec.pszUsage = "clientAuth";
    certspec.pcertIssuer = &m_certCa;
    OsTestCert cert;
    OsTestMakeCert(certspec, &cert);
    // An issued client certificate with its key goes into the machine store, where the issuer-list
    // search looks.
    OsPlatCertFree(Plant(MachineStore(), cert, true));
    std::vector<uint8_t> au8Ca = m_certCa.SubjectDer();
    std::vector<uint8_t> au8Other = cert.SubjectDer();
    struct Case {
        std::vector<const std::vector<uint8_t> *> apau8;
        int32_t lResult;
    };
    // A list must contain the subject DER of the certificate's issuer to match; the certificate's
    // own subject, or an empty list, finds nothing.
    const Case acase[] = {
        {{&au8Other, &au8Ca}, OS_CERT_S_OK},
        {{&au8Other}, OS_CERT_E_NOTFOUND},
        {{}, OS_CERT_E_NOTFOUND},
    };
    for (const Case &c : acase) {
        std::vector<const uint8_t *> apu8;
        std::vector<size_t> asizet;
        for (const std::vector<uint8_t> *pau8 : c.apau8) {
            apu8.push_back(pau8->data());
            asizet.push_back(pau8->size());
        }
        OsPlatCert *pcert = nullptr;
        // The list is passed as parallel arrays of DER pointers and sizes with a count.
        EXPECT_EQ(CertFindFromIssuerList(&pcert, apu8.data(), asizet.data(), apu8.size()), c.lResult);
        EXPECT_EQ(pcert != nullptr, c.lResult == OS_CERT_S_OK);
        OsPlatCertFree(pcert);
    }
}

TEST_F(CertTest, ThumbprintSearch)
{
    OsPlatCert *pcert = CreateCertificate(false, "thumb", nullptr, nullptr, true);
    ASSERT_NE(pcert, nullptr);
    std::string szThumb = Thumb(pcert);
    OsPlatCertFree(pcert);
    // An upper-case copy checks that the hex comparison ignores case.
    std::string szUpper = szThumb;
    for (char &c : szUpper) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    const OsCertStore *pstore = nullptr;
    ASSERT_EQ(GetStore(&pstore, true), OS_CERT_S_OK);
    struct Case {
        std::string szText;
        int32_t lResult;
    };
    // Extra trailing characters are ignored, fewer than 40 hex digits is rejected, and a colon
    // inside the first 40 characters makes them no longer a valid hex thumbprint.
    const Case acase[] = {
        {szThumb, OS_CERT_S_OK},
        {szUpper, OS_CERT_S_OK},
        {szThumb + "ff", OS_CERT_S_OK},
        {std::string(40, '0'), OS_CERT_E_NOTFOUND},
        {szThumb.substr(0, 38), OS_CERT_E_INVALIDPARAMETER},
        // Only the first 40 characters count, separators included.
        {szThumb.substr(0, 2) + ":" + szThumb.substr(2), OS_CERT_E_INVALIDPARAMETER},
        {"", OS_CERT_E_INVALIDPARAMETER},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(CertFindCertificateBySignature(pstore, c.szText.c_str()), c.lResult) << c.szText;
    }
    // A rejected length is logged with the byte count required.
    EXPECT_TRUE(Logged("CertFindCertificateBySignature: Certificate signature length should be exactly 20 bytes."));
}

// One table through both name tests: a certificate with the name as its
// only common name, and the two texts.
TEST_F(CertTest, NameMatchingFollowsTheWildcardRulesForCertificatesAndTexts)
{
    struct Case {
        const char *pszName;
        const char *pszHost;
        bool blMatch;
    };
    // A wildcard must be the whole leftmost label, matches exactly one label, and needs at least
    // two labels after it; comparison ignores case and a trailing dot on the host; an address as a
    // common name does not match.
    const Case acase[] = {
        {"printer.example.com", "printer.example.com", true},
        {"printer.example.com", "PRINTER.Example.COM", true},
        {"printer.example.com", "printer.example.com.", true},
        {"printer.example.com", "other.example.com", false},
        {"*.example.com", "printer.example.com", true},
        {"*.example.com", "PRINTER.EXAMPLE.COM", true},
        {"*.example.com", "a.b.example.com", false},
        {"*.example.com", "example.com", false},
        {"*.example.com", ".example.com", false},
        {"*.example.com", "printer.example.org", false},
        {"*.com", "example.com", false},
        {"*", "printer", false},
        {"p*.example.com", "printer.example.com", false},
        {"*print.example.com", "printer.example.com", false},
        {"printer", "printer", true},
        {"127.0.0.1", "127.0.0.1", false},
    };
    for (const Case &c : acase) {
        // Names the failing pair in the output, since the same loop runs every case.
        SCOPED_TRACE(std::string(c.pszName) + " " + c.pszHost);
        OsTestCertSpec certspec;
        certspec.szCommonName = c.pszName;
        OsTestCert cert;
        OsTestMakeCert(certspec, &cert);
        std::string szPem = cert.CertPem();
        OsPlatCert *pcert = nullptr;
        ASSERT_EQ(OsPlatCertRead(szPem.data(), szPem.size(), &pcert), OS_STS_SUCCESS);
        // The certificate path and the plain text path must agree on every case.
        EXPECT_EQ(CertNameMatches(pcert, c.pszHost), c.blMatch);
        EXPECT_EQ(CertDnsNameMatches(c.pszHost, c.pszName), c.blMatch);
        OsPlatCertFree(pcert);
    }
}

// Once a certificate has alternative names, its common name is no longer matched; DNS entries
// match case-insensitively and IP entries match only the exact address.
TEST_F(CertTest, AlternativeNamesHideTheCommonName)
{
    OsTestCertSpec certspec;
    certspec.szCommonName = "printer.example.com";
    certspec.aszDns = {"scanner.example.com"};
    certspec.aszIp = {"192.0.2.7"};
    OsTestCert cert;
    OsTestMakeCert(certspec, &cert);
    std::string szPem = cert.CertPem();
    OsPlatCert *pcert = nullptr;
    ASSERT_EQ(OsPlatCertRead(szPem.data(), szPem.size(), &pcert), OS_STS_SUCCESS);
    EXPECT_FALSE(CertNameMatches(pcert, "printer.example.com"));
    EXPECT_TRUE(CertNameMatches(pcert, "Scanner.Example.com"));
    EXPECT_TRUE(CertNameMatches(pcert, "192.0.2.7"));
    EXPECT_FALSE(CertNameMatches(pcert, "192.0.2.8"));
    OsPlatCertFree(pcert);
}

TEST_F(CertTest, ChainTrustAgainstTheAnchors)
{
    OsTestCertSpec certspec;
    certspec.szCommonName = "server";
    certspec.pcertIssuer = &m_certCa;
    OsTestCert certSigned;
    OsTestMakeCert(certspec, &certSigned);
    // A negative end offset makes a certificate already past its end of validity.
    certspec.lToSeconds = -60;
    OsTestCert certExpired;
    OsTestMakeCert(certspec, &certExpired);
    // The end offset is restored before the self-signed case so only the missing issuer differs
    // from the signed one.
    certspec.lToSeconds = 86400;
    certspec.pcertIssuer = nullptr;
    OsTestCert certSelf;
    OsTestMakeCert(certspec, &certSelf);
    struct Case {
        const OsTestCert *pcert;
        bool blClient;
        int32_t lResult;
        const char *pszPolicy;
    };
    // A CA-signed server certificate passes; checked as a client it fails, as do the expired and
    // self-signed ones, each logging its own policy status.
    const Case acase[] = {
        {&certSigned, false, 0, nullptr},
        {&certSigned, true, 1, "0x1a"},
        {&certExpired, false, 1, "0xa"},
        {&certSelf, false, 1, "0x12"},
    };
    for (const Case &c : acase) {
        std::string szPem = c.pcert->CertPem();
        OsPlatCert *pcert = nullptr;
        ASSERT_EQ(OsPlatCertRead(szPem.data(), szPem.size(), &pcert), OS_STS_SUCCESS);
        EXPECT_EQ(CertTrusted(pcert, c.blClient), c.lResult);
        if (c.pszPolicy != nullptr) {
            EXPECT_TRUE(Logged(std::string("CertTrusted: PolicyStatus error ") + c.pszPolicy +
                               " returned by CertVerifyCertificateChainPolicy!"));
        }
        OsPlatCertFree(pcert);
        // The log is emptied after each case so the next case's expected message cannot be
        // satisfied by an earlier one.
        OsTestWriteFile(LogPath(), "");
    }
}

TEST_F(CertTest, ValidServerCertChecksNameKeyAndUsage)
{
    // Both are made for scanner.local in the machine store; the second is a client certificate and
    // so not allowed for server use.
    OsPlatCert *pcertServer = CreateCertificate(true, "scanner.local", nullptr, nullptr, false);
    OsPlatCert *pcertClient = CreateCertificate(true, "scanner.local", nullptr, nullptr, true);
    ASSERT_NE(pcertServer, nullptr);
    ASSERT_NE(pcertClient, nullptr);
    // Reading the bare .crt file back gives the same certificate without its private key.
    std::string szPem = OsTestReadFile(MachineStore() + "/" + Thumb(pcertServer) + ".crt");
    OsPlatCert *pcertKeyless = nullptr;
    ASSERT_EQ(OsPlatCertRead(szPem.data(), szPem.size(), &pcertKeyless), OS_STS_SUCCESS);
    struct Case {
        const OsPlatCert *pcert;
        const char *pszHost;
        bool blValid;
        const char *pszLog;
    };
    // Each check fails with its own log line: wrong host name, no private key, or usage not
    // allowed for server authentication.
    const Case acase[] = {
        {pcertServer, "scanner.local", true, nullptr},
        {pcertServer, "other.local", false, "ValidServerCert: Certificate 'SSLStream Testing' has wrong subject name..."},
        {pcertKeyless, "scanner.local", false, "ValidServerCert: Certificate 'scanner.local' has no private key..."},
        {pcertClient, "scanner.local", false,
         "ValidServerCert: Certificate 'SSLStream Testing' is not allowed use for server authentication..."},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(ValidServerCert(c.pcert, nullptr, c.pszHost), c.blValid);
        if (c.pszLog != nullptr) {
            EXPECT_TRUE(Logged(c.pszLog)) << c.pszLog;
        }
    }
    OsPlatCertFree(pcertServer);
    OsPlatCertFree(pcertClient);
    OsPlatCertFree(pcertKeyless);
}

TEST_F(CertTest, ShowCertInfoTracesExtensionsAndPropertiesInOrder)
{
    OsPlatCert *pcert = CreateCertificate(false, "shown", "Shown name", nullptr, true);
    ASSERT_NE(pcert, nullptr);
    // Without debugging nothing is written, not even that there is no dialog.
    g_poslog->SetDebug(0);
    OsTestWriteFile(LogPath(), "");
    EXPECT_EQ(ShowCertInfo(pcert, "title"), OS_CERT_S_OK);
    EXPECT_EQ(OsTestReadFile(LogPath()), "");
    g_poslog->SetDebug(1);
    // With debugging on, the missing UI is logged and the certificate is traced instead.
    EXPECT_EQ(ShowCertInfo(pcert, "title"), OS_CERT_S_OK);
    OsPlatCertFree(pcert);
    std::string szLog = OsTestReadFile(LogPath());
    EXPECT_TRUE(Logged("ShowCertInfo: UI failed..."));
    // The friendly name's first bytes, in the socket layer's dump.
    EXPECT_TRUE(Logged("0000  53 68 6f 77 6e 20 6e 61:6d 65                    Shown name"));
    EXPECT_TRUE(Logged("ShowCertInfo: Certificate for shown"));
    EXPECT_TRUE(Logged("ShowCertInfo: Extension 2.5.29.37"));
    // Each search starts where the previous name was found, so the properties must appear in this
    // order.
    size_t sizetAt = 0;
    for (const char *pszName : {"CERT_KEY_PROV_INFO_PROP_ID", "CERT_SHA1_HASH_PROP_ID", "CERT_FRIENDLY_NAME_PROP_ID",
                                "CERT_DESCRIPTION_PROP_ID"}) {
        size_t sizetFound = szLog.find(std::string("ShowCertInfo: ") + pszName, sizetAt);
        ASSERT_NE(sizetFound, std::string::npos) << pszName;
        sizetAt = sizetFound;
    }
    EXPECT_TRUE(Logged("ShowCertInfo: The Property Content is..."));
}

TEST_F(CertTest, EachThreadKeepsItsOwnFriendlyName)
{
    OsPlatCert *pcertA = CreateCertificate(false, "a", "first name", nullptr, true);
    OsPlatCert *pcertB = CreateCertificate(false, "b", "second name", nullptr, true);
    ASSERT_NE(pcertA, nullptr);
    ASSERT_NE(pcertB, nullptr);
    // The friendly name is returned as a pointer; keeping it while another thread asks for a
    // different certificate's name checks that the threads do not share one buffer.
    const char16_t *pwszMine = CertGetFriendlyName(pcertA);
    std::u16string szOther;
    std::thread thread([&] { szOther = CertGetFriendlyName(pcertB); });
    thread.join();
    EXPECT_EQ(std::u16string(pwszMine), u"first name");
    EXPECT_EQ(szOther, u"second name");
    // A null certificate gives the text "<unknown>".
    EXPECT_EQ(std::u16string(CertGetFriendlyName(nullptr)), u"<unknown>");
    OsPlatCertFree(pcertA);
    OsPlatCertFree(pcertB);
}

TEST_F(CertTest, TheConfiguredCertificate)
{
    OsPlatCert *pcert = CreateCertificate(false, "Front Desk Scanner", nullptr, nullptr, true);
    ASSERT_NE(pcert, nullptr);
    std::string szThumb = Thumb(pcert);
    OsPlatCertFree(pcert);
    struct Case {
        const char *pszValue;
        bool blLoaded;
        const char *pszLog;
    };
    // The value has the form store/name. The store part is case-folded like any store name, and
    // the name matches part of the subject regardless of case. An empty value loads nothing and
    // logs nothing. A missing slash, a store that does not exist, an unsafe store name or an
    // unmatched name each log their own event.
    const Case acase[] = {
        {"my/desk", true, nullptr},
        {"My/FRONT DESK", true, nullptr},
        {"", false, nullptr},
        {"my", false, "event>>> bad value for ForceHttpsClientCertificate, format must be store/name...<my>"},
        {"root/desk", false, "event>>> error opening store...<root>"},
        {"../MY/desk", false, "event>>> error opening store...<..>"},
        {"my/lobby", false, "event>>> error finding certificate...<my> <lobby>"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszValue);
        Cfg(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, c.pszValue);
        // Releasing the statics before each load makes every case load fresh rather than reuse the
        // previous answer.
        OsCertTerminateStatic();
        OsCertConfiguredLoad();
        const OsPlatCert *pcertConfigured = OsCertConfigured();
        ASSERT_EQ(pcertConfigured != nullptr, c.blLoaded);
        if (pcertConfigured != nullptr) {
            EXPECT_EQ(Thumb(pcertConfigured), szThumb);
            EXPECT_TRUE(OsPlatCertHasKey(pcertConfigured));
        }
        if (c.pszLog != nullptr) {
            EXPECT_TRUE(Logged(c.pszLog));
        }
    }
    // Loaded once per run: a second load keeps the first answer until the
    // statics are released, and a new run loads anew.
    Cfg(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE, "my/desk");
    // Without a release the last case's failed result is kept, so the configured certificate stays
    // null.
    OsCertConfiguredLoad();
    EXPECT_EQ(OsCertConfigured(), nullptr);
    OsCertTerminateStatic();
    OsCertConfiguredLoad();
    EXPECT_NE(OsCertConfigured(), nullptr);
}

TEST(CertHResultTest, ErrorsBecomeHResultsAndHResultsStay)
{
    struct Case {
        uint32_t u32Error;
        int32_t lResult;
    };
    // A plain error number keeps its low 16 bits under the 0x8007 prefix, so 0x12345 becomes
    // 0x80072345; zero stays zero and a value such as 0x80092004 passes through unchanged.
    const Case acase[] = {
        {0, 0},
        {2, static_cast<int32_t>(0x80070002)},
        {0x12345, static_cast<int32_t>(0x80072345)},
        {0x80092004, static_cast<int32_t>(0x80092004)},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(OsCertHResult(c.u32Error), c.lResult) << c.u32Error;
    }
}

} // namespace
