/*
 * Routes still-image USB device file calls through a provider table of open, control, close,
 * terminate, submit and cancel functions, using the libusb back end unless another table was set.
 * The table is taken at open and kept in the file record. A caller-owned request record carries
 * one read, write or control transfer at a time. Submit marks it pending and lists it on its file;
 * the provider then completes it through OsPlatUsbScanComplete, either inside its submit call or
 * later from another thread, which clears the pending mark, sets the optional event and wakes
 * waiters. Closing a file or a record cancels what is pending and waits for completion before
 * anything is freed. The fake provider, installed by OsPlatUsbScanFakeReset, keeps all its state
 * under s_mutexFake: scripted outcomes, a capped transcript, and a worker thread for timed
 * completions.
 */
#include "usbscan.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "lasterror.h"
#include "usbscan_libusb.h"

// An open device file, made by OsPlatUsbScanOpen and freed by OsPlatUsbScanClose.
struct OsPlatUsbScanFile {
    // Captured at open, so a later OsPlatUsbScanSetProvider does not redirect calls on files that
    // are already open.
    const OsPlatUsbScanProvider *pprovider;
    void *pvHandle;
    // Records with a request pending on the file, so that a close ends them.
    std::mutex mutexPending;
    // Inserted by Submit, and erased by OsPlatUsbScanComplete or by a refused Submit. Both take
    // the record's mutexState before this file's mutexPending.
    std::set<OsPlatUsbScanRequest *> setPending;
};

// A caller-owned transfer slot. Between Submit and completion it belongs to the provider, which
// hands it back through OsPlatUsbScanComplete.
struct OsPlatUsbScanRequest {
    // One submit or cancel at a time, so a cancel never meets a request
    // half started.
    std::mutex mutexTurn;
    // Guards every field below it; cvDone waits on it for blPending to fall.
    std::mutex mutexState;
    std::condition_variable cvDone;
    // Optional and not owned: reset by each Submit and set by each completion.
    OsPlatHandle *phEvent;
    OsPlatUsbScanFile *pfile; // while pending
    // True from a Submit the provider accepts until OsPlatUsbScanComplete runs; pfile is non-null
    // only while this holds.
    bool blPending;
    // A completion on the submitting thread, inside its submit, is the
    // only one a submit reports: one from another thread is always "pending",
    // as an overlapped request's is, whenever it lands.
    std::thread::id idSubmitter;
    // Set by OsPlatUsbScanComplete; Submit reads it to choose between the inline result and the
    // pending answer.
    bool blInline;
    uint32_t u32Count;
    uint32_t u32Error;
};

