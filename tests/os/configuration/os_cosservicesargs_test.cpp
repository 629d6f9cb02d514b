#include "os_cosservicesargs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "os_cosenv.h"
#include "os_cosstring.h"
#include "os_testenv.h"

namespace {

constexpr const char *SZ_VARIABLE = "ZVS_OSSERVICESARGUMENTS";
constexpr const char *SZ_UNICODE = "ZVS_OSSERVICESARGUMENTSUNICODE";
constexpr const char *SZ_DISABLED = "ZVS_OSSERVICESARGUMENTSDISABLED";

// A component that hands its arguments on (the installer's own document
// says "inherit" "false").
constexpr const char *SZ_PUBLISHER = "<arguments>\n\t<uniquename>tester</uniquename>\n"
                                     "\t<entity>application</entity>\n</arguments>";

constexpr const char *SZ_DOCUMENT = "<arguments><logpath>/x</logpath></arguments>";

std::string Env(const char *a_szName)
{
    const char *pszValue = getenv(a_szName);
    return pszValue != nullptr ? pszValue : "(unset)";
}

std::string ThreadVariable()
{
    char szName[OS_SERVICES_NAMESIZE];
    OsServicesThreadVariable(szName, sizeof(szName));
    return szName;
}

struct ChildResult {
    int lExitCode;
    std::string szOutput;
};

ChildResult RunChild(const char *a_szMode)
{
    std::string szCommand = std::string(ZVS_SERVICESARGS_CHILD) + " " + a_szMode;
    FILE *pfile = popen(szCommand.c_str(), "r");
    if (pfile == nullptr) {
        return {-1, ""};
    }
    std::string szOutput;
    char achBuffer[512];
    size_t sizetRead;
    while ((sizetRead = fread(achBuffer, 1, sizeof(achBuffer), pfile)) > 0) {
        szOutput.append(achBuffer, sizetRead);
    }
    int lStatus = pclose(pfile);
    return {WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : -1, szOutput};
}

class ServicesArgsTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        OsServicesArgumentsReset();
        OsServicesSetBuiltInArguments(SZ_PUBLISHER);
        SStrCpy(s_szuniquename, sizeof(s_szuniquename), "tester");
    }
    void TearDown() override
    {
        OsServicesSetBuiltInArguments(nullptr);
        OsServicesArgumentsReset();
        OsTestEnv::TearDown();
    }
};

} // namespace

// Without a configuration the document carries the given texts; the form
// without a model lacks only that line, and writes a missing root and the
// missing configuration's "app" as the texts the readers know.
TEST_F(ServicesArgsTest, PublishBuildsBothFormsByteExact)
{
    struct {
        const char *szModel;
        const char *szRoot;
        const char *szExpected;
    } acase[] = {
        {"model", "/root",
         "<arguments>\n\t<rootpath><![CDATA[/root]]></rootpath>\n\t<legacyrootpath><![CDATA[/root]]></legacyrootpath>\n"
         "\t<userrootpath><![CDATA[/root]]></userrootpath>\n\t<logpath><![CDATA[/logs]]></logpath>\n"
         "\t<logmodel>model</logmodel>\n\t<loglevel>4</loglevel>\n\t<callersuniquename>tester</callersuniquename>\n"
         "\t<frominterfaceopen>true</frominterfaceopen>\n\t<forcesetaccess>false</forcesetaccess>\n"
         "\t<app><![CDATA[]]></app>\n</arguments>"},
        {nullptr, nullptr,
         "<arguments>\n\t<rootpath><![CDATA[(null)]]></rootpath>\n\t<legacyrootpath><![CDATA[]]></legacyrootpath>\n"
         "\t<userrootpath><![CDATA[]]></userrootpath>\n\t<logpath><![CDATA[/logs]]></logpath>\n"
         "\t<loglevel>4</loglevel>\n\t<callersuniquename>tester</callersuniquename>\n"
         "\t<frominterfaceopen>true</frominterfaceopen>\n\t<forcesetaccess>false</forcesetaccess>\n"
         "\t<app><![CDATA[(null oscfg)]]></app>\n</arguments>"},
    };
    for (const auto &testcase : acase) {
        OsServicesArgumentsPublish("/logs", testcase.szModel, "4", nullptr, testcase.szRoot, 1, 0);
        EXPECT_STREQ(s_szosservicesarguments, testcase.szExpected) << (testcase.szModel ? "model" : "no model");
    }
}

