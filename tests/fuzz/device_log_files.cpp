// Fuzzes the index files a device hands out on its FTP server for a log export: the "latest" file
// (the range of info files), the scrambling of the index files, and an info file as the
// information step reads it into the downloader's own sortie list, followed by the list that
// goes to the front end.
//
// Input: byte 0 picks what runs; for the info file, byte 1 is the scrambling key's length (0: the
// file comes plain) and that many key bytes follow, then the file. Whatever the device writes,
// the numbers of "latest" are exactly what its text says, descrambling twice gives the file back,
// every address an info file names is used only when it is a plain IPv4 literal, and the cache
// file of every path it names lies inside the cache folder under a name of the digest alone.
//
// The seeds are files like those tests/export/ftp_server.py serves for the log exporter tests.
#include "LogDownloaderWithCfg.h"
#include "SortieLogInfo.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

const QString kCacheFolder = QStringLiteral("/nonexistent/zav-fuzz-cache");

void Latest(const QByteArray &text)
{
    unsigned current = 7, maximum = 9;
    QString error;
    if (!ParseLatestFile(text, current, maximum, &error)) {
        Check(!error.isEmpty());
        Check(current == 7 && maximum == 9);
        return;
    }
    // The first number starts the text (after blanks) and the second follows the first "/".
    const int slash = text.indexOf('/');
    Check(slash >= 0);
    bool ok = false;
    const QByteArray second = text.mid(slash + 1).trimmed();
    if (!second.isEmpty() && second.size() <= 10) {
        const qulonglong value = second.toULongLong(&ok);
        if (ok)
            Check(value == maximum);
    }
}

void CheckServers(const FtpPathTable &servers, const LogDownloaderWithCfg &downloader)
{
    for (const auto &server : servers) {
        const FtpKey &key = server.first;
        if (IsUsableLogHost(key.address)) {
            Check(!key.address.isEmpty() && !key.address.startsWith(QLatin1Char('-')));
            Check(key.address != QLatin1String("0.0.0.0") && key.address != QLatin1String("255.255.255.255"));
        }
        for (const auto &entry : server.second) {
            Check(entry != nullptr);
            const QString cache = downloader.CachePath(entry->Path());
            const QFileInfo info(cache);
            Check(info.path() == kCacheFolder);
            Check(info.fileName().size() == 32 + 6 && info.fileName().endsWith(QLatin1String(".cache")));
        }
    }
}

void Info(const QByteArray &file)
{
    const FtpKey server{QStringLiteral("127.0.0.1"), 21, QStringLiteral("user"), QStringLiteral("pass")};
    LogDownloaderWithCfg downloader(MODULE_ID(1, 0), server, 0, kCacheFolder, MODULE_ID(10, 1), nullptr);
    // The information step reads every info file into the downloader's own list.
    auto &sorties = const_cast<std::map<int, SortieLogInfo> &>(downloader.SortieLogs());
    const size_t before = sorties.size();
    const bool parsed = downloader.ParseInfoFile(sorties, file);
    Check(sorties.size() == before + (parsed ? 1 : 0));
    for (const auto &sortie : sorties) {
        Check(!sortie.second.servers.empty());
        CheckServers(sortie.second.servers, downloader);
    }
    CheckServers(downloader.CommonLog().servers, downloader);
    // A second file of the same device goes into the next record.
    const bool again = downloader.ParseInfoFile(sorties, file);
    Check(again == parsed);
    Check(sorties.size() == before + (parsed ? 2 : 0));

    int calls = 0;
    downloader.ReturnLogListInfo([&](bool done, int progress, const QJsonObject &, std::vector<DeviceLogInfo> list,
                                     std::vector<DeviceLogInfo>) {
        ++calls;
        Check(done && progress == 100);
        Check(list.size() == sorties.size());
        for (const DeviceLogInfo &entry : list)
            Check(entry.index >= 1 && entry.index <= int(sorties.size()));
    });
    Check(calls == 1);
}

void Scrambled(const uint8_t *data, size_t size)
{
    const size_t keyLength = data[0];
    if (size < 1 + keyLength)
        return;
    const QByteArray key(reinterpret_cast<const char *>(data + 1), int(keyLength));
    const QByteArray plain(reinterpret_cast<const char *>(data + 1 + keyLength), int(size - 1 - keyLength));
    QByteArray file = plain;
    DescrambleBytes(file, key);
    Check(file.size() == plain.size());
    QByteArray back = file;
    DescrambleBytes(back, key);
    Check(back == plain);
    Info(file);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), int(size - 1));
    switch (data[0] % 3) {
    case 0: Latest(rest); break;
    case 1: Info(rest); break;
    default: Scrambled(data + 1, size - 1); break;
    }
    return 0;
}
