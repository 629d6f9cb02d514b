// A record between two guards that must come back untouched, so that a
// reader writing past its record shows, and the checks on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

template <typename T>
struct FuzzGuarded {
    uint8_t au8Before[64];
    T value;
    uint8_t au8After[64];
};

inline void FuzzCheck(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// Guards filled, the record zeroed.
template <typename T>
std::unique_ptr<FuzzGuarded<T>> FuzzGuardedNew()
{
    auto pguarded = std::make_unique<FuzzGuarded<T>>();
    memset(pguarded.get(), 0x5a, sizeof(FuzzGuarded<T>));
    memset(&pguarded->value, 0, sizeof(T));
    return pguarded;
}

template <typename T>
void FuzzCheckGuards(const FuzzGuarded<T> &a_guarded)
{
    for (uint8_t u8 : a_guarded.au8Before) {
        FuzzCheck(u8 == 0x5a);
    }
    for (uint8_t u8 : a_guarded.au8After) {
        FuzzCheck(u8 == 0x5a);
    }
}

template <size_t N>
void FuzzCheckTerminated(const char (&a_szField)[N])
{
    FuzzCheck(memchr(a_szField, '\0', N) != nullptr);
}
