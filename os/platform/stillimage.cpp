#include "stillimage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include "event.h"
#include "lasterror.h"
#include "perfcounter.h"

struct OsPlatStillImageWatch {
    udev *pudev;
    udev_monitor *pudevmonitor;
    OsPlatEvent *peventFake;
    bool blArmed;
};

namespace {

// Where a udev daemon listens; without it only the kernel's events come.
constexpr char kUdevControl[] = "/run/udev/control";

int WatchFd(const OsPlatStillImageWatch *a_pwatch)
{
    return a_pwatch->peventFake != nullptr ? OsPlatEventGetFd(a_pwatch->peventFake)
                                           : udev_monitor_get_fd(a_pwatch->pudevmonitor);
}

void Drain(OsPlatStillImageWatch *a_pwatch)
{
    if (a_pwatch->peventFake != nullptr) {
        OsPlatEventReset(a_pwatch->peventFake);
        return;
    }
    // The socket does not block, so the loop ends with the queue.
    while (udev_device *pudevice = udev_monitor_receive_device(a_pwatch->pudevmonitor)) {
        udev_device_unref(pudevice);
    }
}

EOSSTS CreateUdev(OsPlatStillImageWatch *a_pwatch)
{
    a_pwatch->pudev = udev_new();
    if (a_pwatch->pudev == nullptr) {
        return OsPlatStsFromErrno(errno != 0 ? errno : ENOMEM);
    }
    const char *pszSource = access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
    a_pwatch->pudevmonitor = udev_monitor_new_from_netlink(a_pwatch->pudev, pszSource);
    if (a_pwatch->pudevmonitor == nullptr) {
        return OsPlatStsFromErrno(errno != 0 ? errno : EPROTONOSUPPORT);
    }
    int lResult = udev_monitor_filter_add_match_subsystem_devtype(a_pwatch->pudevmonitor, "usb", "usb_device");
    return lResult < 0 ? OsPlatStsFromErrno(-lResult) : OS_STS_SUCCESS;
}

int PollTimeout(int64_t a_s64Deadline)
{
    if (a_s64Deadline < 0) {
        return -1;
    }
    return static_cast<int>(std::clamp<int64_t>(a_s64Deadline - OsPlatMonotonicMs(), 0, INT_MAX));
}

} // namespace

EOSSTS OsPlatStillImageWatchCreate(OsPlatEvent *a_peventFake, OsPlatStillImageWatch **a_ppwatch)
{
    if (a_ppwatch == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    *a_ppwatch = nullptr;
    auto *pwatch = new OsPlatStillImageWatch{nullptr, nullptr, a_peventFake, false};
    EOSSTS eossts = a_peventFake != nullptr ? OS_STS_SUCCESS : CreateUdev(pwatch);
    if (eossts != OS_STS_SUCCESS) {
        OsPlatStillImageWatchClose(pwatch);
        return eossts;
    }
    *a_ppwatch = pwatch;
    return OS_STS_SUCCESS;
}

void OsPlatStillImageWatchClose(OsPlatStillImageWatch *a_pwatch)
{
    if (a_pwatch == nullptr) {
        return;
    }
    udev_monitor_unref(a_pwatch->pudevmonitor);
    udev_unref(a_pwatch->pudev);
    delete a_pwatch;
}

EOSSTS OsPlatStillImageWatchArm(OsPlatStillImageWatch *a_pwatch)
{
    if (a_pwatch == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    if (a_pwatch->blArmed) {
        Drain(a_pwatch);
        return OS_STS_SUCCESS;
    }
    if (a_pwatch->peventFake == nullptr) {
        int lResult = udev_monitor_enable_receiving(a_pwatch->pudevmonitor);
        if (lResult < 0) {
            return OsPlatStsFromErrno(-lResult);
        }
    }
    a_pwatch->blArmed = true;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatStillImageWatchWait(OsPlatStillImageWatch *a_pwatch, OsPlatEvent *a_peventCancel,
                                 int64_t a_s64TimeoutMs)
{
    if (a_pwatch == nullptr || a_peventCancel == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    for (;;) {
        pollfd apfd[2] = {{OsPlatEventGetFd(a_peventCancel), POLLIN, 0}, {WatchFd(a_pwatch), POLLIN, 0}};
        int lReady = poll(apfd, a_pwatch->blArmed ? 2 : 1, PollTimeout(s64Deadline));
        if (lReady < 0 && errno != EINTR) {
            return OsPlatStsFromErrno(errno);
        }
        if (lReady > 0 && (apfd[0].revents & POLLIN) != 0) {
            return OS_STS_CANCELLED;
        }
        if (lReady > 0 && (apfd[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return OS_STS_FAIL;
        }
        if (lReady > 0 && (apfd[1].revents & POLLIN) != 0) {
            return OS_STS_SUCCESS;
        }
        if (lReady == 0) {
            return OS_STS_TIMEOUT;
        }
    }
}
