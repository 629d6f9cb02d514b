// Stand-in for the installer's windows: message boxes, the modeless wait
// dialog, the wait cursor and the file-open dialog. The console back end
// writes them to standard error and reads answers from standard input (end
// of input answers No or Cancel); the recording fake serves in-process
// tests. Both may be called from any thread: the console serialises its
// output and the fake its records.
//
// Console line format. Every record starts a line with "#UI "; a text that
// belongs to a record follows on lines of its own, each prefixed with two
// spaces (a line break of the text starts a new such line):
//
//   #UI WAIT id=<string id> caption=<caption>      the wait dialog is shown, or its text changed while shown; text follows
//   #UI WAIT hide                                  the wait dialog is hidden
//   #UI BOX id=<string id> type=0x<2+ hex digits> caption=<caption>    a message box; text follows
//   #UI ASK yes/no                                 a Yes/No box waits for a line: "y" or "yes" (any case) answers Yes, anything else No
//   #UI ANSWER id=<string id> result=<n>           the box's result: 1 OK, 6 Yes, 7 No
//   #UI FILEOPEN initial=<name> filter=<filter>    the file-open prompt
//   #UI ASK path                                   waits for a path; an empty line or end of input cancels
//   #UI FILE missing path=<path>                   no such file: asked again
//   #UI FILE result=1 path=<absolute path>         a file was chosen
//   #UI FILE result=2                              cancelled
//
// Every field of a record (caption, initial name, filter, path) and every
// line of a text is escaped, so that no outside name can start a record of
// its own: '\' is written "\\", LF "\n", CR "\r", TAB "\t", and any other
// byte below 0x20 and 0x7F "\xHH" (two upper-case hex digits). A reader
// splits the output at LF and then undoes the escapes of each line.
//
// An answer line of 4095 bytes or more (its line end aside) is read to its
// end and counts as No, or as a missing path.
//
// Types and results keep the Windows numbers so that callers and tests use
// the values the installer names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "os_types.h"

constexpr uint32_t OS_PLAT_MB_OK = 0x0;
constexpr uint32_t OS_PLAT_MB_YESNO = 0x4;
constexpr uint32_t OS_PLAT_MB_ICONERROR = 0x10;
constexpr uint32_t OS_PLAT_MB_ICONQUESTION = 0x20;
constexpr uint32_t OS_PLAT_MB_TYPEMASK = 0xF;

constexpr int32_t OS_PLAT_IDOK = 1;
constexpr int32_t OS_PLAT_IDCANCEL = 2;
constexpr int32_t OS_PLAT_IDYES = 6;
constexpr int32_t OS_PLAT_IDNO = 7;

class COsPlatUi {
public:
    virtual ~COsPlatUi() = default;

    // The button pressed: IDOK for an OK box, IDYES or IDNO for a Yes/No box.
    virtual int32_t MessageBox(uint32_t a_u32StringId, const char *a_szText, const char *a_szCaption,
                               uint32_t a_u32Type) = 0;
    // The dialog with its caption and current text; called when it is shown
    // and whenever the text changes while it is visible.
    virtual void WaitDialogShow(uint32_t a_u32StringId, const char *a_szCaption, const char *a_szText) = 0;
    virtual void WaitDialogHide() = 0;
    virtual void WaitCursor(bool a_blOn) = 0;
    // IDOK with the absolute path of an existing file in a_szPath, else
    // IDCANCEL with a_szPath emptied.
    virtual int32_t FileOpen(const char *a_szInitial, const char *a_szFilter, char *a_szPath, size_t a_sizetPath) = 0;
};

// The interface in use: the console unless a test has set another.
COsPlatUi *OsPlatUiGet();
// Sets the interface (null: the console again); answers the previous one.
COsPlatUi *OsPlatUiSet(COsPlatUi *a_posplatui);

class COsPlatUiConsole : public COsPlatUi {
public:
    int32_t MessageBox(uint32_t a_u32StringId, const char *a_szText, const char *a_szCaption,
                       uint32_t a_u32Type) override;
    void WaitDialogShow(uint32_t a_u32StringId, const char *a_szCaption, const char *a_szText) override;
    void WaitDialogHide() override;
    void WaitCursor(bool a_blOn) override;
    int32_t FileOpen(const char *a_szInitial, const char *a_szFilter, char *a_szPath, size_t a_sizetPath) override;

private:
    std::mutex m_mutex;
};

// One call seen by the fake.
struct OsPlatUiRecord {
    std::string szKind; // "box", "wait", "hide", "cursor-on", "cursor-off", "fileopen"
    uint32_t u32StringId;
    uint32_t u32Type;
    std::string szCaption;
    std::string szText; // the box or dialog text; the initial name for "fileopen"
    int32_t lResult;    // the answer given, 0 where none
};

// Records every call and answers from scripted queues: Yes/No boxes take
// the next queued answer (No when none is left), the file-open prompt the
// next queued path (Cancel when none is left; an empty path cancels too).
class COsPlatUiFake : public COsPlatUi {
public:
    int32_t MessageBox(uint32_t a_u32StringId, const char *a_szText, const char *a_szCaption,
                       uint32_t a_u32Type) override;
    void WaitDialogShow(uint32_t a_u32StringId, const char *a_szCaption, const char *a_szText) override;
    void WaitDialogHide() override;
    void WaitCursor(bool a_blOn) override;
    int32_t FileOpen(const char *a_szInitial, const char *a_szFilter, char *a_szPath, size_t a_sizetPath) override;

    void QueueAnswer(int32_t a_lAnswer);
    void QueuePath(const std::string &a_szPath);
    std::vector<OsPlatUiRecord> Records();

private:
    void Add(OsPlatUiRecord a_osplatuirecord);

    std::mutex m_mutex;
    std::vector<OsPlatUiRecord> m_vecRecords;
    std::vector<int32_t> m_vecAnswers;
    std::vector<std::string> m_vecPaths;
};
