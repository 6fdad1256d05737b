/*
 * Lists flight data by pairing two kinds through the base, both read over FTP: type 0 gives kinds
 * 101 and 100, another type such as 102 gives itself and 105, and entry sizes come from
 * LinkedMovieSize.
 */
#include "ZAVFtpDataExporter6.h"

ZAVFtpDataExporter6::ZAVFtpDataExporter6(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataExporter1(std::move(attribute))
{
}

ZAVFtpDataExporter6::~ZAVFtpDataExporter6() = default;

uint64_t ZAVFtpDataExporter6::EntrySize(const tagFTP_FILE_INFO &entry)
{
    return LinkedMovieSize(entry);
}

void ZAVFtpDataExporter6::GetDataFileList(const QJsonObject &request, Reply reply)
{
    const int type = request.value(QStringLiteral("type")).toInt();
    const uint8_t first = type == 0 ? 101 : uint8_t(type);
    const uint8_t second = type == 0 ? 100 : 105;
    ListPairedKinds(
        first, second,
        [this](uint8_t kind, ZAVFtpFileGetter::ResultCb cb) { m_getter->ListPath(RemoteFolder(kind), m_listings[kind], cb); },
        std::move(reply));
}
