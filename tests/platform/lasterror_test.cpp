/*
 * Tests that the last error is kept per thread, and that OsPlatStsFromErrno maps errno values to
 * status codes while storing the errno as the last error.
 */
#include "lasterror.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

TEST(LastError, IsPerThread)
{
    // A new thread starts at 0, not at this thread's 5.
    OsPlatSetLastError(5);
    uint32_t u32Other = 99;
    std::thread([&] { u32Other = OsPlatGetLastError(); }).join();
    EXPECT_EQ(u32Other, 0u);
    EXPECT_EQ(OsPlatGetLastError(), 5u);
}

TEST(LastError, ErrnoBecomesStatusAndStaysAsLastError)
{
    struct Case {
        int lErrno;
        EOSSTS eossts;
    };
    // Several errno values share a status, and EIO falls to the general FAIL.
    const Case acases[] = {
        {0, OS_STS_SUCCESS},           {ENOENT, OS_STS_FILENOTFOUND}, {EACCES, OS_STS_ACCESSDENIED},
        {EPERM, OS_STS_ACCESSDENIED},  {EEXIST, OS_STS_ALREADYEXISTS}, {ENOSPC, OS_STS_CANNOTMAKE},
        {ENOMEM, OS_STS_NOMEMORY},     {EINVAL, OS_STS_BADARG},        {EBUSY, OS_STS_BUSY},
        {EAGAIN, OS_STS_BUSY},         {ETIMEDOUT, OS_STS_TIMEOUT},    {ENOSYS, OS_STS_NOTSUPPORTED},
        {EPIPE, OS_STS_DISCONNECTED},  {EIO, OS_STS_FAIL},
    };
    for (const Case &c : acases) {
        EXPECT_EQ(OsPlatStsFromErrno(c.lErrno), c.eossts) << "errno " << c.lErrno;
        EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(c.lErrno));
    }
}
