#pragma once
#include "Callbacks.h"
#include "MODULE_ID.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "ZAVControllerRecords.h"
#include "ZAVModkitRecords.h"
#include "ZAVPtzRecords.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class ZAVCmdPacker;
class ZAVControllerCommandSet;
class ZAVGeneralCommandSet;
class ZAVGeneralFileTransfer2;
class ZAVModkitCommandSet;
class ZAVPtzCommandSet;
class ZAVUpgradeMgr;
struct tagDEVICE_ATTRIBUTE;
class value_wrapper;
struct tagRequestCFGCmdAck2;

// The payload configurer of one aircraft: reads the adapter board's and the payloads' serial
// numbers and versions, reads and writes the adapter's baud rate and push frequencies and the
// payload's product phase, forwards the adapter's status pushes, and keeps the product names of
// payloads that take a local firmware upgrade. A payload is addressed by (type, position, third
// party); every operation first points the command set it uses at that payload's endpoint.
//
// Every operation answers its reply function exactly once from its command's callback; nothing
// runs once the configurer is gone. The two longer chunks of work are jobs of steps: the check of
// a local upgrade (the file's name, the payload's product name, its running version) before it is
// handed on, and the sending of a payload's configuration file with its bounded resends.
class ZAVModkitConfiger : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(QJsonObject)>;

    // The attribute record outlives this object.
    explicit ZAVModkitConfiger(tagDEVICE_ATTRIBUTE &attribute);
    ~ZAVModkitConfiger() override;

    void GetBaylinkSn(const QJsonObject &request, Reply reply);
    void GetBaylinkFirmwareVersion(const QJsonObject &request, Reply reply);
    void GetPayloadVersion(const QJsonObject &request, Reply reply);
    void GetKwBaudrate(const QJsonObject &request, Reply reply);
    void SetKwBaudrate(const QJsonObject &request, Reply reply);
    void GetKwMsPushCfg(const QJsonObject &request, Reply reply);
    void SetKwMsPushCfg(const QJsonObject &request, Reply reply);
    void SetProductPhase(const QJsonObject &request, Reply reply);

    // Gimbals: the gimbal at a payload position is (4, 2 × position).
    void StartSubscribePtzStatus(const QJsonObject &request, Reply reply);
    void StopSubscribePtzStatus(const QJsonObject &request, Reply reply);
    void SetPtzAngle(const QJsonObject &request, Reply reply);
    void SetPtzSpeed(const QJsonObject &request, Reply reply);
    void SetReturnCenter(const QJsonObject &request, Reply reply);
    void DoCail(const QJsonObject &request, Reply reply);
    void DoFineTurning(const QJsonObject &request, Reply reply);
    void DoRecoverDefaultParams(const QJsonObject &request, Reply reply);
    // Parameter reads and writes: the request's "data" names the items and their value types;
    // the reply decodes the items the gimbal sends back through those types.
    void GetPtzUserParam(const QJsonObject &request, Reply reply);
    void GetPtzCtrlParam(const QJsonObject &request, Reply reply);
    void SetPtzUserParam(const QJsonObject &request, Reply reply);
    void SetPtzCtrlParam(const QJsonObject &request, Reply reply);
    void DoGimbalAdjust(const QJsonObject &request, Reply reply);
    void DoControlParaCali(const QJsonObject &request, Reply reply);

    // Answered at once; the test command then goes without acknowledgement.
    void DoPtzProductionTest(const QJsonObject &request, Reply reply);
    uint8_t GetBaylinkPositionByPtz(const MODULE_ID &endpoint) const;

    // Firmware: forwarded to the two upgrade managers.
    void RefreshPayloadFirm(const QJsonObject &request, Reply reply);
    void UpgradeFirmPack(const QJsonObject &request, Reply reply);
    void GetFirmReleaseNote(const QJsonObject &request, Reply reply);
    void ExecuteUpgradeAction(const QJsonObject &request, Reply reply);
    void GetLocalUpgradeFilePath(const QJsonObject &request, Reply reply);
    // The upgrade of a payload from a file on this computer: the file's name, the payload's
    // product name and its running version are checked first; a failed check is told with two
    // events, and the request is answered with a failure of the same codes.
    void UpgradeLocalFirmPack(const QJsonObject &request, Reply reply);
    void PushUpgradeStatus(const QJsonObject &status, Reply reply);

    // A refused configuration file is sent again; after this many sends in all it is given up.
    static constexpr int kMaxCfgSends = 3;
    static constexpr int64_t kCfgResendDelayMs = 10;

    // Where the configuration data of a package version comes from (the payload upgrade
    // manager's list unless replaced) and who runs a local upgrade that passed its checks (the
    // local upgrade manager unless replaced).
    using CfgSource = std::function<std::pair<bool, QByteArray>(const QString &version)>;
    using LocalStarter = std::function<void(const MODULE_ID &target, const QJsonObject &request, Reply reply)>;
    void SetCfgSource(CfgSource source) { m_cfgSource = std::move(source); }
    void SetLocalStarter(LocalStarter starter) { m_localStarter = std::move(starter); }
    QJsonObject KeptRequest() const { return m_keptRequest; }

    MODULE_ID GetModuleIdByPosition(uint8_t type, uint8_t position, bool beThird) const;
    uint8_t GetBaylinkPosition(const MODULE_ID &endpoint) const;
    // Asks the payload whether it takes a local firmware upgrade; done runs once (a payload that
    // does not answer counts as one that does). An empty done is not called.
    void IsSupportLocalUpgrade(uint8_t type, uint8_t position, bool thirdParty, std::function<void(bool)> done);
    void GetProductName(const MODULE_ID &endpoint, const std::function<void(bool, QString)> &done) const;

    // Readers of what the payloads answer and push, bounded by the bytes received. The serial
    // number of a product-information reply (a u16 length, then as many of its bytes as came);
    // the running version of a package-version reply (false unless its data is one 32-bit word);
    // the items of a parameter reply, each read through the type its request gave it (an item not
    // asked for, or of another size than its type, is stepped over by its own length); the items
    // of a parameter push, values of 1 to 4 bytes as numbers (signed or not), longer ones as their
    // bytes. Each walk stops at the end of the data.
    using ItemTable = std::map<uint8_t, std::shared_ptr<value_wrapper>>;
    static QString SerialOfReply(const std::vector<char> &bytes);
    static bool RunningVersionOf(const tagRequestCFGCmdAck2 &ack, uint32_t &packed);
    static QJsonArray ReplyItems(const std::vector<char> &bytes, const ItemTable &items);
    static QJsonArray PushItems(const std::vector<uint8_t> &payload, bool isSigned);

    // Where the payload-kit and general sets are aimed now.
    MODULE_ID ModkitReceiver() const { return m_modkitReceiver; }
    MODULE_ID GeneralReceiver() const { return m_generalReceiver; }
    ZAVUpgradeMgr &PayloadUpgradeMgr() const { return *m_payloadUpgradeMgr; }
    ZAVUpgradeMgr &LocalUpgradeMgr() const { return *m_localUpgradeMgr; }

