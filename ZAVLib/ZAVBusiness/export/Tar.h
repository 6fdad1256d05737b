#pragma once
#include "ZAVExport.h"

#include <cstdint>
#include <cstdio>

// Writes a GNU-flavour ustar archive member by member (the tar packs sent to devices). Errors are
// thrown, as the packers expect:
//   "Cannot open output" (const char *)  the archive file cannot be created;
//   10  a disk file cannot be opened for reading (nothing written for it);
//   20  a member name that is empty, 100 bytes or longer, or not a plain file name ("/", "\\",
//       "..", ":" and NUL are refused: the device unpacks members beside each other);
//   30  a write failed, or a disk file came out shorter than it was when its header was written
//       (the archive is then unusable and the caller discards it).
class ZAV_EXPORT Tar
{
public:
    explicit Tar(const char *path);
    // Closes the output of an archive that was never finished (it then lacks its end blocks).
    virtual ~Tar();
    Tar(const Tar &) = delete;
    Tar &operator=(const Tar &) = delete;

    void PutBuffer(const char *name, const char *data, uint64_t length);
    void PutFile(const char *path, const char *name, uint64_t &size);
    void Finish();

private:
    void BuildHeader(char header[512], const char *name, uint64_t length, char typeFlag);
    void WriteAll(const char *data, size_t length);
    void Pad(uint64_t written);

    FILE *m_out = nullptr;
    bool m_finished = false;
};
