// The event channel to one scanner that speaks the scanner's HTTP
// interface: panel-button events from the scanner to the PC, the PC's
// panel-button layout to the scanner. Over the network it uses the socket
// object's HTTP client; over USB the same HTTP text travels in 8-byte
// framed messages on two bulk pipes of the scanner's device file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_cosxml.h"
#include "os_types.h"

class COsFile;
class COsThread;
class COsUsbHttpImpl;

// The frame header in front of every request and reply on the USB pipes.
struct OsUsbHttpHeader {
    uint32_t u32Length; // little-endian: 8 plus the text's length
    uint8_t u8Kind;
    uint8_t au8Zero[3];
};
static_assert(sizeof(OsUsbHttpHeader) == 8, "the scanner reads 8 bytes");

enum EOSUSBHTTPKIND : uint8_t {
    OS_USBHTTPKIND_DELETE = 0x38,  // '8'
    OS_USBHTTPKIND_REQUEST = 0x39, // '9'
    OS_USBHTTPKIND_EVENT = 0x45,   // 'E'
};

// The Monitor and Event threads' status before they decide.
constexpr int32_t OS_USBHTTP_STARTING = 11;

// The largest reply either wire takes, as the HTTP client caps it.
constexpr size_t OS_USBHTTP_REPLYMAX = 2097151;

// An item of the reply and event lists: the HTTP status and the reply
// text in tracked memory, which the taker frees.
struct OsUsbHttpReply {
    uint32_t u32Status;
    char *pszReply;
};

// One panel button of the buttons document.
struct OsUsbHttpButton {
    int32_t lNumber; // 0: no data
    char szText[256];
    char szPaperSource[32];
    char szGraphicLocation[32];
    char *pszImage; // Base64 text in tracked memory, empty when none
    char szProgram[512];
};

using OsUsbHttpTraceCallback = void (*)(const char *a_szText);

// The USB long poll's state across its rounds.
struct OsUsbHttpPoll {
    bool blUserPresent;
    bool blDeleteFirst;
    bool blLogoutSeen;
};

// What a round of the USB long poll does once its request is settled.
enum EOSUSBHTTPPOLL : int32_t {
    OS_USBHTTPPOLL_READ = 0, // the poll request is written: read replies
    OS_USBHTTPPOLL_NEXT = 1, // waited; start the next round
    OS_USBHTTPPOLL_END = 2,  // end the long poll with the round's result
};

class COsUsbHttp {
public:
    // a_lMaxButtons -1 means 9. Without channel set-up only the PC
    // identity is read or made.
    COsUsbHttp(int32_t a_lMaxButtons, const char *a_szTestFolder, OsUsbHttpTraceCallback a_pfnTrace,
               bool a_blSetupChannel, char *a_szPcid, size_t a_sizetPcid);
    ~COsUsbHttp();
    COsUsbHttp(const COsUsbHttp &) = delete;
    COsUsbHttp &operator=(const COsUsbHttp &) = delete;

