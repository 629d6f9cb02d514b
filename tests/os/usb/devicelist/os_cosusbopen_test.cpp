/*
 * Checks how OsUsbOpenLoad fills an OsUsbOpen record from an osusbopen XML document, and how a
 * COsUsbImpl session keeps the document it loaded. The fixture zeroes a fresh record and counts
 * log lines. Two string helpers wrap pipe fields into a whole document whose configuration,
 * interface and alternate values are fixed, so every case also checks how those three values are
 * narrowed. The tests cover pipe types and flags given by name or number, the order in which pipes
 * fill the table, pipes past the table, the template text, and the session's first-document rule.
 */
#include "usb/devicelist/os_cosusbopen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "os_coslog.h"
#include "os_testenv.h"
#include "usb/session/os_cosusbimpl.h"

namespace {

class UsbOpenTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        m_posusbopen = std::make_unique<OsUsbOpen>();
        // The record is cleared byte by byte, so any field the document leaves out compares
        // against zero.
        memset(m_posusbopen.get(), 0, sizeof(OsUsbOpen));
    }

    size_t LogCount(const std::string &a_szText) const
    {
        std::string szLog = OsTestReadFile(LogPath());
        size_t sizetCount = 0;
        // Restarting the search one character past each hit counts overlapping matches too. The
        // log file is read again on each call, so the count covers the whole file as it stands.
        for (size_t sizet = szLog.find(a_szText); sizet != std::string::npos; sizet = szLog.find(a_szText, sizet + 1)) {
            sizetCount++;
        }
        return sizetCount;
    }

    std::unique_ptr<OsUsbOpen> m_posusbopen;
};

std::string UsbOpenTestPipe(const std::string &a_szInner)
{
    return "<pipe>" + a_szInner + "</pipe>";
}

std::string UsbOpenTestDocument(const std::string &a_szPipes)
{
    // Interface 258 is expected to read as 2 (258 is 0x102, and only the low byte is kept).
    // Alternate 0x3 reads as 0, because hexadecimal text reads as 0 here.
    return "<osusbopen><configuration>1</configuration><interface>258</interface><alternate>0x3</alternate>" +
           a_szPipes + "</osusbopen>";
}