TEST_F(ServicesArgsTest, PublishOverflowEmptiesTheDocument)
{
    std::string szLong(OS_SERVICES_ARGUMENTSSIZE, 'l');
    OsServicesArgumentsPublish(szLong.c_str(), "model", "1", nullptr, "/root", 0, 0);
    EXPECT_STREQ(s_szosservicesarguments, "");
}

// The installer's document says "<inherit>false</inherit>": publishing
// changes neither the document nor the environment, but a library load
// still sets the variables to the (empty) document, and they are cleared.
TEST_F(ServicesArgsTest, ComponentThatDoesNotInheritNeverPublishes)
{
    OsServicesSetBuiltInArguments(nullptr);
    SStrCpy(s_szosservicesarguments, sizeof(s_szosservicesarguments), SZ_DOCUMENT);
    OsServicesArgumentsPublish("/logs", "model", "4", nullptr, "/root", 0, 0);
    OsServicesArgumentsPublish(nullptr, nullptr, nullptr, "<arguments>other</arguments>", nullptr, 0, 0);
    EXPECT_STREQ(s_szosservicesarguments, SZ_DOCUMENT);
    EXPECT_EQ(Env(SZ_VARIABLE), "(unset)");
    s_szosservicesarguments[0] = '\0';
    {
        COsServicesArgumentsHold osservicesargumentshold;
        EXPECT_EQ(Env(SZ_VARIABLE), "");
        EXPECT_EQ(Env(SZ_UNICODE), "");
        EXPECT_EQ(Env(ThreadVariable().c_str()), "");
    }
    s_blargumentsowner = 1;
    OsServicesArgumentsClear();
    EXPECT_EQ(Env(SZ_VARIABLE), "(unset)");
    EXPECT_EQ(Env(SZ_UNICODE), "(unset)");
    EXPECT_EQ(Env(ThreadVariable().c_str()), "(unset)");
}

// A given arguments text becomes the document as it stands.
TEST_F(ServicesArgsTest, PublishTakesAGivenArgumentsText)
{
    OsServicesArgumentsPublish(nullptr, nullptr, nullptr, SZ_DOCUMENT, nullptr, 0, 0);
    EXPECT_STREQ(s_szosservicesarguments, SZ_DOCUMENT);
}

// The readers try the per-thread, the global and the UNICODE variable in
// that order and keep only a document.
TEST_F(ServicesArgsTest, GetTakesTheFirstVariableThatHoldsADocument)
{
    const std::string szThread = ThreadVariable();
    struct {
        const char *szThread;
        const char *szGlobal;
        const char *szUnicode;
        const char *szExpected;
    } acase[] = {
        {"<arguments>t</arguments>", "<arguments>g</arguments>", "<arguments>u</arguments>",
         "<arguments>t</arguments>"},
        {nullptr, "<arguments>g</arguments>", "<arguments>u</arguments>", "<arguments>g</arguments>"},
        {"no document", "<arguments>only opened", "<arguments>u</arguments>", "<arguments>u</arguments>"},
        {"</arguments><arguments>", nullptr, nullptr, "</arguments><arguments>"},
        {"plain text", nullptr, nullptr, ""},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto &testcase : acase) {
        SetEnv(szThread.c_str(), testcase.szThread);
        SetEnv(SZ_VARIABLE, testcase.szGlobal);
        SetEnv(SZ_UNICODE, testcase.szUnicode);
        char szBuffer[64];
        memset(szBuffer, 'x', sizeof(szBuffer));
        OsServicesArgumentsGet(szBuffer, sizeof(szBuffer));
        EXPECT_STREQ(szBuffer, testcase.szExpected);
        // Without a buffer the arguments in force are read.
        OsServicesArgumentsGet(nullptr, 0);
        EXPECT_STREQ(s_szosservicesarguments, testcase.szExpected);
    }
}

TEST_F(ServicesArgsTest, GetOfAValueLongerThanTheBufferFindsNothing)
{
    SetEnv(SZ_VARIABLE, "<arguments>a long document</arguments>");
    char szBuffer[16];
    OsServicesArgumentsGet(szBuffer, sizeof(szBuffer));
    EXPECT_STREQ(szBuffer, "");
}

