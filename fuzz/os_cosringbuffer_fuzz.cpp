// The ring buffer's reader and writer on block contents a peer wrote: the
// input is laid over the block (header, user area and data) of a ring both
// sides have attached to, then both sides read, peek, write and use the
// user area. Every answer must stay within what was asked, and nothing may
// be read or written outside the block: its 4,096 bytes end on a page.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_services.h"
#include "os_cosmem.h"
#include "os_cosringbuffer.h"

namespace {

// 88 + 3,992 + 16: the block fills one page exactly.
constexpr uint32_t kRingSize = 3992;
constexpr uint32_t kBlockSize = 4096;
constexpr int kRounds = 8;

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

void Drive(COsRingBuffer *a_posreader, COsRingBuffer *a_poswriter)
{
    std::vector<uint8_t> au8Buffer(kBlockSize);
    std::vector<uint8_t> au8Data(kBlockSize, 0x5A);
    for (int lRound = 0; lRound < kRounds; ++lRound) {
        uint32_t u32Asked = 1 + static_cast<uint32_t>(lRound * 613) % kBlockSize;
        uint32_t u32Done = UINT32_MAX;
        uint32_t u32Remaining = 0;
        if (a_posreader->Read(au8Buffer.data(), 0, u32Asked, &u32Done, &u32Remaining) == OS_STS_SUCCESS) {
            Check(u32Done <= u32Asked && u32Remaining < kBlockSize);
        }
        Check(a_posreader->Peek() < kBlockSize);
        u32Done = UINT32_MAX;
        if (a_poswriter->Write(au8Data.data(), 0, u32Asked, &u32Done) == OS_STS_SUCCESS) {
            Check(u32Done <= u32Asked);
        }
        u32Done = UINT32_MAX;
        if (a_posreader->UserAreaRead(au8Buffer.data(), u32Asked, &u32Done) == OS_STS_SUCCESS) {
            Check(u32Done <= 64);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzServicesStart();
    FuzzSandboxStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    const std::string szName = FuzzSandbox() + "/ring";
    COsRingBuffer osreader;
    COsRingBuffer oswriter;
    Check(osreader.Create(szName.c_str(), 0, kRingSize) == OS_STS_SUCCESS);
    Check(oswriter.Connect(szName.c_str(), 1) == OS_STS_SUCCESS);
    OsMemSettings osmemsettings = {};
    Check(g_posmem->OsMemGetSettingsByName(szName.c_str(), &osmemsettings, 1) == OS_STS_SUCCESS);
    Check(osmemsettings.sizetView == kBlockSize);
    memcpy(osmemsettings.pvAddress, a_pu8Data, a_sizetData < kBlockSize ? a_sizetData : kBlockSize);
    Drive(&osreader, &oswriter);
    return 0;
}
