// The thread object's implementation, shared by the file pairs of the
// thread component (the thread itself and its child process); nothing
// outside the component includes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "createprocess.h"
#include "os_costhread.h"

constexpr size_t OS_THREAD_NAMESIZE = 512;

// The child-process side of the block. Only the reading thread uses it,
// but for the interrupt event, which another thread signals.
class COsThreadSpawn {
public:
    // Per stream: standard output, then standard error.
    char *m_apszLine[2];
    uint32_t m_u32LineSize;
    uint32_t m_au32LineFill[2];
    uint32_t m_u32ExitCode;
    // The running child; null when there is none or its end was noticed.
    OsPlatHandle *m_hChild;
    // Keeps the process handle until the next spawn or the object's end.
    OsPlatSpawnChild m_osplatspawnchild;
    char *m_pszCommandLine;
    // The stream has not reached its end of file.
    uint8_t m_ablOpen[2];
    std::atomic<OsPlatHandle *> m_hInterrupt;

    void Init();
    void Release();
    EOSSTS Start(int32_t a_lSpawnFlags, const char *a_szProgram, const char *const *a_apszArg, bool a_blTrusted);
    EOSSTS Read(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length, int32_t a_lTimeout);
    EOSSTS ReadRaw(char *a_pchBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout);
    uint32_t Kill(int32_t a_lTimeout);
    EOSSTS Wait(int32_t a_lTimeout);
    OsPlatHandle *GetProcess();

private:
    void ForgetChild();
    void ReleaseChild();
    void FreeLineBuffers();
    EOSSTS Launch(int32_t a_lSpawnFlags, const char *a_szPath, const char *const *a_apszArgv, const char *a_szFolder,
                  const char *a_szProgram, bool a_blTrusted);
    bool VerifyStart(const char *a_szProgram);
    void NoticeEnd(int32_t a_lExitCode);
    bool HasLine(int a_lStream) const;
    EOSSTS HandOutLine(int a_lStream, char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length);
    EOSSTS Collect(int a_lStream, uint8_t *a_pblGot);
    EOSSTS WaitForOutput(int64_t a_s64Deadline);
};

class COsThreadImpl {
public:
    void *m_pvData;
    OsThreadProc m_osthreadproc;
    std::atomic<int32_t> m_lState;
    std::atomic<int32_t> m_lStopMode;
    std::atomic<int32_t> m_lUserStatus;
    char m_szName[OS_THREAD_NAMESIZE];
    std::atomic<uint64_t> m_u64Affinity;
    uint32_t m_u32Lock;
    std::atomic<uint8_t> m_blRunning;
    std::atomic<OsPlatHandle *> m_hThread;
    std::atomic<uint64_t> m_u64ThreadId;
    OsPlatHandle *m_hEvent;
    // In place of an exit code that reads "still active": set by the entry
    // wrapper once the procedure has returned.
    std::atomic<uint8_t> m_blEnded;
    std::atomic<uint32_t> m_u32ExitCode;
    COsThreadSpawn m_osthreadspawn;

    bool IsSelf() const;
    bool HasLiveThread() const { return m_hThread.load() != nullptr && m_blEnded.load() == 0; }
    void WaitForEnd(int32_t a_lTimeout);
    void ResetFields();
    void Release();
    uint32_t RunProcedure(COsThread *a_posthread);
    bool LockForStop(uint8_t a_blIgnoreSelf);
};
