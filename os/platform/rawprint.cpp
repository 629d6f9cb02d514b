/*
 * Holds the process-wide raw-print interface in a slot that starts at a back end refusing every
 * step, and implements the recording fake that tests install in its place. Each fake step goes
 * through Step, which decides refusal under the mutex, appends the record line and maps a refusal
 * to an EIO status. Write also trims the length to the take-at-most limit and keeps only bytes
 * from accepted writes.
 */
#include "rawprint.h"

#include <algorithm>
#include <cerrno>

#include "interfaceslot.h"
#include "lasterror.h"

namespace {

// Refusing back end: Open fails with ENOSYS, and every step on a printer fails with EBADF because
// no printer can have been opened.
class COsPlatRawPrintNone : public COsPlatRawPrint {
public:
    EOSSTS Open(const char *, uint64_t *) override { return OsPlatStsFromErrno(ENOSYS); }
    EOSSTS StartDocument(uint64_t, const char *, const char *) override { return OsPlatStsFromErrno(EBADF); }
    EOSSTS StartPage(uint64_t) override { return OsPlatStsFromErrno(EBADF); }
    // Nothing is reported as taken, so a caller never counts these bytes as written.
    EOSSTS Write(uint64_t, const void *, size_t, size_t *a_psizetTaken) override
    {
        *a_psizetTaken = 0;
        return OsPlatStsFromErrno(EBADF);
    }
    EOSSTS EndPage(uint64_t) override { return OsPlatStsFromErrno(EBADF); }
    EOSSTS EndDocument(uint64_t) override { return OsPlatStsFromErrno(EBADF); }
    EOSSTS Close(uint64_t) override { return OsPlatStsFromErrno(EBADF); }
};

// The fake's one printer.
constexpr uint64_t kFakePrinter = 1;

COsPlatRawPrintNone s_osplatrawprintnone;
COsPlatInterfaceSlot<COsPlatRawPrint> s_slotRawPrint(&s_osplatrawprintnone);

} // namespace

COsPlatRawPrint *OsPlatRawPrintGet()
{
    return s_slotRawPrint.Get();
}

COsPlatRawPrint *OsPlatRawPrintSet(COsPlatRawPrint *a_posplatrawprint)
{
    return s_slotRawPrint.Set(a_posplatrawprint);
}

// A step is refused when it targets any handle other than the fake's one printer, or when a refuse
// word is set and the record begins with it. For example, RefuseStep("write") refuses the record
// "write 12". A refused step is still recorded, with " refused" appended.
EOSSTS COsPlatRawPrintFake::Step(uint64_t a_u64Printer, const std::string &a_szRecord)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool blRefused = a_u64Printer != kFakePrinter ||
                     (!m_szRefuse.empty() && a_szRecord.compare(0, m_szRefuse.size(), m_szRefuse) == 0);
    m_vecRecords.push_back(blRefused ? a_szRecord + " refused" : a_szRecord);
    return blRefused ? OsPlatStsFromErrno(EIO) : OS_STS_SUCCESS;
}

EOSSTS COsPlatRawPrintFake::Open(const char *a_szPrinter, uint64_t *a_pu64Printer)
{
    std::string szPrinter = a_szPrinter != nullptr ? a_szPrinter : "";
    // A name that differs from the constructor's yields handle 0, which Step refuses, so a failed
    // open writes 0 as the handle.
    EOSSTS eossts = Step(szPrinter == m_szPrinter ? kFakePrinter : 0, "open " + szPrinter);
    *a_pu64Printer = eossts == OS_STS_SUCCESS ? kFakePrinter : 0;
    return eossts;
}

EOSSTS COsPlatRawPrintFake::StartDocument(uint64_t a_u64Printer, const char *a_szName, const char *a_szDataType)
{
    return Step(a_u64Printer, std::string("startdoc ") + a_szName + " " + a_szDataType);
}

EOSSTS COsPlatRawPrintFake::StartPage(uint64_t a_u64Printer)
{
    return Step(a_u64Printer, "startpage");
}

EOSSTS COsPlatRawPrintFake::Write(uint64_t a_u64Printer, const void *a_pvData, size_t a_sizetBytes,
                                  size_t *a_psizetTaken)
{
    size_t sizetTaken = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The limit is read under the lock, and the lock is released before Step takes the same
        // non-recursive mutex.
        sizetTaken = std::min(a_sizetBytes, m_sizetTakeAtMost);
    }
    EOSSTS eossts = Step(a_u64Printer, "write " + std::to_string(sizetTaken));
    *a_psizetTaken = eossts == OS_STS_SUCCESS ? sizetTaken : 0;
    // Bytes are kept only for an accepted write. For example, after TakeAtMost(4), writing 10
    // bytes records "write 4" and appends the first 4 bytes.
    if (eossts == OS_STS_SUCCESS && sizetTaken > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_szData.append(static_cast<const char *>(a_pvData), sizetTaken);
    }
    return eossts;
}

EOSSTS COsPlatRawPrintFake::EndPage(uint64_t a_u64Printer)
{
    return Step(a_u64Printer, "endpage");
}

EOSSTS COsPlatRawPrintFake::EndDocument(uint64_t a_u64Printer)
{
    return Step(a_u64Printer, "enddoc");
}

EOSSTS COsPlatRawPrintFake::Close(uint64_t a_u64Printer)
{
    return Step(a_u64Printer, "close");
}

void COsPlatRawPrintFake::RefuseStep(const std::string &a_szStep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_szRefuse = a_szStep;
}

void COsPlatRawPrintFake::TakeAtMost(size_t a_sizetBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sizetTakeAtMost = a_sizetBytes;
}

std::vector<std::string> COsPlatRawPrintFake::Records()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecRecords;
}

std::string COsPlatRawPrintFake::Data()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_szData;
}
