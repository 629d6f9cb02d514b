#include "os_cosusbioctl.h"

#include <iterator>

namespace {

constexpr const char *kaszIoctlName[] = {
    "undefined",
    "bulkin",
    "bulkout",
    "control",
    "imagefront",
    "imagerear",
    "interrupt",
    "canceliobulkin",
    "canceliobulkout",
    "canceliocontrol",
    "cancelioimagefront",
    "cancelioimagerear",
    "canceliointerrupt",
    "timeoutbulkin",
    "timeoutbulkout",
    "timeoutcontrol",
    "timeoutimagefront",
    "timeoutimagerear",
    "timeoutinterrupt",
    "resetall",
    "scsiin",
    "scsiout",
    "retrybulkin",
    "retrybulkout",
    "retrycontrol",
    "retryimagefront",
    "retryimagerear",
    "retryinterrupt",
    "getchunksizebulkin",
    "getchunksizebulkout",
    "getchunksizecontrol",
    "getchunksizeimagefront",
    "getchunksizeimagerear",
    "getchunksizeinterrupt",
    "scanbegin",
    "???",
    "???",
    "???",
    "???",
    "deviceinfo",
    "setminimumdataxfer",
    "bulkinvariable",
    "imagefrontvariable",
    "imagerearvariable",
    "lockin",
    "lockout",
    "mgrin",
    "mgrout",
    "canceliolockin",
    "canceliolockout",
    "canceliomgrin",
    "canceliomgrout",
    "bulkoutinterrupt",
    "canceliobulkoutinterrupt",
};
static_assert(std::size(kaszIoctlName) == OS_USBIOCTL_LAST, "one name per operation");

} // namespace

const char *OsUsbIoctlName(int32_t a_eosusbioctl)
{
    if (a_eosusbioctl < 0 || a_eosusbioctl >= OS_USBIOCTL_LAST) {
        return "???";
    }
    return kaszIoctlName[a_eosusbioctl];
}
