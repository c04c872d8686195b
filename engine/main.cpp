// ZT32: the disk imaging engine.
//
// main records the console window (the process id here) and the platform,
// calibrates the delay clock, puts the job-file reader and the disk layer
// behind the options, the run pass and the exit, and hands over to
// RunProgram, which ends the process through ExitProgram.
#include "engine/disk/disk_listing.h"
#include "engine/imaging/image_disk.h"
#include "engine/imaging/job_file.h"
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
    InstallImageDiskLayer();
    // The disk functions see the job's values through the disk layer's
    // settings.
    g_runHdFunctionsHook = [](const std::string& title, CMsgString& resultText) {
        CopyHdJobToDiskRun();
        return RunDiskFunctions(title, resultText);
    };
    return RunProgram(argc, argv);
}
