#pragma once
#include "MODULE_ID.h"

#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// The product names and board rules by which the identifiers treat some products differently.
// They are deployment settings (key store, group "keys"), never compiled in: lists hold names
// separated by "|", pairs are written "name=replacement", and every comparison with a device
// name is exact and case-sensitive. An empty setting singles out no product.
struct tagIDENTIFY_PRODUCTS
{
    // Second identifier.
    QString probeProduct;            // asks its flight controller (3, 6) which variant it is
    QString probeRename;             // the variant's name, when the controller answers 0x3E
    QStringList diskModeProducts;    // asked for their disk mode after the package version
    QStringList moduleCfgProducts;   // pack configuration from (28, 5) after the production serial
    QString v3Rename;                // a main-module pack configuration of version 3.x renames to this
    QString rcCfgProduct;            // the controller whose main module holds a pack configuration
    QString shotNameProduct;         // the one product whose short name is asked of (1, 4)
    QStringList productionSnProducts; // asked for the production serial at (3, 0)
    QStringList packageProducts;     // package version from (10, 1) to (8, 2)
    QString packageWifiProduct;      // package version from (10, 1) to (7, 2)
    QString packageCfgProduct;       // package version read from the pack configuration
    QMap<QString, QString> rcVerB;   // controller names of the "rc Ver.B" form -> their device names
    QStringList glassProducts;       // aircraft-kind devices that are glasses, ready at once
    QStringList bravikProducts;      // aircraft-kind devices of the "Bravik" product type
    QStringList quickProducts;       // aircraft-kind devices that are ready after their version
    QStringList vtxCfgProducts;      // transmitters with a pack configuration at (15, 2)
    QStringList vrxCfgProducts;      // receivers with a pack configuration at (16, 2)
    QString dsActiveProduct;         // ground station with an active module (13, 4)
    QString dsModuleProduct;         // ground station with a pack configuration at (13, 2)

    // General identifier.
    MODULE_ID generalModule{31, 0};  // the device module a general device is asked through
    QRegularExpression boardPattern; // the fourth board word that names a board model
    QRegularExpression rcSetupBoard; // board texts of controllers that must finish setting up
    QStringList roleNames;           // upgrade role names by role code 0 to 7
    QStringList binProducts;         // asked for their upgrade bin

    // The settings as they stand now.
    static tagIDENTIFY_PRODUCTS FromKeys();
    // "type:index", decimal; fallback when the text is not of that form.
    static MODULE_ID ParseEndpoint(const QString &text, const MODULE_ID &fallback);
};
