// What the disk layer adds to the engine's start and end: the finishing of
// the disks when the engine ends, and the clone's confirmation query. The
// disk functions themselves run behind the run pass's hook.
#pragma once

#include <cstdint>
#include <string>

#include "engine/shell/msg_string.h"

// The exit's step that finishes the disks: every open drive of the source,
// the target and the multi-clone targets is finished (its data reaches the
// medium); failed writes or a failed finish turn a successful errorlevel
// into a failure.
void FinishDisksAtExit(uint32_t* errorlevel);

// Installs the exit's step and the clone's confirmation query.
void InstallDiskLayer();
