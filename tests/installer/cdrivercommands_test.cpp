/*
 * Tests for CDriverCommands, which formats each driver call as a framed XML task and hands it to
 * the entry point given to InitEntryPoint; FakeDriverEntry records every task in s_vecTasks and
 * answers with s_pszReply. They cover the exact bytes and rising ids of a full download session,
 * how replies are judged, handling of a null reply, and refusal or CDATA wrapping of package
 * paths. They also cover DriverLibraryPath, including the trusted-prefix length it reports, and
 * how the debug setting in the configuration picks the logging value.
 */
#include "cdrivercommands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosservices.h"
#include "os_testenv.h"

namespace {

// A reply the tests treat as success; SetUp restores it before each test.
constexpr char REPLY_SUCCESS[] =
    "<task bytes='00000000000000000129' id='00000000000000000000' reply='00000000000000000000'>\n"
    "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>\n";

// Every task sent through FakeDriverEntry, in order; SetUp clears it.
std::vector<std::string> s_vecTasks;
const char *s_pszReply = REPLY_SUCCESS;

// Records the task text and returns whatever reply the current test has set, including nullptr.
const char *FakeDriverEntry(const char *a_szTask)
{
    s_vecTasks.emplace_back(a_szTask);
    return s_pszReply;
}

// The header the writer puts before a task of that length and id.
std::string Header(size_t a_sizetBytes, int a_lId)
{
    // The formatted header is 91 characters: three 20-digit zero-padded fields plus their fixed
    // framing, so 128 bytes is enough.
    char szHeader[128];
    snprintf(szHeader, sizeof(szHeader), "<task bytes='%020zu' id='%020d' reply='00000000000000000000'>\n",
             a_sizetBytes, a_lId);
    return szHeader;
}

// A whole task: the header, the body, the trailer.
std::string Task(const std::string &a_szBody, int a_lId)
{
    // The bytes field counts the whole task: the 91-character header, the body, and the
    // 8-character "</task>\n" trailer.
    size_t sizetBytes = 91 + a_szBody.size() + 8;
    return Header(sizetBytes, a_lId) + a_szBody + "</task>\n";
}

class CDriverCommandsTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        s_vecTasks.clear();
        s_pszReply = REPLY_SUCCESS;
        // The task writer takes its buffer from the memory manager.
        m_pdrivercommands = std::make_unique<CDriverCommands>();
        // The entry point must be set before any call that sends a task.
        ASSERT_EQ(m_pdrivercommands->InitEntryPoint(FakeDriverEntry), 0);
    }
    void TearDown() override
    {
        // Destroys the commands object before the services stop, since its task buffer belongs to
        // the memory manager.
        m_pdrivercommands.reset();
        OsTestServicesEnv::TearDown();
    }

    std::unique_ptr<CDriverCommands> m_pdrivercommands;
};

} // namespace

