// Spin locks on a 32-bit word (0 free, 1 held) and named synchronisation
// objects. The word has no owner and no count: a thread that takes a word it
// already holds spins for ever. A word in shared memory works across
// processes, since a lock-free 32-bit atomic is address-free.
#pragma once

#include <cstdint>

#include "os_types.h"

// Takes the word, yielding between tries, without limit; returns 0 once held.
EOSSTS OsSyncSpinLock(uint32_t *a_pu32Lock);

// One try: OS_STS_SUCCESS when taken, OS_STS_BUSY when the word was held.
EOSSTS OsSyncSpinLockNoWait(uint32_t *a_pu32Lock);

// Frees the word and returns its previous value; freeing a free word is harmless.
uint32_t OsSyncSpinUnlock(uint32_t *a_pu32Lock);
