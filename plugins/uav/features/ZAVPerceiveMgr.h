#pragma once
#include "MODULE_ID.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class ZAVCmdIo;
class ZAVGeneralFileTransfer2;
class ZAVPerceiveCommandSet;

// One way of sending a vision calibration file to a perception processor. done runs exactly once
// (possibly before Transfer returns): (true, "") or (false, what went wrong).
class IZAVPerceiveTtansfer
{
public:
    using Done = std::function<void(bool ok, const QString &message)>;
    virtual ~IZAVPerceiveTtansfer() = default;
    virtual void Transfer(const QString &path, Done done) = 0;
};

// The file as a stream (its length as a little-endian uint32, then its bytes) written block by
// block with the perception command set, one block in flight at a time: a job with one step per
// block. A transfer asked for while one runs is refused as busy.
class ZAVPerceiveTtansfer : public IZAVPerceiveTtansfer
{
public:
    static constexpr uint32_t kBlockData = 900;
    static constexpr int kBlockHeader = 12;

    explicit ZAVPerceiveTtansfer(std::shared_ptr<ZAVPerceiveCommandSet> commands);
    ~ZAVPerceiveTtansfer() override;
    void Transfer(const QString &path, Done done) override;

private:
    ZAVSteps::Step BlockStep(const std::shared_ptr<const QByteArray> &stream, uint32_t offset, uint32_t length);

    std::shared_ptr<ZAVPerceiveCommandSet> m_commands;
    // Last: a transfer still running when this goes ends first, unheard.
    std::unique_ptr<ZAVJob> m_job;
};

// The file uploaded whole with the general file transfer to one perception endpoint.
class ZAVPerceive2ATtansfer : public IZAVPerceiveTtansfer
{
public:
    ZAVPerceive2ATtansfer(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &link);
    ~ZAVPerceive2ATtansfer() override;
    void Transfer(const QString &path, Done done) override;

private:
    std::unique_ptr<ZAVGeneralFileTransfer2> m_upload;
    ZAVLifeToken m_life;
};

// The aircraft's perception processors: sends the vision calibration result files
// ("cali_ab.txt" ... "cali_kl.txt" in the program folder) the way the product takes them, and
// starts the distance test. The products are named by three settings ("|" between names):
// "perceive_2a_products" (up to six files to two processors), "perceive_master_products"
// ("cali_ab.txt" to the master) and "perceive_direct_products" ("cali_cd.txt" in blocks). A
// request is a job with one step per file; the first failure ends it.
class ZAVPerceiveMgr : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &)>;

    ZAVPerceiveMgr(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &link,
                   tagDEVICE_ATTRIBUTE &attribute);
    ~ZAVPerceiveMgr() override;

    // "transfer_calibrate_result_file": answers once when the transfer ends; a request while one
    // runs is refused at once without touching it.
    void TransCaliFile(const QJsonObject &request, Reply reply);
    // "trigger_station_test": the result comes as sigDistanceTestResult.
    void DoDistanceTest();
    // Ends the running request now with this result; nothing happens when none runs.
    void FinishTrans(bool ok, const QString &message);
    bool IsBusy() const { return m_job && m_job->IsRunning(); }
    // The folder the calibration files are taken from: the program's own.
    static QString CalibrationFolder();

signals:
    void sigDistanceTestResult(bool finished);

private:
    // The step that sends one file over the named link.
    ZAVSteps::Step FileStep(const QString &path, const QString &link);

    tagDEVICE_ATTRIBUTE &m_attribute;
    ZAVLifeToken m_life;
    std::shared_ptr<ZAVPerceiveCommandSet> m_commands;
    std::shared_ptr<ZAVPerceiveTtansfer> m_direct;
    std::shared_ptr<ZAVPerceive2ATtansfer> m_2aMaster;
    std::shared_ptr<ZAVPerceive2ATtansfer> m_2aSlave;
    std::shared_ptr<ZAVPerceive2ATtansfer> m_master;
    // Last: a request still running when the manager goes ends first, unanswered.
    std::unique_ptr<ZAVJob> m_job;
};
