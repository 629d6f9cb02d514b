// Stand-in for playing a sound file without waiting for its end. This
// edition has no sound output: the back end refuses every sound (last error
// ENOSYS, OS_STS_NOTSUPPORTED) and keeps nothing to unload. Tests set the
// recording fake.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "os_types.h"

class COsPlatPlaySound {
public:
    virtual ~COsPlatPlaySound() = default;
    // 0 once the file started playing.
    virtual EOSSTS Play(const char *a_szFile) = 0;
    // Drops whatever the player keeps between sounds; harmless twice.
    virtual void Unload() = 0;
};

// The interface in use: the refusing back end unless a test has set another.
COsPlatPlaySound *OsPlatPlaySoundGet();
// Sets the interface (null: the back end again); answers the previous one.
COsPlatPlaySound *OsPlatPlaySoundSet(COsPlatPlaySound *a_posplatplaysound);

// Records the files it started; refuses every sound when asked to. Unload
// forgets the records and counts the calls.
class COsPlatPlaySoundFake : public COsPlatPlaySound {
public:
    EOSSTS Play(const char *a_szFile) override;
    void Unload() override;

    void Refuse(bool a_blRefuse);
    std::vector<std::string> Records();
    size_t Unloads();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_vecRecords;
    bool m_blRefuse = false;
    size_t m_sizetUnloads = 0;
};
