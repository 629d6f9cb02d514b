#include "certificate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "os_testenv.h"

namespace {

class CertificateTest : public OsTestEnv {
protected:
    static std::string Thumb(const OsPlatCert *a_pcert)
    {
        uint8_t au8[OS_PLAT_CERT_SHA1_BYTES];
        EXPECT_EQ(OsPlatCertThumbprint(a_pcert, au8), OS_STS_SUCCESS);
        std::string szHex;
        char sz[3];
        for (uint8_t u8 : au8) {
            snprintf(sz, sizeof(sz), "%02x", u8);
            szHex += sz;
        }
        return szHex;
    }
};

TEST_F(CertificateTest, TheReaderTakesPemOrDerAndBoundsItsInput)
{
    OsPlatCert *pcertMade = nullptr;
    ASSERT_EQ(OsPlatCertCreate("reader", false, &pcertMade), OS_STS_SUCCESS);
    char szPem[8192];
    ASSERT_EQ(OsPlatCertToPem(pcertMade, szPem, sizeof(szPem)), OS_STS_SUCCESS);
    char szSmall[64];
    EXPECT_EQ(OsPlatCertToPem(pcertMade, szSmall, sizeof(szSmall)), OS_STS_NOMEMORY);
    std::string szPadded = std::string(szPem) + std::string(OS_PLAT_CERT_MAXFILE, '\n');
    struct Case {
        std::string szData;
        EOSSTS eossts;
    };
    const Case acase[] = {
        {szPem, OS_STS_SUCCESS},
        {"junk before it\n" + std::string(szPem), OS_STS_SUCCESS},
        {std::string(szPem).substr(0, 200), OS_STS_BADARG},
        {"", OS_STS_BADARG},
        {"\x30\x82\x01", OS_STS_BADARG},
        {szPadded, OS_STS_BADARG},
    };
    for (const Case &c : acase) {
        OsPlatCert *pcert = nullptr;
        EXPECT_EQ(OsPlatCertRead(c.szData.data(), c.szData.size(), &pcert), c.eossts) << c.szData.size();
        if (pcert != nullptr) {
            EXPECT_EQ(Thumb(pcert), Thumb(pcertMade));
            EXPECT_FALSE(OsPlatCertHasKey(pcert)) << "a certificate read alone has no key";
        }
        OsPlatCertFree(pcert);
    }
    OsPlatCertFree(pcertMade);
}

TEST_F(CertificateTest, TheKeyComesOutAsPemOnlyWhenThereIsOne)
{
    OsPlatCert *pcertMade = nullptr;
    ASSERT_EQ(OsPlatCertCreate("keyed", false, &pcertMade), OS_STS_SUCCESS);
    char szPem[8192];
    ASSERT_EQ(OsPlatCertKeyToPem(pcertMade, szPem, sizeof(szPem)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPem).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    char szSmall[64];
    EXPECT_EQ(OsPlatCertKeyToPem(pcertMade, szSmall, sizeof(szSmall)), OS_STS_NOMEMORY);
    ASSERT_EQ(OsPlatCertToPem(pcertMade, szPem, sizeof(szPem)), OS_STS_SUCCESS);
    OsPlatCert *pcertRead = nullptr;
    ASSERT_EQ(OsPlatCertRead(szPem, strlen(szPem), &pcertRead), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatCertKeyToPem(pcertRead, szPem, sizeof(szPem)), OS_STS_NOTFOUND);
    OsPlatCertFree(pcertRead);
    OsPlatCertFree(pcertMade);
}

TEST_F(CertificateTest, AnchorPathsFollowTheEnvironment)
{
    setenv("SSL_CERT_FILE", PathOf("anchors.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", PathOf("anchors").c_str(), 1);
    char szFile[4096];
    char szDir[4096];
    OsPlatCertAnchorPaths(szFile, sizeof(szFile), szDir, sizeof(szDir));
    EXPECT_EQ(std::string(szFile), PathOf("anchors.pem"));
    EXPECT_EQ(std::string(szDir), PathOf("anchors"));
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    OsPlatCertAnchorPaths(szFile, sizeof(szFile), szDir, sizeof(szDir));
    EXPECT_NE(std::string(szFile), PathOf("anchors.pem"));
    EXPECT_NE(szFile[0], '\0');
}

TEST_F(CertificateTest, AStoreListsItsEntriesInNameOrderAndSkipsOtherFiles)
{
    std::string szStore = PathOf("store");
    std::vector<std::string> aszThumb;
    for (const char *pszName : {"one", "two", "three"}) {
        OsPlatCert *pcert = nullptr;
        ASSERT_EQ(OsPlatCertCreate(pszName, true, &pcert), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatCertStoreAdd(szStore.c_str(), pcert), OS_STS_SUCCESS);
        aszThumb.push_back(Thumb(pcert));
        OsPlatCertFree(pcert);
    }
    std::sort(aszThumb.begin(), aszThumb.end());
    std::string szPem = OsTestReadFile(szStore + "/" + aszThumb[0] + ".crt");
    for (const char *pszOther : {"README.crt", "0123456789ABCDEF0123456789ABCDEF01234567.crt",
                                 "0123456789abcdef0123456789abcdef0123456.crt", "notes.txt"}) {
        OsTestWriteFile(szStore + "/" + pszOther, szPem);
    }
    // A broken entry comes without a certificate.
    OsTestWriteFile(szStore + "/ffffffffffffffffffffffffffffffffffffffff.crt", "not a certificate");
    std::vector<std::string> aszListed;
    auto pfnStep = [](OsPlatCert *a_pcert, const char *a_szThumbprint, void *a_pvContext) {
        if (a_pcert == nullptr) {
            EXPECT_STREQ(a_szThumbprint, "ffffffffffffffffffffffffffffffffffffffff");
            return true;
        }
        EXPECT_EQ(Thumb(a_pcert), a_szThumbprint);
        static_cast<std::vector<std::string> *>(a_pvContext)->push_back(Thumb(a_pcert));
        EXPECT_TRUE(OsPlatCertHasKey(a_pcert));
        OsPlatCertFree(a_pcert);
        return true;
    };
    ASSERT_EQ(OsPlatCertStoreEnum(szStore.c_str(), pfnStep, &aszListed), OS_STS_SUCCESS);
    EXPECT_EQ(aszListed, aszThumb);
    aszListed.clear();
    auto pfnFirst = [](OsPlatCert *a_pcert, const char *, void *a_pvContext) {
        static_cast<std::vector<std::string> *>(a_pvContext)->push_back(Thumb(a_pcert));
        OsPlatCertFree(a_pcert);
        return false;
    };
    ASSERT_EQ(OsPlatCertStoreEnum(szStore.c_str(), pfnFirst, &aszListed), OS_STS_SUCCESS);
    EXPECT_EQ(aszListed, std::vector<std::string>{aszThumb[0]}) << "the callback ends the listing";
    EXPECT_NE(OsPlatCertStoreEnum(PathOf("missing").c_str(), pfnStep, &aszListed), OS_STS_SUCCESS);
}

TEST_F(CertificateTest, AnOversizedStoreFileIsNotRead)
{
    std::string szStore = PathOf("store");
    OsPlatCert *pcert = nullptr;
    ASSERT_EQ(OsPlatCertCreate("big", true, &pcert), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatCertStoreAdd(szStore.c_str(), pcert), OS_STS_SUCCESS);
    std::string szThumb = Thumb(pcert);
    OsPlatCertFree(pcert);
    std::string szCrt = szStore + "/" + szThumb + ".crt";
    OsTestWriteFile(szCrt, OsTestReadFile(szCrt) + std::string(OS_PLAT_CERT_MAXFILE, '\n'));
    EXPECT_EQ(OsPlatCertStoreFind(szStore.c_str(), szThumb.c_str(), &pcert), OS_STS_NOTFOUND);
    EXPECT_EQ(OsPlatCertStoreFind(szStore.c_str(), "../x", &pcert), OS_STS_BADARG);
}

} // namespace