namespace {

// Setup packets: device to host, and the highest request type (standard,
// class, vendor; 3 is reserved). The recipient bits, 0, name the device.
constexpr uint8_t kRequestIn = 0x80;
// Upper bound on IO_BLOCK_EX.bmRequestType in OsPlatUsbScanSetupPacket, where the type is shifted
// into bits 5 and 6 of the first byte.
constexpr uint8_t kRequestTypeVendor = 2;

// Null means the libusb provider. It is atomic because a test may swap it while other threads open
// files.
std::atomic<const OsPlatUsbScanProvider *> s_pprovider{nullptr};

// The driver refuses an input its code does not take.
bool InputFits(uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In, uint32_t a_u32Out)
{
    // Codes not listed here pass with any input; the listed ones must have exactly their
    // structure's size.
    switch (a_u32Code) {
    case OS_PLATUSBSCAN_SETTIMEOUT:
        return a_u32In == sizeof(USBSCAN_TIMEOUT);
    case OS_PLATUSBSCAN_GETUSBDESCRIPTOR:
        return a_u32In == sizeof(OsPlatUsbScanDescriptorRequest);
    case OS_PLATUSBSCAN_RESETPIPE: {
        PIPE_TYPE pipetype{};
        if (a_u32In != sizeof(pipetype)) {
            return false;
        }
        memcpy(&pipetype, a_pvIn, sizeof(pipetype));
        // A pipe reset names only the read or the write data pipe; any other value is refused.
        return pipetype == READ_DATA_PIPE || pipetype == WRITE_DATA_PIPE;
    }
    case OS_PLATUSBSCAN_SENDUSBREQUEST: {
        // The packet is built only to run its checks, and its bytes are discarded.
        uint8_t au8Setup[8];
        return OsPlatUsbScanSetupPacket(a_pvIn, a_u32In, a_u32Out, au8Setup);
    }
    default:
        return true;
    }
}

// 1 to a_sizetMaxDigits decimal digits, nothing else.
bool ParseDecimal(const char *a_pszDigits, size_t a_sizetDigits, size_t a_sizetMaxDigits, uint64_t *a_pu64Value)
{
    // Ten digits at most keep the value below 10^10, so strtoull cannot overflow; the caller
    // checks the range. Leading zeros are accepted, so "0042" yields 42.
    if (a_sizetDigits == 0 || a_sizetDigits > a_sizetMaxDigits ||
        !std::all_of(a_pszDigits, a_pszDigits + a_sizetDigits, [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return false;
    }
    *a_pu64Value = strtoull(std::string(a_pszDigits, a_sizetDigits).c_str(), nullptr, 10);
    return true;
}

// A fake device's fixed answer to one synchronous control code: its status, and the bytes returned
// on success.
struct FakeControl {
    EOSSTS eossts;
    std::vector<uint8_t> vu8Answer;
};

// A fake device, keyed by lower-cased name. veosstsOpen holds the outcome of each open in turn,
// and u32Opens counts every attempt, failed ones included.
struct FakeDevice {
    std::vector<EOSSTS> veosstsOpen;
    uint32_t u32Opens;
    std::map<uint32_t, FakeControl> mapControl;
    // By control code, 0 for reads and writes: the outcomes, and the next.
    std::map<uint32_t, std::pair<std::vector<OsPlatUsbScanFakeStep>, size_t>> mapScript;
    // Set once a SETTIMEOUT with a correctly sized input has passed; timeout holds the last one
    // taken.
    bool blTimeout;
    USBSCAN_TIMEOUT timeout;
};

// A request the fake holds: until its time, or until cancelled.
struct FakePending {
    // The record is completed by the worker, by FakeCancel or by OsPlatUsbScanFakeReset, whichever
    // removes it from the list first.
    OsPlatUsbScanRequest *prequest;
    std::string szName;
    // Holds the caller's buffer pointers, which FakeDeliver writes at completion, so those buffers
    // must outlive the pending request.
    OsPlatUsbScanTransfer transfer;
    OsPlatUsbScanFakeStep step;
    // False for UNTILCANCEL entries, which the worker never completes; tpDue counts only when this
    // is true.
    bool blTimed;
    std::chrono::steady_clock::time_point tpDue;
};

// At most this many bytes of any buffer are written as hex into a transcript line.
constexpr uint32_t kFakeHexBytes = 64;
// Lines kept before the transcript stops growing; FakeRecord adds one final marker line.
constexpr size_t kFakeTranscriptLines = 65536;

// Guards every fake global below, and the worker's blStop.
std::mutex s_mutexFake;
std::map<std::string, FakeDevice> s_mapFake;
uint32_t s_u32FakeOpenFiles = 0;
// Each entry is the device key and the full line; the key lets OsPlatUsbScanFakeTranscript filter
// by name.
std::vector<std::pair<std::string, std::string>> s_vtranscript;
// Counts only missteps flagged as violations, such as a second submit on a busy record.
uint32_t s_u32FakeViolations = 0;
std::list<FakePending> s_listFakePending;
std::condition_variable s_cvFake;

// The thread that completes timed requests; joined at the latest when the
// process ends.
struct FakeWorker {
    std::thread thread;
    bool blStop = false;
    ~FakeWorker() { Stop(); }
    // The flag is set and notified under the lock so the worker cannot miss the wake-up. The join
    // happens after the lock is released because the worker needs the lock to see the flag and
    // leave.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(s_mutexFake);
            blStop = true;
            s_cvFake.notify_all();
        }
        if (thread.joinable()) {
            thread.join();
        }
    }
};
// A static, so its destructor stops and joins the worker at process exit.
FakeWorker s_worker;

// Device names, like the system's file names, ignore case.
std::string FakeKey(const char *a_szName)
{
    // strnlen bounds the read by OS_PLATUSBSCAN_NAMESIZE even if the name is not terminated.
    // Passing each char through unsigned char keeps tolower defined for bytes above 127.
    std::string szKey(a_szName, strnlen(a_szName, OS_PLATUSBSCAN_NAMESIZE));
    std::transform(szKey.begin(), szKey.end(), szKey.begin(),
                   [](char ch) { return static_cast<char>(tolower(static_cast<unsigned char>(ch))); });
    return szKey;
}

// The first bytes only, so that bulk data keeps the transcript small.
std::string FakeHex(const void *a_pv, uint32_t a_u32Size)
{
    std::string szHex;
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_pv);
    for (uint32_t u32Index = 0; u32Index < std::min(a_u32Size, kFakeHexBytes); ++u32Index) {
        char szByte[3];
        snprintf(szByte, sizeof(szByte), "%02x", pu8[u32Index]);
        szHex += szByte;
    }
    // Example: 70 bytes give the first 64 as 128 hex digits, followed by "...".
    return a_u32Size > kFakeHexBytes ? szHex + "..." : szHex;
}

// Under s_mutexFake. A long run ends the transcript with one line.
void FakeRecord(const std::string &a_szName, const std::string &a_szLine)
{
    if (s_vtranscript.size() < kFakeTranscriptLines) {
        s_vtranscript.emplace_back(a_szName, a_szName + " " + a_szLine);
    } else if (s_vtranscript.size() == kFakeTranscriptLines) {
        s_vtranscript.emplace_back(std::string(), "transcript full");
    }
}

EOSSTS FakeOpen(const char *a_szName, void **a_ppvHandle)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    auto it = s_mapFake.find(FakeKey(a_szName));
    // A name known only from OsPlatUsbScanFakeControl has no open outcomes, so it cannot be
    // opened.
    if (it == s_mapFake.end() || it->second.veosstsOpen.empty()) {
        return OS_STS_FILENOTFOUND;
    }
    FakeDevice &device = it->second;
    // The last outcome repeats. With {BUSY, SUCCESS}, the first open is busy and the second and
    // later ones succeed.
    size_t sizetTurn = std::min<size_t>(device.u32Opens, device.veosstsOpen.size() - 1);
    ++device.u32Opens;
    if (device.veosstsOpen[sizetTurn] != OS_STS_SUCCESS) {
        return device.veosstsOpen[sizetTurn];
    }
    *a_ppvHandle = new std::string(it->first);
    ++s_u32FakeOpenFiles;
    return OS_STS_SUCCESS;
}