TEST_F(CDriverCommandsTest, SessionSendsEveryTaskByteForByteWithRisingIds)
{
    // The package file's size, 1234 bytes, is expected to appear as datasize in the downloadbegin
    // task.
    std::string szPackage = PathOf("t7300_221203.fwpkg");
    OsTestWriteFile(szPackage, std::string(1234, 'x'));
    // Each call sends exactly one task, and ids are expected to count up from 1 in call order.
    EXPECT_EQ(m_pdrivercommands->InterfaceOpen(), 0);
    EXPECT_EQ(m_pdrivercommands->SessionBegin(), 0);
    EXPECT_EQ(m_pdrivercommands->DownloadBegin(szPackage.c_str()), 0);
    EXPECT_EQ(m_pdrivercommands->DownloadRun(), 0);
    EXPECT_EQ(m_pdrivercommands->DownloadEnd(), 0);
    EXPECT_EQ(m_pdrivercommands->SessionEnd(), 0);
    EXPECT_EQ(m_pdrivercommands->InterfaceClose(), 0);
    // Without a configuration the level is empty, which logs "custom".
    const std::vector<std::string> vecExpected = {
        Task("\t<interfaceopen>\n\t\t<callername>flashtender</callername>\n"
             "\t\t<versioncallername></versioncallername>\n\t\t<debug>\n\t\t\t<logging>custom</logging>\n"
             "\t\t\t<logginglevel></logginglevel>\n\t\t\t<imagesfromscanner>off</imagesfromscanner>\n"
             "\t\t\t<imagestoapp>off</imagestoapp>\n\t\t</debug>\n\t\t<simulate>\n"
             "\t\t\t<simulation>false</simulation>\n\t\t</simulate>\n\t</interfaceopen>\n",
             1),
        Task("\t<sessionbegin>\n\t\t<monitorbuttonevents>false</monitorbuttonevents>\n"
             "\t\t<language>auto</language>\n\t\t<ui>none</ui>\n\t\t<profileitem>\n"
             "\t\t\t<value><![CDATA[Default]]></value>\n\t\t</profileitem>\n"
             "\t\t<compressionallowed>true</compressionallowed>\n\t</sessionbegin>\n",
             2),
        Task("\t<downloadbegin>\n\t\t<datafile>\n\t\t\t<filename>" + szPackage +
                 "</filename>\n\t\t\t<datasize>1234</datasize>\n\t\t\t<dataoffset>0</dataoffset>\n"
                 "\t\t</datafile>\n\t</downloadbegin>\n",
             3),
        Task("\t<downloadrun>\n\t</downloadrun>\n", 4),
        Task("\t<downloadend>\n\t</downloadend>\n", 5),
        Task("\t<sessionend>\n\t</sessionend>\n", 6),
        Task("\t<interfaceclose>\n\t</interfaceclose>\n", 7),
    };
    ASSERT_EQ(s_vecTasks.size(), vecExpected.size());
    for (size_t sizet = 0; sizet < vecExpected.size(); ++sizet) {
        EXPECT_EQ(s_vecTasks[sizet], vecExpected[sizet]) << sizet;
    }
    // The exact length of the sessionbegin task, framing included, ties the bytes field to what is
    // actually sent.
    EXPECT_EQ(s_vecTasks[1].size(), 346u);
}

TEST_F(CDriverCommandsTest, CheckReplyLooksAtStructureOnly)
{
    struct Case {
        const char *szReply;
        int32_t lExpected;
    };
    // Only structure is judged. The root's name does not matter, and success must be the exact,
    // case-sensitive text directly inside reportstatus or inside one of its children. Any such
    // occurrence counts, even beside a status of fail. A status outside reportstatus, trailing
    // whitespace, non-XML, an empty reply and nullptr all give 1.
    const Case acase[] = {
        {REPLY_SUCCESS, 0},
        {"<task><reportstatus><other>success</other><status>fail</status></reportstatus></task>", 0},
        {"<whatever id='7'><reportstatus><status>success</status></reportstatus></whatever>", 0},
        {"<task><reportstatus>success</reportstatus></task>", 0},
        {"<task><status>success</status></task>", 1},
        {"<task><reportstatus><status>Success</status></reportstatus></task>", 1},
        {"<task><reportstatus><status>success </status></reportstatus></task>", 1},
        {"<task><reportstatus><status>fail</status></reportstatus></task>", 1},
        {"<task></task>", 1},
        {"not xml at all", 1},
        {"", 1},
        {nullptr, 1},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(m_pdrivercommands->CheckReply(c.szReply), c.lExpected) << (c.szReply ? c.szReply : "(null)");
    }
}

TEST_F(CDriverCommandsTest, NullReplyFailsTheTaskAndIsLogged)
{
    // With no reply, the task fails and the reason is logged; restoring the reply shows the next
    // task still works, and the count of 2 shows the failed task was still sent.
    s_pszReply = nullptr;
    EXPECT_EQ(m_pdrivercommands->InterfaceOpen(), 1);
    EXPECT_NE(OsTestReadFile(LogPath()).find("DriverEntry answered no reply"), std::string::npos);
    s_pszReply = REPLY_SUCCESS;
    EXPECT_EQ(m_pdrivercommands->SessionBegin(), 0);
    EXPECT_EQ(s_vecTasks.size(), 2u);
}

TEST_F(CDriverCommandsTest, DownloadBeginRefusesWhatItCannotAnnounceSafely)
{
    // A missing file, a directory, a path holding "]]>", a path with a tab and a FIFO are each
    // refused before any task is sent, and the "]]>" case is logged.
    ASSERT_EQ(mkdir(PathOf("folder.fwpkg").c_str(), 0700), 0);
    OsTestWriteFile(PathOf("a]]>b.fwpkg"), "x");
    OsTestWriteFile(PathOf("tab\t.fwpkg"), "x");
    ASSERT_EQ(mkfifo(PathOf("pipe.fwpkg").c_str(), 0600), 0);
    for (const std::string &szPath : {PathOf("missing.fwpkg"), PathOf("folder.fwpkg"), PathOf("a]]>b.fwpkg"),
                                      PathOf("tab\t.fwpkg"), PathOf("pipe.fwpkg")}) {
        EXPECT_EQ(m_pdrivercommands->DownloadBegin(szPath.c_str()), 1) << szPath;
    }
    EXPECT_TRUE(s_vecTasks.empty());
    EXPECT_NE(LogLine("Refused a package path holding \"]]>\""), "");
}

