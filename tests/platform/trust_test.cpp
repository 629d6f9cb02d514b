/*
 * Drives the real trust provider against a copy of the simulated driver library, signed in the
 * test's folder by certificates the test makes, with a store folder of PEM files. Each
 * verification unloads the provider, loads the store again, opens the library, verifies and
 * closes, so files written between checks are seen. The signature table runs in order, and its
 * cases build on what earlier ones left behind. A third test installs a counting allocator in
 * OpenSSL inside a spawned copy of the program. It then expects the first out-of-memory outcome in
 * the chain step to be OS_PLATTRUST_CANNOTRUN.
 */
#include "trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <openssl/crypto.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_testenv.h"
#include "os_testtrust.h"

namespace {

constexpr char kTrustTestCompany[] = "Trust Test Maker";

// The real provider over a copy of the simulated scanner's driver library,
// signed in the test's own folder by certificates the test makes.
class TrustTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_szLibrary = PathOf("driver.so");
        m_szStore = PathOf("store");
        std::filesystem::copy_file(ZVS_SIMDRIVER, m_szLibrary);
        std::filesystem::create_directory(m_szStore);
    }
    void TearDown() override
    {
        m_pprovider->pfnUnload();
        OsTestEnv::TearDown();
    }

    // The outcome of one verification, with a fresh look at the store.
    uint32_t Verify(uint8_t a_blCheckDate, uint8_t a_blCheckRevocation, OsPlatTrustSigner *a_psigner)
    {
        // Unloading first drops the store read by the previous check, so certificates and CRLs
        // written since then are loaded.
        m_pprovider->pfnUnload();
        if (m_pprovider->pfnLoad(m_szStore.c_str()) != OS_STS_SUCCESS) {
            // UINT32_MAX and UINT32_MAX - 1 mark a failed load and a failed open, so a failing
            // expectation shows which step stopped.
            return UINT32_MAX;
        }
        OsPlatTrustFile *pfile = nullptr;
        OsPlatTrustIdentity identity = {};
        if (m_pprovider->pfnOpen(m_szLibrary.c_str(), &pfile, &identity) != OS_STS_SUCCESS) {
            return UINT32_MAX - 1;
        }
        // The size the open reports must equal the library's size on disk at this moment, even
        // after a case has rewritten the file.
        EXPECT_EQ(identity.u64Size, std::filesystem::file_size(m_szLibrary));
        uint32_t u32Outcome = m_pprovider->pfnVerify(pfile, a_blCheckDate, a_blCheckRevocation, a_psigner);
        m_pprovider->pfnClose(pfile);
        return u32Outcome;
    }

    const OsPlatTrustProvider *m_pprovider = OsPlatTrustGetProvider();
    std::string m_szLibrary;
    std::string m_szStore;
};

