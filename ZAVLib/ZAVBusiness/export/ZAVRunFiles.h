#pragma once
#include "ZAVExport.h"

#include <QString>

#include <set>

// The temporary files of one run (an export's pack, a download's cache files), owned by that run
// and found through it, never by a look into their folder. A name is claimed before its file is
// made, so that no other run of the process (another device's export using the same folder) writes
// to it or sweeps it away; whatever the run still holds is removed when it lets go, however it
// ended. A file that an earlier process left under a claimed name is removed at the claim: a run
// never appends to bytes it did not write.
//
// Main thread only.
class ZAV_EXPORT ZAVRunFiles
{
public:
    ZAVRunFiles() = default;
    ~ZAVRunFiles();
    ZAVRunFiles(const ZAVRunFiles &) = delete;
    ZAVRunFiles &operator=(const ZAVRunFiles &) = delete;

    // Claims the name for this run and returns it (in its clean form): the path itself, or, while
    // another run holds that, the path with "-2", "-3", ... before its extension. A name this run holds already is
    // handed back as it is, its file left alone.
    QString Claim(const QString &path);
    // Removes the file and lets its name go.
    void Remove(const QString &path);
    // Removes every file the run still holds.
    void RemoveAll();
    bool Holds(const QString &path) const;

    // Whether a live run holds the name (a sweep of leftovers passes such files by).
    static bool IsClaimed(const QString &path);
    // The path with mark (such as "-2") before the extension of its file name, or at its end.
    static QString Marked(const QString &path, const QString &mark);

private:
    std::set<QString> m_paths;
};
