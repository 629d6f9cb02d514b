/*
 * Tests OsFileVerifyTrust against a scripted trust provider and, in one test, against the real
 * provider with certificates made on the fly. The fake provider kTrustTestProvider reads its
 * answers from the TrustTestFake that s_pfake points to and records how it was called. Each
 * TrustFakeTest therefore sets s_pfake before installing the provider and clears it only after
 * teardown. Tests change m_fake between calls, then check the returned status, the counted opens
 * and verifications, the flags that reached the provider and the log lines. Forget unloads the
 * trust state and installs the fake again, so remembered verdicts go but the script stays.
 */
#include "os_cosfiletrust.h"

#include <filesystem>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dynlib.h"
#include "knownfolder.h"
#include "module.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_cosstring.h"
#include "os_testenv.h"
#include "os_testtrust.h"
#include "trust.h"

namespace {

// Debug mask set on g_poslog so the trust check writes its failure lines; with mask 0 the first
// test shows the same lines are absent.
constexpr uint32_t kTrustTestDebug = 0x8000;

// A provider the test scripts: what the store, the open and the
// verification answer, and what it was asked.
struct TrustTestFake {
    // Answer of the provider's load entry; anything but success fails the check before any
    // verification runs.
    EOSSTS eosstsLoad = OS_STS_SUCCESS;
    // Verdict returned by every verification call.
    uint32_t u32Outcome = OS_PLATTRUST_OK;
    // Copied out to the caller on every verification, whatever the verdict.
    OsPlatTrustSigner signer = {};
    // Counts of open and verify calls; tests compare them to see whether a remembered verdict
    // skipped the provider.
    int lOpens = 0;
    int lVerifies = 0;
    // Flags seen by the most recent verification.
    uint8_t blCheckDate = 0;
    uint8_t blCheckRevocation = 0;
    // Path given to the most recent open.
    std::string szOpened;
};

// A global because the provider entries are captureless lambdas used as function pointers and
// cannot capture the fake; it is null outside a TrustFakeTest.
TrustTestFake *s_pfake = nullptr;

// Heap object whose address serves as the opaque file handle between open, verify and close.
struct OsPlatTrustFileFake {
    int lUnused;
};

// The lambdas fill the table in its declared order: load returns eosstsLoad, the second entry does
// nothing, open reports the real file's identity, close frees the handle, and verify records its
// flags and hands back the scripted signer and outcome.
const OsPlatTrustProvider kTrustTestProvider = {
    [](const char *) { return s_pfake->eosstsLoad; },
    [] {},
    [](const char *a_szPath, OsPlatTrustFile **a_ppfile, OsPlatTrustIdentity *a_pidentity) {
        // Counted before the existence check, so a missing file still adds an open.
        ++s_pfake->lOpens;
        s_pfake->szOpened = a_szPath;
        // The identity of the real file, so that the cache name follows it.
        std::error_code ec;
        // The error_code overload makes a bad path report false instead of throwing.
        if (!std::filesystem::exists(a_szPath, ec)) {
            // Neither the handle nor the identity is written on this path.
            return OS_STS_FILENOTFOUND;
        }
        *a_pidentity = {1, 42, std::filesystem::file_size(a_szPath),
                        std::filesystem::last_write_time(a_szPath).time_since_epoch().count(), 0};
        *a_ppfile = reinterpret_cast<OsPlatTrustFile *>(new OsPlatTrustFileFake{0});
        return OS_STS_SUCCESS;
    },
    [](OsPlatTrustFile *a_pfile) { delete reinterpret_cast<OsPlatTrustFileFake *>(a_pfile); },
    [](OsPlatTrustFile *, uint8_t a_blCheckDate, uint8_t a_blCheckRevocation, OsPlatTrustSigner *a_psigner) {
        // Flags and counter are recorded before the signer is copied out, for every outcome.
        ++s_pfake->lVerifies;
        s_pfake->blCheckDate = a_blCheckDate;
        s_pfake->blCheckRevocation = a_blCheckRevocation;
        *a_psigner = s_pfake->signer;
        return s_pfake->u32Outcome;
    },
};

// Builds a signer that passes the name checks: the given organisation, a non-empty issuer, not
// self-signed (left zero) and valid now; SStrCpy is bounded by each field's size.
OsPlatTrustSigner TrustTestSigner(const char *a_szOrganisation)
{
    OsPlatTrustSigner signer = {};
    SStrCpy(signer.szOrganisation, sizeof(signer.szOrganisation), a_szOrganisation);
    SStrCpy(signer.szIssuer, sizeof(signer.szIssuer), "/O=Trust Test Root");
    signer.blValidNow = 1;
    return signer;
}

// Shared fixture: writes a placeholder library file and sets the configured application to
// bin/Scan-Tool under the test folder; that program file itself is only written by the policy
// tests.
class TrustTestBase : public OsTestStartedEnv {
protected:
    TrustTestBase() : OsTestStartedEnv(false) {}

