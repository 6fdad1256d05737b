#pragma once
#include "ZAVExport.h"

#include <QString>

// Puts a finished file under a name that no file holds, never over one: a user's file, or the
// file of another export that chose the same name, stays as it was.
class ZAV_EXPORT ZAVFreshName
{
public:
    enum class Result { Done, Taken, Failed };

    // Renames from to to unless a file (or anything else) holds that name. The check and the
    // rename are one step wherever the file system has a rename that never replaces, or hard
    // links; on one that has neither (FAT), the name is looked at just before the rename.
    static Result Rename(const QString &from, const QString &to);
};
