/*
 * Spin-lock words used through std::atomic_ref over plain storage: a compare-exchange from 0 to 1
 * with acquire order takes the word, and an exchange to 0 with release order frees it.
 */
#include "os_cossync.h"

#include <atomic>
#include <sched.h>

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free, "the spin word must be lock-free");

EOSSTS OsSyncSpinLock(uint32_t *a_pu32Lock)
{
    while (OsSyncSpinLockNoWait(a_pu32Lock) != OS_STS_SUCCESS) {
        sched_yield();
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsSyncSpinLockNoWait(uint32_t *a_pu32Lock)
{
    uint32_t u32Expected = 0;
    // Each try starts from 0, so a held word (1) simply fails.
    bool blTaken = std::atomic_ref<uint32_t>(*a_pu32Lock)
                       .compare_exchange_strong(u32Expected, 1, std::memory_order_acquire,
                                                std::memory_order_relaxed);
    return blTaken ? OS_STS_SUCCESS : OS_STS_BUSY;
}

uint32_t OsSyncSpinUnlock(uint32_t *a_pu32Lock)
{
    return std::atomic_ref<uint32_t>(*a_pu32Lock).exchange(0, std::memory_order_release);
}
