// Test-time certificates for the library trust check: a CA, signers it
// issues, CRLs, and detached signatures, all made through the OpenSSL API.
// Keys live only in memory; nothing is stored in the repository.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct OsTestTrustKey;

// A key and the certificate made for it.
class OsTestTrustCert {
public:
    OsTestTrustCert();
    ~OsTestTrustCert();
    OsTestTrustCert(OsTestTrustCert &&) noexcept;
    OsTestTrustCert &operator=(OsTestTrustCert &&) noexcept;

    // A self-signed certificate (a CA with a_blCa) naming a_szOrganisation.
    static OsTestTrustCert SelfSigned(const std::string &a_szOrganisation, bool a_blCa);
    // A certificate this CA issues, valid from a_lFromDays to a_lToDays
    // around now, for code signing when asked.
    OsTestTrustCert Issue(const std::string &a_szOrganisation, long a_lFromDays, long a_lToDays,
                          bool a_blCodeSigning, long a_lSerial) const;

    void WritePem(const std::string &a_szPath) const;
    // A CRL of this CA listing the given certificates' serials.
    void WriteCrl(const std::string &a_szPath, const std::vector<const OsTestTrustCert *> &a_apcertRevoked) const;
    // "<a_szFile>.sig": DER CMS, detached, SHA-256, the signer's certificate included.
    bool Sign(const std::string &a_szFile) const;

private:
    std::unique_ptr<OsTestTrustKey> m_pkey;
};