TEST_F(CDriverCommandsTest, DownloadBeginSendsMarkupAndEntitiesAsCdata)
{
    struct Case {
        const char *szName;
        bool blCdata;
    };
    // Names holding <, > or & are expected inside CDATA, while plain names and "]]" without ">"
    // are sent as they are.
    const Case acases[] = {{"plain_1.fwpkg", false}, {"a<b>.fwpkg", true}, {"a&amp;b.fwpkg", true},
                           {"a&b.fwpkg", true},      {"a]]b.fwpkg", false}};
    for (const Case &c : acases) {
        const std::string szPath = PathOf(c.szName);
        OsTestWriteFile(szPath, "x");
        s_vecTasks.clear();
        EXPECT_EQ(m_pdrivercommands->DownloadBegin(szPath.c_str()), 0) << c.szName;
        ASSERT_EQ(s_vecTasks.size(), 1u) << c.szName;
        const std::string szValue = c.blCdata ? "<![CDATA[" + szPath + "]]>" : szPath;
        EXPECT_NE(s_vecTasks[0].find("\t\t\t<filename>" + szValue + "</filename>\n"), std::string::npos)
            << s_vecTasks[0];
    }
}

TEST(DriverLibraryPath, FollowsTheModelAndCompanyRules)
{
    struct Case {
        const char *szSystem;
        const char *szCompany;
        const char *szModel;
        uint8_t blOem;
        EOSSTS eosstsExpected;
        const char *szPath;
    };
    // Without OEM, the path is system/zvs_<model>/lib/<library>, and the company is ignored. With
    // OEM and a company, the company folder sits beside the system folder, or inside it if that
    // ends in a slash. A crln_ prefix selects corlen beside the system folder, and a leading
    // crlntcm_ is also stripped from the model. Any other OEM model goes straight under the system
    // folder. Separators are normalised, and zvs_<model> is cut to 31 characters.
    const Case acase[] = {
        {"/sys/vendor", "", "t7300", 0, OS_STS_SUCCESS, "/sys/vendor/zvs_t7300/lib/driver"},
        {"/sys/vendor", "Zovu", "t7300", 0, OS_STS_SUCCESS, "/sys/vendor/zvs_t7300/lib/driver"},
        {"/sys/vendor", "Zovu", "m1", 1, OS_STS_SUCCESS, "/sys/Zovu/m1/lib/driver"},
        {"/sys/vendor/", "Zovu", "m1", 1, OS_STS_SUCCESS, "/sys/vendor/Zovu/m1/lib/driver"},
        {"/sys/vendor", "", "crln_m1", 1, OS_STS_SUCCESS, "/sys/corlen/crln_m1/lib/driver"},
        {"/sys/vendor", "", "crlntcm_m1", 1, OS_STS_SUCCESS, "/sys/corlen/m1/lib/driver"},
        {"/sys/vendor", "", "xcrlntcm_m1", 1, OS_STS_SUCCESS, "/sys/corlen/xcrlntcm_m1/lib/driver"},
        {"/sys/vendor", "", "m1", 1, OS_STS_SUCCESS, "/sys/vendor/m1/lib/driver"},
        {"//sys\\vendor", "", "t", 0, OS_STS_SUCCESS, "/sys/vendor/zvs_t/lib/driver"},
        {"/s", "", "abcdefghijklmnopqrstuvwxyz0123456789", 0, OS_STS_SUCCESS,
         "/s/zvs_abcdefghijklmnopqrstuvwxyz0/lib/driver"},
        {"", "", "t7300", 0, OS_STS_BADARG, ""},
        {nullptr, "", "t7300", 0, OS_STS_BADARG, ""},
        {"sys/vendor", "", "t7300", 0, OS_STS_BADARG, ""},
        {"/sys/vendor", "", "..", 1, OS_STS_BADARG, ""},
        {"/sys/vendor", "../etc", "m1", 1, OS_STS_BADARG, ""},
        // A manifest without a usable entry leaves the model empty.
        {"/sys/vendor", "", "", 0, OS_STS_SUCCESS, "/sys/vendor/zvs_/lib/driver"},
        {"/sys/vendor", "", "", 1, OS_STS_SUCCESS, "/sys/vendor/lib/driver"},
    };
    for (const Case &c : acase) {
        // "unchanged" shows that a failing call still clears the output to "".
        char szPath[FLASHTENDER_PATHSIZE] = "unchanged";
        EXPECT_EQ(DriverLibraryPath(c.szSystem, c.szCompany, c.szModel, c.blOem, "driver", szPath, sizeof(szPath)),
                  c.eosstsExpected)
            << (c.szSystem ? c.szSystem : "(null)") << " " << c.szModel;
        EXPECT_STREQ(szPath, c.szPath) << c.szModel;
    }
    // A system path of 601 characters cannot fit the path buffer, so it is refused.
    std::string szLong = "/" + std::string(600, 'a');
    char szPath[FLASHTENDER_PATHSIZE];
    EXPECT_EQ(DriverLibraryPath(szLong.c_str(), "", "t", 0, "driver", szPath, sizeof(szPath)), OS_STS_BADARG);
}