// Under s_mutexFake.
EOSSTS FakeAnswerControl(FakeDevice &a_device, uint32_t a_u32Code, void *a_pvOut, uint32_t a_u32Out,
                         uint32_t *a_pu32Returned)
{
    auto it = a_device.mapControl.find(a_u32Code);
    if (it == a_device.mapControl.end()) {
        // Settings the driver takes without an answer.
        bool blSetting = a_u32Code == OS_PLATUSBSCAN_SETTIMEOUT || a_u32Code == OS_PLATUSBSCAN_RESETPIPE;
        return blSetting ? OS_STS_SUCCESS : OS_STS_NOTSUPPORTED;
    }
    if (it->second.eossts != OS_STS_SUCCESS) {
        return it->second.eossts;
    }
    const std::vector<uint8_t> &vu8Answer = it->second.vu8Answer;
    // An answer longer than the output buffer fails with nothing copied, leaving the returned
    // count as the caller set it.
    if (vu8Answer.size() > a_u32Out) {
        return OS_STS_NOMEMORY;
    }
    std::copy(vu8Answer.begin(), vu8Answer.end(), static_cast<uint8_t *>(a_pvOut));
    *a_pu32Returned = static_cast<uint32_t>(vu8Answer.size());
    return OS_STS_SUCCESS;
}

std::string FakeTransferLine(const OsPlatUsbScanTransfer &a_transfer)
{
    // Examples: "read 512", or "write 3 0a0b0c" with the hex of the bytes written.
    switch (a_transfer.eosplatusbscankind) {
    case OS_PLATUSBSCAN_READ:
        return "read " + std::to_string(a_transfer.u32Out);
    case OS_PLATUSBSCAN_WRITE:
        return "write " + std::to_string(a_transfer.u32In) + " " + FakeHex(a_transfer.pvIn, a_transfer.u32In);
    default:
        break;
    }
    // Control lines carry the code as eight hex digits, then the input in hex, then the output
    // size.
    char szCode[16];
    snprintf(szCode, sizeof(szCode), "%08x", a_transfer.u32Code);
    std::string szLine = std::string("control ") + szCode + " ";
    if (a_transfer.u32Code != OS_PLATUSBSCAN_SENDUSBREQUEST) {
        return szLine + FakeHex(a_transfer.pvIn, a_transfer.u32In) + " " + std::to_string(a_transfer.u32Out);
    }
    // Checked before any back end sees it.
    uint8_t au8Setup[8];
    OsPlatUsbScanSetupPacket(a_transfer.pvIn, a_transfer.u32In, a_transfer.u32Out, au8Setup);
    szLine += FakeHex(au8Setup, sizeof(au8Setup)) + " " + std::to_string(a_transfer.u32Out);
    // wLength is little-endian in bytes 6 and 7. A host-to-device request with data also logs the
    // first wLength bytes of pvOut, where that data stage sits. Example: byte 0 of 0x40 with
    // length 4 appends four bytes.
    uint32_t u32Length = au8Setup[6] | (au8Setup[7] << 8);
    bool blSending = (au8Setup[0] & kRequestIn) == 0 && u32Length > 0;
    return blSending ? szLine + " " + FakeHex(a_transfer.pvOut, u32Length) : szLine;
}

// Under s_mutexFake: the transcript line of a request, and the time-outs
// a control sets.
void FakeTake(const std::string &a_szName, FakeDevice &a_device, const OsPlatUsbScanTransfer &a_transfer)
{
    FakeRecord(a_szName, FakeTransferLine(a_transfer));
    // The time-out is stored before any answer is decided, so it is taken even when the configured
    // control then fails.
    if (a_transfer.eosplatusbscankind == OS_PLATUSBSCAN_CONTROL && a_transfer.u32Code == OS_PLATUSBSCAN_SETTIMEOUT &&
        a_transfer.u32In == sizeof(USBSCAN_TIMEOUT)) {
        memcpy(&a_device.timeout, a_transfer.pvIn, sizeof(USBSCAN_TIMEOUT));
        a_device.blTimeout = true;
    }
}

EOSSTS FakeIoControl(void *a_pvHandle, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In, void *a_pvOut,
                     uint32_t a_u32Out, uint32_t *a_pu32Returned)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    const std::string &szName = *static_cast<std::string *>(a_pvHandle);
    // Indexing with [] recreates an empty entry if a reset cleared the map while this file stayed
    // open.
    FakeDevice &device = s_mapFake[szName];
    FakeTake(szName, device, {OS_PLATUSBSCAN_CONTROL, a_u32Code, a_pvIn, a_u32In, a_pvOut, a_u32Out});
    return FakeAnswerControl(device, a_u32Code, a_pvOut, a_u32Out, a_pu32Returned);
}

void FakeClose(void *a_pvHandle)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    --s_u32FakeOpenFiles;
    auto *pszName = static_cast<std::string *>(a_pvHandle);
    FakeRecord(*pszName, "close");
    delete pszName;
}

// Nothing to release: OsPlatUsbScanTerminate always calls the libusb provider's terminate instead.
void FakeTerminate() {}

// A synchronous control's status as the Windows error of a request.
uint32_t FakeErrorFromSts(EOSSTS a_eossts)
{
    // Each status other than these three maps to a general failure.
    switch (a_eossts) {
    case OS_STS_SUCCESS:
        return 0;
    case OS_STS_NOTSUPPORTED:
        return OS_PLATUSBSCAN_ERROR_NOTSUPPORTED;
    case OS_STS_NOMEMORY:
        return OS_PLATUSBSCAN_ERROR_INSUFFICIENTBUFFER;
    default:
        return OS_PLATUSBSCAN_ERROR_GENFAILURE;
    }
}

