#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "tagVERSION.h"
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

// One module file of a firmware pack, as the pack's signed configuration lists it.
struct FirmPackModule
{
    uint32_t size = 0;
    QString md5;       // expected MD5 of the file, hexadecimal text as written
    QString file_name; // name on the server and in the cache folder
    QString group;     // lower case; "ac" when the configuration names none
    QString base_sha1; // always empty in a kept module
    MODULE_ID module_id{0, 0};
    tagVERSION version;
};

// One file downloaded for a pack: its bytes, or its local path when is_path is set.
struct FirmFileData
{
    QByteArray data;
    MODULE_ID module_id;
    QString group;
    QString file_name;
    bool is_path = false;
};

// One released firmware pack of a product: what the pack list says of it, what its signed
// configuration adds, and the files downloaded for it.
struct ZAV_EXPORT tagFIRM_PACK_CFG_INFO2
{
    tagFIRM_PACK_CFG_INFO2();

    // Back to the defaults of the version, anti-rollback and list fields; the configuration
    // bytes, date, flow, modules and files stay.
    void Reset();
    // Fills the record from one entry of the server's pack list.
    void ParseFirmPackListItem(const QJsonObject &entry);
    // Fills the record from the configuration XML; a document that does not parse, or lacks
    // the release element three levels down, leaves the record as it was.
    void ParseFirmPackCfg(const QByteArray &xml);

    QByteArray cfg_data;
    tagVERSION version;
    QString release_date;
    QString flow;
    uint8_t antirollback = 0;
    QString country;
    uint8_t country_antirollback = 0;
    uint64_t total_size = 0;
    QStringList sub_product_types;
    bool has_gl_group = false;
    std::vector<FirmPackModule> modules;
    std::vector<FirmFileData> firm_files;
    std::vector<QString> roles;
};

// The configuration XML of a signed container: its payload when the signature and digest
// verify, else empty.
ZAV_EXPORT QByteArray GetCheckedCfgData(const QByteArray &container);