TEST(DriverLibraryPath, TrustsOnlyTheFolderTheConfigurationNames)
{
    struct Case {
        const char *szSystem;
        const char *szCompany;
        uint8_t blOem;
        const char *szTrusted;
    };
    // The trusted prefix is the configured folder without its trailing slash. For an OEM with a
    // company and no trailing slash, it is that folder's parent, since the company folder is built
    // beside it.
    const Case acase[] = {
        {"/sys/vendor", "", 0, "/sys/vendor"},   {"/sys/vendor/", "", 0, "/sys/vendor"},
        {"/sys/vendor", "Zovu", 1, "/sys"},      {"/sys/vendor/", "Zovu", 1, "/sys/vendor"},
        {"/sys/vendor", "", 1, "/sys/vendor"},   {"/", "", 0, "/"},
    };
    for (const Case &c : acase) {
        char szPath[FLASHTENDER_PATHSIZE];
        // 999 shows that the call writes the length; it must never exceed the built path.
        size_t sizetTrusted = 999;
        ASSERT_EQ(DriverLibraryPath(c.szSystem, c.szCompany, "m1", c.blOem, "driver", szPath, sizeof(szPath),
                                    &sizetTrusted),
                  OS_STS_SUCCESS)
            << c.szSystem << " " << c.szCompany;
        ASSERT_LE(sizetTrusted, strlen(szPath));
        EXPECT_EQ(std::string(szPath, sizetTrusted), c.szTrusted) << c.szSystem << " " << c.szCompany;
    }
}

// The services start and stop inside the test's own folder.
class CDriverCommandsConfigTest : public OsTestEnv {};

TEST_F(CDriverCommandsConfigTest, LoggingFollowsTheDebugSetting)
{
    struct Case {
        const char *szDebug;
        const char *szLogging;
    };
    // "0" gives off and "1" gives on; any other value, empty included, gives custom. The
    // logginglevel field repeats the raw setting.
    const Case acase[] = {{"0", "off"}, {"1", "on"}, {"2", "custom"}, {"", "custom"}, {"x", "custom"}};
    for (const Case &c : acase) {
        // Services are started fresh for each case so the configuration value is set before the
        // commands object reads it.
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        ASSERT_EQ(g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, c.szDebug), OS_STS_SUCCESS);
        s_vecTasks.clear();
        s_pszReply = REPLY_SUCCESS;
        {
            // The inner scope destroys the object before OsServicesStop, because its buffer
            // belongs to the services' memory manager.
            CDriverCommands drivercommands;
            ASSERT_EQ(drivercommands.InitEntryPoint(FakeDriverEntry), 0);
            EXPECT_EQ(drivercommands.InterfaceOpen(), 0);
        }
        OsServicesStop();
        ASSERT_EQ(s_vecTasks.size(), 1u);
        EXPECT_NE(s_vecTasks[0].find(std::string("\t\t\t<logging>") + c.szLogging + "</logging>\n\t\t\t<logginglevel>" +
                                     c.szDebug + "</logginglevel>\n"),
                  std::string::npos)
            << c.szDebug;
    }
}