// Under s_mutexFake: the outcome of a request on the name; an unscripted
// one, made up as the header says, in a_pstepMadeUp.
const OsPlatUsbScanFakeStep &FakeNextStep(FakeDevice &a_device, const OsPlatUsbScanTransfer &a_transfer,
                                          OsPlatUsbScanFakeStep *a_pstepMadeUp)
{
    // Reads and writes share script key 0, so their steps are consumed in one sequence.
    uint32_t u32Code = a_transfer.eosplatusbscankind == OS_PLATUSBSCAN_CONTROL ? a_transfer.u32Code : 0;
    auto it = a_device.mapScript.find(u32Code);
    if (it != a_device.mapScript.end()) {
        auto &[vstep, sizetNext] = it->second;
        // The last step repeats. With three steps, calls 1 to 3 use steps 0 to 2 and every later
        // call uses step 2. The reference stays valid only while the lock is held and no step is
        // added, so FakeSubmit copies it before unlocking.
        return vstep[std::min(sizetNext++, vstep.size() - 1)];
    }
    *a_pstepMadeUp = {OS_PLATUSBSCANFAKE_NOW, 0, 0, {}};
    if (a_transfer.eosplatusbscankind == OS_PLATUSBSCAN_CONTROL) {
        // Sized to the output buffer so FakeAnswerControl can check the fit, then trimmed to the
        // bytes actually answered.
        a_pstepMadeUp->vu8Data.resize(a_transfer.u32Out);
        uint32_t u32Returned = 0;
        a_pstepMadeUp->u32Error = FakeErrorFromSts(FakeAnswerControl(
            a_device, a_transfer.u32Code, a_pstepMadeUp->vu8Data.data(), a_transfer.u32Out, &u32Returned));
        a_pstepMadeUp->vu8Data.resize(u32Returned);
    }
    return *a_pstepMadeUp;
}

// Under s_mutexFake: hands the outcome's bytes over and names the count.
uint32_t FakeDeliver(const std::string &a_szName, const OsPlatUsbScanTransfer &a_transfer,
                     const OsPlatUsbScanFakeStep &a_step)
{
    uint32_t u32Count = 0;
    // A successful write reports all its input bytes. A successful read or control copies min(step
    // data, output size): 10 scripted bytes into a 4-byte buffer give 4. On error the count is 0
    // and nothing is copied.
    if (a_step.u32Error == 0 && a_transfer.eosplatusbscankind == OS_PLATUSBSCAN_WRITE) {
        u32Count = a_transfer.u32In;
    } else if (a_step.u32Error == 0) {
        u32Count = static_cast<uint32_t>(std::min<size_t>(a_step.vu8Data.size(), a_transfer.u32Out));
        std::copy_n(a_step.vu8Data.begin(), u32Count, static_cast<uint8_t *>(a_transfer.pvOut));
    }
    FakeRecord(a_szName, "done " + std::to_string(a_step.u32Error) + " " + std::to_string(u32Count));
    return u32Count;
}

void FakeThread()
{
    std::unique_lock<std::mutex> lock(s_mutexFake);
    while (!s_worker.blStop) {
        auto tpNow = std::chrono::steady_clock::now();
        auto tpNext = tpNow + std::chrono::hours(1);
        auto itDue = s_listFakePending.end();
        // Finds the first timed entry that is due. Otherwise it tracks the earliest due time,
        // sleeping at most an hour or until FakeSubmit or Stop notifies.
        for (auto it = s_listFakePending.begin(); it != s_listFakePending.end(); ++it) {
            if (it->blTimed && it->tpDue <= tpNow) {
                itDue = it;
                break;
            }
            if (it->blTimed) {
                tpNext = std::min(tpNext, it->tpDue);
            }
        }
        if (itDue == s_listFakePending.end()) {
            s_cvFake.wait_until(lock, tpNext);
            continue;
        }
        uint32_t u32Count = FakeDeliver(itDue->szName, itDue->transfer, itDue->step);
        OsPlatUsbScanRequest *prequest = itDue->prequest;
        uint32_t u32Error = itDue->step.u32Error;
        // Erased before unlocking, so a concurrent FakeCancel no longer finds it and leaves this
        // completion as the only one.
        s_listFakePending.erase(itDue);
        // Completion locks the record's mutexState. Submit and CancelPending hold that lock while
        // NoteMisstep takes s_mutexFake, so completing under s_mutexFake would reverse that lock
        // order.
        lock.unlock();
        OsPlatUsbScanComplete(prequest, u32Count, u32Error);
        lock.lock();
    }
}

// Under s_mutexFake.
void FakeStartThread()
{
    // A stopped worker has been joined and is no longer joinable, so the next timed request starts
    // a fresh thread.
    if (s_worker.thread.joinable()) {
        return;
    }
    s_worker.blStop = false;
    s_worker.thread = std::thread(FakeThread);
}

uint32_t FakeSubmit(void *a_pvHandle, const OsPlatUsbScanTransfer *a_ptransfer, OsPlatUsbScanRequest *a_prequest)
{
    std::unique_lock<std::mutex> lock(s_mutexFake);
    const std::string szName = *static_cast<std::string *>(a_pvHandle);
    FakeDevice &device = s_mapFake[szName];
    FakeTake(szName, device, *a_ptransfer);
    OsPlatUsbScanFakeStep stepMadeUp;
    const OsPlatUsbScanFakeStep &step = FakeNextStep(device, *a_ptransfer, &stepMadeUp);
    switch (step.eosplatusbscanfake) {
    case OS_PLATUSBSCANFAKE_REFUSE:
        FakeRecord(szName, "refused " + std::to_string(step.u32Error));
        // A zero return would tell Submit the request was accepted, with no completion ever
        // coming, so a refusal scripted with error 0 becomes a general failure.
        return step.u32Error != 0 ? step.u32Error : OS_PLATUSBSCAN_ERROR_GENFAILURE;
    case OS_PLATUSBSCANFAKE_LATER:
    case OS_PLATUSBSCANFAKE_UNTILCANCEL: {
        // LATER completes through the worker after its delay; UNTILCANCEL waits for a cancel or a
        // reset. The notify makes a sleeping worker recompute its wake time.
        bool blTimed = step.eosplatusbscanfake == OS_PLATUSBSCANFAKE_LATER;
        auto tpDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.u32DelayMs);
        s_listFakePending.push_back({a_prequest, szName, *a_ptransfer, step, blTimed, tpDue});
        if (blTimed) {
            FakeStartThread();
            s_cvFake.notify_all();
        }
        return 0;
    }
    default: {
        // An immediate step completes on the submitting thread inside its submit, so
        // OsPlatUsbScanComplete marks it inline and Submit returns its result directly.
        uint32_t u32Count = FakeDeliver(szName, *a_ptransfer, step);
        uint32_t u32Error = step.u32Error;
        lock.unlock();
        OsPlatUsbScanComplete(a_prequest, u32Count, u32Error);
        return 0;
    }
    }
}