TEST_F(TrustTest, VerifiesTheSignatureAndTheSignersChain)
{
    const OsTestTrustCert ca = OsTestTrustCert::SelfSigned("Trust Test Root", true);
    const OsTestTrustCert other = OsTestTrustCert::SelfSigned("Other Root", true);
    const OsTestTrustCert good = ca.Issue(kTrustTestCompany, -1, 365, true, 2);
    const OsTestTrustCert expired = ca.Issue(kTrustTestCompany, -30, -1, true, 3);
    const OsTestTrustCert noCodeSigning = ca.Issue(kTrustTestCompany, -1, 365, false, 4);
    const OsTestTrustCert stranger = other.Issue(kTrustTestCompany, -1, 365, true, 5);
    const OsTestTrustCert wrongName = ca.Issue("Someone Else", -1, 365, true, 6);
    const OsTestTrustCert selfSigned = OsTestTrustCert::SelfSigned(kTrustTestCompany, false);
    ca.WritePem(m_szStore + "/ca.pem");
    const std::string szSignature = m_szLibrary + ".sig";
    struct Case {
        const char *szWhat;
        std::function<void()> fnPrepare;
        uint8_t blCheckDate;
        uint8_t blCheckRevocation;
        uint32_t u32Outcome;
        const char *szOrganisation; // of the signer, when the signature was read
    } acase[] = {
        {"signed", [&] { good.Sign(m_szLibrary); }, 1, 0, OS_PLATTRUST_OK, kTrustTestCompany},
        {"unsigned", [&] { std::filesystem::remove(szSignature); }, 1, 0, OS_PLATTRUST_NOSIGNATURE, ""},
        {"changed byte",
         [&] {
             good.Sign(m_szLibrary);
             std::string szData = OsTestReadFile(m_szLibrary);
             // Flipping the low bit of the middle byte after signing leaves a signature that no
             // longer matches, and no organisation is reported.
             szData[szData.size() / 2] ^= 1;
             OsTestWriteFile(m_szLibrary, szData);
         },
         1, 0, OS_PLATTRUST_BADDIGEST, ""},
        {"truncated signature",
         [&] {
             // The previous case changed a byte of the library; copying the simulated driver back
             // means this case fails through the signature alone.
             OsTestWriteFile(m_szLibrary, OsTestReadFile(ZVS_SIMDRIVER));
             good.Sign(m_szLibrary);
             // Halving the signature file leaves it unreadable, which the provider reports as a
             // bad digest rather than as unsigned.
             std::filesystem::resize_file(szSignature, std::filesystem::file_size(szSignature) / 2);
         },
         1, 0, OS_PLATTRUST_BADDIGEST, ""},
        {"signature beyond the bound",
         [&] { OsTestWriteFile(szSignature, std::string(OS_PLATTRUST_SIGNATURE_MAX + 1, '\x30')); }, 1, 0,
         OS_PLATTRUST_BADDIGEST, ""},
        {"untrusted root", [&] { stranger.Sign(m_szLibrary); }, 1, 0, OS_PLATTRUST_UNTRUSTEDROOT, kTrustTestCompany},
        {"expired", [&] { expired.Sign(m_szLibrary); }, 1, 0, OS_PLATTRUST_EXPIRED, kTrustTestCompany},
        {"expired, date not checked", [&] {}, 0, 0, OS_PLATTRUST_OK, kTrustTestCompany},
        {"not for code signing", [&] { noCodeSigning.Sign(m_szLibrary); }, 1, 0, OS_PLATTRUST_WRONGUSAGE,
         kTrustTestCompany},
        {"wrong name", [&] { wrongName.Sign(m_szLibrary); }, 1, 0, OS_PLATTRUST_OK, "Someone Else"},
        {"no CRL in the store", [&] { good.Sign(m_szLibrary); }, 1, 1, OS_PLATTRUST_REVOCATIONFAILURE,
         kTrustTestCompany},
        {"CRL without it", [&] { ca.WriteCrl(m_szStore + "/ca.crl.pem", {}); }, 1, 1, OS_PLATTRUST_OK,
         kTrustTestCompany},
        {"revoked", [&] { ca.WriteCrl(m_szStore + "/ca.crl.pem", {&good}); }, 1, 1, OS_PLATTRUST_REVOKED,
         kTrustTestCompany},
        {"self-signed in the store",
         [&] {
             // The self-signed certificate in the store is its own trusted root; the CRL from the
             // revoked case stays, but this case does not check revocation.
             selfSigned.WritePem(m_szStore + "/self.pem");
             selfSigned.Sign(m_szLibrary);
         },
         1, 0, OS_PLATTRUST_OK, kTrustTestCompany},
    };
    // Cases share the library, its signature and the store. 'expired, date not checked' verifies
    // the signature the expired case made. 'CRL without it' and 'revoked' check the good signature
    // from 'no CRL in the store', and each CRL write replaces the last.
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.szWhat);
        testcase.fnPrepare();
        OsPlatTrustSigner signer = {};
        EXPECT_EQ(Verify(testcase.blCheckDate, testcase.blCheckRevocation, &signer), testcase.u32Outcome);
        EXPECT_STREQ(signer.szOrganisation, testcase.szOrganisation);
        // An empty expected organisation means the signature was never read, so the issuer is only
        // required when a signer is named.
        if (testcase.szOrganisation[0] != '\0') {
            EXPECT_NE(signer.szIssuer[0], '\0');
        }
    }
    // One signer is reused across three checks, so each check must overwrite its flags; blValidNow
    // reports the expired certificate's dates even with the date check off and a verdict of OK.
    OsPlatTrustSigner signer = {};
    selfSigned.Sign(m_szLibrary);
    ASSERT_EQ(Verify(1, 0, &signer), OS_PLATTRUST_OK);
    EXPECT_EQ(signer.blSelfSigned, 1);
    good.Sign(m_szLibrary);
    ASSERT_EQ(Verify(0, 0, &signer), OS_PLATTRUST_OK);
    EXPECT_EQ(signer.blSelfSigned, 0);
    EXPECT_EQ(signer.blValidNow, 1);
    expired.Sign(m_szLibrary);
    ASSERT_EQ(Verify(0, 0, &signer), OS_PLATTRUST_OK);
    EXPECT_EQ(signer.blValidNow, 0);
}

