// The interface a stand-in uses: its own back end until a test sets
// another (a fake), and the back end again once the test sets null.
#pragma once

#include <atomic>

template <typename TInterface>
class COsPlatInterfaceSlot {
public:
    explicit constexpr COsPlatInterfaceSlot(TInterface *a_pBackEnd) : m_pBackEnd(a_pBackEnd) {}

    TInterface *Get() const { return Or(m_pSet.load()); }
    // Answers the interface used before.
    TInterface *Set(TInterface *a_pInterface) { return Or(m_pSet.exchange(a_pInterface)); }

private:
    TInterface *Or(TInterface *a_pInterface) const { return a_pInterface != nullptr ? a_pInterface : m_pBackEnd; }

    TInterface *m_pBackEnd;
    std::atomic<TInterface *> m_pSet{nullptr};
};