void FakeCancel(void *a_pvHandle, OsPlatUsbScanRequest *a_prequest)
{
    std::unique_lock<std::mutex> lock(s_mutexFake);
    // The cancel is logged even when nothing is found, for instance after an inline completion.
    FakeRecord(*static_cast<std::string *>(a_pvHandle), "cancel");
    auto it = std::find_if(s_listFakePending.begin(), s_listFakePending.end(),
                           [a_prequest](const FakePending &a_pending) { return a_pending.prequest == a_prequest; });
    // Gone already: the fake's thread is completing it.
    if (it == s_listFakePending.end()) {
        return;
    }
    FakeRecord(it->szName, "done " + std::to_string(OS_PLATUSBSCAN_ERROR_ABORTED) + " 0");
    s_listFakePending.erase(it);
    lock.unlock();
    OsPlatUsbScanComplete(a_prequest, 0, OS_PLATUSBSCAN_ERROR_ABORTED);
}

// The order follows OsPlatUsbScanProvider's fields: open, control, close, terminate, submit,
// cancel.
constexpr OsPlatUsbScanProvider kFakeProvider = {FakeOpen,      FakeIoControl, FakeClose,
                                                 FakeTerminate, FakeSubmit,    FakeCancel};

} // namespace

const OsPlatUsbScanProvider *OsPlatUsbScanGetProvider()
{
    const OsPlatUsbScanProvider *pprovider = s_pprovider.load();
    return pprovider != nullptr ? pprovider : OsPlatUsbScanLibusbProvider();
}

void OsPlatUsbScanSetProvider(const OsPlatUsbScanProvider *a_pprovider)
{
    s_pprovider.store(a_pprovider);
}

EOSSTS OsPlatUsbScanOpen(const char *a_szName, OsPlatUsbScanFile **a_ppfile)
{
    if (a_szName == nullptr || a_ppfile == nullptr) {
        return OS_STS_BADARG;
    }
    *a_ppfile = nullptr;
    // The provider chosen here stays with the new file for its whole life.
    const OsPlatUsbScanProvider *pprovider = OsPlatUsbScanGetProvider();
    void *pvHandle = nullptr;
    EOSSTS eossts = pprovider->pfnOpen(a_szName, &pvHandle);
    // Callers retry on the system's numbers: 2 gone, 5 not yet permitted,
    // 170 held by another process.
    if (eossts == OS_STS_FILENOTFOUND) {
        OsPlatSetLastError(2);
    } else if (eossts == OS_STS_ACCESSDENIED) {
        OsPlatSetLastError(5);
    } else if (eossts == OS_STS_BUSY) {
        OsPlatSetLastError(OS_PLATUSBSCAN_ERROR_BUSY);
    }
    if (eossts == OS_STS_SUCCESS) {
        *a_ppfile = new OsPlatUsbScanFile{pprovider, pvHandle, {}, {}};
    }
    return eossts;
}

EOSSTS OsPlatUsbScanIoControl(OsPlatUsbScanFile *a_pfile, uint32_t a_u32Code, void *a_pvOut, uint32_t a_u32Out,
                              uint32_t *a_pu32Returned)
{
    return OsPlatUsbScanIoControlIn(a_pfile, a_u32Code, nullptr, 0, a_pvOut, a_u32Out, a_pu32Returned);
}

EOSSTS OsPlatUsbScanIoControlIn(OsPlatUsbScanFile *a_pfile, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In,
                                void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned)
{
    // InputFits runs before the provider, so no back end sees a malformed input for a listed code.
    // The count is zeroed so a failing provider still reports 0 bytes.
    if (a_pfile == nullptr || (a_pvIn == nullptr && a_u32In > 0) || (a_pvOut == nullptr && a_u32Out > 0) ||
        a_pu32Returned == nullptr || !InputFits(a_u32Code, a_pvIn, a_u32In, a_u32Out)) {
        return OS_STS_BADARG;
    }
    *a_pu32Returned = 0;
    return a_pfile->pprovider->pfnIoControl(a_pfile->pvHandle, a_u32Code, a_pvIn, a_u32In, a_pvOut, a_u32Out,
                                            a_pu32Returned);
}