signals:
    void PushData(QJsonObject event);
    void SubDeviceChanged();

public slots:
    void OnPushKwStatus(MODULE_ID sender, PUSH_KW_STATUS status);
    void OnPushData(QJsonObject event);
    void OnSubDeviceChanged();
    void TransferCfg(uint8_t type, uint8_t position);
    void OnPushOsdRoll(OSD_GENERAL_DATA data);
    void OnPushPtzStatus(std::shared_ptr<ZAVCmdPacker> packer);
    void OnPushControlParaCaliStatus(std::shared_ptr<ZAVCmdPacker> packer);
    void OnPushGimbalAdjustStatus(std::shared_ptr<ZAVCmdPacker> packer);
    void OnPushCailStatus(MODULE_ID sender, LOOMET_CAIL_STATUS_PUSH status);
    void OnPushPtzAngle(MODULE_ID sender, LOOMET_ATTITUDE_PUSH attitude);
    void OnUpgradeOK();

private:
    enum class Table { Request, Control };

    ZAVPtzCommandSet &AimPtz(const QJsonObject &request);
    ItemTable &TableOf(Table table) { return table == Table::Request ? m_requestItems : m_controlItems; }
    // Fills the table from "data" (values too when withValues) and returns the request bytes:
    // id, size and value bytes per item, or the ids alone.
    std::vector<char> FillItems(const QJsonObject &request, Table table, bool withValues);
    Callbacks<std::vector<char>> DecodedReply(const Reply &reply, Table table, const char *name, const char *codeText);
    using ItemCommand = void (ZAVPtzCommandSet::*)(const std::vector<char> &, const Callbacks<std::vector<char>> &);
    // One of the six parameter operations: fills its table, aims the gimbal, sends the items.
    void SendItems(const QJsonObject &request, const Reply &reply, Table table, bool withValues, ItemCommand command,
                   const char *name, const char *codeText);
    Callbacks<int> PlainReply(const Reply &reply, const char *name, bool errorLevel, const char *failText = nullptr);

    // Emits a parameter push's items (PushItems).
    void EmitItemPush(const char *event, const ZAVCmdPacker &packer, bool isSigned);
    // One send of the configuration file; a refused file goes again (send counts them), up to
    // kMaxCfgSends; next hears the end of the sends.
    void SendCfg(uint8_t type, uint8_t position, int send, ZAVSteps::Next next);
    void FailLocalCheck(const MODULE_ID &target, int type, int sub, int step, const Reply &reply);

    // Failure and time-out replies with their log lines "<name> failed!!! Error Code: %1" and
    // "<name> timeout!!!"; success as given. All three do nothing once the configurer is gone.
    template <typename T>
    Callbacks<T> Answering(const Reply &reply, const char *name, std::function<void(const T &)> success) const;

    void AimModkit(const MODULE_ID &receiver);
    void AimGeneral(const MODULE_ID &receiver);

    tagDEVICE_ATTRIBUTE &m_attribute;
    std::shared_ptr<ZAVModkitCommandSet> m_modkitSet;
    std::shared_ptr<ZAVGeneralCommandSet> m_generalSet;
    std::shared_ptr<ZAVControllerCommandSet> m_controllerSet;
    std::shared_ptr<ZAVUpgradeMgr> m_payloadUpgradeMgr;
    std::shared_ptr<ZAVUpgradeMgr> m_localUpgradeMgr;
    std::shared_ptr<ZAVPtzCommandSet> m_ptzSet;
    std::map<MODULE_ID, QString> m_productNames;
    ItemTable m_requestItems;
    ItemTable m_controlItems;
    QJsonObject m_keptRequest;
    QJsonObject m_upgradeStatus;
    std::unique_ptr<ZAVGeneralFileTransfer2> m_cfgTransfer;
    // The configuration file on its way; a new one takes its place and its resends stop.
    std::unique_ptr<ZAVJob> m_cfgJob;
    // The local upgrade checks under way; ended ones go when the next one starts.
    std::map<uint64_t, std::unique_ptr<ZAVJob>> m_localChecks;
    uint64_t m_nextCheck = 0;
    CfgSource m_cfgSource;
    LocalStarter m_localStarter;
    MODULE_ID m_modkitReceiver{4, 0};
    MODULE_ID m_generalReceiver{4, 0};
    ZAVLifeToken m_life;
};
