// The owner's reader of an alternate-data block that another process
// wrote: the input is the whole mapped block, its first byte also picks the
// size of the output buffer. Nothing may be read past the block or written
// past the output and the record, the count must fit both, and the serial
// number must come back terminated.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_guard.h"
#include "fuzz_services.h"
#include "usb/session/os_cosusbremote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    // A block of exactly the input's size, so that a read past it shows.
    std::unique_ptr<uint8_t[]> pu8Block(new uint8_t[a_sizetData > 0 ? a_sizetData : 1]);
    if (a_sizetData > 0) {
        memcpy(pu8Block.get(), a_pu8Data, a_sizetData);
    }
    uint32_t u32Out = a_sizetData > 0 ? a_pu8Data[0] : 0;
    std::vector<uint8_t> au8Out(u32Out);
    auto pframe = FuzzGuardedNew<OsUsbCallback>();
    uint32_t u32Copied = UINT32_MAX;
    EOSSTS eossts = OsUsbAlternateRead(pu8Block.get(), a_sizetData, "bulkin", &pframe->value,
                                       au8Out.empty() ? nullptr : au8Out.data(), u32Out, &u32Copied);
    FuzzCheckGuards(*pframe);
    if (eossts == OS_STS_SUCCESS) {
        FuzzCheck(u32Copied <= u32Out && u32Copied <= a_sizetData - OS_USBALTERNATE_HEADER);
        FuzzCheck(u32Copied == 0 || memcmp(au8Out.data(), a_pu8Data + OS_USBALTERNATE_HEADER, u32Copied) == 0);
        FuzzCheckTerminated(pframe->value.szSerialNumber);
    } else {
        FuzzCheck(u32Copied == UINT32_MAX);
    }
    return 0;
}
