#pragma once
#include "ZAVIdentifierInterface.h"
#include "ZAVIdentifyProducts.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class ZAVDM368CommandSet;
class ZAVGeneralCommandSet;
class ZAVRcCommandSet;
struct tagDEVICE_VERSION_INFO;

// Identifies a device of the "general" kind through its main module (a setting): whether it
// runs its loader (general command 0x0C), its versions and hardware id (0x01), its board (the
// attribute text of 0xFF), for the boards that must finish setting up first the controller's
// set-up state (command set 0x08), its upgrade role and, for some products, its upgrade bin
// (remote-controller set 0x06). The product's configuration comes from the product registry by
// the device name, the first word of the hardware id. The identification ends with exactly one
// report.
//
// Loader, board, role and bin are best-effort; a device that does not tell its version, or a
// controller that does not finish setting up, is not identified.
class ZAVGeneralIdentifier : public ZAVIdentifierInterface<ZAVGeneralIdentifier>
{
public:
    ZAVGeneralIdentifier();
    ~ZAVGeneralIdentifier() override;

    void Begin(tagDEVICE_ATTRIBUTE &attribute) override;

    void step1_query_if_loader(tagDEVICE_ATTRIBUTE &attribute);
    void step2_get_version(tagDEVICE_ATTRIBUTE &attribute);
    void step3_get_board(tagDEVICE_ATTRIBUTE &attribute);
    void step4_check_rc_setup(tagDEVICE_ATTRIBUTE &attribute);
    void step5_get_upgrade_role(tagDEVICE_ATTRIBUTE &attribute);
    void step6_get_upgrade_bin(tagDEVICE_ATTRIBUTE &attribute);

    // Asks the controller (the endpoints of the current set-up command set) whether it has
    // finished setting up; asks again rcSetupRetryMs later, up to rcSetupAttempts questions.
    // done runs once, with true as soon as the controller is set up.
    void CheckRcSetup(int attempt, std::function<void(bool)> done);

    // Board information of four blank-separated words whose fourth matches the pattern: the
    // board-model flag (has_image_name) is set and the board-model code (image_name) is that
    // word without its first and last five characters. Otherwise both are cleared.
    static bool ApplyBoardText(tagDEVICE_ATTRIBUTE &attribute, const QString &board, const QRegularExpression &pattern);
    // The text of an attribute reply: up to its first NUL.
    static QString BoardText(const std::vector<char> &reply);
    // The name of an upgrade role code; the code in decimal when no name is configured for it.
    static QString RoleName(int code, const QStringList &names);
    // The device-kind names of the product registry's DeviceKind.
    static QString DeviceKindName(int kind);

private:
    void ApplyVersion(tagDEVICE_ATTRIBUTE &attribute, const tagDEVICE_VERSION_INFO &info);
    void Finish(tagDEVICE_ATTRIBUTE &attribute);

    std::shared_ptr<ZAVGeneralCommandSet> generalCmdSet;
    std::shared_ptr<ZAVDM368CommandSet> dm368CmdSet;
    std::shared_ptr<ZAVRcCommandSet> rcCmdSet;
    MODULE_ID setupModule;
    tagIDENTIFY_PRODUCTS products;
};