TEST_F(ServicesArgsTest, DisabledRemovesAllFourVariablesBeforeReading)
{
    const std::string szThread = ThreadVariable();
    for (const char *szName : {szThread.c_str(), SZ_VARIABLE, SZ_UNICODE}) {
        SetEnv(szName, SZ_DOCUMENT);
    }
    SetEnv(SZ_DISABLED, "1yes");
    char szBuffer[128];
    OsServicesArgumentsGet(szBuffer, sizeof(szBuffer));
    EXPECT_STREQ(szBuffer, "");
    for (const char *szName : {szThread.c_str(), SZ_VARIABLE, SZ_UNICODE, SZ_DISABLED}) {
        EXPECT_EQ(Env(szName), "(unset)") << szName;
    }
}

// The wrapper loses its first four and last two characters only when it is
// long enough; "0" and "NULL" mean none.
TEST_F(ServicesArgsTest, ElementPathStripsTheWrapperAndReadsNoneAsEmpty)
{
    struct {
        const char *szValue;
        const char *szExpected;
    } acase[] = {
        {"_T(\"/var/log\")", "/var/log"}, {"_T(\"a\")", "a"},   {"_T(\"\")", ""},      {"_T(\"", "_T(\""},
        {"_T(\"x", "_T(\"x"},             {"0", ""},            {"NuLL", ""},          {"00", "00"},
        {"<![CDATA[/c]]>", "/c"},         {"_T(\"0\")", ""},    {"plain", "plain"},
    };
    for (const auto &testcase : acase) {
        std::string szDocument = std::string("<arguments><logpath>") + testcase.szValue + "</logpath></arguments>";
        char szValue[OS_SERVICES_PATHSIZE];
        OsServicesElementPath(szDocument.c_str(), "logpath", szValue, sizeof(szValue));
        EXPECT_STREQ(szValue, testcase.szExpected) << testcase.szValue;
    }
}

// The hold releases the lock on every way out, so the next publisher gets
// it: a missed release would make the second hold spin for ever.
TEST_F(ServicesArgsTest, HoldReleasesTheLockAlsoWhenTheScopeThrows)
{
    EXPECT_THROW(
        {
            COsServicesArgumentsHold osservicesargumentshold;
            throw std::runtime_error("load failed");
        },
        std::runtime_error);
    std::thread threadOther([] { COsServicesArgumentsHold osservicesargumentshold; });
    threadOther.join();
    COsServicesArgumentsHold osservicesargumentshold;
    EXPECT_EQ(Env(ThreadVariable().c_str()), s_szosservicesarguments);
}

// A child process started while the arguments are published finds the
// document, also through the UNICODE variable with a non-ASCII path; with
// the hand-over disabled it finds none.
TEST_F(ServicesArgsTest, ChildProgramReadsThePublishedDocument)
{
    OsServicesArgumentsPublish(PathOf("Jömmë-日本").c_str(), "model", "4", nullptr, "/root", 0, 0);
    ASSERT_NE(s_szosservicesarguments[0], '\0');
    const std::string szPublished = s_szosservicesarguments;
    struct {
        const char *szMode;
        const char *szDisabled;
        int lExitCode;
        std::string szExpected;
    } acase[] = {
        {"global", nullptr, 0, szPublished},
        {"unicode", nullptr, 0, szPublished},
        {"global", "1", 1, ""},
    };
    for (const auto &testcase : acase) {
        SetEnv(SZ_DISABLED, testcase.szDisabled);
        ChildResult childresult;
        {
            COsServicesArgumentsHold osservicesargumentshold;
            childresult = RunChild(testcase.szMode);
        }
        EXPECT_EQ(childresult.lExitCode, testcase.lExitCode) << testcase.szMode;
        EXPECT_EQ(childresult.szOutput, testcase.szExpected) << testcase.szMode;
    }
}

