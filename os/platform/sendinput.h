// Stand-in for synthetic keyboard input to the foreground window. This
// edition has no desktop to send keys to: the back end refuses every input
// (last error ENOSYS, OS_STS_NOTSUPPORTED). Tests set the recording fake.
// Virtual keys keep the Windows numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "os_types.h"

constexpr uint16_t OS_PLAT_VK_SHIFT = 0x10;
constexpr uint16_t OS_PLAT_VK_CONTROL = 0x11;
constexpr uint16_t OS_PLAT_VK_MENU = 0x12;
constexpr uint16_t OS_PLAT_VK_F12 = 0x7B;

class COsPlatSendInput {
public:
    virtual ~COsPlatSendInput() = default;
    // One key going down or up: 0 when the input was taken.
    virtual EOSSTS Key(uint16_t a_u16VirtualKey, bool a_blDown) = 0;
};

// The interface in use: the refusing back end unless a test has set another.
COsPlatSendInput *OsPlatSendInputGet();
// Sets the interface (null: the back end again); answers the previous one.
COsPlatSendInput *OsPlatSendInputSet(COsPlatSendInput *a_posplatsendinput);

struct OsPlatKeyRecord {
    uint16_t u16VirtualKey;
    bool blDown;

    bool operator==(const OsPlatKeyRecord &) const = default;
};

// Records every input it takes; refuses the n-th one (counted from 1) when
// asked to, without recording it.
class COsPlatSendInputFake : public COsPlatSendInput {
public:
    EOSSTS Key(uint16_t a_u16VirtualKey, bool a_blDown) override;

    void RefuseInput(size_t a_sizetNth);
    std::vector<OsPlatKeyRecord> Records();

private:
    std::mutex m_mutex;
    std::vector<OsPlatKeyRecord> m_vecRecords;
    size_t m_sizetSeen = 0;
    size_t m_sizetRefuse = 0;
};
