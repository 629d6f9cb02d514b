// Whether a library file may be trusted: its detached signature must verify
// up to the trust store (the configuration's SystemDirectory and "trust"),
// the certificate that made it must name the expected company, and an
// optional policy document must accept the running application. A trusted
// file is remembered in a named event whose name holds the file's identity,
// so that later checks of the unchanged file, in any process of the user,
// skip the verification.
#pragma once

#include <cstdint>

#include "os_types.h"

// The company a signer must name when the caller gives none.
extern const char OS_FILETRUST_DEFAULTCOMPANY[];

// 0 trusted; 258 not trusted; 1 the check cannot run. A null library is the
// configuration's DriverPath; with both a library and a policy only the
// policy counts (the library is a placeholder and never opened). A policy
// is a document beginning with '<' or the name of a raw-data resource.
// a_pblDisableScanning (may be null) gets the policy's verdict.
EOSSTS OsFileVerifyTrust(const char *a_szLibrary, const char *a_szCompany, uint8_t a_blCheckDate,
                         uint8_t a_blCheckRevocation, const char *a_szPolicy, uint8_t *a_pblDisableScanning);

// Drops the trust store, the remembered files and any provider a test set.
// The services stop calls it; harmless twice.
void OsFileTrustUnload();
