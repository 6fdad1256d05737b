#pragma once
#include "ZAVExport.h"

#include <QString>
#include <QTemporaryFile>

// A file written beside its final name and renamed onto it only once whole: until then the final
// name keeps whatever it held, and a write that fails or is given up leaves nothing behind (the
// partial file goes when this object does, unless it was committed).
class ZAV_EXPORT ZAVPartialFile
{
public:
    explicit ZAVPartialFile(const QString &target);

    // False when the target's folder takes no new file.
    bool Open();
    QIODevice *Device() { return &m_file; }
    QString Target() const { return m_target; }
    // Flushes and closes the partial file and renames it onto the target, replacing a file of
    // that name in one step. False when any of it fails; the partial file then goes with this
    // object.
    bool Commit();
    // The same, but never over a file: when a file holds the target's name, under the first of
    // the same name with "_1", "_2", ... before its extension that none holds. committed gets the
    // name used; false when none of the first kMaxNumbered was free or the rename failed.
    static constexpr int kMaxNumbered = 1000;
    bool CommitAsNew(QString *committed);

private:
    QString m_target;
    QTemporaryFile m_file;
};
