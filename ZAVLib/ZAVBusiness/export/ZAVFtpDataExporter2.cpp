/*
 * Answers a list request in one of two shapes: flight records that join a first kind with the
 * flight-controller files, or a flat list of a single kind. The request's "type" picks the route.
 * ListKinds of the base does the transfers and fills m_listings, and the build callback handed to
 * it reads them afterwards, so a builder has nothing to show before the listing is in.
 */
#include "ZAVFtpDataExporter2.h"

#include <QJsonArray>

#include <algorithm>
#include <vector>

ZAVFtpDataExporter2::ZAVFtpDataExporter2(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataExporter1(std::move(attribute))
{
}

ZAVFtpDataExporter2::~ZAVFtpDataExporter2() = default;

void ZAVFtpDataExporter2::GetDataFileList(const QJsonObject &request, Reply reply)
{
    // A missing or non-numeric "type" reads as 0 and so gives the vision list.
    const int type = request.value(QStringLiteral("type")).toInt();
    if (type == 0 || type == 1) {
        const uint8_t first = type == 0 ? 101 : 102;
        ListKinds(first, 100, [this, first] { return MakeFileList(first, 100); }, std::move(reply));
        return;
    }
    // The cast keeps the low eight bits, so a type of 258 would be listed as kind 2.
    const uint8_t kind = uint8_t(type);
    ListKinds(kind, -1, [this, kind] { return MakeKindList(kind); }, std::move(reply));
}

QJsonObject ZAVFtpDataExporter2::MakeKindList(uint8_t kind)
{
    const auto selected = [kind](const tagFTP_FILE_INFO &e) {
        if (kind == 2) {
            bool numeric = false;
            e.name.toInt(&numeric, 10);
            return e.type == tagFTP_FILE_INFO::Folder && numeric;
        }
        if (e.type == tagFTP_FILE_INFO::Folder)
            return false;
        return e.name.startsWith(kind == 3 ? QLatin1String("GIMBAL") : QLatin1String("RTK"));
    };
    std::map<QString, tagFTP_FILE_INFO> byName;
    bool skipped = false;
    if (const FileList &listing = m_listings[kind]) {
        for (const tagFTP_FILE_INFO &e : *listing) {
            if (!selected(e))
                continue;
            // The newest one may still be written by the device.
            if (!skipped) {
                // The entry left out is the first match in the listing's own order, before any
                // sorting by time. With matches 12, 11, 10 the 12 goes; a single match leaves an
                // empty list.
                skipped = true;
                continue;
            }
            byName[e.name] = e;
        }
    }
    std::vector<tagFTP_FILE_INFO> entries;
    for (const auto &kv : byName)
        entries.push_back(kv.second);
    // The map hands the entries over in name order and the sort is stable, so entries with equal
    // times stay ordered by name.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const tagFTP_FILE_INFO &a, const tagFTP_FILE_INFO &b) { return a.modify_time > b.modify_time; });
    static const std::map<uint8_t, QString> keys = {{2, QStringLiteral("NAV_FILE")},      {3, QStringLiteral("GIMBAL_FILE")},
                                                    {6, QStringLiteral("RTK_RTCM_FILE")}, {7, QStringLiteral("RTK_UART_FILE")},
                                                    {8, QStringLiteral("RTK_USER_FILE")}};
    const auto key = keys.find(kind);
    QJsonArray list;
    int index = 0;
    for (const tagFTP_FILE_INFO &e : entries) {
        const QJsonObject item{{QStringLiteral("NAME"), e.name},
                               {QStringLiteral("SIZE"), int32_t(uint32_t(uint64_t(e.size)))},
                               {QStringLiteral("DATE"), int32_t(e.modify_time)}};
        list.append(QJsonObject{{QStringLiteral("DATE"), int32_t(e.modify_time)},
                                {QStringLiteral("INDEX"), ++index},
                                {key == keys.end() ? QString() : key->second, QJsonArray{item}}});
    }
    return QJsonObject{{QStringLiteral("FILE_LIST"), list}};
}