    void SetUp() override
    {
        // Stops SetUp here if the base environment failed to start.
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        m_szLibrary = PathOf("lib.so");
        OsTestWriteFile(m_szLibrary, "library bytes");
        // Policy items compare their program entries against this configured path.
        SetCfg(OS_CFGTAG_APPLICATION, PathOf("bin/Scan-Tool"));
    }
    void TearDown() override
    {
        OsTestStartedEnv::TearDown();
    }

    static bool Logged(const std::string &a_szText) { return OsTestLogContains(a_szText); }

    std::string m_szLibrary;
};

class TrustFakeTest : public TrustTestBase {
protected:
    void SetUp() override
    {
        TrustTestBase::SetUp();
        // A signer naming the default company, so Check() with no company passes.
        m_fake.signer = TrustTestSigner(OS_FILETRUST_DEFAULTCOMPANY);
        s_pfake = &m_fake;
        // Installed only after s_pfake is set, so no provider entry runs against a null fake.
        OsPlatTrustSetProvider(&kTrustTestProvider);
    }
    void TearDown() override
    {
        TrustTestBase::TearDown();
        s_pfake = nullptr;
    }

    // Checks the placeholder library with dates on, revocation off, no policy and no
    // disable-scanning output.
    EOSSTS Check(const char *a_szCompany = nullptr)
    {
        return OsFileVerifyTrust(m_szLibrary.c_str(), a_szCompany, 1, 0, nullptr, nullptr);
    }
    // Forgets the files found trusted, keeping the fake.
    void Forget()
    {
        OsFileTrustUnload();
        OsPlatTrustSetProvider(&kTrustTestProvider);
    }

