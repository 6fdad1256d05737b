/*
 * Turns the text settings of the key store into one tagIDENTIFY_PRODUCTS record. FromKeys passes
 * each setting through a small helper that trims, splits or compiles it; a malformed endpoint
 * gives way to a fallback and a malformed pair is dropped, so neither fails the whole record. The
 * keys are asked for again on each call, and the record is a snapshot that later changes of a key
 * do not reach.
 */
#include "ZAVIdentifyProducts.h"

#include "ZAVKeyStore.h"
#include "ZAVUtils.h"

namespace {

// Trimming keeps a stray blank or line end in a setting from spoiling the exact comparisons with
// device names.
QString Text(const char *key)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(key))).trimmed();
}

QStringList List(const char *key)
{
    return SplitNameList(Text(key));
}

// A pattern that must match the whole text; an empty or broken one matches nothing.
QRegularExpression Pattern(const char *key)
{
    const QString text = Text(key);
    if (text.isEmpty())
        return QRegularExpression();
    QRegularExpression pattern(QRegularExpression::anchoredPattern(text));
    return pattern.isValid() ? pattern : QRegularExpression();
}

} // namespace

// Both parts must be decimal numbers from 0 to 255, with blanks around them allowed: "3:6" gives
// (3, 6), while "3", "3:6:1", "3:-1" and "256:0" give the fallback.
MODULE_ID tagIDENTIFY_PRODUCTS::ParseEndpoint(const QString &text, const MODULE_ID &fallback)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return fallback;
    bool typeOk = false, indexOk = false;
    const uint type = parts[0].trimmed().toUInt(&typeOk);
    const uint index = parts[1].trimmed().toUInt(&indexOk);
    if (!typeOk || !indexOk || type > 255 || index > 255)
        return fallback;
    return MODULE_ID(type, index);
}

tagIDENTIFY_PRODUCTS tagIDENTIFY_PRODUCTS::FromKeys()
{
    tagIDENTIFY_PRODUCTS p;
    p.probeProduct = Text("second_idf_probe_product");
    p.probeRename = Text("second_idf_probe_rename");
    p.diskModeProducts = List("second_idf_disk_mode_products");
    p.moduleCfgProducts = List("second_idf_module_cfg_products");
    p.v3Rename = Text("second_idf_v3_rename");
    p.rcCfgProduct = Text("second_idf_rc_cfg_product");
    p.shotNameProduct = Text("second_idf_shot_name_product");
    p.productionSnProducts = List("second_idf_production_sn_products");
    p.packageProducts = List("second_idf_package_products");
    p.packageWifiProduct = Text("second_idf_package_wifi_product");
    p.packageCfgProduct = Text("second_idf_package_cfg_product");
    for (const QString &pair : List("second_idf_rc_ver_b")) {
        const int eq = pair.indexOf(QLatin1Char('='));
        // Needs text on both sides of the first "=": "a=b" passes with eq 1 and size 3, while "a="
        // and "=b" are skipped. A name given twice keeps its later replacement.
        if (eq > 0 && eq + 1 < pair.size())
            p.rcVerB.insert(pair.left(eq).trimmed(), pair.mid(eq + 1).trimmed());
    }
    p.glassProducts = List("second_idf_glass_products");
    p.bravikProducts = List("second_idf_bravik_products");
    p.quickProducts = List("second_idf_quick_products");
    p.vtxCfgProducts = List("second_idf_vtx_cfg_products");
    p.vrxCfgProducts = List("second_idf_vrx_cfg_products");
    p.dsActiveProduct = Text("second_idf_ds_active_product");
    p.dsModuleProduct = Text("second_idf_ds_module_product");

    p.generalModule = ParseEndpoint(Text("general_idf_module"), MODULE_ID(31, 0));
    p.boardPattern = Pattern("general_idf_board_pattern");
    p.rcSetupBoard = Pattern("general_idf_rc_setup_board");
    p.roleNames = NameListPositions(Text("general_idf_role_names"));
    p.binProducts = List("general_idf_bin_products");
    return p;
}
