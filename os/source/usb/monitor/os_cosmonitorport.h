// The device monitor behind the session's port: the services' start
// installs it, so that every session of the process made with a monitor
// mode runs one.
#pragma once

void OsMonitorPortInstall();
