/*
 * Tests the DNS layer: which strings count as canonical dotted IPv4, the refusal of older numeric
 * forms before any resolver is asked, how the seam decides binding, lookups answered by the hosts
 * file, and where search domains come from. A test may install DnsQueryTestAnswer as the seam, and
 * s_aszDnsQueryTestAsked then shows whether it was ever called. TearDown always puts back the
 * default with OsPlatDnsSetSeam(nullptr, true), so no test sees a seam left over from another.
 */
#include "dnsquery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <vector>

namespace {

// Names passed to the seam, in call order. SetUp clears it before each test.
std::vector<std::string> s_aszDnsQueryTestAsked;

// Stands in for the resolver: it records the name and answers 0 with one fixed address. strncpy
// copies at most size-1 bytes, so the last byte of the caller's buffer keeps its old value, which
// is why callers zero their buffers.
int DnsQueryTestAnswer(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    s_aszDnsQueryTestAsked.emplace_back(a_szName);
    strncpy(a_szAddress, "198.51.100.1", a_sizetAddress - 1);
    return 0;
}

class DnsQueryTest : public ::testing::Test {
protected:
    void SetUp() override { s_aszDnsQueryTestAsked.clear(); }
    void TearDown() override { OsPlatDnsSetSeam(nullptr, true); }
};

TEST_F(DnsQueryTest, OnlyTheCanonicalDottedFormIsAnAddress)
{
    struct {
        const char *szText;
        bool blCanonical;
    } aCases[] = {
        {"192.168.1.20", true},  {"0.0.0.0", true},        {"255.255.255.255", true},
        {"192.168.001.020", false}, {"10.1.1.1 ", false},  {"127.1", false},
        {"0x7f.0.0.1", false},   {"256.1.1.1", false},     {"scanner.local", false},
        {"", false},             {"::1", false},
    };
    // Only four decimal parts from 0 to 255, with no leading zeros and nothing before or after,
    // are canonical. Short forms, hex parts, padding, names, empty text and IPv6 text all fail.
    for (const auto &c : aCases) {
        EXPECT_EQ(c.blCanonical, OsPlatDnsIsCanonicalIpv4(c.szText)) << c.szText;
    }
}

// The system resolver reads these old forms as addresses of its own
// choosing; they are refused before anyone is asked.
TEST_F(DnsQueryTest, OldAddressFormsAreRefusedUnasked)
{
    OsPlatDnsSetSeam(DnsQueryTestAnswer, true);
    for (const char *pszName : {"010.1.1.1", "127.1", "0x7f.0.0.1", "2130706433", "192.168.001.020"}) {
        // The buffer starts non-empty, so the check below shows that a refusal clears it.
        char szAddress[16] = "x";
        EXPECT_EQ(EAI_NONAME, OsPlatDnsQueryA(pszName, szAddress, sizeof(szAddress))) << pszName;
        EXPECT_STREQ("", szAddress);
    }
    // The seam was called for none of the refused forms.
    EXPECT_TRUE(s_aszDnsQueryTestAsked.empty());
    char szAddress[16] = {};
    // An ordinary name still reaches the seam and gets the seam's address back.
    EXPECT_EQ(0, OsPlatDnsQueryA("scanner.example", szAddress, sizeof(szAddress)));
    EXPECT_STREQ("198.51.100.1", szAddress);
}

TEST_F(DnsQueryTest, SeamDecidesWhetherTheResolverBinds)
{
    // Under the default seam put back by TearDown, binding succeeds. A seam set with false makes
    // it OS_STS_NOTSUPPORTED.
    EXPECT_EQ(OS_STS_SUCCESS, OsPlatDnsBind());
    OsPlatDnsSetSeam(nullptr, false);
    EXPECT_EQ(OS_STS_NOTSUPPORTED, OsPlatDnsBind());
}

TEST_F(DnsQueryTest, HostsFileAnswersWithoutTheNetwork)
{
    char szAddress[16] = {};
    // No seam is installed here, so the default lookup answers from the hosts file.
    EXPECT_EQ(0, OsPlatDnsQueryA("localhost", szAddress, sizeof(szAddress)));
    EXPECT_STREQ("127.0.0.1", szAddress);
    EXPECT_EQ(EAI_OVERFLOW, OsPlatDnsQueryA("localhost", szAddress, 4));
    EXPECT_EQ(std::string(4, '\0'), std::string(szAddress, 4));
}

} // namespace

TEST_F(DnsQueryTest, SearchDomainsComeFromTheLastSearchLineOrLocalDomain)
{
    // LOCALDOMAIN would override the file, so it is saved and unset first, then restored at the
    // end.
    const char *pszOld = getenv("LOCALDOMAIN");
    std::string szOld = pszOld != nullptr ? pszOld : "";
    unsetenv("LOCALDOMAIN");
    std::string szPath = ::testing::TempDir() + "/dnsquery_resolv.conf";
    const struct {
        std::string szConf;
        std::vector<std::string> aszDomain;
    } acase[] = {
        {"nameserver 10.0.0.1\n", {}},
        {"search first.test second.test\t office.example\n", {"first.test", "second.test", "office.example"}},
        {"search a.test\ndomain only.test other.test\n", {"only.test"}},
        {"domain d.test\nsearch s1.test s2.test\n", {"s1.test", "s2.test"}},
        {"search a1 a2 a3 a4 a5 a6 a7\n", {"a1", "a2", "a3", "a4", "a5", "a6"}},
        {"searchx no.test\n#search no.test\nsearch " + std::string(254, 'l') + " ok.test", {"ok.test"}},
        {"search " + std::string(3000, 'x') + " search no.test\n", {}},
    };
    // Each case rewrites the same temp file and points the layer at it before reading. The cases
    // show the rules: only the last search or domain line counts, and tabs and spaces both split
    // names. At most six domains are kept, so a7 is dropped. "searchx" and commented lines are
    // ignored, and a 254-character name is skipped while the next one is kept. A line holding a
    // 3000-character word yields nothing at all.
    for (const auto &c : acase) {
        FILE *pfile = fopen(szPath.c_str(), "w");
        ASSERT_NE(pfile, nullptr);
        fputs(c.szConf.c_str(), pfile);
        fclose(pfile);
        OsPlatDnsSetResolvConf(szPath.c_str());
        EXPECT_EQ(OsPlatDnsSearchDomains(), c.aszDomain) << c.szConf.substr(0, 80);
    }
    // When LOCALDOMAIN is set, it is used in place of the file. Two spaces between names still
    // give two names.
    setenv("LOCALDOMAIN", "env1.test  env2.test", 1);
    EXPECT_EQ(OsPlatDnsSearchDomains(), (std::vector<std::string>{"env1.test", "env2.test"}));
    // A path inside a folder that does not exist, with LOCALDOMAIN unset, gives an empty list.
    OsPlatDnsSetResolvConf((::testing::TempDir() + "/dnsquery_none/resolv.conf").c_str());
    unsetenv("LOCALDOMAIN");
    EXPECT_TRUE(OsPlatDnsSearchDomains().empty());
    OsPlatDnsSetResolvConf(nullptr);
    remove(szPath.c_str());
    if (pszOld != nullptr) {
        setenv("LOCALDOMAIN", szOld.c_str(), 1);
    }
}
