#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "os_cosringbuffer.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_testenv.h"
#include "perfcounter.h"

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

// The process ids in a ring's user area are the peer's word: a side that
// names a process which does not hold the ring (pid 1, which never ends)
// is refused, or a read without limit would outlive the real peer.
TEST_F(SocketLocalPeerTest, APeerThatNamesAnotherProcessIsRefused)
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
            OsTestChild child([&] {
                COsSocket ossocket;
                return static_cast<int>(
                    ossocket.Connect("@SHAREDMEMORY", szName.c_str(), nullptr, 0, 0, 2000, true, false, 1));
            });
            EXPECT_EQ(child.Answer(), OS_STS_FAIL) << "the creator lies";
        } else {
            COsSocket ossocket;
            ASSERT_EQ(ossocket.SocketCreate("@SHAREDMEMORY", szName.c_str(), OS_SOCKETTYPE_SHAREDMEMORYREAD, nullptr),
                      OS_STS_SUCCESS);
            OsTestChild child([&] { return ConnectNamingPidOne(szRing, szBase); });
            ASSERT_EQ(child.Answer(), 0);
            EXPECT_EQ(ossocket.Accept(5000, nullptr, nullptr), OS_STS_FAIL) << "the connector lies";
        }
        EXPECT_FALSE(LogLine("process 1 named by the peer does not hold the ring").empty()) << blCreatorLies;
    }
}

} // namespace
