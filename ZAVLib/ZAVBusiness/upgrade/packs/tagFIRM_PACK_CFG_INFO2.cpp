/*
 * Fills the record of a second-generation firmware pack from two sources: an entry of the server's
 * JSON list, and the XML configuration that comes in a signed container. GetCheckedCfgData
 * verifies the container and returns the XML, which ParseFirmPackCfg then reads into the version,
 * the rollback limits and the module list. Both parsers write the version and the release date, so
 * the one called last decides them. Numbers that do not parse become 0 rather than failing the
 * whole document.
 */
#include "tagFIRM_PACK_CFG_INFO2.h"

#include "ZAVAppModel.h"
#include "ZAVSignedImage.h"
#include "ZAVVersionText.h"
#include <QDate>
#include <QDomDocument>
#include <QDomElement>
#include <QJsonArray>

tagFIRM_PACK_CFG_INFO2::tagFIRM_PACK_CFG_INFO2()
{
    Reset();
}

void tagFIRM_PACK_CFG_INFO2::Reset()
{
    version = VersionFromText(QStringLiteral("00.00.0000"), tagVERSION::kBuild16);
    antirollback = 0;
    country.clear();
    country_antirollback = 0;
    total_size = 0;
    has_gl_group = false;
    roles.clear();
    sub_product_types.clear();
}

void tagFIRM_PACK_CFG_INFO2::ParseFirmPackListItem(const QJsonObject &entry)
{
    version = VersionFromText(entry.value(QStringLiteral("product_version")).toString(), tagVERSION::kBuild16);
    release_date = entry.value(QStringLiteral("released_time")).toString();
    flow = entry.value(QStringLiteral("flow")).toString();
    for (const QJsonValue &type : entry.value(QStringLiteral("sub_product_types")).toArray()) {
        if (type.isString())
            sub_product_types.append(type.toString());
    }
    roles.clear();
    if (entry.contains(QStringLiteral("roles"))) {
        for (const QJsonValue &role : entry.value(QStringLiteral("roles")).toArray()) {
            if (role.isString())
                roles.push_back(role.toString());
        }
    }
}

namespace {

uint32_t UnsignedOrZero(const QString &text)
{
    bool ok = false;
    const uint32_t v = text.toUInt(&ok);
    return ok ? v : 0;
}

int DecimalOrZero(const QString &text)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? v : 0;
}

} // namespace

void tagFIRM_PACK_CFG_INFO2::ParseFirmPackCfg(const QByteArray &xml)
{
    QDomDocument doc;
    // Trimmed because an XML declaration is allowed only at the very start of a document; white
    // space before it would make the parse fail.
    if (!doc.setContent(xml.trimmed()))
        return;
    // Elements are found by position: the release element sits three levels below the root.
    const QDomElement release = doc.documentElement().firstChildElement().firstChildElement().firstChildElement();
    if (release.isNull())
        return;

    version = VersionFromText(release.attribute(QStringLiteral("version")), tagVERSION::kBuild16);
    antirollback = static_cast<uint8_t>(UnsignedOrZero(release.attribute(QStringLiteral("antirollback"))));

    const QString from = release.attribute(QStringLiteral("from"));
    // Both "2021/03/05" and "2021-03-05" end up as "2021-03-05"; any other form leaves the date
    // empty.
    QDate date = QDate::fromString(from, QStringLiteral("yyyy/MM/dd"));
    if (!date.isValid())
        date = QDate::fromString(from, QStringLiteral("yyyy-MM-dd"));
    release_date = date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();

    // The form is country, colon, number: "CN:3" gives country CN and limit 3. A missing attribute
    // reads as "any:0", and "any" is replaced by the country of the application model.
    const QStringList ext =
        release.attribute(QStringLiteral("antirollback_ext"), QStringLiteral("any:0")).split(QLatin1Char(':'));
    country = ext.value(0);
    if (country == QLatin1String("any"))
        country = AppModelValue("country_type");
    // Without a colon there is no country limit: 0.
    country_antirollback = static_cast<uint8_t>(ext.size() > 1 ? DecimalOrZero(ext.at(1)) : 0);

    // Emptied together with the total, so that parsing again does not count modules twice.
    modules.clear();
    total_size = 0;
    for (QDomElement e = release.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        FirmPackModule module;
        const QString id = e.attribute(QStringLiteral("id"));
        module.file_name = e.text();
        module.size = UnsignedOrZero(e.attribute(QStringLiteral("size")));
        module.md5 = e.attribute(QStringLiteral("md5"));
        module.group = e.attribute(QStringLiteral("group")).toLower();
        module.base_sha1 = e.attribute(QStringLiteral("base_sha1"));
        // Delta images against a base are not installed from a pack.
        if (!module.base_sha1.isEmpty())
            continue;
        if (module.group.isEmpty())
            module.group = QStringLiteral("ac");
        if (module.group == QLatin1String("gl"))
            has_gl_group = true;
        // Added after the delta images have been passed over, so the total covers just the modules
        // kept in the list.
        total_size += module.size;
        // Two digits of type, then two of index: "0100" is type 1, index 0. An id of any other
        // length leaves the module at 0, 0. The id text is set after the assignment, which
        // replaces the whole object.
        if (id.size() == 4) {
            module.module_id = MODULE_ID(UnsignedOrZero(id.left(2)), UnsignedOrZero(id.right(2)));
            module.module_id.idText = id;
        }
        // Cameras write their versions with a 16-bit build, every other module four bytes.
        module.version = VersionFromText(e.attribute(QStringLiteral("version")),
                                         module.module_id.type == 1 ? tagVERSION::kBuild16 : tagVERSION::kDotted4);
        modules.push_back(module);
    }
}

QByteArray GetCheckedCfgData(const QByteArray &container)
{
    // The check must come first, since GetSignFilePayload cuts the payload out without verifying
    // it.
    if (!IsFileSignCheckOk(container))
        return QByteArray();
    return GetSignFilePayload(container);
}