namespace {

// Records a caller's misstep in the fake's transcript; other back ends
// never see one.
void NoteMisstep(OsPlatUsbScanFile *a_pfile, const char *a_szWhat, bool a_blViolation)
{
    // Callers hold the record's mutexState here, which fixes the lock order mutexState before
    // s_mutexFake.
    if (a_pfile->pprovider != &kFakeProvider) {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexFake);
    FakeRecord(*static_cast<std::string *>(a_pfile->pvHandle), a_szWhat);
    s_u32FakeViolations += a_blViolation ? 1 : 0;
}

// Ends the record's request on the file and waits for its completion.
void CancelPending(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, bool a_blNote)
{
    // Held for the whole cancel, so no Submit on this record can start between the pending check
    // and the wait.
    std::lock_guard<std::mutex> lockTurn(a_prequest->mutexTurn);
    {
        std::lock_guard<std::mutex> lock(a_prequest->mutexState);
        if (!a_prequest->blPending || a_prequest->pfile != a_pfile) {
            if (a_blNote) {
                NoteMisstep(a_pfile, "cancel with nothing pending", false);
            }
            return;
        }
    }
    // Called without mutexState, because the provider may complete the request right here, and
    // completion takes that lock.
    a_pfile->pprovider->pfnCancel(a_pfile->pvHandle, a_prequest);
    std::unique_lock<std::mutex> lock(a_prequest->mutexState);
    // The wait runs even when the provider found nothing to end, as when the fake's worker is
    // already completing the request.
    a_prequest->cvDone.wait(lock, [a_prequest] { return !a_prequest->blPending; });
}

uint32_t Submit(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, const OsPlatUsbScanTransfer &a_transfer,
                uint32_t *a_pu32Count)
{
    bool blControl = a_transfer.eosplatusbscankind == OS_PLATUSBSCAN_CONTROL;
    // Argument errors return before the record is touched, so a pending request on it is
    // unaffected.
    if (a_pfile == nullptr || a_prequest == nullptr || (a_transfer.pvIn == nullptr && a_transfer.u32In > 0) ||
        (a_transfer.pvOut == nullptr && a_transfer.u32Out > 0) ||
        (blControl && !InputFits(a_transfer.u32Code, a_transfer.pvIn, a_transfer.u32In, a_transfer.u32Out))) {
        return OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER;
    }
    // Held across the provider call, so a cancel waits until the request has fully started.
    std::lock_guard<std::mutex> lockTurn(a_prequest->mutexTurn);
    {
        std::lock_guard<std::mutex> lock(a_prequest->mutexState);
        if (a_prequest->blPending) {
            NoteMisstep(a_pfile, "VIOLATION second request with one pending", true);
            return OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER;
        }
        // State is set before the provider sees the request, because a completion may arrive from
        // inside pfnSubmit or from another thread at once.
        a_prequest->blPending = true;
        a_prequest->pfile = a_pfile;
        a_prequest->u32Count = 0;
        a_prequest->u32Error = 0;
        a_prequest->idSubmitter = std::this_thread::get_id();
        a_prequest->blInline = false;
        if (a_prequest->phEvent != nullptr) {
            OsPlatHandleResetEvent(a_prequest->phEvent);
        }
        std::lock_guard<std::mutex> lockFile(a_pfile->mutexPending);
        a_pfile->setPending.insert(a_prequest);
    }
    // Called without mutexState, since an inline completion takes it.
    uint32_t u32Error = a_pfile->pprovider->pfnSubmit(a_pfile->pvHandle, &a_transfer, a_prequest);
    std::lock_guard<std::mutex> lock(a_prequest->mutexState);
    // A refusal undoes the pending mark and leaves the error in the record for
    // OsPlatUsbScanResult.
    if (u32Error != 0) {
        a_prequest->blPending = false;
        a_prequest->pfile = nullptr;
        a_prequest->u32Error = u32Error;
        std::lock_guard<std::mutex> lockFile(a_pfile->mutexPending);
        a_pfile->setPending.erase(a_prequest);
        return u32Error;
    }
    // Cleared so that a later completion, even one on this same thread such as a fake cancel, is
    // not taken as inline.
    a_prequest->idSubmitter = std::thread::id();
    // Without an inline completion the caller must wait on the event or call OsPlatUsbScanResult.
    // An inline result returns now, with the count written only on success.
    if (a_prequest->blPending || !a_prequest->blInline) {
        return OS_PLATUSBSCAN_ERROR_PENDING;
    }
    if (a_pu32Count != nullptr && a_prequest->u32Error == 0) {
        *a_pu32Count = a_prequest->u32Count;
    }
    return a_prequest->u32Error;
}

} // namespace

void OsPlatUsbScanClose(OsPlatUsbScanFile *a_pfile)
{
    if (a_pfile == nullptr) {
        return;
    }
    // The set is copied because each completion erases from it under mutexPending. Holding that
    // lock while waiting in CancelPending would deadlock.
    std::set<OsPlatUsbScanRequest *> setPending;
    {
        std::lock_guard<std::mutex> lock(a_pfile->mutexPending);
        setPending = a_pfile->setPending;
    }
    for (OsPlatUsbScanRequest *prequest : setPending) {
        CancelPending(a_pfile, prequest, false);
    }
    a_pfile->pprovider->pfnClose(a_pfile->pvHandle);
    // Request records stay with their owner; only the file is freed.
    delete a_pfile;
}

EOSSTS OsPlatUsbScanRequestCreate(OsPlatHandle *a_phEvent, OsPlatUsbScanRequest **a_pprequest)
{
    if (a_pprequest == nullptr) {
        return OS_STS_BADARG;
    }
    *a_pprequest = new OsPlatUsbScanRequest{};
    (*a_pprequest)->phEvent = a_phEvent;
    return OS_STS_SUCCESS;
}

void OsPlatUsbScanRequestClose(OsPlatUsbScanRequest *a_prequest)
{
    if (a_prequest == nullptr) {
        return;
    }
    OsPlatUsbScanFile *pfile = nullptr;
    {
        std::lock_guard<std::mutex> lock(a_prequest->mutexState);
        // Read under the lock because a completion may clear pfile concurrently.
        pfile = a_prequest->blPending ? a_prequest->pfile : nullptr;
    }
    if (pfile != nullptr) {
        CancelPending(pfile, a_prequest, false);
    }
    // Cancelling and waiting first means no completion can touch the record after this delete.
    delete a_prequest;
}

