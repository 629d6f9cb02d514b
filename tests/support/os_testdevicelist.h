// A started environment whose scanner-service root is the test's "common"
// folder and whose list files are written (armed), from a clean table of
// list-file names; both are undone afterwards.
#pragma once

#include "os_coscfg.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"

class OsTestListsEnv : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        OsUsbDeviceListResetSlots();
        s_blArmed = true;
    }
    void TearDown() override
    {
        s_blArmed = false;
        OsUsbDeviceListResetSlots();
        OsTestStartedEnv::TearDown();
    }
};
