/*
 * Makes P-256 EC keys and X.509 certificates for trust tests, plus CRLs and detached CMS
 * signatures. SelfSigned makes a root or a standalone signer; Issue, called on a CA, makes a leaf
 * signed with that CA's key. WriteCrl and Sign also use the object's own key and certificate. The
 * OpenSSL objects live in OsTestTrustKey behind a unique_ptr, so an OsTestTrustCert can be moved
 * but not copied, and its objects are freed once.
 */
#include "os_testtrust.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

struct OsTestTrustKey {
    EVP_PKEY *pkey = nullptr;
    X509 *pcert = nullptr;
    ~OsTestTrustKey()
    {
        EVP_PKEY_free(pkey);
        X509_free(pcert);
    }
};

namespace {

void AddExtension(X509 *a_pcert, X509 *a_pissuer, int a_lNid, const char *a_szValue)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, a_pissuer, a_pcert, nullptr, nullptr, 0);
    X509_EXTENSION *pext = X509V3_EXT_conf_nid(nullptr, &ctx, a_lNid, a_szValue);
    X509_add_ext(a_pcert, pext, -1);
    X509_EXTENSION_free(pext);
}

X509_NAME *NameOf(const std::string &a_szOrganisation)
{
    X509_NAME *pname = X509_NAME_new();
    auto pu8 = reinterpret_cast<const unsigned char *>(a_szOrganisation.c_str());
    X509_NAME_add_entry_by_txt(pname, "O", MBSTRING_UTF8, pu8, -1, -1, 0);
    X509_NAME_add_entry_by_txt(pname, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("test"), -1, -1,
                               0);
    return pname;
}

X509 *MakeCert(EVP_PKEY *a_pkey, const std::string &a_szOrganisation, const OsTestTrustKey *a_pissuer,
               long a_lFromDays, long a_lToDays, long a_lSerial)
{
    X509 *pcert = X509_new();
    // X.509 version numbers are zero-based, so 2 makes a v3 certificate, which the extensions
    // need.
    X509_set_version(pcert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(pcert), a_lSerial);
    // Days become seconds. SelfSigned's -1 and 3650 give a certificate valid from a day ago to
    // about ten years ahead.
    X509_gmtime_adj(X509_getm_notBefore(pcert), a_lFromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(pcert), a_lToDays * 86400L);
    X509_set_pubkey(pcert, a_pkey);
    X509_NAME *pname = NameOf(a_szOrganisation);
    X509_set_subject_name(pcert, pname);
    // Without an issuer, the certificate names itself as issuer; pname can be freed afterwards
    // because the setters store copies.
    X509_set_issuer_name(pcert, a_pissuer != nullptr ? X509_get_subject_name(a_pissuer->pcert) : pname);
    X509_NAME_free(pname);
    return pcert;
}

EVP_PKEY *NewKey()
{
    return EVP_EC_gen("P-256");
}

} // namespace

OsTestTrustCert::OsTestTrustCert() : m_pkey(std::make_unique<OsTestTrustKey>()) {}
OsTestTrustCert::~OsTestTrustCert() = default;
OsTestTrustCert::OsTestTrustCert(OsTestTrustCert &&) noexcept = default;
OsTestTrustCert &OsTestTrustCert::operator=(OsTestTrustCert &&) noexcept = default;

