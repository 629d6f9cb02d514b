// Writer of the task documents exchanged with scanner drivers. A task is
// built line by line straight into one buffer:
//
//   <task bytes='####################' id='00000000000000000000' reply='00000000000000000000'>\n
//   \t<element>\n
//   \t\t<value>text</value>\n
//   \t</element>\n
//   </task>\n
//
// The 91-byte header's fields (offsets 13, 39 and 68) are written last with
// "%020d"; "bytes" counts every byte, the final LF included. Misuse and
// overflow write nothing, log, and set the error flag; the text and its
// terminator always stay inside the buffer.
//
// Values are written as they are: the dialect has no entity references.
// Outside text goes through AddText (CDATA when it holds '<' or '>'; a
// value holding "]]>" is refused), and names are program constants.
#pragma once

#include <cstdint>

#include "os_types.h"

class COsXmlTaskImpl;

constexpr uint32_t OS_XMLTASK_MINSIZE = 65536;

class COsXmlTask {
public:
    // The buffer holds the larger of a_u32Size and 65,536 bytes. With a
    // block name (at most 63 characters, no ':') each calling thread
    // writes its own copy of the text while the writer's state is shared,
    // so one named object must not be used by two threads at once.
    explicit COsXmlTask(const char *a_szBlockName = nullptr, uint32_t a_u32Size = OS_XMLTASK_MINSIZE);
    ~COsXmlTask();
    COsXmlTask(const COsXmlTask &) = delete;
    COsXmlTask &operator=(const COsXmlTask &) = delete;

    char *GetBuffer();
    uint32_t GetLength();
    // Cleared only here (on request), by Reset and by TaskBegin.
    bool GetError(bool a_blClear);
    void Reset();

    // Discards whatever was being built. A non-empty status adds the
    // reportstatus block.
    void TaskBegin(int32_t a_nTaskId, int32_t a_nReplyId, const char *a_szStatus);
    // The depth must be the current depth + 1 (1 directly in the task).
    void ElementBegin(const char *a_pszName, int32_t a_lDepth);
    // Writes the given name; it is not compared with the open one.
    void ElementEnd(const char *a_pszName);
    void TaskEnd();

    // One value element at the current depth + 1; inline: without tabs,
    // and allowed outside any element.
    void AddString(const char *a_pszName, const char *a_pszValue, bool a_blInline = false);
    void AddCdata(const char *a_pszName, const char *a_pszValue);
    void AddText(const char *a_pszName, const char *a_pszValue);
    void AddLong(const char *a_pszName, int32_t a_lValue, bool a_blInline = false);
    void AddSlong(const char *a_pszName, long a_slValue, bool a_blInline = false);
    void AddUlong(const char *a_pszName, uint32_t a_u32Value, bool a_blInline = false);
    void AddUlong64(const char *a_pszName, uint64_t a_u64Value, bool a_blInline = false);
    // "%f": the program never takes LC_NUMERIC from the environment.
    void AddDouble(const char *a_pszName, double a_dValue, bool a_blInline = false);
    // All the pointer's hexadecimal digits, lower case.
    void AddPointer(const char *a_pszName, const void *a_pvValue);
    void ReportStatus(const char *a_szStatus);

    // Raw text, a_u32Length characters or (0) up to its terminator. With an
    // indent (at most 10 tabs) each line gets it. Without, one leading LF is
    // dropped and a trailing tab is taken back.
    void AppendText(const char *a_szText, uint32_t a_u32Length, int32_t a_lIndent);

    // A headerless text: the element a_pszName at a_lDepth, then elements
    // and values as in a task.
    void FragmentBegin(const char *a_pszName, int32_t a_lDepth);
    void FragmentEnd(const char *a_pszName);

    // Negative ids write nothing. A text loaded with SetText that lacks a
    // field gets nothing written for it.
    void SetTaskId(int32_t a_nTaskId);
    void SetReplyId(int32_t a_nReplyId);
    void UpdateBytes();
    // A finished task for patching: 0, or 1 when it cannot be taken.
    uint32_t SetText(const char *a_szText);

    // The id of a received task: after white space, "<task", then "id='"
    // before the first '>' or '<', up to 20 digits (clamped). 0 without one.
    static int32_t GetTaskId(const char *a_szTask);

    // Ready-made replies with zero ids and no final LF.
    static const char *ReplyBusy();
    static const char *ReplyDisconnected();
    static const char *ReplyFail();
    static const char *ReplyNotAvailable();
    static const char *ReplyNotOwner();
    static const char *ReplySuccess();

private:
    COsXmlTaskImpl *m_posxmltaskimpl;
};

// Makes a finished reply answer a received task: its bytes, the next
// counter value and the task's id go over the header's fields. A text that
// does not begin with "<task bytes='" or is shorter than a header is left
// as it is, with a log line. The counter is not locked.
void OsXmlTaskStampReply(const char *a_szTask, char *a_szReply, uint32_t *a_pu32Counter);

// Rebuilds a reply as a new task in a_posxmltask (the next counter value
// as its id, taken under one process-wide lock, the received task's id as
// its reply id) and returns that text; a reply that is not a task comes
// back unchanged, and an empty one as ReplyFail.
const char *OsXmlTaskWrapReply(const char *a_szTask, const char *a_szReply, COsXmlTask *a_posxmltask,
                               uint32_t *a_pu32Counter);