    TrustTestFake m_fake;
};

// Every refusal of the provider is 258; with debug bit 0x8000 it is logged
// by its name, or by its number.
TEST_F(TrustFakeTest, ProviderRefusalsAre258WithTheirLines)
{
    // Each provider outcome with the log line its refusal must produce.
    struct Case {
        uint32_t u32Outcome;
        const char *szLine;
    } acase[] = {
        {OS_PLATTRUST_NOSIGNATURE, "winverifytrust(TRUST_E_NOSIGNATURE) failed..."},
        {OS_PLATTRUST_EXPLICITDISTRUST, "winverifytrust(TRUST_E_EXPLICIT_DISTRUST) failed..."},
        {OS_PLATTRUST_SUBJECTNOTTRUSTED, "winverifytrust(TRUST_E_SUBJECT_NOT_TRUSTED) failed..."},
        {OS_PLATTRUST_SECURITYSETTINGS, "winverifytrust(CRYPT_E_SECURITY_SETTINGS) failed..."},
        {OS_PLATTRUST_UNTRUSTEDROOT, "winverifytrust(CERT_E_UNTRUSTEDROOT) failed..."},
        {OS_PLATTRUST_BADDIGEST, "winverifytrust failed...80096010"},
        {OS_PLATTRUST_EXPIRED, "winverifytrust failed...800b0101"},
        {OS_PLATTRUST_REVOKED, "winverifytrust failed...800b010c"},
        {OS_PLATTRUST_REVOCATIONFAILURE, "winverifytrust failed...800b010e"},
    };
    // Each outcome runs twice; the status is the same both times and only the logging differs.
    for (bool blDebug : {false, true}) {
        g_poslog->SetDebug(blDebug ? kTrustTestDebug : 0);
        for (const Case &testcase : acase) {
            SCOPED_TRACE(testcase.szLine);
            m_fake.u32Outcome = testcase.u32Outcome;
            EXPECT_EQ(Check(), OS_STS_ACCESSDENIED);
            EXPECT_EQ(Logged(testcase.szLine), blDebug);
        }
    }
    // Back to OK the same file passes, so none of the refusals was remembered.
    m_fake.u32Outcome = OS_PLATTRUST_OK;
    EXPECT_EQ(Check(), OS_STS_SUCCESS);
}

// Only a signer that names the company as its whole organisation, has an
// issuer, is not its own issuer and (when dates count) is valid now passes.
TEST_F(TrustFakeTest, SignerMustNameTheCompany)
{
    g_poslog->SetDebug(kTrustTestDebug);
    // A 64-character name; with it as the company the check fails with OS_STS_FAIL rather than a
    // refusal.
    const std::string szLong(64, 'a');
    struct Case {
        const char *szWhat;
        const char *szCompany;
        OsPlatTrustSigner signer;
        uint8_t blCheckDate;
        EOSSTS eossts;
    } acase[] = {
        {"default company", nullptr, TrustTestSigner(OS_FILETRUST_DEFAULTCOMPANY), 1, OS_STS_SUCCESS},
        {"given company", "Acme", TrustTestSigner("Acme"), 1, OS_STS_SUCCESS},
        {"other company", "Acme", TrustTestSigner("Acme Two"), 1, OS_STS_ACCESSDENIED},
        {"part of the name", "Acme", TrustTestSigner("O=Acme"), 1, OS_STS_ACCESSDENIED},
        {"letter case", "Acme", TrustTestSigner("ACME"), 1, OS_STS_ACCESSDENIED},
        // Every certificate without a name would carry the empty one.
        {"empty company", "", TrustTestSigner(""), 1, OS_STS_FAIL},
        {"company too long", szLong.c_str(), TrustTestSigner(szLong.c_str()), 1, OS_STS_FAIL},
    };
    // Empty and overlong companies give OS_STS_FAIL, treated as bad input, while a mismatching
    // signer gives OS_STS_ACCESSDENIED.
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.szWhat);
        // Without this a verdict remembered from an earlier case would answer instead of the new
        // signer.
        Forget();
        m_fake.signer = testcase.signer;
        EXPECT_EQ(OsFileVerifyTrust(m_szLibrary.c_str(), testcase.szCompany, testcase.blCheckDate, 0, nullptr, nullptr),
                  testcase.eossts);
    }
    OsPlatTrustSigner signer = TrustTestSigner("Acme");
    // An empty issuer alone turns a matching organisation into a refusal.
    signer.szIssuer[0] = '\0';
    m_fake.signer = signer;
    Forget();
    EXPECT_EQ(Check("Acme"), OS_STS_ACCESSDENIED);
    signer = TrustTestSigner("Acme");
    // No Forget is needed around these two calls: the denied call remembers nothing, and with
    // dates off the same signer then verifies and passes.
    signer.blValidNow = 0;
    m_fake.signer = signer;
    EXPECT_EQ(OsFileVerifyTrust(m_szLibrary.c_str(), "Acme", 1, 0, nullptr, nullptr), OS_STS_ACCESSDENIED);
    EXPECT_EQ(OsFileVerifyTrust(m_szLibrary.c_str(), "Acme", 0, 0, nullptr, nullptr), OS_STS_SUCCESS);
    signer = TrustTestSigner("Acme");
    // A self-signed signer is refused even though its name matches.
    signer.blSelfSigned = 1;
    m_fake.signer = signer;
    Forget();
    EXPECT_EQ(Check("Acme"), OS_STS_ACCESSDENIED);
    EXPECT_TRUE(Logged("wthelpercertisselfsigned() succeeded..."));
}

