/*
 * Tests for the session's callback table. They check which pipe rows a registration fills for each
 * kind, that unknown kinds are refused with a log line, and that I/O hooks sit in the same
 * entries. They also check that an invoke is traced and skipped once closing begins, and that a
 * reader never sees one registration's function paired with another's user pointer. Each test gets
 * a fresh COsUsb from SetUp, which TearDown deletes.
 */
#include "usb/session/os_cosusbcallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os_cosxml_testenv.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"

namespace {

class UsbCallbackTest : public XmlTestEnv {
protected:
    void SetUp() override
    {
        XmlTestEnv::SetUp();
        m_posusb = new COsUsb();
        // Asserting first means a session without an impl stops the test before any helper
        // dereferences m_posusbimpl.
        ASSERT_NE(nullptr, m_posusb->GetImpl());
        m_posusbimpl = m_posusb->GetImpl();
    }
    void TearDown() override
    {
        delete m_posusb;
        XmlTestEnv::TearDown();
    }

    // Which pipes of a kind's column hold the function.
    std::vector<int> RowsHolding(int32_t a_eosusbcallback, PFNOSUSBCALLBACK a_pfn)
    {
        std::vector<int> alRows;
        for (int32_t lRow = 0; lRow < static_cast<int32_t>(OS_USBCALLBACK_ROWS); lRow++) {
            if (m_posusbimpl->CallbackEntry(lRow, a_eosusbcallback).pfnCallback == a_pfn) {
                alRows.push_back(lRow);
            }
        }
        return alRows;
    }

    // Owned by the fixture: deleted in TearDown, and replaced per case in the first test.
    COsUsb *m_posusb = nullptr;
    COsUsbImpl *m_posusbimpl = nullptr;
};

std::atomic<int> s_lCalls{0};

EOSSTS CountingCallback(OsUsbCallback *a_posusbcallback)
{
    s_lCalls++;
    // Returns the pipe field as the status, so a test can see that InvokeCallback passes back what
    // the callback returned.
    return static_cast<EOSSTS>(a_posusbcallback->eosusbpipe);
}

EOSSTS OtherCallback(OsUsbCallback *)
{
    return OS_STS_SUCCESS;
}

int32_t Hook(int32_t, int32_t, void *, uint32_t, void *, uint32_t, uint32_t *, int32_t, void *, void *)
{
    return OS_STS_SUCCESS;
}

} // namespace

TEST_F(UsbCallbackTest, KindsFillTheirRowsAndUnknownKindsAreRefused)
{
    const std::vector<int> alAllPipes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        int32_t lPipe;
        int32_t lKind;
        std::vector<int> alRows;
    };
    // Kinds 1 and 4 with pipe 4 or 12 take only that row, while pipes 0, 13 or -3 fill all twelve.
    // Kinds 2, 3, 6, 7 and 8 land on row 13 whatever pipe is given.
    const Case acase[] = {
        {0, 1, alAllPipes}, {13, 1, alAllPipes}, {-3, 4, alAllPipes}, {4, 1, {4}}, {12, 4, {12}},
        {4, 2, {13}},       {0, 8, {13}},        {99, 3, {13}},       {1, 6, {13}}, {7, 7, {13}},
    };
    for (const Case &c : acase) {
        // A new session per case keeps an earlier case's rows from showing up in RowsHolding.
        delete m_posusb;
        m_posusb = new COsUsb();
        m_posusbimpl = m_posusb->GetImpl();
        EXPECT_EQ(OS_STS_SUCCESS, m_posusb->RegisterCallback(c.lPipe, c.lKind, CountingCallback, &s_lCalls));
        EXPECT_EQ(c.alRows, RowsHolding(c.lKind, CountingCallback)) << c.lPipe << " " << c.lKind;
        void *pvUser = nullptr;
        m_posusbimpl->CallbackEntry(c.alRows[0], c.lKind, &pvUser);
        EXPECT_EQ(&s_lCalls, pvUser);
    }
    // Drains the log so each refusal check sees only its own line.
    NewLogTexts();
    for (int32_t lKind : {0, 9, -1}) {
        EXPECT_EQ(OS_STS_FAIL, m_posusb->RegisterCallback(4, lKind, OtherCallback, nullptr));
        EXPECT_EQ((std::vector<std::string>{"usb>>> unrecognized a_eosusbcallback..." + std::to_string(lKind)}),
                  NewLogTexts());
    }
    // The refused registrations leave the last case's kind-7 entry on row 13 in place.
    EXPECT_EQ(std::vector<int>{13}, RowsHolding(7, CountingCallback));
}