uint32_t OsPlatUsbScanRead(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, void *a_pvBuffer,
                           uint32_t a_u32Size, uint32_t *a_pu32Count)
{
    // Returns 0 or an error when completed inline, and OS_PLATUSBSCAN_ERROR_PENDING otherwise.
    return Submit(a_pfile, a_prequest, {OS_PLATUSBSCAN_READ, 0, nullptr, 0, a_pvBuffer, a_u32Size}, a_pu32Count);
}

uint32_t OsPlatUsbScanWrite(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, const void *a_pvBuffer,
                            uint32_t a_u32Size, uint32_t *a_pu32Count)
{
    return Submit(a_pfile, a_prequest, {OS_PLATUSBSCAN_WRITE, 0, a_pvBuffer, a_u32Size, nullptr, 0}, a_pu32Count);
}

uint32_t OsPlatUsbScanControl(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, uint32_t a_u32Code,
                              const void *a_pvIn, uint32_t a_u32In, void *a_pvOut, uint32_t a_u32Out,
                              uint32_t *a_pu32Count)
{
    return Submit(a_pfile, a_prequest, {OS_PLATUSBSCAN_CONTROL, a_u32Code, a_pvIn, a_u32In, a_pvOut, a_u32Out},
                  a_pu32Count);
}

uint32_t OsPlatUsbScanResult(OsPlatUsbScanRequest *a_prequest, uint32_t *a_pu32Count)
{
    if (a_prequest == nullptr) {
        return OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER;
    }
    std::lock_guard<std::mutex> lock(a_prequest->mutexState);
    if (a_prequest->blPending) {
        // Unlike Submit, this reports the count even when the request failed.
        return OS_PLATUSBSCAN_ERROR_INCOMPLETE;
    }
    if (a_pu32Count != nullptr) {
        *a_pu32Count = a_prequest->u32Count;
    }
    return a_prequest->u32Error;
}

void OsPlatUsbScanCancel(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest)
{
    if (a_pfile == nullptr || a_prequest == nullptr) {
        return;
    }
    // Noted as a misstep, but not counted as a violation, when nothing is pending on this file.
    CancelPending(a_pfile, a_prequest, true);
}

// The event is set and the waiters woken under the state lock, so that the
// owner, who reads the result under it, cannot close the event or the
// record before this is done with them.
void OsPlatUsbScanComplete(OsPlatUsbScanRequest *a_prequest, uint32_t a_u32Count, uint32_t a_u32Error)
{
    std::lock_guard<std::mutex> lock(a_prequest->mutexState);
    a_prequest->u32Count = a_u32Count;
    a_prequest->u32Error = a_u32Error;
    // Inline only when running on the thread that is still inside Submit; Submit clears
    // idSubmitter once the provider returns.
    a_prequest->blInline = a_prequest->idSubmitter == std::this_thread::get_id();
    // pfile is null when nothing is pending on the record.
    if (a_prequest->pfile != nullptr) {
        std::lock_guard<std::mutex> lockFile(a_prequest->pfile->mutexPending);
        a_prequest->pfile->setPending.erase(a_prequest);
    }
    a_prequest->pfile = nullptr;
    a_prequest->blPending = false;
    if (a_prequest->phEvent != nullptr) {
        OsPlatHandleSetEvent(a_prequest->phEvent);
    }
    a_prequest->cvDone.notify_all();
}

bool OsPlatUsbScanParseName(const char *a_szName, uint32_t *a_pu32Number, int32_t *a_ps32Pipe)
{
    size_t sizetPrefix = strlen(OS_PLATUSBSCAN_PREFIX);
    // The prefix is matched ignoring case.
    if (a_szName == nullptr || strncasecmp(a_szName, OS_PLATUSBSCAN_PREFIX, sizetPrefix) != 0) {
        return false;
    }
    const char *pszDigits = a_szName + sizetPrefix;
    const char *pszSeparator = strchr(pszDigits, '\\');
    size_t sizetDigits =
        pszSeparator != nullptr ? static_cast<size_t>(pszSeparator - pszDigits) : strnlen(pszDigits, 11);
    uint64_t u64Number = 0;
    // Example: the prefix followed by "3" gives number 3 on the device file, and "3\1" gives
    // number 3 on pipe 1.
    if (!ParseDecimal(pszDigits, sizetDigits, 10, &u64Number) || u64Number > UINT32_MAX) {
        return false;
    }
    int32_t s32Pipe = OS_PLATUSBSCAN_DEVICEFILE;
    if (pszSeparator != nullptr) {
        uint64_t u64Pipe = 0;
        // Measuring up to two characters lets ParseDecimal refuse a two-digit pipe; the pipe must
        // also be below OS_PLATUSBSCAN_PIPES.
        if (!ParseDecimal(pszSeparator + 1, strnlen(pszSeparator + 1, 2), 1, &u64Pipe) ||
            u64Pipe >= OS_PLATUSBSCAN_PIPES) {
            return false;
        }
        s32Pipe = static_cast<int32_t>(u64Pipe);
    }
    *a_pu32Number = static_cast<uint32_t>(u64Number);
    *a_ps32Pipe = s32Pipe;
    return true;
}

