// A simulated USB scanner behind a session: the simulation library's hook
// takes the transfers, and its transcript shows what the session sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os_cosfilelib.h"
#include "os_testenv.h"
#include "os_testusbsession.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usbscan.h"

namespace {

// Each test calls Start with a scenario, then drives the session's Ioctl and reads back the
// transcript the library writes for every operation it takes.
class UsbSimulationTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        m_szTranscript = PathOf("usb.transcript");
    }
    void TearDown() override
    {
        // The session holds the hook's address, which lies in the library, so the session is
        // destroyed before the library is freed.
        m_psession.reset();
        OsFileSharedLibraryFree(&m_osfilelibrary);
        // Unset so that the next test does not start with this scenario's path in its environment.
        unsetenv("SIMSCANNER_SCENARIO");
        OsTestStartedEnv::TearDown();
    }

    // Loads the library with the scenario and makes a simulated session
    // whose pipes all take its hook.
    void Start(const std::string &a_szScenario)
    {
        // The scenario file starts with the transcript line, then the test's own lines, each
        // ending with a newline.
        OsTestWriteFile(PathOf("scenario"), "transcript=" + m_szTranscript + "\n" + a_szScenario);
        // The library finds the scenario through this variable; the 1 replaces any value already
        // set.
        setenv("SIMSCANNER_SCENARIO", PathOf("scenario").c_str(), 1);
        ASSERT_EQ(OS_STS_SUCCESS, OsFileSharedLibraryLoad(&m_osfilelibrary, ZVS_SIMSCANNER_DIR "/simusb.so", 1,
                                                          nullptr, 0));
        auto pfnHook = reinterpret_cast<PFNOSUSBIOHOOK>(
            OsFileSharedLibraryGetProc(&m_osfilelibrary, "SimulationCallback", OS_FILE_LIBRARY_OWN, 1));
        ASSERT_NE(nullptr, pfnHook);
        m_psession = std::make_unique<OsTestUsbSession>();
        OsUsbImplPod *pod = m_psession->Pod();
        // With every pipe's timeout at 120000, the first three transfers in the transcript show
        // timeout=120000, while the interrupt read, which passes its own 1000, shows timeout=1000.
        pod->m_blSimulation = 1;
        pod->m_u64ChunkSize = 262144;
        for (int32_t lPipe = 0; lPipe < OS_USBPIPE_LAST; lPipe++) {
            pod->m_alTimeout[lPipe] = 120000;
        }
        // Registered on pipe 0, yet CallbackEntry on the interrupt pipe later returns this hook,
        // so the one registration serves every pipe.
        ASSERT_EQ(OS_STS_SUCCESS, Usb()->RegisterCallback(0, OS_USBCALLBACK_IOHOOK, pfnHook, nullptr));
    }

    COsUsb *Usb() { return m_psession->Usb(); }

    // The transcript's lines without the load lines' process id.
    std::vector<std::string> Transcript()
    {
        std::vector<std::string> aszLines;
        std::string szText = OsTestReadFile(m_szTranscript);
        // Only text that ends in a newline becomes a line; a last fragment without one is dropped.
        for (size_t sizetStart = 0, sizetEnd; (sizetEnd = szText.find('\n', sizetStart)) != std::string::npos;
             sizetStart = sizetEnd + 1) {
            std::string szLine = szText.substr(sizetStart, sizetEnd - sizetStart);
            // If there is no " pid=", find returns npos and the whole line is kept; "usb 1 0 load
            // pid=42" becomes "usb 1 0 load".
            aszLines.push_back(szLine.substr(0, szLine.find(" pid=")));
        }
        return aszLines;
    }

    std::string m_szTranscript;
    OsFileLibrary m_osfilelibrary{};
    std::unique_ptr<OsTestUsbSession> m_psession;
};

} // namespace