TEST_F(UsbCallbackTest, HookAndNullShareTheTable)
{
    ASSERT_EQ(OS_STS_SUCCESS, m_posusb->RegisterCallback(0, OS_USBCALLBACK_IOHOOK, Hook, nullptr));
    for (int32_t lPipe = 1; lPipe <= 12; lPipe++) {
        EXPECT_EQ(&Hook, m_posusbimpl->CallbackEntry(lPipe, OS_USBCALLBACK_IOHOOK).pfnHook) << lPipe;
    }
    // A null hook registered on pipe 6 clears only that row; pipe 5 keeps Hook.
    ASSERT_EQ(OS_STS_SUCCESS,
              m_posusb->RegisterCallback(6, OS_USBCALLBACK_IOHOOK, static_cast<PFNOSUSBIOHOOK>(nullptr), nullptr));
    EXPECT_EQ(nullptr, m_posusbimpl->CallbackEntry(6, OS_USBCALLBACK_IOHOOK).pfnHook);
    EXPECT_EQ(&Hook, m_posusbimpl->CallbackEntry(5, OS_USBCALLBACK_IOHOOK).pfnHook);
}

TEST_F(UsbCallbackTest, InvokeTracesAndStopsOnceTheCloseBegan)
{
    SetDebug(true);
    ASSERT_EQ(OS_STS_SUCCESS, m_posusb->RegisterCallback(5, OS_USBCALLBACK_IOCOMPLETE, CountingCallback, nullptr));
    OsUsbCallback osusbcallback{};
    // The pipe field doubles as the expected return value through CountingCallback.
    osusbcallback.eosusbpipe = OS_STS_TIMEOUT;
    s_lCalls = 0;
    NewLogTexts();
    EXPECT_EQ(OS_STS_TIMEOUT, m_posusbimpl->InvokeCallback(5, OS_USBCALLBACK_IOCOMPLETE, &osusbcallback));
    EXPECT_EQ((std::vector<std::string>{"usb>>> InvokeCallback begin (5 1)",
                                        "usb>>> InvokeCallback end   (5 1) returned=5"}),
              NewLogTexts());
    // Once the closing flag is set, InvokeCallback returns DISCONNECTED without calling the
    // function or logging, so the count stays at 1.
    m_posusbimpl->GetPod()->m_vblIsClosing = 1;
    EXPECT_EQ(OS_STS_DISCONNECTED, m_posusbimpl->InvokeCallback(5, OS_USBCALLBACK_IOCOMPLETE, &osusbcallback));
    EXPECT_EQ(1, s_lCalls.load());
    EXPECT_TRUE(NewLogTexts().empty());
}

namespace {

struct Pair {
    int lId;
};
Pair s_pairA{1};
Pair s_pairB{2};

// Each callback succeeds only with its own pair. A torn read of function and user pointer
// therefore counts as a mismatch.
EOSSTS CallbackA(OsUsbCallback *a_posusbcallback)
{
    return static_cast<Pair *>(a_posusbcallback->pvUser) == &s_pairA ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS CallbackB(OsUsbCallback *a_posusbcallback)
{
    return static_cast<Pair *>(a_posusbcallback->pvUser) == &s_pairB ? OS_STS_SUCCESS : OS_STS_FAIL;
}

} // namespace

// A sender never pairs one registration's function with another's user.
TEST_F(UsbCallbackTest, SendersSeeWholeEntriesWhileAnotherThreadRegisters)
{
    std::atomic<bool> blStop{false};
    std::thread threadRegister([&] {
        for (int l = 0; l < 20000 && !blStop; l++) {
            m_posusb->RegisterCallback(2, 1, l % 2 == 0 ? CallbackA : CallbackB, l % 2 == 0 ? &s_pairA : &s_pairB);
        }
    });
    int lMismatches = 0;
    for (int l = 0; l < 20000; l++) {
        void *pvUser = nullptr;
        // The function and the user pointer come from one CallbackEntry call, so the test checks
        // that they are read as a whole.
        PFNOSUSBCALLBACK pfn = m_posusbimpl->CallbackEntry(2, 1, &pvUser).pfnCallback;
        // Null until the register thread's first registration lands.
        if (pfn == nullptr) {
            continue;
        }
        OsUsbCallback osusbcallback{};
        osusbcallback.pvUser = pvUser;
        lMismatches += pfn(&osusbcallback) != OS_STS_SUCCESS ? 1 : 0;
    }
    blStop = true;
    threadRegister.join();
    EXPECT_EQ(0, lMismatches);
}
