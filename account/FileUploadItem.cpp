/*
 * Converts an upload record to and from its binary stream form and into JSON, and registers its
 * types with Qt.
 */
#include "FileUploadItem.h"

void FileUploadItem::WriteTo(QDataStream &stream) const
{
    stream << qint64(upload_time) << case_id << user_account << file_path << file_name << qint64(file_size)
           << upload_message << qint32(upload_progress) << qint32(upload_state);
}

bool FileUploadItem::ReadFrom(QDataStream &stream)
{
    // Reads go into a copy in WriteTo's field order; a change to either side must be made in both,
    // or old values land in the wrong fields.
    FileUploadItem item;
    qint64 time = 0, size = 0;
    qint32 progress = 0, state = 0;
    stream >> time >> item.case_id >> item.user_account >> item.file_path >> item.file_name >> size >>
        item.upload_message >> progress >> state;
    if (stream.status() != QDataStream::Ok)
        return false;
    item.upload_time = time;
    item.file_size = size;
    item.upload_progress = progress;
    item.upload_state = static_cast<UploadState>(state);
    *this = item;
    return true;
}

QJsonObject FileUploadItem::ToJson() const
{
    // JSON numbers are doubles, so the 64-bit time and size stay exact up to 2^53. upload_message
    // is left out.
    return {{"upload_time", double(upload_time)}, {"file_name", file_name},       {"file_size", double(file_size)},
            {"file_path", file_path},            {"case_id", case_id},           {"user_account", user_account},
            {"upload_state", int(upload_state)}, {"upload_progress", upload_progress}};
}

void RegisterUploadMetaTypes()
{
    qRegisterMetaType<FileUploadItem>("FileUploadItem");
    qRegisterMetaType<UploadState>("UploadState");
}
