// Lets the program take inbound and outbound datagrams on the local
// network (multicast DNS on port 5353) through the system firewall, once a
// log folder, guarded by a marker file and a switch.
#pragma once

// True when an enabled allow rule for the program exists or both rules
// were added. a_szProgram null: this program. Texts are UTF-8 of at most
// 259 UTF-16 units; a_szReserved is checked and not used.
bool OsSocketFirewallSet(const char *a_szProgram, const char *a_szRuleName, const char *a_szDescription,
                         const char *a_szGroup, const char *a_szReserved, bool a_blForce);
