/*
 * Turns the JSON configuration of a device's logs into a list of boots, each holding the files to
 * offer for it. One pass over the text first builds lookup tables of hosts and compression, then
 * completes each log file from them and sorts it under its boot number, and last walks the boot
 * list to assemble the result. The order matters, since each stage reads what the one before it
 * has filled. Files under boot 0 are shared out to the listed boots, placed next to the boot's own
 * files from the same host. A separate formatter turns problem reports into labelled text.
 */
#include "ZAVCommonLogConfigParser.h"

#include "ZAVLogger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QStringList>

#include <map>
#include <vector>

namespace {

struct Host
{
    QString addr;
    int type = 0;
    int index = 0;
};

struct Compression
{
    int enable = 0;
    double rate = 0;
};

// A value of another type gives an empty string rather than being converted, so a number 12 under
// a text key reads as empty.
QString Text(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

bool IsNumber(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).isDouble();
}

bool IsText(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).isString();
}

// A number that is not whole, such as 1.5, gives the fallback although IsNumber accepts it.
int Int(const QJsonObject &o, const char *key, int fallback = 0)
{
    return o.value(QLatin1String(key)).toInt(fallback);
}

// A size outside what 64 bits hold would make the conversion undefined.
int64_t Size(const QJsonValue &v)
{
    const double d = v.toDouble();
    // Written as a negation so that NaN, which fails every comparison, gives 0 along with negative
    // sizes.
    if (!(d > 0))
        return 0;
    // The limit lies just under the largest 64-bit value, about 9.22e18, so the cast below stays
    // in range.
    if (d >= 9.2e18)
        return INT64_MAX;
    return int64_t(d);
}

} // namespace

ZAVCommonLogConfigParser::ZAVCommonLogConfigParser(QObject *parent) : QObject(parent) {}

std::shared_ptr<ZAVCommonLogInfoList> ZAVCommonLogConfigParser::NewList()
{
    return std::make_shared<ZAVCommonLogInfoList>();
}

std::shared_ptr<ZAVCommonLogInfoList> ZAVCommonLogConfigParser::FromConfigFile(const QString &path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return NewList();
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    return FromConfigString(text);
}

std::shared_ptr<ZAVCommonLogInfoList> ZAVCommonLogConfigParser::FromConfigString(const QString &text)
{
    std::shared_ptr<ZAVCommonLogInfoList> result = NewList();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        ZAV_LOG(Error) << "parse config faile with error: " << int(error.error);
        return result;
    }
    // A root that is an array gives an empty object here, so the loops below find nothing and the
    // result is an empty list.
    const QJsonObject root = doc.object();
    const QJsonObject product = root.value(QLatin1String("product_info")).toObject();
    const QString sn = Text(product, "sn");
    const QString type = Text(product, "type");
    const int droneType = Int(product, "drone_type");

    std::map<QString, Host> hosts;
    for (const QJsonValue &v : root.value(QLatin1String("addr_list")).toArray()) {
        const QJsonObject o = v.toObject();
        if (!IsText(o, "addr") || !IsNumber(o, "host_type") || !IsNumber(o, "host_index")) {
            ZAV_LOG(Error) << "json type error when parse addr_list";
            continue;
        }
        // An address listed twice keeps the later entry.
        hosts[Text(o, "addr")] = Host{Text(o, "addr"), Int(o, "host_type"), Int(o, "host_index")};
    }

    std::map<QString, Compression> compression;
    for (const QJsonValue &v : root.value(QLatin1String("compress_rate")).toArray()) {
        const QJsonObject o = v.toObject();
        // Nothing is required of these entries: a missing enable or rate becomes 0, and a module
        // listed twice keeps its later values.
        compression[Text(o, "module")] = Compression{Int(o, "enable"), o.value(QLatin1String("rate")).toDouble()};
    }

    // Files by boot, each boot's in configuration order; boot 0 holds the files of no single boot.
    std::map<int, QList<ZAVCommonLogModule>> byBoot;
    for (const QJsonValue &v : root.value(QLatin1String("log_list")).toArray()) {
        const QJsonObject o = v.toObject();
        // The tag and addr keys are not required here: a missing tag reads as 0, and addr has its
        // own handling below.
        if (!IsText(o, "path") || !IsText(o, "module") || !IsNumber(o, "type") || !IsNumber(o, "size")
            || !IsNumber(o, "boot_index") || !IsNumber(o, "mtime") || !IsText(o, "mtime_s")) {
            ZAV_LOG(Error) << "json type error when parse log_list";
            continue;
        }
        ZAVCommonLogModule m;
        m.type = Int(o, "type");
        m.path = Text(o, "path");
        m.module = Text(o, "module");
        m.size = Size(o.value(QLatin1String("size")));
        m.boot_index = Int(o, "boot_index");
        m.mtime = Int(o, "mtime");
        m.tag = Int(o, "tag");
        m.mtime_s = Text(o, "mtime_s");
        const QJsonValue addr = o.value(QLatin1String("addr"));
        // Two cases stay distinct: an address that is text but absent from addr_list leaves the
        // host fields at their defaults, while a missing or non-text address gets the unknown
        // marker.
        if (addr.isString()) {
            const auto host = hosts.find(addr.toString());
            if (host != hosts.end()) {
                m.addr = host->second.addr;
                m.host_type = host->second.type;
                m.host_index = host->second.index;
            }
        } else {
            m.addr = QLatin1String(kUnknownAddr);
        }
        const auto c = compression.find(m.module);
        if (c != compression.end()) {
            m.compress_enable = c->second.enable;
            m.compress_rate = c->second.rate;
        }
        // A file whose boot number does not appear in boot_list stays in this map and does not
        // reach the result, except that files of boot 0 are handed to the other boots.
        byBoot[m.boot_index].append(m);
    }

    // The boot-independent files, grouped by host in order of first appearance.
    const QList<ZAVCommonLogModule> common = byBoot[0];
    QStringList commonAddrs;
    QMap<QString, QList<ZAVCommonLogModule>> commonByAddr;
    for (const ZAVCommonLogModule &m : common) {
        if (!commonByAddr.contains(m.addr))
            commonAddrs.append(m.addr);
        // The map sorts its keys by address, so commonAddrs is kept beside it to remember the
        // order of first appearance.
        commonByAddr[m.addr].append(m);
    }

    for (const QJsonValue &v : root.value(QLatin1String("boot_list")).toArray()) {
        const QJsonObject o = v.toObject();
        if (!IsNumber(o, "boot_index") || !IsText(o, "mtime_s")) {
            ZAV_LOG(Error) << "json type error when parse boot_list";
            continue;
        }
        ZAVCommonLogInfo boot;
        boot.boot_index = Int(o, "boot_index");
        boot.mtime_s = Text(o, "mtime_s");
        boot.ctime_s = Text(o, "ctime_s");
        // Without the key the boot keeps the default tag of its type.
        if (o.contains(QLatin1String("manual_tag")))
            boot.manual_tag = Int(o, "manual_tag");
        // A reason counts only when it is non-empty text; an empty or numeric one leaves the boot
        // marked as normal.
        boot.abnormal_reboot = o.contains(QLatin1String("boot_reason")) && !Text(o, "boot_reason").isEmpty();

        // Every file enters a boot through here, which keeps the total size and the tagged flag in
        // step with the file list.
        auto add = [&boot](const ZAVCommonLogModule &m) {
            boot.files.append(m);
            boot.total_size += m.size;
            if (m.tag != 0)
                boot.tagged = true;
        };
        QStringList done;
        auto addCommon = [&](const QString &addr) {
            if (!commonByAddr.contains(addr))
                return;
            for (const ZAVCommonLogModule &m : commonByAddr.value(addr))
                add(m);
            done.append(addr);
        };
        const auto own = byBoot.find(boot.boot_index);
        // Boot 0 is excluded because its own files are the common ones, and it takes the plain
        // branch below, as does a boot with no files of its own.
        if (own != byBoot.end() && !own->second.isEmpty() && boot.boot_index != 0) {
            QString previous;
            for (const ZAVCommonLogModule &m : own->second) {
                // A change of host closes the previous host's run, so its common files follow its
                // own. With own files A1, A2, B1 and common files A9, C9, the boot gets A1, A2,
                // A9, B1, C9.
                if (!previous.isEmpty() && m.addr != previous)
                    addCommon(previous);
                add(m);
                previous = m.addr;
            }
            // The loop adds common files only on a change of host, so the last host's are still
            // due here.
            addCommon(previous);
            // Hosts that have common files but none of this boot's own come last.
            for (const QString &addr : commonAddrs)
                if (!done.contains(addr))
                    addCommon(addr);
        } else {
            for (const ZAVCommonLogModule &m : common)
                add(m);
        }
        boot.sn = sn;
        boot.type = type;
        boot.drone_type = droneType;
        const QJsonValue description = o.value(QLatin1String("description"));
        if (description.isArray())
            boot.description = format_description_list(description.toArray());
        result->append(boot);
    }
    return result;
}

