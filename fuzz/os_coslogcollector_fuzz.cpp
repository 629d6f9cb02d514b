// What the log collector's server reads from a connection: any bytes, cut
// into receives of any size, through the first message's gathering, the
// "logfile" checks and the final byte.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_services.h"
#include "os_coslogcollector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = [] {
        FuzzServicesStart();
        return true;
    }();
    (void)s_blStarted;
    // The first byte sets the receive size, so a first message may arrive cut anywhere.
    if (a_sizetData < 1) {
        return 0;
    }
    size_t sizetStep = static_cast<size_t>(a_pu8Data[0]) * 64 + 1;
    ++a_pu8Data;
    --a_sizetData;
    static std::vector<char> s_achBuffer(OS_LOGCOLLECTOR_BUFFER);
    OsLogCollectorReader osreader{};
    osreader.pchBuffer = s_achBuffer.data();
    size_t sizetAt = 0;
    while (sizetAt < a_sizetData) {
        uint32_t u32Space = 0;
        char *pchAt = OsLogCollectorReaderSpace(&osreader, &u32Space);
        size_t sizetGot = std::min({sizetStep, a_sizetData - sizetAt, static_cast<size_t>(u32Space)});
        memcpy(pchAt, a_pu8Data + sizetAt, sizetGot);
        sizetAt += sizetGot;
        const char *pchWrite = nullptr;
        uint32_t u32Write = 0;
        EOSSTS eossts = OsLogCollectorReaderTake(&osreader, static_cast<uint32_t>(sizetGot), "/var/log/app",
                                                 "/srv/shared", &pchWrite, &u32Write);
        if (eossts == OS_STS_FAIL) {
            break;
        }
        if (eossts == OS_STS_SUCCESS && u32Write > 0) {
            // The bytes to append must lie inside the buffer.
            volatile char chFirst = pchWrite[0];
            volatile char chLast = pchWrite[u32Write - 1];
            (void)chFirst;
            (void)chLast;
        }
    }
    return 0;
}