    bool MonitorStart(const char *a_szDeviceList);
    void MonitorStop(bool a_blDeleteRegistration);
    void MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSecond, const char *a_szUserName);
    bool UpdateOcp(bool a_blWake);
    // The Monitor thread's outcome: the first one ends MonitorStart's wait
    // (0 running, else the failure it reports).
    void MonitorDecide(int32_t a_lStatus);

    // Writes a ".filter" from the device configuration's USB entries and
    // the file's own network entries.
    static bool PrimeFilterFile(bool a_blStartServices, const char *a_szFilterPath, const char *a_szDeviceConfig);

    // The panel-button document's handlers, reached through the exported
    // "COsUsbHttp_<name>" functions the template names.
    OS_XML_CALLBACK_DECLARE(EnterOcpbuttons);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttons);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsDisplayimage);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsDisplaystring);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsSecuritypin);
    OS_XML_CALLBACK_DECLARE(EnterOcpbuttonsButton);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsButton);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsButtonButtonnumber);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsButtonText);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsButtonPapersource);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsButtonFilename);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsButtonOcpgraphiclocation);
    OS_XML_CALLBACK_DECLARE(ExitOcpbuttonsButtonProgram);

    // Transport (both wires); the reply is tracked memory the caller frees.
    EOSSTS WriteRead(const char *a_szMethod, const char *a_szEndpoint, const char *a_szBody, int32_t a_lBodyLength,
                     char **a_ppszReply, int32_t *a_plReplyLength, int32_t a_lTimeoutMs, bool a_blFailOnError,
                     uint32_t *a_pu32Status);
    // Direct: the reply to a request just written. Long poll (Monitor
    // thread only): thread given, outputs null, no time-out, kind 0.
    EOSSTS ReadUsb(COsThread *a_posthread, char **a_ppszReply, int32_t *a_plReplyLength, int32_t a_lTimeoutMs,
                   bool a_blDirect, bool a_blFailOnError, uint8_t a_u8Kind);
    // A round's steps before the replies are read: logout, user,
    // registration, and the poll request written.
    EOSUSBHTTPPOLL UsbPollRound(COsThread *a_posthread, OsUsbHttpPoll *a_posusbhttppoll, EOSSTS *a_peosstsResult);
    // Takes the sequence number from a status-200 reply.
    void UpdateEventSeqNum(const char *a_szReply, bool a_blUsb);
    EOSSTS UsbOpen();
    void UsbClose();
    void DrainUsb();

    // Registration. The SetOcpButtons body is tracked memory (OsMemFree),
    // null when it cannot be made.
    char *OcpButtonsBody(bool a_blFull, const char *a_szPairingId, uint32_t *a_pu32Length);
    EOSSTS DeleteApiScannerEvent(bool a_blDrain, bool a_blWait, bool a_blLock);
    EOSSTS PostApiScannerEvent(bool a_blFull, bool a_blForce);

    // The threads and the test request.
    static uint32_t MonitorThreadProc(COsThread *a_posthread);
    static uint32_t EventThreadProc(COsThread *a_posthread);
    void Monitor(COsThread *a_posthread);
    EOSSTS MonitorUsb(COsThread *a_posthread);
    EOSSTS MonitorNetwork(COsThread *a_posthread);
    void Event(COsThread *a_posthread);
    EOSSTS HttpTest();

    // Settings.
    EOSSTS GetApiConfigSettings(bool a_blDrain);

    // The buttons file's folder monitor.
    static EOSSTS CallbackButtonsFolder(COsFile *a_posfile);

private:
    friend COsUsbHttpImpl *OsUsbHttpImplOf(const COsUsbHttp *a_posusbhttp);
    int32_t WaitForDecision();

    COsUsbHttpImpl *m_posusbhttpimpl = nullptr;
};

// A frame's length word: at least the header, at most the largest reply.
bool OsUsbHttpFrameLengthOk(uint32_t a_u32Length);

// What the header lines of a frame's text say: the status of its
// "Status: " line (0 without one) and where the body begins.
struct OsUsbHttpFrameText {
    uint32_t u32Status;
    size_t sizetBody;
    bool blHeaderEnded;
};
// Reads the header lines within a_sizetText bytes; false when no empty
// line ends them.
bool OsUsbHttpFrameParse(const char *a_pchText, size_t a_sizetText, OsUsbHttpFrameText *a_pframetext);

// A request frame, header included, as tracked memory (OsMemFree); kind 0
// takes it from the method. Null for a method other than GET, POST or
// DELETE, or without memory.
uint8_t *OsUsbHttpFrameBuild(const char *a_szMethod, const char *a_szUrl, const char *a_szBody, int32_t a_lBodyLength,
                             uint8_t a_u8Kind, uint32_t *a_pu32Length);

// The panel-button document's dispatch template.
const char *OsUsbHttpOcpTemplate();

// Writes a request or reply frame to a file of the "usb" log folder when
// ForceUsbEventDump asks for it. a_szName is the scanner's serial number.
void OsUsbHttpTrace(bool a_blSend, const char *a_szName, const void *a_pvData, uint32_t a_u32Length);

// What an event reply of the scanner makes: the ".events" line (the PC's
// keys first, program and owner only from the buttons text's element for
// the event's number, then the scanner's keys that clients read, every
// value escaped and the Event value as the scanner sent it), that element
// and the Event value, both empty when no button matched.
struct OsUsbHttpEvent {
    std::string szLine;
    std::string szElement;
    std::string szButton;
};
// False when the reply is no JSON text the line could be made from.
bool OsUsbHttpEventLine(const char *a_szEvent, const char *a_szButtons, const char *a_szUserName, int64_t a_s64Time,
                        OsUsbHttpEvent *a_posusbhttpevent);
