#pragma once
// A device for the module log export on a pseudo-terminal: its general module answers the
// log-export start (0xEA) and the export check (0xB4 at 8/1), its file sender serves the log
// configuration, the log files and folder listings over the general file transfer; the clock is
// held by hand and moves only when the link has settled with nothing flowing.
#include "LinkDriver.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVGeneralDataExpoter.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace logexport {

// The endpoint that serves the log configuration and the logs.
inline QJsonArray LogHost() { return QJsonArray{29, 0}; }
constexpr const char *kConfigPath = "/cfg/log.json";

// A "log_list" element of the configuration.
QJsonObject LogFile(const QString &path, const QString &module, const QString &addr, qint64 size, int boot,
                    int type = 1, int tag = 0);
// A configuration of the given log files and boots, with the hosts "fc" and "cam" at 29/0.
QByteArray Config(const QJsonArray &logs, const QJsonArray &boots);
QJsonObject Boot(int bootIndex, const QString &mtime);
// A folder listing as the device writes it.
QByteArray Listing(const QStringList &paths);
// size bytes that differ with seed.
QByteArray Pattern(int size, int seed);
// The records of a pack as Python reads them.
QJsonArray ReadPack(const QString &path);

class ModuleExportRig : public ::testing::Test
{
protected:
    using Reply = std::function<void(const QJsonObject &)>;

    void SetUp() override;
    void TearDown() override;

    // The device: the configuration, the files it serves (path -> content) and the file
    // sender's settings.
    void Device(const QByteArray &config, const std::map<QString, QByteArray> &files,
                QJsonObject settings = QJsonObject());
    // Starts an operation and drives the link until it has answered; every reply it gave.
    std::vector<QJsonObject> Run(const std::function<void(Reply)> &start, int maxClockMs = 120000);
    // Gets the log list (and the module list of one boot when moduleOf >= 0).
    void LoadLists(int moduleOf = -1);
    // Requests the file sender has seen (payload hex).
    QJsonArray SenderRequests();
    // The progress values of the download events, in order.
    std::vector<int> DownloadProgress() const;
    QString SavePath() const { return save.path() + QStringLiteral("/out"); }
    QString PackPath() const;

    QTemporaryDir data, save;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
    std::unique_ptr<ZAVGeneralDataExpoter> exporter;
    std::vector<QJsonObject> events;
    // The room left on the export folder's file system (-1: it cannot be measured).
    int64_t volume = int64_t(1) << 40;
};

} // namespace logexport
