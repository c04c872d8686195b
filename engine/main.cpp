// ZT32: the disk imaging engine.
//
// main records the console window (the process id here) and the platform,
// calibrates the delay clock, puts the job-file reader, the disk layer and
// the parallel link (partner synchronisation, the sector paths of a
// partner's disks, the link passes) behind the options, the run pass and the
// exit, and hands over to RunProgram, which ends the process through
// ExitProgram.
#include "engine/disk/disk_listing.h"
#include "engine/imaging/hd_functions.h"
#include "engine/imaging/job_file.h"
#include "engine/link/link_loop.h"
#include "engine/link/link_sectors.h"
#include "engine/link/partner_sync.h"
#include "engine/shell/run_pass.h"
#include "engine/shell/startup.h"
#include "engine/shell/timing.h"

#include <unistd.h>

int main(int argc, char** argv)
{
    g_consoleWindow = int(::getpid());
    DetectWindowsVersion();
    CalibrateCpuClock();
    InstallJobFileReader();
    InstallDiskLayer();
    InstallHdFunctions();
    InstallPartnerSync();
    InstallLinkSectorPaths();
    InstallLinkLoop();
    return RunProgram(argc, argv);
}
