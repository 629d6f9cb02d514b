// The task writer's readers of received text: the id of a received task,
// a finished text loaded for patching, stamping and wrapping a reply, and
// raw text appended with and without indentation. Input: a flags byte,
// then the received task and the reply, separated by a zero byte. The text
// must stay terminated within the buffer at the writer's length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxmltask.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

void CheckText(COsXmlTask &a_osxmltask)
{
    const char *psz = a_osxmltask.GetBuffer();
    Check(psz != nullptr && strlen(psz) == a_osxmltask.GetLength() && a_osxmltask.GetLength() < 65536);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1 || a_sizetData > 70000) {
        return 0;
    }
    if (g_posmem == nullptr) {
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
    }
    static COsXmlTask *s_posxmltask = new COsXmlTask();
    uint8_t u8Flags = a_pu8Data[0];
    std::string szRest(reinterpret_cast<const char *>(a_pu8Data) + 1, a_sizetData - 1);
    size_t sizetSplit = szRest.find('\0');
    std::string szTask = szRest.substr(0, sizetSplit);
    std::string szReply = sizetSplit == std::string::npos ? std::string() : szRest.substr(sizetSplit + 1).c_str();

    COsXmlTask::GetTaskId(szTask.c_str());

    if (s_posxmltask->SetText(szReply.c_str()) == 0) {
        s_posxmltask->SetTaskId(u8Flags);
        s_posxmltask->SetReplyId(u8Flags);
        s_posxmltask->UpdateBytes();
        Check(strlen(s_posxmltask->GetBuffer()) == szReply.size());
    }

    std::vector<char> achReply(szReply.begin(), szReply.end());
    achReply.push_back('\0');
    uint32_t u32Counter = u8Flags;
    OsXmlTaskStampReply(szTask.c_str(), achReply.data(), &u32Counter);
    Check(strlen(achReply.data()) == szReply.size());

    const char *pszWrapped = OsXmlTaskWrapReply(szTask.c_str(), szReply.c_str(), s_posxmltask, &u32Counter);
    Check(pszWrapped != nullptr);

    s_posxmltask->TaskBegin(1, 2, nullptr);
    s_posxmltask->AppendText(szReply.c_str(), u8Flags & 0x80 ? 0 : static_cast<uint32_t>(szRest.size()),
                             u8Flags & 0x0F);
    CheckText(*s_posxmltask);
    s_posxmltask->TaskEnd();
    CheckText(*s_posxmltask);
    return 0;
}
