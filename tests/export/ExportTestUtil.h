#pragma once
#include "FtpTestServer.h"
#include "ZAVClock.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

// What the exporter tests share: the served tree they make, the readers they check it with, and
// the fixture that holds the served folder, the save folder and the scripted FTP server.
namespace exporttest {

// The login of the exporters' FTP server, from the key store.
QString User();
QString Password();

// size bytes of a pattern that differs with seed, so that a swapped or shifted file shows.
QByteArray Pattern(int size, int seed);
QString Md5(const QByteArray &data);
// Writes data to path, making its folders; a valid mtime becomes the file's modification time.
void WriteFile(const QString &path, const QByteArray &data, const QDateTime &mtime = QDateTime());
// Every file below a folder (links read through): path relative to it -> MD5 of the contents,
// without the files still being written (".tmp") unless asked and without the leaveOut paths.
std::map<QString, QString> Tree(const QString &folder, bool skipTmp = true, const QStringList &leaveOut = {});
// A whole minute six hours back: the served files' times are set from it in whole minutes, so they
// compare exactly in listings and stay clear of now.
QDateTime ServedTimeBase();
// Moves the clock whenever the FTP getter waits on it for its retry delay (or a short result
// delay), to exactly that timer, until done holds: the getter's retries against a server that
// drops every connection run on the clock.
bool RetryUntil(ZAVManualClock &clock, const std::function<bool()> &done);
// The records of a pack or ".DAT" file as the Python reader sees them (kind is its mode).
QJsonArray ReadPack(const QString &kind, const QString &path);

class ServedTreeTest : public ::testing::Test
{
protected:
    using Reply = std::function<void(const QJsonObject &)>;

    // Starts an operation with a reply and waits for its one answer.
    QJsonObject Await(const std::function<void(Reply)> &start);
    // The ".DAT" files in the save folder, and the packs still being filled.
    QStringList DatFiles() const;
    static QStringList PacksLeft();
    // What the downloads staged in the data folder and left there.
    static QStringList StagedLeft();

    QTemporaryDir root, save;
    FtpTestServer server;
    std::vector<QJsonObject> events;
};

} // namespace exporttest