TEST_F(UsbSimulationTest, TransfersReachTheHookAsTheDeviceOperationsSay)
{
    // Each read line gives the bytes the hook returns for one operation: 0a0b0c for the bulk in
    // (op=1), cafe for the control transfer (op=3) and 01 for the interrupt read (op=6).
    ASSERT_NO_FATAL_FAILURE(Start("usb.1.read=0a0b0c\nusb.3.read=cafe\nusb.6.read=01\n"));
    uint8_t au8Out[4] = {1, 2, 3, 4};
    uint8_t au8In[8] = {};
    uint32_t u32Returned = 0;
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8Out, 4, &u32Returned, 0));
    EXPECT_EQ(4u, u32Returned);
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8In, sizeof(au8In), &u32Returned, 0));
    EXPECT_EQ(3u, u32Returned);
    // A standard setup packet: request type 0xc0, request 1, and a little-endian length of 2 in
    // its last two bytes.
    uint8_t au8Setup[8] = {0xc0, 0x01, 0, 0, 0, 0, 2, 0};
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CONTROL, au8Setup, 8, au8In, 2, &u32Returned, 0));
    EXPECT_EQ(2u, u32Returned);
    // The control transfer overwrote only the first two bytes with ca fe, so the third is still
    // 0x0c from the bulk in's 0a0b0c.
    EXPECT_EQ(0, memcmp(au8In, "\xca\xfe\x0c", 3));
    // The interrupt request is the interrupt thread's; here the pipe is
    // read as that thread reads it.
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->GetImpl()->LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, 0, nullptr, 0, au8In, 8,
                                                                        &u32Returned, 1000, nullptr, nullptr,
                                                                        nullptr, true));
    EXPECT_EQ(1u, u32Returned);
    // The bulk out's line records what was sent (out=01020304), and the control line records the
    // setup packet (command=c001000000000200).
    EXPECT_EQ((std::vector<std::string>{
                  "usb 1 0 load",
                  "usb 1 1 op=2 cancel=0 cmd=0 data=4 timeout=120000 rec=0 thr=0 res=0 count=4 out=01020304",
                  "usb 1 2 op=1 cancel=0 cmd=0 data=8 timeout=120000 rec=0 thr=0 res=0 count=3",
                  "usb 1 3 op=3 cancel=0 cmd=8 data=2 timeout=120000 rec=0 thr=0 res=0 count=2 command=c001000000000200",
                  "usb 1 4 op=6 cancel=0 cmd=0 data=8 timeout=1000 rec=0 thr=0 res=0 count=1",
              }),
              Transcript());
    // The interrupt read returned the scenario's single byte 01 into the start of the buffer.
    EXPECT_EQ(1, au8In[0]);
}

TEST_F(UsbSimulationTest, TheHookFlagsWhatASessionMustNotDo)
{
    ASSERT_NO_FATAL_FAILURE(Start("usb.46.result=pending\n"));
    uint8_t au8[4] = {};
    // A cancel with nothing pending.
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CANCELIOMGRIN, nullptr, 0, nullptr, 0, nullptr, 0));
    // A second request on a pipe with one pending, ended by its cancel.
    std::thread threadFirst([this, &au8] {
        EXPECT_EQ(OS_STS_CANCELLED, Usb()->Ioctl(OS_USBIOCTL_MGRIN, nullptr, 0, au8, sizeof(au8), nullptr, 0));
    });
    // Waits up to about two seconds for the library to log that the first request is waiting, so
    // that the second request arrives while the first is pending.
    for (int l = 0; l < 2000 && OsTestReadFile(m_szTranscript).find("waiting") == std::string::npos; l++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint8_t au8Second[4] = {};
    EXPECT_EQ(OS_STS_FAIL, Usb()->Ioctl(OS_USBIOCTL_MGRIN, nullptr, 0, au8Second, sizeof(au8Second), nullptr, 0));
    EXPECT_EQ(OS_STS_SUCCESS, Usb()->Ioctl(OS_USBIOCTL_CANCELIOMGRIN, nullptr, 0, nullptr, 0, nullptr, 0));
    threadFirst.join();
    // The close's cancel, as a close sends it, then a call after it.
    PFNOSUSBIOHOOK pfnHook = Usb()->GetImpl()->CallbackEntry(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOHOOK).pfnHook;
    // After this cancel, the hook answers later transfers as after a close, so the bulk out below
    // returns OS_STS_DISCONNECTED.
    pfnHook(OS_USBIOCTL_CANCELIOINTERRUPT, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(OS_STS_DISCONNECTED, Usb()->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8, 1, nullptr, 0));
    std::vector<std::string> aszViolations;
    for (const std::string &szLine : Transcript()) {
        if (szLine.rfind("VIOLATION", 0) == 0) {
            // Keeps the text from the first space at or after position 18; the checks below only
            // search it for a phrase.
            aszViolations.push_back(szLine.substr(szLine.find(' ', 18)));
        }
    }
    // The three misuses appear in the order they were made: the lone cancel, the second request,
    // and the call after the close.
    ASSERT_EQ(3u, aszViolations.size());
    EXPECT_NE(std::string::npos, aszViolations[0].find("nothing pending")) << aszViolations[0];
    EXPECT_NE(std::string::npos, aszViolations[1].find("pending")) << aszViolations[1];
    EXPECT_NE(std::string::npos, aszViolations[2].find("after the close")) << aszViolations[2];
}
