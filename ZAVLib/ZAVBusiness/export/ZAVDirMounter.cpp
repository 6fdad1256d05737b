/*
 * Answers both operations with success inside the call and tolerates an empty callback.
 */
#include "ZAVDirMounter.h"

ZAVDirMounter::~ZAVDirMounter() = default;

void ZAVDirMounterEmpty::Mount(std::function<void(bool)> done)
{
    if (done)
        done(true);
}

void ZAVDirMounterEmpty::DeMount(std::function<void(bool)> done)
{
    if (done)
        done(true);
}