OsTestTrustCert OsTestTrustCert::SelfSigned(const std::string &a_szOrganisation, bool a_blCa)
{
    OsTestTrustCert cert;
    cert.m_pkey->pkey = NewKey();
    X509 *pcert = MakeCert(cert.m_pkey->pkey, a_szOrganisation, nullptr, -1, 3650, 1);
    // Serial 1 and these extensions are fixed for every self-signed certificate. The subject key
    // identifier gives Issue's "keyid:always" an identifier to copy.
    AddExtension(pcert, pcert, NID_basic_constraints, a_blCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(pcert, pcert, NID_key_usage, a_blCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!a_blCa) {
        AddExtension(pcert, pcert, NID_ext_key_usage, "codeSigning");
    }
    AddExtension(pcert, pcert, NID_subject_key_identifier, "hash");
    X509_sign(pcert, cert.m_pkey->pkey, EVP_sha256());
    cert.m_pkey->pcert = pcert;
    return cert;
}

OsTestTrustCert OsTestTrustCert::Issue(const std::string &a_szOrganisation, long a_lFromDays, long a_lToDays,
                                       bool a_blCodeSigning, long a_lSerial) const
{
    OsTestTrustCert cert;
    cert.m_pkey->pkey = NewKey();
    X509 *pcert = MakeCert(cert.m_pkey->pkey, a_szOrganisation, m_pkey.get(), a_lFromDays, a_lToDays, a_lSerial);
    AddExtension(pcert, m_pkey->pcert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(pcert, m_pkey->pcert, NID_key_usage, "critical,digitalSignature");
    // Only the extended key usage varies: emailProtection gives a signer that is valid but not for
    // code signing.
    AddExtension(pcert, m_pkey->pcert, NID_ext_key_usage, a_blCodeSigning ? "codeSigning" : "emailProtection");
    AddExtension(pcert, m_pkey->pcert, NID_authority_key_identifier, "keyid:always");
    X509_sign(pcert, m_pkey->pkey, EVP_sha256());
    cert.m_pkey->pcert = pcert;
    return cert;
}

void OsTestTrustCert::WritePem(const std::string &a_szPath) const
{
    BIO *pbio = BIO_new_file(a_szPath.c_str(), "w");
    PEM_write_bio_X509(pbio, m_pkey->pcert);
    BIO_free(pbio);
}

void OsTestTrustCert::WriteCrl(const std::string &a_szPath,
                               const std::vector<const OsTestTrustCert *> &a_apcertRevoked) const
{
    X509_CRL *pcrl = X509_CRL_new();
    // 1 is the zero-based value for a v2 CRL. It was last updated a day ago, the next update is in
    // 30 days, and every entry is dated to the last update.
    X509_CRL_set_version(pcrl, 1);
    X509_CRL_set_issuer_name(pcrl, X509_get_subject_name(m_pkey->pcert));
    ASN1_TIME *ptimeLast = X509_gmtime_adj(nullptr, -86400L);
    ASN1_TIME *ptimeNext = X509_gmtime_adj(nullptr, 30 * 86400L);
    X509_CRL_set1_lastUpdate(pcrl, ptimeLast);
    X509_CRL_set1_nextUpdate(pcrl, ptimeNext);
    for (const OsTestTrustCert *pcert : a_apcertRevoked) {
        X509_REVOKED *prevoked = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(prevoked, X509_get_serialNumber(pcert->m_pkey->pcert));
        X509_REVOKED_set_revocationDate(prevoked, ptimeLast);
        X509_CRL_add0_revoked(pcrl, prevoked);
    }
    ASN1_TIME_free(ptimeLast);
    ASN1_TIME_free(ptimeNext);
    // Entries are sorted by serial before signing, since the signature covers the sorted list. An
    // empty list yields a signed CRL with no entries.
    X509_CRL_sort(pcrl);
    X509_CRL_sign(pcrl, m_pkey->pkey, EVP_sha256());
    BIO *pbio = BIO_new_file(a_szPath.c_str(), "w");
    PEM_write_bio_X509_CRL(pbio, pcrl);
    BIO_free(pbio);
    X509_CRL_free(pcrl);
}

bool OsTestTrustCert::Sign(const std::string &a_szFile) const
{
    BIO *pbioIn = BIO_new_file(a_szFile.c_str(), "rb");
    CMS_ContentInfo *pcms =
        pbioIn != nullptr ? CMS_sign(m_pkey->pcert, m_pkey->pkey, nullptr, pbioIn, CMS_BINARY | CMS_DETACHED)
                          : nullptr;
    BIO *pbioOut = pcms != nullptr ? BIO_new_file((a_szFile + ".sig").c_str(), "wb") : nullptr;
    // True only when every step succeeded.
    bool blOk = pbioOut != nullptr && i2d_CMS_bio(pbioOut, pcms) == 1;
    BIO_free(pbioOut);
    CMS_ContentInfo_free(pcms);
    BIO_free(pbioIn);
    return blOk;
}