bool OsPlatUsbScanSetupPacket(const void *a_pvIn, uint32_t a_u32In, uint32_t a_u32Out, uint8_t a_au8Setup[8])
{
    IO_BLOCK_EX block{};
    if (a_pvIn == nullptr || a_u32In != sizeof(block)) {
        return false;
    }
    // memcpy reads the block without relying on the caller's alignment.
    memcpy(&block, a_pvIn, sizeof(block));
    // The length must also fit the output buffer, which holds the data stage in either direction.
    if (block.uOffset > UINT16_MAX || block.uIndex > UINT16_MAX || block.uLength > a_u32Out ||
        block.uLength > UINT16_MAX || block.bmRequestType > kRequestTypeVendor) {
        return false;
    }
    uint8_t u8Direction = block.fTransferDirectionIn != 0 ? kRequestIn : 0;
    // Example: an IN vendor request gives 0x80 | (2 << 5) = 0xC0. Bytes 2 to 7 are wValue, wIndex
    // and wLength, low byte first.
    a_au8Setup[0] = static_cast<uint8_t>(u8Direction | (block.bmRequestType << 5));
    a_au8Setup[1] = block.bRequest;
    a_au8Setup[2] = static_cast<uint8_t>(block.uOffset);
    a_au8Setup[3] = static_cast<uint8_t>(block.uOffset >> 8);
    a_au8Setup[4] = static_cast<uint8_t>(block.uIndex);
    a_au8Setup[5] = static_cast<uint8_t>(block.uIndex >> 8);
    a_au8Setup[6] = static_cast<uint8_t>(block.uLength);
    a_au8Setup[7] = static_cast<uint8_t>(block.uLength >> 8);
    return true;
}

bool OsPlatUsbScanNumber(const char *a_szName, uint32_t *a_pu32Number)
{
    uint32_t u32Number = 0;
    int32_t s32Pipe = 0;
    // Only device file names count; a name with a pipe suffix is refused.
    if (!OsPlatUsbScanParseName(a_szName, &u32Number, &s32Pipe) || s32Pipe != OS_PLATUSBSCAN_DEVICEFILE) {
        return false;
    }
    *a_pu32Number = u32Number;
    return true;
}

// The libusb back end holds the process-wide state, whatever a test set.
void OsPlatUsbScanTerminate()
{
    OsPlatUsbScanLibusbProvider()->pfnTerminate();
}

void OsPlatUsbScanFakeReset()
{
    // Stopped before the lock is taken, since Stop locks and then joins a thread that needs the
    // lock.
    s_worker.Stop();
    std::list<FakePending> listPending;
    {
        std::lock_guard<std::mutex> lock(s_mutexFake);
        listPending.swap(s_listFakePending);
        s_mapFake.clear();
        s_u32FakeOpenFiles = 0;
        s_vtranscript.clear();
        s_u32FakeViolations = 0;
    }
    // Requests left behind end as cancelled, so no record waits for ever.
    for (const FakePending &pending : listPending) {
        // Completed outside the lock, in the same order as the worker's completions.
        OsPlatUsbScanComplete(pending.prequest, 0, OS_PLATUSBSCAN_ERROR_ABORTED);
    }
    // The fake stays installed until OsPlatUsbScanSetProvider replaces it.
    s_pprovider.store(&kFakeProvider);
}

void OsPlatUsbScanFakeOpen(const char *a_szName, EOSSTS a_eosstsOpen)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    // Each call appends one more outcome for the next open in turn.
    s_mapFake[FakeKey(a_szName)].veosstsOpen.push_back(a_eosstsOpen);
}

void OsPlatUsbScanFakeControl(const char *a_szName, uint32_t a_u32Code, EOSSTS a_eosstsControl, const void *a_pvAnswer,
                              uint32_t a_u32Answer)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    const uint8_t *pu8Answer = static_cast<const uint8_t *>(a_pvAnswer);
    // The answer is cut to OS_PLATUSBSCAN_ANSWERSIZE bytes and replaces any earlier answer for the
    // code. No open outcome is added.
    uint32_t u32Answer = std::min<uint32_t>(a_u32Answer, OS_PLATUSBSCAN_ANSWERSIZE);
    s_mapFake[FakeKey(a_szName)].mapControl[a_u32Code] = {a_eosstsControl,
                                                          std::vector<uint8_t>(pu8Answer, pu8Answer + u32Answer)};
}

uint32_t OsPlatUsbScanFakeOpenCount(const char *a_szName)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    auto it = s_mapFake.find(FakeKey(a_szName));
    // Counts every open attempt, failed ones included.
    return it == s_mapFake.end() ? 0 : it->second.u32Opens;
}

uint32_t OsPlatUsbScanFakeOpenFiles()
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    return s_u32FakeOpenFiles;
}

void OsPlatUsbScanFakeScript(const char *a_szName, uint32_t a_u32Code, const OsPlatUsbScanFakeStep &a_step)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    FakeDevice &device = s_mapFake[FakeKey(a_szName)];
    // A scripted device becomes openable with success unless open outcomes were already set.
    if (device.veosstsOpen.empty()) {
        device.veosstsOpen.push_back(OS_STS_SUCCESS);
    }
    device.mapScript[a_u32Code].first.push_back(a_step);
}

std::vector<std::string> OsPlatUsbScanFakeTranscript(const char *a_szName)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    std::vector<std::string> vszLines;
    // A null name returns every line, the "transcript full" marker included.
    std::string szKey = a_szName != nullptr ? FakeKey(a_szName) : std::string();
    for (const auto &line : s_vtranscript) {
        if (a_szName == nullptr || line.first == szKey) {
            vszLines.push_back(line.second);
        }
    }
    return vszLines;
}

uint32_t OsPlatUsbScanFakeViolations()
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    return s_u32FakeViolations;
}

bool OsPlatUsbScanFakeTimeout(const char *a_szName, USBSCAN_TIMEOUT *a_ptimeout)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    auto it = s_mapFake.find(FakeKey(a_szName));
    // False until a correctly sized SETTIMEOUT has reached this device.
    if (it == s_mapFake.end() || !it->second.blTimeout) {
        return false;
    }
    *a_ptimeout = it->second.timeout;
    return true;
}
