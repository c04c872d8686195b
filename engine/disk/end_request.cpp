/*
 * Runs the power-off or restart prompt at the end of the program, as g_diskRun directs, through an
 * exit hook that InstallEndRequest must set beforehand.
 */
#include "engine/disk/end_request.h"

#include <cstdint>

#include "engine/disk/disk_settings.h"
#include "engine/disk/drive_letters.h"
#include "engine/disk/physical_drive.h"
#include "engine/disk/volume_locks.h"
#include "engine/shell/exit_program.h"

namespace
{

constexpr uint8_t kLayoutWrittenNotTold = 1;

// Fits RunEndRequest to the exit hook; which prompt ran is not passed on.
void EndRequestAtExit()
{
    RunEndRequest();
}

}  // namespace

int RunEndRequest()
{
    // Tested first: with both requests standing, just the power-off prompt runs.
    if (g_diskRun.powerOffRequested) {
        PowerOffPrompt();
        return kEndRequestPowerOff;
    }
    if (g_diskRun.layoutChangeState == kLayoutWrittenNotTold) {
        RebootPrompt();
        return kEndRequestReboot;
    }
    return kEndRequestNone;
}

void InstallEndRequest()
{
    g_exitHooks.endRequest = EndRequestAtExit;
    if (!g_refreshLayoutHook) {
        g_refreshLayoutHook = [](CPhysicalDrive& drive, int mode) {
            return RefreshDiskAfterLayoutChange(uint8_t(mode), &drive.Drive(), '0');
        };
    }
}
