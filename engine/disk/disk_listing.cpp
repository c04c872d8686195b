#include "engine/disk/disk_listing.h"

#include "engine/disk/disk_list.h"
#include "engine/disk/disk_settings.h"
#include "engine/disk/end_request.h"
#include "engine/disk/hard_disk.h"
#include "engine/disk/physical_drive.h"
#include "engine/disk/volume_locks.h"
#include "engine/shell/console_window.h"
#include "engine/shell/exit_program.h"
#include "engine/shell/marked_string_array.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_token.h"
#include "engine/shell/options.h"
#include "engine/shell/text_view.h"

namespace
{

// The errorlevel a run ends with when sectors it reported as written were not.
constexpr uint32_t kErrorlevelWriteFailed = 21;

void FinishDiskObject(CHardDisk* disk, uint32_t& failedWrites)
{
    if (disk == nullptr)
        return;
    failedWrites += disk->FailedWrites();
    disk->Drive().FinishDrive();
}

}  // namespace

void FinishDisksAtExit(uint32_t* errorlevel)
{
    g_engineEnding = true;
    // What the run still holds is released before the drives are finished.
    g_volumeLockList.Unlock(0);
    uint32_t failedWrites = 0;
    FinishDiskObject(g_sourceDisk.get(), failedWrites);
    FinishDiskObject(g_targetDisk.get(), failedWrites);
    for (auto& drive : g_targetHandles.drives) {
        if (drive)
            drive->FinishDrive();
    }
    if (failedWrites != 0)
        PrintError(g_mainView, MsgToken(kMsgSectorsNotWritten), failedWrites);
    if ((failedWrites != 0 || g_driveFinishFailures != 0) && errorlevel != nullptr && *errorlevel == 0)
        *errorlevel = kErrorlevelWriteFailed;
}

void InstallDiskLayer()
{
    // A cloned target gets its own disk signature at the end only when its
    // writes were confirmed.
    g_targetConfirmationPending = [] {
        return g_targetDisk != nullptr && g_targetDisk->WriteConfirmationPending() != 0;
    };
    g_exitHooks.finishDisks = FinishDisksAtExit;
    InstallEndRequest();
}