TEST_F(UsbOpenTest, PipesTakeNamesNumbersAndCombinedFlags)
{
    // Each case gives one pipe's inner XML and the values expected in the first table entry.
    // Endpoint 129 keeps 0x81 but 256 becomes 0, its low byte. Flags 16 and 2 combine to 0x12,
    // while 0x40 and an empty flag add nothing. A 19-character port is cut to its first 15.
    struct {
        const char *szName;
        std::string szPipe;
        int32_t eosusbpipe;
        uint8_t u8Endpoint;
        uint32_t u32Flags;
        const char *szPort;
    } aCases[] = {
        {"name ignores case", "<eosusbpipe>os_usbpipe_bulkin</eosusbpipe><endpoint>129</endpoint>", OS_USBPIPE_BULKIN,
         0x81, 0, ""},
        {"number", "<eosusbpipe>3</eosusbpipe><endpoint>256</endpoint>", OS_USBPIPE_CONTROL, 0, 0, ""},
        {"empty", "<eosusbpipe></eosusbpipe>", OS_USBPIPE_UNDEFINED, 0, 0, ""},
        {"the end marker by name", "<eosusbpipe>OS_USBPIPE_LAST</eosusbpipe>", OS_USBPIPE_LAST, 0, 0, ""},
        {"flags combine",
         "<eosusbpipe>2</eosusbpipe><flag>OS_USBPIPEFLAGS_PAUSE</flag><flag>os_usbpipeflags_removefromnet</flag>",
         OS_USBPIPE_BULKOUT, 0, OS_USBPIPEFLAGS_LAST, ""},
        {"the flags' end marker", "<flag>OS_USBPIPEFLAGS_LAST</flag>", 0, 0, 0x41, ""},
        {"numbered flags, hexadecimal reads 0", "<flag>16</flag><flag>2</flag><flag>0x40</flag><flag></flag>", 0, 0,
         0x12, ""},
        {"port cut to 15", "<socketport>1234567890123456789</socketport>", 0, 0, 0, "123456789012345"},
        {"escaped port", "<socketport>80&amp;1</socketport>", 0, 0, 0, "80&1"},
        {"unknown names change nothing",
         "<eosusbpipe>6</eosusbpipe><eosusbpipe>OS_USBPIPE_NONE</eosusbpipe><flag>4</flag><flag>BOGUS</flag>",
         OS_USBPIPE_INTERRUPT, 0, 4, ""},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // Loads write into the same record, so it is zeroed again for each case; otherwise one
        // case's pipe would carry into the next.
        memset(m_posusbopen.get(), 0, sizeof(OsUsbOpen));
        std::string szXml = UsbOpenTestDocument(UsbOpenTestPipe(c.szPipe));
        ASSERT_EQ(OS_STS_SUCCESS, OsUsbOpenLoad(szXml.c_str(), m_posusbopen.get()));
        const OsUsbOpenPipe &osusbopenpipe = m_posusbopen->osusbopenpipe[0];
        EXPECT_EQ(c.eosusbpipe, osusbopenpipe.eosusbpipe);
        EXPECT_EQ(c.u8Endpoint, osusbopenpipe.u8Endpoint);
        EXPECT_EQ(c.u32Flags, osusbopenpipe.u32PipeFlags);
        EXPECT_STREQ(c.szPort, osusbopenpipe.szSocketPort);
        EXPECT_EQ(1, m_posusbopen->u8Configuration);
        EXPECT_EQ(2, m_posusbopen->u8Interface);
        EXPECT_EQ(0, m_posusbopen->u8Alternate);
    }
    // Each unknown value is logged once across all cases. OS_USBPIPE_NONE is logged with the same
    // text as an unknown flag, and the earlier values 6 and 4 stay in place.
    EXPECT_EQ(1u, LogCount("Unrecognized pipe flag...<OS_USBPIPE_NONE>"));
    EXPECT_EQ(1u, LogCount("Unrecognized pipe flag...<BOGUS>"));
}

TEST_F(UsbOpenTest, PipesFillEntriesInDocumentOrderAndEachStartsClear)
{
    std::string szXml = UsbOpenTestDocument(
        UsbOpenTestPipe("<eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe><endpoint>1</endpoint><flag>1</flag>"
                        "<socketport>9100</socketport>") +
        UsbOpenTestPipe("<eosusbpipe>OS_USBPIPE_BULKOUT</eosusbpipe><endpoint>2</endpoint>") +
        UsbOpenTestPipe("<endpoint>3</endpoint>"));
    ASSERT_EQ(OS_STS_SUCCESS, OsUsbOpenLoad(szXml.c_str(), m_posusbopen.get()));
    // Four entries are compared whole, one more than the document gives, so the entry after the
    // three pipes must still be all zero. Flag 1 reads as OS_USBPIPEFLAGS_PAUSE.
    OsUsbOpenPipe aosusbopenpipe[4] = {};
    aosusbopenpipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
    aosusbopenpipe[0].u8Endpoint = 1;
    aosusbopenpipe[0].u32PipeFlags = OS_USBPIPEFLAGS_PAUSE;
    strcpy(aosusbopenpipe[0].szSocketPort, "9100");
    aosusbopenpipe[1].eosusbpipe = OS_USBPIPE_BULKOUT;
    aosusbopenpipe[1].u8Endpoint = 2;
    aosusbopenpipe[2].u8Endpoint = 3;
    EXPECT_EQ(0, memcmp(aosusbopenpipe, m_posusbopen->osusbopenpipe, sizeof(aosusbopenpipe)));
}

