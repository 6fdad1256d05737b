#pragma once
#include "ZAVExport.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <functional>

// A program that runs exactly the bytes that were checked. Load copies the file once into an
// in-memory file that is then sealed, so that nobody (this process included) can change it any
// more; the checks read that copy (ForEachChunk) and Start runs that copy. Whatever happens to
// the file on disk after Load (replaced by another, rewritten in place) changes nothing of what
// runs.
class ZAV_EXPORT ZAVSealedProgram
{
public:
    ZAVSealedProgram() = default;
    ~ZAVSealedProgram();
    ZAVSealedProgram(const ZAVSealedProgram &) = delete;
    ZAVSealedProgram &operator=(const ZAVSealedProgram &) = delete;

    // Copies the regular file at path, of at most maxBytes, and seals the copy; false (and why in
    // error) when it is no such file or the copy cannot be made.
    bool Load(const QString &path, int64_t maxBytes, QString *error = nullptr);
    bool IsLoaded() const { return m_fd >= 0; }
    int64_t Size() const { return m_size; }
    // Hands the copy's bytes to sink in order, from the first; false when they cannot be read.
    bool ForEachChunk(const std::function<void(const char *data, int64_t size)> &sink) const;
    // Starts the copy as a program of its own session, detached from this process (it lives on
    // when this one ends), with name as its only argument, in folder; a script's interpreter
    // reads the copy too. pid gets the program's process id. False (and why in error) when it did
    // not start.
    bool Start(const QString &folder, const QString &name, qint64 *pid, QString *error = nullptr) const;

private:
    int m_fd = -1;
    int64_t m_size = 0;
};
