/*
 * Fills a buffer with getrandom, calling again until every byte is in, since one call may return
 * fewer bytes than asked.
 */
#include "random.h"

#include <cerrno>
#include <sys/random.h>

#include "lasterror.h"

EOSSTS OsPlatRandomBytes(void *a_pvDst, size_t a_sizetDst)
{
    auto *pu8Dst = static_cast<unsigned char *>(a_pvDst);
    size_t sizetDone = 0;
    while (sizetDone < a_sizetDst) {
        ssize_t sGot = getrandom(pu8Dst + sizetDone, a_sizetDst - sizetDone, 0);
        if (sGot < 0) {
            // A call cut short by a signal is retried; any other error is returned at once.
            if (errno == EINTR) {
                continue;
            }
            return OsPlatStsFromErrno(errno);
        }
        sizetDone += static_cast<size_t>(sGot);
    }
    return OS_STS_SUCCESS;
}
