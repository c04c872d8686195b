// The disk functions as far as the disk layer reaches them: the disk list
// for the front-end (-HDFunctions @ListDisk) and the finishing of the disks
// when the engine ends. The copy, backup and restore functions join them
// through the same run-pass hook.
#pragma once

#include <cstdint>
#include <string>

#include "engine/shell/msg_string.h"

// One run of the disk functions (the run pass's hook; g_diskRun must hold
// the job's values): builds the disk table and the disk list;
// in list mode 1 with only INFO asked the run is done (0). Functions this
// build does not hold end with 21 and say so in the result text.
uint8_t RunDiskFunctions(const std::string& title, CMsgString& resultText);

// The exit's step that finishes the disks: every open drive of the source,
// the target and the multi-clone targets is finished (its data reaches the
// medium); failed writes or a failed finish turn a successful errorlevel
// into a failure.
void FinishDisksAtExit(uint32_t* errorlevel);

// Installs the exit's step and the clone's confirmation query; the engine's
// start puts RunDiskFunctions behind the run pass after the job's values.
void InstallDiskLayer();
