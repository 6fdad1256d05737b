/*
 * Builds module records whose tries and time-out stay switched off until SetTiming is called.
 */
#include "ModuleDescriptor.h"

ModuleDescriptor::ModuleDescriptor(const MODULE_ID &module, const QString &name)
    : Module(module), Name(name)
{
}

void ModuleDescriptor::SetTiming(int32_t tries, int32_t timeoutMs)
{
    Tries = tries;
    TimeoutMs = timeoutMs;
    UseTiming = true;
}
