/*
 * Keeps the run settings and derives unattended output from them.
 */
#include "engine/shell/run_settings.h"

uint8_t g_modeFlags = 0;
uint8_t g_simulation = 0;
uint8_t g_jobMode = 0;
uint8_t g_questionMode = 3;

bool IsBatchOutputMode()
{
    return g_jobMode == 1 || (g_modeFlags & ~0x10) != 0;
}