QString ZAVCommonLogConfigParser::descriptioon_formater(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        ZAV_LOG(Error) << "parse descriptio failed.";
        // Plain text is a valid input too, so it is shown as it came.
        return text;
    }
    return format_description_list(doc.array());
}

QString ZAVCommonLogConfigParser::format_description_list(const QJsonArray &list)
{
    QString out;
    int n = 0;
    for (const QJsonValue &v : list) {
        // An element that is not an object reads as an empty one: it still takes a number and
        // prints its labels with blank values, so the numbering matches positions in the array.
        const QJsonObject e = v.toObject();
        out += QStringLiteral("[%1]\n").arg(++n);
        out += QStringLiteral("[描述] : ") + Text(e, "desc") + QLatin1Char('\n');
        out += QStringLiteral("[模块] : ") + Text(e, "jira_model") + QLatin1Char('\n');
        out += QStringLiteral("[飞机版本] : ") + Text(e, "drone_ver") + QLatin1Char('\n');
        out += QStringLiteral("[遥控版本] : ") + Text(e, "rc_ver") + QLatin1Char('\n');
        out += QStringLiteral("[APP版本] : ") + Text(e, "app_ver") + QStringLiteral(" (") + Text(e, "os")
               + QLatin1Char(' ') + Text(e, "os_ver") + QStringLiteral(") \n");
        out += QStringLiteral("[飞机电量] : ") + Text(e, "drone_bat") + QStringLiteral("%\n");
        out += QStringLiteral("[遥控电量] : ") + Text(e, "rc_bat") + QStringLiteral("%\n");
        out += QStringLiteral("[手机电量] : ") + Text(e, "phone_bat") + QStringLiteral("%\n");
        out += QStringLiteral("[发现时间] : ") + Text(e, "time") + QLatin1Char('\n');
        out += QStringLiteral("[报告用户] : ") + Text(e, "u_name") + QLatin1Char('\n');
        // The last two labels appear only when their keys exist, unlike those above, which are
        // printed even when blank.
        if (e.contains(QLatin1String("product_type")))
            out += QStringLiteral("[项目编号] : ") + Text(e, "product_type") + QLatin1Char('\n');
        if (e.contains(QLatin1String("label_data")))
            out += QStringLiteral("[数据标签] : ") + Text(e, "label_data") + QLatin1Char('\n');
        out += QLatin1Char('\n');
    }
    return out;
}
