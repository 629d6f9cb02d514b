#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "os_cosringbuffer.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_testenv.h"
#include "perfcounter.h"
#include "thread.h"

namespace {

class SocketLocalPeerTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        OsSyncSetGroupDirectory(Dir().c_str());
        ASSERT_EQ(mkdir(PathOf("@SHAREDMEMORY").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        OsSyncSetGroupDirectory(nullptr);
        OsTestServicesEnv::TearDown();
    }

    // Event names lose the folder and outlive a process that dies holding
    // them, so every case names its ring anew.
    static std::string UniqueName()
    {
        static int s_lCase = 0;
        return "r" + std::to_string(getpid()) + "_" + std::to_string(OsPlatMonotonicMs()) + "_" +
               std::to_string(++s_lCase) + ".socket";
    }
};

// A connector made by hand: it attaches as the writer, names pid 1 as
// itself and wakes the creator.
int ConnectNamingPidOne(const std::string &a_szRing, const std::string &a_szBase)
{
    auto *posringbuffer = new COsRingBuffer();
    auto *possync = new COsSync();
    uint8_t au8Area[16] = {};
    uint32_t u32Done = 0;
    if (posringbuffer->Connect(a_szRing.c_str(), 1) != OS_STS_SUCCESS ||
        posringbuffer->UserAreaRead(au8Area, sizeof(au8Area), &u32Done) != OS_STS_SUCCESS) {
        return 1;
    }
    au8Area[8] = 1;
    return posringbuffer->UserAreaWrite(au8Area, sizeof(au8Area), &u32Done) == OS_STS_SUCCESS &&
                   possync->EventOpen((a_szBase + "EventOkToRead").c_str()) == OS_STS_SUCCESS &&
                   possync->EventSet() == OS_STS_SUCCESS
               ? 0
               : 2;
}

// A read without a time limit, cancelled after 5 s when it has not ended
// by then, as a wait that would never end does not.
EOSSTS ReadWithoutLimit(COsSocket *a_possocket)
{
    std::atomic<bool> blDone{false};
    EOSSTS eossts = OS_STS_SUCCESS;
    std::thread threadRead([&] {
        char achBuffer[16];
        uint32_t u32Read = 0;
        eossts = a_possocket->Read(achBuffer, sizeof(achBuffer), &u32Read, -1, 0, nullptr, nullptr, true);
        blDone = true;
    });
    for (int i = 0; i < 500 && !blDone; ++i) {
        OsPlatSleep(10);
    }
    if (!blDone) {
        a_possocket->Cancel();
    }
    threadRead.join();
    return eossts;
}

// The process ids in a ring's user area are the peer's word. A side that
// names a process which does not hold the ring (pid 1, which never ends)
// counts as ended, so a read without limit ends while the liar still runs.
TEST_F(SocketLocalPeerTest, APeerThatNamesAnotherProcessCountsAsEnded)
{
    for (bool blCreatorLies : {false, true}) {
        std::string szName = UniqueName();
        std::string szRing = PathOf("@SHAREDMEMORY/" + szName);
        std::string szBase = szName.substr(0, szName.size() - strlen(".socket"));
        if (blCreatorLies) {
            // A creator made by hand: its ring naming pid 1, and its events.
            COsRingBuffer osringbuffer;
            uint8_t au8Area[16] = {1};
            uint32_t u32Done = 0;
            ASSERT_EQ(osringbuffer.Create(szRing.c_str(), 0, 4096), OS_STS_SUCCESS);
            ASSERT_EQ(osringbuffer.UserAreaWrite(au8Area, sizeof(au8Area), &u32Done), OS_STS_SUCCESS);
            COsSync aossync[3];
            ASSERT_EQ(aossync[0].EventCreate((szBase + "EventOkToRead").c_str(), szBase.c_str()), OS_STS_SUCCESS);
            ASSERT_EQ(aossync[1].EventCreate((szBase + "EventOkToWrite").c_str()), OS_STS_SUCCESS);
            ASSERT_EQ(aossync[2].EventCreate((szBase + "EventCancel").c_str(), szBase.c_str()), OS_STS_SUCCESS);
            // The connector writes into this ring: a write past its room waits for a reader.
            OsTestChild child([&] {
                COsSocket ossocket;
                if (ossocket.Connect("@SHAREDMEMORY", szName.c_str(), nullptr, 0, 0, 2000, true, false, 1) !=
                    OS_STS_SUCCESS) {
                    return 1;
                }
                std::string szBlock(8192, 'x');
                uint32_t u32Written = 0;
                return ossocket.Write(szBlock.data(), static_cast<uint32_t>(szBlock.size()), &u32Written, -1, 0,
                                      true) == OS_STS_FAIL
                           ? 0
                           : 2;
            });
            EXPECT_EQ(child.Answer(), 0) << "the creator lies";
        } else {
            COsSocket ossocket;
            ASSERT_EQ(ossocket.SocketCreate("@SHAREDMEMORY", szName.c_str(), OS_SOCKETTYPE_SHAREDMEMORYREAD, nullptr),
                      OS_STS_SUCCESS);
            OsTestChild child([&] { return ConnectNamingPidOne(szRing, szBase); });
            ASSERT_EQ(child.Answer(), 0);
            ASSERT_EQ(ossocket.Accept(5000, nullptr, nullptr), OS_STS_SUCCESS);
            EXPECT_EQ(ReadWithoutLimit(&ossocket), OS_STS_FAIL) << "the connector lies";
        }
        EXPECT_FALSE(LogLine("process 1 named by the peer does not hold the ring").empty()) << blCreatorLies;
    }
}

} // namespace