TEST_F(TrustFakeTest, CheckThatCannotRunIs1)
{
    // A failing load stops the check before any open or verification.
    m_fake.eosstsLoad = OS_STS_FAIL;
    EXPECT_EQ(Check(), OS_STS_FAIL);
    EXPECT_TRUE(Logged("LoadLibrary failed..."));
    EXPECT_EQ(m_fake.lVerifies, 0);
    // A verification that could not run gives no verdict, and nothing is
    // remembered.
    m_fake.eosstsLoad = OS_STS_SUCCESS;
    // OS_PLATTRUST_CANNOTRUN gives OS_STS_FAIL, not a refusal.
    m_fake.u32Outcome = OS_PLATTRUST_CANNOTRUN;
    EXPECT_EQ(Check(), OS_STS_FAIL);
    EXPECT_TRUE(Logged("calloc failed..."));
    m_fake.u32Outcome = OS_PLATTRUST_OK;
    EXPECT_EQ(Check(), OS_STS_SUCCESS);
    // Two verifications: the one that could not run and the passing one, since the failure left
    // nothing remembered.
    EXPECT_EQ(m_fake.lVerifies, 2);
}

// A trusted file is remembered under its identity, the company and the
// flags: the same check again skips the verification, a change of any of
// them verifies anew, and the unload forgets.
TEST_F(TrustFakeTest, TrustedFileIsRemembered)
{
    m_fake.signer = TrustTestSigner("Acme");
    ASSERT_EQ(Check("Acme"), OS_STS_SUCCESS);
    // Served from memory: the count stays at 1.
    ASSERT_EQ(Check("Acme"), OS_STS_SUCCESS);
    EXPECT_EQ(m_fake.lVerifies, 1);
    m_fake.signer = TrustTestSigner("Other");
    // Another company is a different key, so it verifies again: 2.
    EXPECT_EQ(Check("Other"), OS_STS_SUCCESS);
    EXPECT_EQ(m_fake.lVerifies, 2);
    m_fake.u32Outcome = OS_PLATTRUST_BADDIGEST;
    // Same file and company but dates off is a different key too, so it verifies (3) and the bad
    // digest refuses it.
    EXPECT_EQ(OsFileVerifyTrust(m_szLibrary.c_str(), "Acme", 0, 0, nullptr, nullptr), OS_STS_ACCESSDENIED);
    EXPECT_EQ(m_fake.lVerifies, 3);
    // Longer content changes the file size and write time the fake reports as identity, so the
    // remembered Acme entry no longer applies and it verifies again (4).
    OsTestWriteFile(m_szLibrary, "changed library bytes");
    EXPECT_EQ(Check("Acme"), OS_STS_ACCESSDENIED);
    EXPECT_EQ(m_fake.lVerifies, 4);
    // After the unload even the earlier trusted Other check verifies again: 5.
    Forget();
    m_fake.u32Outcome = OS_PLATTRUST_OK;
    m_fake.signer = TrustTestSigner("Other");
    EXPECT_EQ(Check("Other"), OS_STS_SUCCESS);
    EXPECT_EQ(m_fake.lVerifies, 5);
}

