/*
 * Keeps the sound interface in use in a slot that starts at a back end answering ENOSYS to every
 * Play. Tests can put a recording fake in the slot instead; every member of the fake takes one
 * mutex, so a test may read its records from another thread while sounds play.
 */
#include "playsound.h"

#include <cerrno>

#include "interfaceslot.h"
#include "lasterror.h"

namespace {

class COsPlatPlaySoundNone : public COsPlatPlaySound {
public:
    EOSSTS Play(const char *) override { return OsPlatStsFromErrno(ENOSYS); }
    void Unload() override {}
};

COsPlatPlaySoundNone s_osplatplaysoundnone;
COsPlatInterfaceSlot<COsPlatPlaySound> s_slotPlaySound(&s_osplatplaysoundnone);

} // namespace

COsPlatPlaySound *OsPlatPlaySoundGet()
{
    return s_slotPlaySound.Get();
}

COsPlatPlaySound *OsPlatPlaySoundSet(COsPlatPlaySound *a_posplatplaysound)
{
    return s_slotPlaySound.Set(a_posplatplaysound);
}

EOSSTS COsPlatPlaySoundFake::Play(const char *a_szFile)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_blRefuse) {
        return OsPlatStsFromErrno(EIO);
    }
    m_vecRecords.emplace_back(a_szFile);
    return OS_STS_SUCCESS;
}

void COsPlatPlaySoundFake::Unload()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecRecords.clear();
    // Records are emptied before the count rises, so Records after an Unload holds only sounds
    // started later.
    ++m_sizetUnloads;
}

void COsPlatPlaySoundFake::Refuse(bool a_blRefuse)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blRefuse = a_blRefuse;
}

std::vector<std::string> COsPlatPlaySoundFake::Records()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller reads it after the lock is released.
    return m_vecRecords;
}

size_t COsPlatPlaySoundFake::Unloads()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sizetUnloads;
}
