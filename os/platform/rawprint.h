// Stand-in for the print spooler's raw jobs: a printer opened by name, a
// document with a data type, pages, and bytes written as they are. This
// edition has no print client: the back end refuses the open (last error
// ENOSYS, OS_STS_NOTSUPPORTED). Tests set the recording fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os_types.h"

class COsPlatRawPrint {
public:
    virtual ~COsPlatRawPrint() = default;
    // Each step answers 0 when it was done; the printer is only valid
    // between a successful Open and its Close.
    virtual EOSSTS Open(const char *a_szPrinter, uint64_t *a_pu64Printer) = 0;
    virtual EOSSTS StartDocument(uint64_t a_u64Printer, const char *a_szName, const char *a_szDataType) = 0;
    virtual EOSSTS StartPage(uint64_t a_u64Printer) = 0;
    // a_psizetTaken gets how many bytes the printer took.
    virtual EOSSTS Write(uint64_t a_u64Printer, const void *a_pvData, size_t a_sizetBytes, size_t *a_psizetTaken) = 0;
    virtual EOSSTS EndPage(uint64_t a_u64Printer) = 0;
    virtual EOSSTS EndDocument(uint64_t a_u64Printer) = 0;
    virtual EOSSTS Close(uint64_t a_u64Printer) = 0;
};

// The interface in use: the refusing back end unless a test has set another.
COsPlatRawPrint *OsPlatRawPrintGet();
// Sets the interface (null: the back end again); answers the previous one.
COsPlatRawPrint *OsPlatRawPrintSet(COsPlatRawPrint *a_posplatrawprint);

// Records each step as a line: "open <printer>", "startdoc <name> <type>",
// "startpage", "write <bytes taken>", "endpage", "enddoc", "close". A
// refused step is recorded with " refused" added. Only the printer named
// in the constructor opens; a write takes at most the set number of bytes.
class COsPlatRawPrintFake : public COsPlatRawPrint {
public:
    explicit COsPlatRawPrintFake(std::string a_szPrinter) : m_szPrinter(std::move(a_szPrinter)) {}

    EOSSTS Open(const char *a_szPrinter, uint64_t *a_pu64Printer) override;
    EOSSTS StartDocument(uint64_t a_u64Printer, const char *a_szName, const char *a_szDataType) override;
    EOSSTS StartPage(uint64_t a_u64Printer) override;
    EOSSTS Write(uint64_t a_u64Printer, const void *a_pvData, size_t a_sizetBytes, size_t *a_psizetTaken) override;
    EOSSTS EndPage(uint64_t a_u64Printer) override;
    EOSSTS EndDocument(uint64_t a_u64Printer) override;
    EOSSTS Close(uint64_t a_u64Printer) override;

    // Refuses the step whose record begins with that word ("startpage", ...).
    void RefuseStep(const std::string &a_szStep);
    void TakeAtMost(size_t a_sizetBytes);
    std::vector<std::string> Records();
    // The bytes written, all writes joined.
    std::string Data();

private:
    EOSSTS Step(uint64_t a_u64Printer, const std::string &a_szRecord);

    std::mutex m_mutex;
    std::string m_szPrinter;
    std::string m_szRefuse;
    size_t m_sizetTakeAtMost = SIZE_MAX;
    std::vector<std::string> m_vecRecords;
    std::string m_szData;
};