TEST_F(TrustFakeTest, NullLibraryIsTheDriverPath)
{
    // With a null library the check opens the configured driver path, and the revocation flag
    // passed here reaches the provider.
    SetCfg(OS_CFGTAG_DRIVERPATH, m_szLibrary);
    EXPECT_EQ(OsFileVerifyTrust(nullptr, nullptr, 1, 1, nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(m_fake.szOpened, m_szLibrary);
    EXPECT_EQ(m_fake.blCheckRevocation, 1);
}

// The policy walk: the items in order until one passes.
TEST_F(TrustFakeTest, PolicyItemsDecide)
{
    const std::string szApp = PathOf("bin/Scan-Tool");
    std::filesystem::create_directories(PathOf("bin"));
    OsTestWriteFile(szApp, "x");
    // The loaded simulated driver is what the dll item naming driver.dll finds loaded.
    void *hDriver = OsPlatLoadLibrary(ZVS_SIMDRIVER);
    ASSERT_NE(hDriver, nullptr);
    auto fnItem = [](const std::string &a_szBody) { return "<item>" + a_szBody + "</item>"; };
    auto fnPolicy = [](const std::string &a_szItems) {
        return "<policy><validate>" + a_szItems + "</validate></policy>";
    };
    m_fake.signer = TrustTestSigner("Acme");
    struct Case {
        const char *szWhat;
        std::string szPolicy;
        EOSSTS eossts;
        uint8_t blDisableScanning;
    } acase[] = {
        {"empty validate", fnPolicy(""), OS_STS_SUCCESS, 7},
        {"no validate", "<policy/>", OS_STS_SUCCESS, 7},
        {"missing resource", "NoSuchPolicy", OS_STS_SUCCESS, 7},
        {"program equal ignoring case", fnPolicy(fnItem("<program>" + PathOf("BIN/scan-tool") + "</program>")),
         OS_STS_SUCCESS, 0},
        {"program differs", fnPolicy(fnItem("<program>" + PathOf("bin/Other") + "</program>")), OS_STS_ACCESSDENIED,
         0},
        {"no program", fnPolicy(fnItem("<disablescanning>true</disablescanning>")), OS_STS_ACCESSDENIED, 1},
        {"dll not loaded", fnPolicy(fnItem("<program>" + szApp + "</program><dll>absent.dll</dll>")),
         OS_STS_ACCESSDENIED, 0},
        {"dll loaded", fnPolicy(fnItem("<program>" + szApp + "</program><dll>driver.dll</dll>")), OS_STS_SUCCESS, 0},
        {"second item passes",
         fnPolicy(fnItem("<program>x</program><disablescanning>true</disablescanning>") +
                  fnItem("<program><![CDATA[" + szApp + "]]></program>")),
         OS_STS_SUCCESS, 0},
        {"disable scanning",
         fnPolicy(fnItem("<program>" + szApp + "</program><disablescanning>true</disablescanning>")), OS_STS_SUCCESS,
         1},
        {"signature, program contained", fnPolicy(fnItem("<program>scan-</program><signature>Acme</signature>")),
         OS_STS_SUCCESS, 0},
        {"signature, program pattern", fnPolicy(fnItem("<program>*/Scan-T??l</program><signature>Acme</signature>")),
         OS_STS_SUCCESS, 0},
        {"signature, other program", fnPolicy(fnItem("<program>other</program><signature>Acme</signature>")),
         OS_STS_ACCESSDENIED, 0},
        {"signature, other signer", fnPolicy(fnItem("<signature>Other</signature>")), OS_STS_ACCESSDENIED, 0},
        {"item too long", fnPolicy(fnItem("<program>" + std::string(1020, 'x') + "</program>")), OS_STS_ACCESSDENIED,
         7},
        {"item not closed", fnPolicy("<item><program>" + szApp + "</program>"), OS_STS_ACCESSDENIED, 7},
    };
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.szWhat);
        uint8_t blDisableScanning = 7;
        m_fake.lOpens = 0;
        // Same flags for every case: dates and revocation on.
        EXPECT_EQ(OsFileVerifyTrust("DON'T TEST THIS DLL", nullptr, 1, 1, testcase.szPolicy.c_str(),
                                    &blDisableScanning),
                  testcase.eossts);
        EXPECT_EQ(blDisableScanning, testcase.blDisableScanning);
        // Signature cases verify the application and so open it; only the other cases must leave
        // the open count at zero.
        if (std::string(testcase.szWhat).rfind("signature", 0) != 0) {
            EXPECT_EQ(m_fake.lOpens, 0) << "the placeholder library is never opened";
        }
    }
    EXPECT_TRUE(Logged("buffer overflow...<<item>"));
    OsPlatFreeLibrary(hDriver);
    // The {system32} item is matched against an application under the system folder, ignoring
    // letter case and the doubled slash.
    char szSystem[512] = {};
    ASSERT_EQ(OsPlatGetFolderPath(OS_PLAT_CSIDL_SYSTEM, szSystem, sizeof(szSystem)), OS_STS_SUCCESS);
    SetCfg(OS_CFGTAG_APPLICATION, std::string(szSystem) + "/scan");
    EXPECT_EQ(OsFileVerifyTrust("x", nullptr, 1, 1, fnPolicy(fnItem("<program>{system32}//SCAN</program>")).c_str(),
                                nullptr),
              OS_STS_SUCCESS);
}

