#include "usbscan.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "handle.h"

namespace {

constexpr const char *kDevice = "\\\\.\\Usbscan1005";
constexpr const char *kPipe = "\\\\.\\Usbscan1005\\1";

// The fake, one pipe file open, a request record with its event.
class UsbScanAsyncTest : public testing::Test {
protected:
    void SetUp() override
    {
        OsPlatUsbScanFakeReset();
        OsPlatUsbScanFakeOpen(kDevice, OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatHandleCreateEvent(1, 0, &m_hEvent), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatUsbScanRequestCreate(m_hEvent, &m_prequest), OS_STS_SUCCESS);
    }
    void TearDown() override
    {
        OsPlatUsbScanRequestClose(m_prequest);
        OsPlatUsbScanClose(m_pfile);
        OsPlatHandleClose(m_hEvent);
        OsPlatUsbScanSetProvider(nullptr);
    }
    void OpenPipe() { ASSERT_EQ(OsPlatUsbScanOpen(kPipe, &m_pfile), OS_STS_SUCCESS); }
    bool Signalled() { return OsPlatHandleWait(m_hEvent, 0) == OS_STS_SUCCESS; }

    OsPlatHandle *m_hEvent = nullptr;
    OsPlatUsbScanRequest *m_prequest = nullptr;
    OsPlatUsbScanFile *m_pfile = nullptr;
};

OsPlatUsbScanFakeStep Step(uint32_t a_eosplatusbscanfake, uint32_t a_u32Error, std::vector<uint8_t> a_vu8Data = {},
                           uint32_t a_u32DelayMs = 0)
{
    return {a_eosplatusbscanfake, a_u32Error, a_u32DelayMs, std::move(a_vu8Data)};
}

} // namespace

// Each outcome as the submit, the event and the result show it.
TEST_F(UsbScanAsyncTest, ReadsEndAsScripted)
{
    struct Case {
        const char *szCase;
        OsPlatUsbScanFakeStep step;
        uint32_t u32Submit;
        bool blEvent;
        uint32_t u32Result;
        uint32_t u32Count;
    } acase[] = {
        {"done now", Step(OS_PLATUSBSCANFAKE_NOW, 0, {1, 2, 3}), 0, true, 0, 3},
        {"done now, cut to the buffer", Step(OS_PLATUSBSCANFAKE_NOW, 0, {1, 2, 3, 4, 5, 6}), 0, true, 0, 4},
        {"failed now", Step(OS_PLATUSBSCANFAKE_NOW, 31), 31, true, 31, 0},
        {"refused", Step(OS_PLATUSBSCANFAKE_REFUSE, 1167), 1167, false, 1167, 0},
        {"pending", Step(OS_PLATUSBSCANFAKE_UNTILCANCEL, 0), 997, false, 996, 0},
    };
    for (const Case &c : acase) {
        OsPlatUsbScanFakeScript(kPipe, c.step);
    }
    OpenPipe();
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szCase);
        uint8_t au8Buffer[4] = {};
        uint32_t u32Count = 99;
        ASSERT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, au8Buffer, sizeof(au8Buffer), &u32Count), c.u32Submit);
        EXPECT_EQ(Signalled(), c.blEvent);
        uint32_t u32Result = 99;
        EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Result), c.u32Result);
        if (c.u32Result == 0) {
            EXPECT_EQ(u32Count, c.u32Count);
            EXPECT_EQ(u32Result, c.u32Count);
            EXPECT_EQ(au8Buffer[0], 1);
        }
    }
    OsPlatUsbScanCancel(m_pfile, m_prequest);
    EXPECT_TRUE(Signalled());
    uint32_t u32Count = 99;
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Count), 995u);
    EXPECT_EQ(u32Count, 0u);
}

TEST_F(UsbScanAsyncTest, TranscriptHoldsRequestsCancelsAndMissteps)
{
    OsPlatUsbScanFakeScript(kPipe, Step(OS_PLATUSBSCANFAKE_UNTILCANCEL, 0));
    OpenPipe();
    uint8_t au8Buffer[8] = {};
    EXPECT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, au8Buffer, sizeof(au8Buffer), nullptr), 997u);
    EXPECT_EQ(OsPlatUsbScanWrite(m_pfile, m_prequest, au8Buffer, 2, nullptr), 87u);
    OsPlatUsbScanCancel(m_pfile, m_prequest);
    OsPlatUsbScanCancel(m_pfile, m_prequest);
    const USBSCAN_TIMEOUT timeout = {30, 31, 0x01020304};
    EXPECT_EQ(OsPlatUsbScanControl(m_pfile, m_prequest, OS_PLATUSBSCAN_SETTIMEOUT, &timeout, sizeof(timeout), nullptr,
                                   0, nullptr),
              997u);
    OsPlatUsbScanClose(m_pfile);
    m_pfile = nullptr;
    std::vector<std::string> vszExpected = {
        "read 8",
        "VIOLATION second request with one pending",
        "cancel",
        "done 995 0",
        "cancel with nothing pending",
        "control 8000202c 1e0000001f00000004030201 0",
        "cancel",
        "done 995 0",
        "close",
    };
    for (std::string &szLine : vszExpected) {
        szLine = "\\\\.\\usbscan1005\\1 " + szLine;
    }
    EXPECT_EQ(OsPlatUsbScanFakeTranscript(kPipe), vszExpected);
    EXPECT_EQ(OsPlatUsbScanFakeViolations(), 1u);
}

// A request pending until cancelled, cancelled from another thread while
// the owner waits on the event.
TEST_F(UsbScanAsyncTest, ACancelFromAnotherThreadEndsTheOwnersWait)
{
    OsPlatUsbScanFakeScript(kPipe, Step(OS_PLATUSBSCANFAKE_UNTILCANCEL, 0));
    OpenPipe();
    uint8_t au8Buffer[8] = {};
    ASSERT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, au8Buffer, sizeof(au8Buffer), nullptr), 997u);
    std::thread threadCancel([this] { OsPlatUsbScanCancel(m_pfile, m_prequest); });
    EXPECT_EQ(OsPlatHandleWait(m_hEvent, 5000), OS_STS_SUCCESS);
    threadCancel.join();
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, nullptr), 995u);
}