TEST_F(TrustTest, StoreAndFileAreRefusedWhenUnusable)
{
    EXPECT_NE(m_pprovider->pfnLoad(PathOf("missing").c_str()), OS_STS_SUCCESS);
    OsTestWriteFile(m_szStore + "/notes.pem", "no certificate here");
    // A .pem file holding no certificate makes the whole load fail with OS_STS_FAIL rather than
    // being skipped.
    EXPECT_EQ(m_pprovider->pfnLoad(m_szStore.c_str()), OS_STS_FAIL);
    OsPlatTrustFile *pfile = nullptr;
    OsPlatTrustIdentity identity = {};
    std::filesystem::create_symlink(m_szLibrary, PathOf("link.so"));
    // A link to the library is refused even though its target opens, a missing file gives
    // OS_STS_FILENOTFOUND, and a folder is refused; none of them leaves a file pointer behind.
    EXPECT_NE(m_pprovider->pfnOpen(PathOf("link.so").c_str(), &pfile, &identity), OS_STS_SUCCESS);
    EXPECT_EQ(m_pprovider->pfnOpen(PathOf("missing.so").c_str(), &pfile, &identity), OS_STS_FILENOTFOUND);
    EXPECT_NE(m_pprovider->pfnOpen(m_szStore.c_str(), &pfile, &identity), OS_STS_SUCCESS);
    EXPECT_EQ(pfile, nullptr);
}

// Allocations through OpenSSL fail from the armed count on, for good.
long s_lTrustTestAllocations = -1;

// Decides one allocation: at -1 every allocation passes, a positive count lets that many more
// pass, and at 0 all later ones fail. Armed with 2, the first two pass (2 to 1, then 1 to 0), and
// the third and every one after fail.
bool TrustTestAllocationFails()
{
    if (s_lTrustTestAllocations < 0) {
        return false;
    }
    if (s_lTrustTestAllocations == 0) {
        return true;
    }
    --s_lTrustTestAllocations;
    return false;
}

void *TrustTestMalloc(size_t a_sizet, const char *, int)
{
    return TrustTestAllocationFails() ? nullptr : malloc(a_sizet);
}

void *TrustTestRealloc(void *a_pv, size_t a_sizet, const char *, int)
{
    return TrustTestAllocationFails() ? nullptr : realloc(a_pv, a_sizet);
}

// Frees are never failed, so memory taken before the count ran out is still given back.
void TrustTestFree(void *a_pv, const char *, int)
{
    free(a_pv);
}

constexpr char kTrustTestChild[] = "OSTEST_TRUST_CHILD"; // the fixture clears ZVS_ variables
// The child's exit code that the parent turns into a skip; the child's failures use 1, 3, 4 and 6.
constexpr int kTrustTestSkip = 77;