// A signature item checks the application with the item's flags: empty or
// "true" is on, anything else off.
TEST_F(TrustFakeTest, PolicyFlagsReachTheCheck)
{
    // Signature items verify this application file, so it must exist for the fake's open to
    // succeed.
    const std::string szApp = PathOf("bin/Scan-Tool");
    std::filesystem::create_directories(PathOf("bin"));
    OsTestWriteFile(szApp, "x");
    m_fake.signer = TrustTestSigner("Acme");
    struct Case {
        const char *szFlags;
        uint8_t blCheckDate;
        uint8_t blCheckRevocation;
    } acase[] = {
        {"", 1, 1},
        {"<checkdate>true</checkdate><checkrevocation>false</checkrevocation>", 1, 0},
        {"<checkdate>TRUE</checkdate><checkrevocation></checkrevocation>", 0, 1},
    };
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.szFlags);
        // A validate block without the policy wrapper is accepted as well.
        std::string szPolicy = std::string("<validate><item><signature>Acme</signature>") + testcase.szFlags +
                               "</item></validate>";
        // Forget so each case verifies and records its own flags instead of hitting a remembered
        // verdict.
        Forget();
        // The call's own date and revocation arguments are 0, so the flags seen by the provider
        // come from the item.
        EXPECT_EQ(OsFileVerifyTrust("DON'T TEST THIS DLL", nullptr, 0, 0, szPolicy.c_str(), nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(m_fake.szOpened, szApp);
        EXPECT_EQ(m_fake.blCheckDate, testcase.blCheckDate);
        EXPECT_EQ(m_fake.blCheckRevocation, testcase.blCheckRevocation);
    }
}

// The real provider end to end, over a store under the system root: a
// library signed by the project's signer passes, and the refusals are 258
// without the library ever being loaded.
class TrustRealTest : public TrustTestBase {};

TEST_F(TrustRealTest, SignedLibraryPassesOthersAreRefused)
{
    // The real provider reads its roots from a trust folder under the configured system directory.
    const std::string szStore = std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY)) + "/trust";
    std::filesystem::create_directories(szStore);
    const OsTestTrustCert ca = OsTestTrustCert::SelfSigned("Trust Test Root", true);
    ca.WritePem(szStore + "/root.pem");
    const OsTestTrustCert signer = ca.Issue(OS_FILETRUST_DEFAULTCOMPANY, -1, 365, true, 2);
    const OsTestTrustCert other = ca.Issue("Someone Else", -1, 365, true, 3);
    g_poslog->SetDebug(kTrustTestDebug);
    std::filesystem::copy_file(ZVS_SIMDRIVER, PathOf("driver.so"), std::filesystem::copy_options::overwrite_existing);
    const std::string szDriver = PathOf("driver.so");
    // Unsigned, then signed by the wrong signer: both are refused.
    EXPECT_EQ(OsFileVerifyTrust(szDriver.c_str(), nullptr, 1, 0, nullptr, nullptr), OS_STS_ACCESSDENIED);
    EXPECT_TRUE(Logged("winverifytrust(TRUST_E_NOSIGNATURE) failed..."));
    ASSERT_TRUE(other.Sign(szDriver));
    EXPECT_EQ(OsFileVerifyTrust(szDriver.c_str(), nullptr, 1, 0, nullptr, nullptr), OS_STS_ACCESSDENIED);
    ASSERT_TRUE(signer.Sign(szDriver));
    EXPECT_EQ(OsFileVerifyTrust(szDriver.c_str(), nullptr, 1, 0, nullptr, nullptr), OS_STS_SUCCESS);
    std::string szData = OsTestReadFile(szDriver);
    // Flipping one bit after signing breaks the digest, which the log reports by its number.
    szData[100] ^= 1;
    OsTestWriteFile(szDriver, szData);
    EXPECT_EQ(OsFileVerifyTrust(szDriver.c_str(), nullptr, 1, 0, nullptr, nullptr), OS_STS_ACCESSDENIED);
    EXPECT_TRUE(Logged("winverifytrust failed...80096010"));
    // None of the checks loaded the library it verified.
    EXPECT_FALSE(OsPlatModuleLoaded("driver.so"));
}

} // namespace
