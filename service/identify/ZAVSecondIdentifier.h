#pragma once
#include "ZAVIdentifierInterface.h"
#include "ZAVIdentifyProducts.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QByteArray>
#include <QDomNode>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class ZAVControllerCommandSet;
class ZAVGeneralCommandSet;
struct tagDEVICE_VERSION_INFO;
struct tagRequestCFGCmdAck2;
struct tagVERSION;

// Identifies a device of the "second" kind. It asks the device for its version (general command
// 0x01), classifies it by the words of its hardware id, and runs a short chain of further queries
// that fill the attribute record: short name, flight-controller board, serial numbers, package
// version, disk mode, firmware pack configuration, or the device's module list from the service's
// device description. Each step sends one request and the next step runs in its callback; at most
// one request of the chain is outstanding. The identification ends with exactly one report.
//
// Every query after the version is best-effort: its failure is logged and the chain goes on with
// what it has.
//
// Attribute fields set from the version reply: version (the firmware version, build format) and
// fc_version (the loader version, four-number format) until the flight controller's own version
// replaces it; aux_flag the release flag (bit 31 of the flag word), eng_type its inverse (a
// development device), board_flag2 the sub-product bits 10 to 12.
class ZAVSecondIdentifier : public ZAVIdentifierInterface<ZAVSecondIdentifier>
{
public:
    using BoolDone = std::function<void(bool)>;
    using VersionDone = std::function<void(const tagVERSION &)>;
    using Done = std::function<void()>;

    ZAVSecondIdentifier();
    ~ZAVSecondIdentifier() override;

    void Begin(tagDEVICE_ATTRIBUTE &attribute) override;
    void step1_get_version(tagDEVICE_ATTRIBUTE &attribute);

    // The queries; each calls its done callback exactly once.
    void GetShotName(tagDEVICE_ATTRIBUTE &attribute, BoolDone done);
    void GetFcBoardId(tagDEVICE_ATTRIBUTE &attribute, BoolDone done);
    void GetUavSn(tagDEVICE_ATTRIBUTE &attribute, BoolDone done);
    void GetProductionSn(tagDEVICE_ATTRIBUTE &attribute, BoolDone done);
    void GetPackageVersion(tagDEVICE_ATTRIBUTE &attribute, VersionDone done);
    // Reads the pack configuration in chunks into packCfg (emptied when the read fails).
    void GetFirmPackCfgInfo(Done done);

    // The device's module list from its "Identifier" description node (first child given);
    // reports success.
    void ReadModuleList(const QDomNode &first, tagDEVICE_ATTRIBUTE &attribute, const QString &kind);
    // Applies the entries of a module list without reporting.
    static void ApplyModuleList(const QDomNode &first, tagDEVICE_ATTRIBUTE &attribute, const QString &kind);

    // A controller whose hardware id reads "<name> rc Ver.B" (any case) for one of the configured
    // names gets that name's device name, product type "Rc" and the endpoints (10, 1) -> (13, 1).
    static bool MatchRcVerB(tagDEVICE_ATTRIBUTE &attribute, const QString &word1, const QString &word2,
                            const QString &word3);
    static bool MatchRcVerB(tagDEVICE_ATTRIBUTE &attribute, const QString &word1, const QString &word2,
                            const QString &word3, const tagIDENTIFY_PRODUCTS &products);

    // Renders the package version of a 0x4F kind 4 reply: "%1.%2.%3%4" of its data bytes 3, 2,
    // 1, 0; "00.00.0000" when the data length's low byte is below 4 or fewer bytes came.
    static QString PackageVersionText(const tagRequestCFGCmdAck2 &reply);
    // The production serial of a 0x51 kind 4 reply: letters and digits of the text only.
    static QString ProductionSnText(const std::vector<char> &reply);
    // The text of a 0x51 reply: 16-bit length, then at most that many of the bytes that came.
    static QByteArray ProductInfoText(const std::vector<char> &reply);

    // A pack configuration larger than this is no configuration: the read ends as failed.
    static constexpr int kMaxPackCfgSize = 1 << 20;

private:
    // Continuations of the chain.
    void OnDeviceVersionInfo(tagDEVICE_ATTRIBUTE &attribute, const tagDEVICE_VERSION_INFO &info);
    void ClassifyByKind(tagDEVICE_ATTRIBUTE &attribute, const QStringList &words, const QString &kind);
    void RunQuerySequence(tagDEVICE_ATTRIBUTE &attribute);
    void OnPackageVersion(tagDEVICE_ATTRIBUTE &attribute, const tagVERSION &version);
    void SendControllerProbe(tagDEVICE_ATTRIBUTE &attribute, bool reportAfter);
    void QueryDiskMode(tagDEVICE_ATTRIBUTE &attribute);
    void OnProductionSn(tagDEVICE_ATTRIBUTE &attribute, bool ok);
    void PackCfgFollowUp(tagDEVICE_ATTRIBUTE &attribute);
    void ReadPackCfgFromMainModule(tagDEVICE_ATTRIBUTE &attribute);
    void ReadPackCfgFrom(tagDEVICE_ATTRIBUTE &attribute, const MODULE_ID *receiver);
    void FinishPackVersion(tagDEVICE_ATTRIBUTE &attribute);
    void FinishPackVersionRenaming(tagDEVICE_ATTRIBUTE &attribute);
    void OnPackCfgChunk(const tagRequestCFGCmdAck2 &chunk, Done done);
    void EndPackCfgRead(Done done);
    bool UsesModuleCfg(const tagDEVICE_ATTRIBUTE &attribute) const;

    std::shared_ptr<ZAVGeneralCommandSet> generalCmdSet;
    std::shared_ptr<ZAVControllerCommandSet> controllerCmdSet;
    QByteArray packCfgRaw;
    tagFIRM_PACK_CFG_INFO2 packCfg;
    tagIDENTIFY_PRODUCTS products;
};