// The child: every allocation from the n-th on fails, for n = 0, 1, ...
// until the check runs whole. Reading the signature may fail for want of
// memory as a bad signature; the chain's step begins by making its store
// and context, and failing there is no verdict. (Deeper in, OpenSSL 3.0
// reports a lookup that could not allocate as a missing issuer, which no
// caller can tell apart.)
int TrustTestAllocationChild(const std::string &a_szLibrary, const std::string &a_szStore)
{
    // CRYPTO_set_mem_functions refuses once OpenSSL has already allocated, and then the child can
    // only report a skip.
    if (CRYPTO_set_mem_functions(TrustTestMalloc, TrustTestRealloc, TrustTestFree) != 1) {
        return kTrustTestSkip;
    }
    const OsTestTrustCert ca = OsTestTrustCert::SelfSigned("Trust Test Root", true);
    ca.WritePem(a_szStore + "/ca.pem");
    ca.Issue(kTrustTestCompany, -1, 365, true, 2).Sign(a_szLibrary);
    const OsPlatTrustProvider *pprovider = OsPlatTrustGetProvider();
    if (pprovider->pfnLoad(a_szStore.c_str()) != OS_STS_SUCCESS) {
        return 3;
    }
    // One whole run first: OpenSSL's one-time set-ups stay failed once they
    // fail.
    uint32_t u32FirstOfChain = OS_PLATTRUST_OK;
    // lAllowed -1 is the unarmed run; after it, 0, 1, 2 and so on allocations are allowed before
    // failures start, until a run ends OK.
    for (long lAllowed = -1; lAllowed < 100000; ++lAllowed) {
        OsPlatTrustFile *pfile = nullptr;
        OsPlatTrustIdentity identity = {};
        if (pprovider->pfnOpen(a_szLibrary.c_str(), &pfile, &identity) != OS_STS_SUCCESS) {
            return 4;
        }
        OsPlatTrustSigner signer = {};
        // The count is armed only around pfnVerify and disarmed before pfnClose, so the open and
        // close never run short of memory.
        s_lTrustTestAllocations = lAllowed;
        uint32_t u32Outcome = pprovider->pfnVerify(pfile, 1, 0, &signer);
        s_lTrustTestAllocations = -1;
        pprovider->pfnClose(pfile);
        // The first armed run that ends OK means every earlier failure point was tried. The child
        // passes only if the first outcome other than OK and BADDIGEST was CANNOTRUN; it returns 1
        // if that outcome was another verdict or never came.
        if (u32Outcome == OS_PLATTRUST_OK && lAllowed >= 0) {
            return u32FirstOfChain == OS_PLATTRUST_CANNOTRUN ? 0 : 1;
        }
        // BADDIGEST is passed over because running out of memory while reading the signature may
        // show as a bad signature.
        if (u32Outcome != OS_PLATTRUST_OK && u32Outcome != OS_PLATTRUST_BADDIGEST &&
            u32FirstOfChain == OS_PLATTRUST_OK) {
            u32FirstOfChain = u32Outcome;
            fprintf(stderr, "the chain's first failed allocation (%ld) gave %08x\n", lAllowed, u32Outcome);
        }
    }
    // Even 100000 permitted allocations never let the check run whole.
    return 6;
}

// OpenSSL takes its allocator only before its first allocation, so the
// check runs in a fresh copy of this program that runs this test alone.
TEST_F(TrustTest, FailedAllocationIsNoVerdict)
{
    // The spawned copy finds the marker and runs the child loop instead of the test. It leaves by
    // _exit, so gtest writes no result of its own; fflush comes first because _exit does not flush
    // stdio buffers.
    if (getenv(kTrustTestChild) != nullptr) {
        fflush(nullptr);
        _exit(TrustTestAllocationChild(m_szLibrary, m_szStore));
    }
    const ::testing::TestInfo *ptestinfo = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter names this test alone, so the copy runs no other test that could make OpenSSL
    // allocate first.
    std::string szFilter = std::string("--gtest_filter=") + ptestinfo->test_suite_name() + "." + ptestinfo->name();
    char *apszArgv[] = {const_cast<char *>("/proc/self/exe"), szFilter.data(), nullptr};
    // The marker comes first, then a copy of the whole current environment; apszEnv points into
    // these strings, so aszEnv must outlive the spawn.
    std::vector<std::string> aszEnv = {std::string(kTrustTestChild) + "=1"};
    for (char **ppsz = environ; *ppsz != nullptr; ++ppsz) {
        aszEnv.emplace_back(*ppsz);
    }
    std::vector<char *> apszEnv;
    for (std::string &sz : aszEnv) {
        apszEnv.push_back(sz.data());
    }
    apszEnv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, apszArgv, apszEnv.data()), 0);
    int lStatus = 0;
    // Polls every 100000 microseconds for up to 1200 rounds, 120 seconds in all, and kills the
    // child on the last round so a hung child ends as a failure.
    for (int i = 0; i < 1200 && waitpid(pid, &lStatus, WNOHANG) != pid; ++i) {
        usleep(100000);
        if (i == 1199) {
            kill(pid, SIGKILL);
            waitpid(pid, &lStatus, 0);
        }
    }
    ASSERT_TRUE(WIFEXITED(lStatus)) << "the child did not end by itself";
    if (WEXITSTATUS(lStatus) == kTrustTestSkip) {
        GTEST_SKIP() << "OpenSSL allocated before the test could give it an allocator";
    }
    EXPECT_EQ(WEXITSTATUS(lStatus), 0);
}

} // namespace
