/*
 * Holds the one shared settings object and resets it by assigning a fresh default.
 */
#include "engine/disk/disk_settings.h"

DiskRunSettings g_diskRun;

void ResetDiskRunSettings()
{
    g_diskRun = DiskRunSettings();
}
