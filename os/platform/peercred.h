// Who is at the other end: the user that owns a connected socket's peer,
// and the process that holds a shared file open, both as the kernel knows
// them, so that nothing the peer says about itself is taken on trust.
#pragma once

#include <cstdint>

#include "fileio.h"
#include "os_types.h"

// The user id owning the other end of a connected socket: SO_PEERCRED for
// a local socket; for IPv4 TCP, the owner of the socket whose local address
// is this one's peer and whose remote address is this one, as
// /proc/net/tcp lists it (so a peer in this network namespace only).
// OS_STS_NOTFOUND when no such socket is listed, OS_STS_FAIL otherwise.
EOSSTS OsPlatSocketPeerUser(int a_lFd, uint32_t *a_pu32User);
// True for root and for this process's effective user.
bool OsPlatUserIsOwnOrRoot(uint32_t a_u32User);

// True when the process holds the open file open: its descriptor table
// names the same device and inode. Unreadable (another user's process, an
// ended one) is false. Whoever keeps the process's id must have opened it
// before asking and see it still running after, or the id may since name
// another process.
bool OsPlatProcessHoldsFile(uint64_t a_u64ProcessId, const OsPlatFile *a_posplatfile);