// The interface open turns a driver host's task into the published
// arguments: the caller's name, its log level and its own log folder.
TEST_F(ServicesArgsTest, InterfaceOpenPublishesTheTasksLogLevel)
{
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    struct {
        const char *szElements;
        const char *szLevel;
        const char *szCaller;
    } acase[] = {
        {"<callername>cap</callername><logging>on</logging>", "1", "cap"},
        {"<callername>cap</callername><logging>on</logging><logginglevel>5</logginglevel>", "5", "cap"},
        {"<callername>cap</callername><logging>off</logging><logginglevel>5</logginglevel>", "0", "cap"},
        {"<logginglevel>3</logginglevel>", "3", "vaza"},
        {"", "0", "vaza"},
    };
    for (const auto &testcase : acase) {
        std::string szTask = std::string("<task><interfaceopen>") + testcase.szElements + "</interfaceopen></task>";
        OsServicesInterfaceOpen(szTask.c_str(), 1);
        char szValue[OS_SERVICES_PATHSIZE];
        OsServicesElement(s_szosservicesarguments, "loglevel", szValue, sizeof(szValue));
        EXPECT_STREQ(szValue, testcase.szLevel) << testcase.szElements;
        OsServicesElement(s_szosservicesarguments, "callersuniquename", szValue, sizeof(szValue));
        EXPECT_STREQ(szValue, testcase.szCaller) << testcase.szElements;
        EXPECT_STREQ(s_szuniquename, testcase.szCaller);
        OsServicesElement(s_szosservicesarguments, "frominterfaceopen", szValue, sizeof(szValue));
        EXPECT_STREQ(szValue, "true");
        EXPECT_EQ(Env(SZ_VARIABLE), s_szosservicesarguments) << "published";
        EXPECT_EQ(s_blargumentsowner, 1);
        EXPECT_EQ(s_blconstinimissing, 1);
    }
}

// A non-zero "debug=" of the caller's own "const.ini" wins over the task.
TEST_F(ServicesArgsTest, InterfaceOpenTakesTheLevelOfTheCallersConstIni)
{
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    const char *szTask =
        "<task><interfaceopen><callername>cap</callername><logging>on</logging></interfaceopen></task>";
    OsServicesInterfaceOpen(szTask, 1);
    char szLogPath[OS_SERVICES_PATHSIZE];
    OsServicesElementPath(s_szosservicesarguments, "logpath", szLogPath, sizeof(szLogPath));
    std::string szFolder(szLogPath);
    ASSERT_EQ(szFolder.rfind(Dir(), 0), 0U) << szFolder;
    szFolder.resize(szFolder.rfind('/'));
    EXPECT_TRUE(std::regex_match(szLogPath, std::regex(".*/cap/log\\.[0-9]{20}"))) << szLogPath;
    OsTestWriteFile(szFolder + "/const.ini", "[dsIdentity]\r\nDebug=7\r\n");
    OsServicesInterfaceOpen(szTask, 1);
    char szValue[OS_SERVICES_NAMESIZE];
    OsServicesElement(s_szosservicesarguments, "loglevel", szValue, sizeof(szValue));
    EXPECT_STREQ(szValue, "7");
    EXPECT_EQ(s_blconstinimissing, 0);
}

// A caller name becomes a folder: one that would lead elsewhere is refused
// and nothing is published.
TEST_F(ServicesArgsTest, InterfaceOpenRefusesACallerNameThatIsNoFolderName)
{
    for (const char *szCaller : {"../up", "a/b", "..", "a\\b"}) {
        std::string szTask = std::string("<task><interfaceopen><callername>") + szCaller +
                             "</callername></interfaceopen></task>";
        OsServicesInterfaceOpen(szTask.c_str(), 1);
        EXPECT_STREQ(s_szosservicesarguments, "") << szCaller;
        EXPECT_EQ(Env(SZ_VARIABLE), "(unset)") << szCaller;
    }
}

// An inherited document stays in force unless the task says "inherit"
// "false"; a text that is no task changes nothing.
TEST_F(ServicesArgsTest, InterfaceOpenKeepsAnInheritedDocument)
{
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    struct {
        const char *szTask;
        bool blKept;
    } acase[] = {
        {"<task><interfaceopen><callername>cap</callername></interfaceopen></task>", true},
        {"<task><interfaceopen><inherit>FALSE</inherit></interfaceopen></task>", false},
        {"<task><other/></task>", true},
    };
    for (const auto &testcase : acase) {
        SetEnv(SZ_VARIABLE, SZ_DOCUMENT);
        SStrCpy(s_szosservicesarguments, sizeof(s_szosservicesarguments), SZ_DOCUMENT);
        OsServicesInterfaceOpen(testcase.szTask, 0);
        EXPECT_EQ(std::string(s_szosservicesarguments) == SZ_DOCUMENT, testcase.blKept) << testcase.szTask;
    }
}
