// The operations a session hands the simulated USB scanner's I/O hook: one
// per pipe, with the way its data goes. Kept here, apart from the services
// library's own table, so that the hook checks the session's mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

enum class ESimUsbDirection {
    In,      // the device fills the data buffer
    Out,     // the device takes the data buffer
    Control, // an 8-byte setup packet; bit 7 of its first byte says which way
    Event,   // the interrupt pipe: one device event per request
};

struct SimUsbOperation {
    int32_t nOperation;
    int32_t nPipe;
    ESimUsbDirection edirection;
};

inline constexpr SimUsbOperation kSimUsbOperations[] = {
    {1, 1, ESimUsbDirection::In},    {2, 2, ESimUsbDirection::Out},   {3, 3, ESimUsbDirection::Control},
    {4, 4, ESimUsbDirection::In},    {5, 5, ESimUsbDirection::In},    {6, 6, ESimUsbDirection::Event},
    {44, 8, ESimUsbDirection::In},   {45, 9, ESimUsbDirection::Out},  {46, 10, ESimUsbDirection::In},
    {47, 11, ESimUsbDirection::Out}, {52, 12, ESimUsbDirection::Out},
};

// Operation 12 with the cancel flag is how a closing session ends the
// interrupt request; nothing may follow it.
inline constexpr int32_t kSimUsbCloseOperation = 12;

// The operation's index in the table, or -1.
inline int SimUsbOperationIndex(int64_t a_nOperation)
{
    for (size_t i = 0; i < std::size(kSimUsbOperations); ++i) {
        if (kSimUsbOperations[i].nOperation == a_nOperation) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
