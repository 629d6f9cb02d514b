#include "sendinput.h"

#include <cerrno>

#include "interfaceslot.h"
#include "lasterror.h"

namespace {

class COsPlatSendInputNone : public COsPlatSendInput {
public:
    EOSSTS Key(uint16_t, bool) override { return OsPlatStsFromErrno(ENOSYS); }
};

COsPlatSendInputNone s_osplatsendinputnone;
COsPlatInterfaceSlot<COsPlatSendInput> s_slotSendInput(&s_osplatsendinputnone);

} // namespace

COsPlatSendInput *OsPlatSendInputGet()
{
    return s_slotSendInput.Get();
}

COsPlatSendInput *OsPlatSendInputSet(COsPlatSendInput *a_posplatsendinput)
{
    return s_slotSendInput.Set(a_posplatsendinput);
}

EOSSTS COsPlatSendInputFake::Key(uint16_t a_u16VirtualKey, bool a_blDown)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (++m_sizetSeen == m_sizetRefuse) {
        return OsPlatStsFromErrno(EIO);
    }
    m_vecRecords.push_back({a_u16VirtualKey, a_blDown});
    return OS_STS_SUCCESS;
}

void COsPlatSendInputFake::RefuseInput(size_t a_sizetNth)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sizetRefuse = a_sizetNth;
}

std::vector<OsPlatKeyRecord> COsPlatSendInputFake::Records()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecRecords;
}
