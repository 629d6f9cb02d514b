// Connection changes of a session's device. The record's connection state
// is read by every transfer and written by whichever thread finds the
// device gone, so it is only touched through these two.
#pragma once

#include <cstdint>

#include "usb/devicelist/os_cosusbfind.h"

// OS_USBCONNECTION_*; UNDEFINED for a null record.
int32_t OsUsbInfoConnection(OsUsbInfo *a_posusbinfo);
void OsUsbInfoSetConnection(OsUsbInfo *a_posusbinfo, int32_t a_eosusbconnection);