TEST_F(UsbOpenTest, PipesBeyondTheRecordAreSkippedWithOneLogLine)
{
    std::string szPipes;
    // There are three more pipes than the table holds, with endpoints counted from 1, so the last
    // stored entry must carry endpoint OS_USBOPEN_PIPES.
    for (size_t sizet = 1; sizet <= OS_USBOPEN_PIPES + 3; sizet++) {
        szPipes += UsbOpenTestPipe("<eosusbpipe>1</eosusbpipe><endpoint>" + std::to_string(sizet) + "</endpoint>");
    }
    std::string szXml = UsbOpenTestDocument(szPipes);
    auto posusbopenAfter = std::make_unique<OsUsbOpen>();
    // Both records are filled with 0xa5 and only the pipe table is cleared. Any write past the
    // table would then show as a difference in the osusbfind field.
    memset(posusbopenAfter.get(), 0xa5, sizeof(OsUsbOpen));
    memset(m_posusbopen.get(), 0xa5, sizeof(OsUsbOpen));
    memset(m_posusbopen->osusbopenpipe, 0, sizeof(m_posusbopen->osusbopenpipe));
    ASSERT_EQ(OS_STS_SUCCESS, OsUsbOpenLoad(szXml.c_str(), m_posusbopen.get()));
    EXPECT_EQ(OS_USBOPEN_PIPES, m_posusbopen->osusbopenpipe[OS_USBOPEN_PIPES - 1].u8Endpoint);
    // Nothing behind the table was written.
    EXPECT_EQ(0, memcmp(&posusbopenAfter->osusbfind, &m_posusbopen->osusbfind, sizeof(OsUsbFind)));
    // The three extra pipes produce one log line, not one each.
    EXPECT_EQ(1u, LogCount("too many pipes"));
}

TEST_F(UsbOpenTest, TemplateNamesOnlyCallbacksThisProgramExports)
{
    EXPECT_EQ(611u, strlen(g_szOsUsbOpenTemplate));
    // rfind starting at 0 tests that the template begins with this tag.
    EXPECT_EQ(0u, std::string(g_szOsUsbOpenTemplate)
                      .rfind("<osusbopen enter='this.EnterOsusbopen' exit='this.ExitOsusbopen'>\n", 0));
    EXPECT_EQ(OS_STS_SUCCESS, OsUsbOpenLoad("<osusbopen/>", m_posusbopen.get()));
    // A document cut off inside a pipe fails to load, and the dispatcher's failure is logged once.
    EXPECT_NE(OS_STS_SUCCESS, OsUsbOpenLoad("<osusbopen><pipe>", m_posusbopen.get()));
    EXPECT_EQ(1u, LogCount("DispatchLoadAndDispatch failed..."));
}

TEST_F(UsbOpenTest, SessionKeepsTheFirstDocumentThatLoaded)
{
    COsUsbImpl osusbimpl(nullptr);
    // A null document or a null record fails with a log line each. A document that fails to parse
    // stores no XML.
    EXPECT_EQ(OS_STS_FAIL, osusbimpl.LoadOsUsbOpen(nullptr, m_posusbopen.get()));
    EXPECT_EQ(OS_STS_FAIL, osusbimpl.LoadOsUsbOpen("<osusbopen/>", nullptr));
    EXPECT_EQ(1u, LogCount("a_szXml is null..."));
    EXPECT_EQ(1u, LogCount("a_osusbopen is null..."));
    EXPECT_NE(OS_STS_SUCCESS, osusbimpl.LoadOsUsbOpen("<osusbopen><pipe>", m_posusbopen.get()));
    EXPECT_EQ(nullptr, osusbimpl.GetOsUsbOpenXml());
    std::string szFirst = UsbOpenTestDocument(UsbOpenTestPipe("<eosusbpipe>1</eosusbpipe>"));
    std::string szSecond = UsbOpenTestDocument(UsbOpenTestPipe("<eosusbpipe>2</eosusbpipe>"));
    EXPECT_EQ(OS_STS_SUCCESS, osusbimpl.LoadOsUsbOpen(szFirst.c_str(), m_posusbopen.get()));
    // Both loads fill the record, so pipe type 2 (bulk out) is read from the second document, yet
    // the session still returns the first document.
    EXPECT_EQ(OS_STS_SUCCESS, osusbimpl.LoadOsUsbOpen(szSecond.c_str(), m_posusbopen.get()));
    EXPECT_EQ(OS_USBPIPE_BULKOUT, m_posusbopen->osusbopenpipe[0].eosusbpipe);
    ASSERT_NE(nullptr, osusbimpl.GetOsUsbOpenXml());
    EXPECT_EQ(szFirst, osusbimpl.GetOsUsbOpenXml());
}

} // namespace
