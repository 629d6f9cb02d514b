#include "processorid.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

bool OsPlatCpuid(uint32_t a_u32Leaf, uint32_t a_u32Subleaf, OsPlatCpuidRegs *a_posplatcpuidregs)
{
    if (a_posplatcpuidregs == nullptr) {
        return false;
    }
    *a_posplatcpuidregs = {};
#if defined(__x86_64__)
    unsigned int uEax = 0;
    unsigned int uEbx = 0;
    unsigned int uEcx = 0;
    unsigned int uEdx = 0;
    // The hypervisor range lies outside both ranges the checked call knows;
    // a caller asks for it only when the hypervisor bit is set.
    if ((a_u32Leaf & 0xF0000000u) == 0x40000000u) {
        __cpuid_count(a_u32Leaf, a_u32Subleaf, uEax, uEbx, uEcx, uEdx);
    } else if (__get_cpuid_count(a_u32Leaf, a_u32Subleaf, &uEax, &uEbx, &uEcx, &uEdx) == 0) {
        return false;
    }
    *a_posplatcpuidregs = {uEax, uEbx, uEcx, uEdx};
    return true;
#else
    (void)a_u32Leaf;
    (void)a_u32Subleaf;
    return false;
#endif
}
