// The certificate reader on outside bytes: a certificate (PEM or DER) with
// every question asked of it, which must come back the same through PEM; a
// store entry made of a certificate, a key and a property file, separated
// by NULs; and the name test on two texts, separated by a NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "certificate.h"
#include "fuzz_services.h"
#include "os_cossocketcert.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

void Ask(const OsPlatCert *a_pcert)
{
    // Each query runs with three buffer sizes: one byte (room for the terminator only), eight
    // bytes, and the full property size. strlen below the size means the answer was cut to fit
    // with its terminator inside the buffer, and a name reported as absent must leave an empty
    // text.
    for (size_t sizetText : {size_t{1}, size_t{8}, size_t{OS_PLAT_CERT_PROPSIZE}}) {
        char szText[OS_PLAT_CERT_PROPSIZE];
        for (EOSPLATCERTNAME eosplatcertname :
             {OS_PLATCERT_NAME_CN, OS_PLATCERT_NAME_OU, OS_PLATCERT_NAME_O, OS_PLATCERT_NAME_EMAIL}) {
            bool blHave = OsPlatCertNameEntry(a_pcert, eosplatcertname, szText, sizetText);
            Check(strlen(szText) < sizetText && (blHave || szText[0] == '\0'));
        }
        // Only extension index 0 is asked for, and only the length bound of its text is checked.
        OsPlatCertExtensionOid(a_pcert, 0, szText, sizetText);
        Check(strlen(szText) < sizetText);
    }
    // The results of these calls are not checked; they run so that any crash or sanitizer report
    // inside them ends the run.
    OsPlatCertSubjectContains(a_pcert, "a");
    OsPlatCertUsage(a_pcert, true);
    OsPlatCertUsage(a_pcert, false);
    // The hosts are a plain name, an IPv4 address, an IPv6 address, a name with a leading dot, and
    // a single letter.
    for (const char *pszHost : {"printer.example.com", "127.0.0.1", "::1", ".example.com", "a"}) {
        CertNameMatches(a_pcert, pszHost);
    }
    ValidServerCert(a_pcert, nullptr, "printer.example.com");
    // Every certificate that was read must have a non-empty friendly name.
    Check(CertGetFriendlyName(a_pcert)[0] != 0);
}

void ReadCertificate(const std::string &a_szData)
{
    OsPlatCert *pcert = nullptr;
    if (OsPlatCertRead(a_szData.data(), a_szData.size(), &pcert) != OS_STS_SUCCESS) {
        return;
    }
    Ask(pcert);
    uint8_t au8Before[OS_PLAT_CERT_SHA1_BYTES];
    uint8_t au8After[OS_PLAT_CERT_SHA1_BYTES];
    // Because the buffer is static, four times the largest file lies outside the stack frame.
    static char s_szPem[4 * OS_PLAT_CERT_MAXFILE];
    OsPlatCert *pcertAgain = nullptr;
    // The certificate must survive a round trip: its thumbprint must equal that of the certificate
    // read back from its own PEM text. If any of the three steps fails, the comparison is skipped.
    if (OsPlatCertThumbprint(pcert, au8Before) == OS_STS_SUCCESS &&
        OsPlatCertToPem(pcert, s_szPem, sizeof(s_szPem)) == OS_STS_SUCCESS &&
        OsPlatCertRead(s_szPem, strlen(s_szPem), &pcertAgain) == OS_STS_SUCCESS) {
        Check(OsPlatCertThumbprint(pcertAgain, au8After) == OS_STS_SUCCESS);
        Check(memcmp(au8Before, au8After, sizeof(au8Before)) == 0);
    }
    // Both handles are freed whichever step stopped the chain; pcertAgain is still null when the
    // re-read was never reached.
    OsPlatCertFree(pcertAgain);
    OsPlatCertFree(pcert);
}

// This is the enumeration step. It returns true in every case, skips entries with no certificate,
// and frees each certificate it is handed once it has been questioned.
bool ReadEntryStep(OsPlatCert *a_pcert, const char *, void *)
{
    if (a_pcert == nullptr) {
        return true;
    }
    Ask(a_pcert);
    char szText[OS_PLAT_CERT_PROPSIZE];
    for (EOSPLATCERTPROP eosplatcertprop :
         {OS_PLATCERT_PROP_FRIENDLYNAME, OS_PLATCERT_PROP_DESCRIPTION, OS_PLATCERT_PROP_KEYPROVINFO}) {
        // Only properties that could be read are checked; their texts must hold no CR or LF.
        if (OsPlatCertGetProp(a_pcert, eosplatcertprop, szText, sizeof(szText))) {
            Check(strpbrk(szText, "\r\n") == nullptr);
        }
    }
    OsPlatCertHasKey(a_pcert);
    OsPlatCertFree(a_pcert);
    return true;
}

void ReadStoreEntry(const std::string &a_szData)
{
    // Being a static, the sandbox is started and the store path built once per process. A failing
    // mkdir (for example, when the folder already exists) is ignored.
    static const std::string s_szStore = FuzzSandboxStart() + "/store";
    mkdir(s_szStore.c_str(), 0700);
    // Input "A\0B\0C" gives certificate "A", key "B" and properties "C". With one NUL the
    // properties are empty; with none, both key and properties are empty.
    size_t sizetKey = a_szData.find('\0');
    size_t sizetProps = sizetKey == std::string::npos ? std::string::npos : a_szData.find('\0', sizetKey + 1);
    // Every run writes the same three file names, so each run's entry overwrites the last one's.
    const std::string szBase = s_szStore + "/0123456789abcdef0123456789abcdef01234567";
    FuzzWriteFile((szBase + ".crt").c_str(), a_szData.substr(0, sizetKey));
    FuzzWriteFile((szBase + ".key").c_str(),
                  sizetKey == std::string::npos ? "" : a_szData.substr(sizetKey + 1, sizetProps - sizetKey - 1));
    FuzzWriteFile((szBase + ".props").c_str(), sizetProps == std::string::npos ? "" : a_szData.substr(sizetProps + 1));
    OsPlatCertStoreEnum(s_szStore.c_str(), ReadEntryStep, nullptr);
}

// With no NUL, the whole input is the host and the name is empty. The match result is not checked.
void CompareNames(const std::string &a_szData)
{
    size_t sizetSplit = a_szData.find('\0');
    std::string szHost = a_szData.substr(0, sizetSplit);
    std::string szName = sizetSplit == std::string::npos ? std::string() : a_szData.substr(sizetSplit + 1);
    CertDnsNameMatches(szHost.c_str(), szName.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    return FuzzDispatch(a_pu8Data, a_sizetData, {ReadCertificate, ReadStoreEntry, CompareNames});
}
