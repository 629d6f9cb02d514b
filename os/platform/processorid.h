// The processor identification instruction. It exists on x86-64 only; on
// any other machine every leaf reads as absent.
#pragma once

#include <cstdint>

// The four registers a leaf answers, in EAX, EBX, ECX, EDX order.
struct OsPlatCpuidRegs {
    uint32_t u32Eax;
    uint32_t u32Ebx;
    uint32_t u32Ecx;
    uint32_t u32Edx;
};

// Runs leaf a_u32Leaf (sub-leaf a_u32Subleaf) on the calling processor.
// False, with the registers zero, when the leaf is beyond the processor's
// range or the machine has no such instruction.
bool OsPlatCpuid(uint32_t a_u32Leaf, uint32_t a_u32Subleaf, OsPlatCpuidRegs *a_posplatcpuidregs);
