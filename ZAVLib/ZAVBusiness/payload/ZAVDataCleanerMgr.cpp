/*
 * Answers the front end's clean requests and tells it which devices can be chosen. CleanData
 * checks the request, reads a file of hexadecimal text, has the clean admitted as device work and
 * hands the bytes to the cleaner of the device_id; the result comes back through OnCleanEnd, which
 * gives the ticket back and replies. OnSubDeviceChanged rebuilds the positions and the payload
 * cleaners' hosts from the shared sub_devices table, and PushDeviceList joins those positions with
 * the same table. Failing replies share m_error, which each clean request resets first.
 */
#include "ZAVDataCleanerMgr.h"

#include "IProductConfig.h"
#include "ZAVDataCleaner.h"
#include "ZAVDeviceWork.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <climits>

namespace {
constexpr const char *kTag = "ZAVDataCleanerMgr";
constexpr const char *kUserTag = "Data Clean";
// Two digits for each byte: 226 characters for a record of 113 bytes.
constexpr int kHexChars = 2 * ZAVDataCleaner::kRecordSize;

// The low byte as two lower-case digits: 10 gives "0a", 0x1F0 gives "f0".
QString Hex2(unsigned value)
{
    return QStringLiteral("%1").arg(value & 0xFF, 2, 16, QChar('0'));
}
} // namespace

ZAVDataCleanerMgr::ZAVDataCleanerMgr(tagDEVICE_ATTRIBUTE *attribute) : QObject(nullptr), m_attribute(attribute)
{
    // Entry 0 exists from here on and is never erased, so the at(0) calls of the setters find it.
    m_cleaners[0] = std::make_unique<ZAVDataCleaner>(attribute->sender, attribute->module, attribute->cmd_io);
    ResetError();
}

ZAVDataCleanerMgr::~ZAVDataCleanerMgr()
{
    // Revoked before the ticket is given back, so the guarded end handler cannot run into an
    // object being torn down.
    m_life.Revoke();
    if (m_ticket)
        ZAVDeviceWork(m_attribute).End(m_ticket);
}

ZAVDataCleaner *ZAVDataCleanerMgr::Cleaner(int deviceId) const
{
    const auto it = m_cleaners.find(deviceId);
    return it == m_cleaners.end() ? nullptr : it->second.get();
}

bool ZAVDataCleanerMgr::IsBusy() const
{
    return ZAVDeviceWork(m_attribute).Holds(ZAVDeviceWork::Kind::DataClean);
}

void ZAVDataCleanerMgr::SetSenderModule(const MODULE_ID &sender)
{
    m_cleaners.at(0)->SetSenderModule(sender);
}

void ZAVDataCleanerMgr::AddHostModule(const MODULE_ID &host)
{
    m_cleaners.at(0)->AddHostModule(host);
}

void ZAVDataCleanerMgr::ResetError()
{
    m_error = QJsonObject{{"error_type_code", -1}, {"error_sub_code", -1}, {"error_step_code", -1},
                          {"firm_error_code", QString()}};
}

// Refuses a request before its clean starts. No module is involved yet, so firm_error_code keeps
// the empty text from ResetError.
void ZAVDataCleanerMgr::Fail(const Reply &reply, int type, int sub, int step)
{
    m_error.insert("error_type_code", type);
    m_error.insert("error_sub_code", sub);
    m_error.insert("error_step_code", step);
    reply(QJsonObject{{"ERROR", "failure"}, {"VALUE", m_error}});
    PushDeviceList();
}

void ZAVDataCleanerMgr::CleanData(QJsonObject request, Reply reply)
{
    ResetError();
    if (!request.contains("device_id"))
        ZAV_LOG_AS(kTag, Debug) << "CleanData: have no device_id, use 0 as default";
    if (IsBusy()) {
        ZAV_LOG_AS(kUserTag, Error) << "is in busy";
        return Fail(reply, 4, 21, 0);
    }
    // A device_id that is no integer number, such as the string "2", also counts as 0, the device
    // itself.
    const int deviceId = request.value("device_id").toInt(0);
    const QString path = QDir::fromNativeSeparators(request.value("file_path").toString());
    // A device_id without a cleaner is refused before anything starts, so nothing stays busy.
    ZAVDataCleaner *cleaner = Cleaner(deviceId);
    if (!cleaner) {
        ZAV_LOG_AS(kUserTag, Error) << "no cleaner for device_id: " << deviceId;
        return Fail(reply, 4, 3, 1);
    }
    QFile file(path);
    // Only a regular file: a FIFO would hold the service until some writer came, and a device is
    // endless or empty.
    if (!file.exists() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        ZAV_LOG_AS(kUserTag, Error) << "the file(" << path.toStdString() << ") don't exist or can't open";
        return Fail(reply, 4, 2, 1);
    }
    ZAV_LOG_AS(kTag, Debug) << "CleanData: do log eraser in device_id: " << deviceId;
    // One clean per device: admitted here, it ends with its answer or with the device.
    m_ticket = ZAVDeviceWork(m_attribute).Admit(ZAVDeviceWork::Kind::DataClean,
                                                m_life.Watch().Guard([this, cleaner](ZAVJob::End) {
                                                    // Cleared before Abort, whose result arrives in
                                                    // OnCleanEnd: the zero tells it that the work has
                                                    // already ended and must not be ended again.
                                                    m_ticket = 0;
                                                    cleaner->Abort();
                                                }));
    QByteArray text = file.readAll();
    // Pads with the digit '0', not with zero bytes: 200 characters get 26 more, which decode to 13
    // zero bytes. Longer text is not cut here; the cleaner copies no more than its request holds.
    if (text.size() < kHexChars)
        text.append(QByteArray(kHexChars - text.size(), '0'));
    QByteArray record = QByteArray::fromHex(text);
    // Characters that are no hexadecimal digits decode to fewer bytes: zeros fill the record.
    if (record.size() < ZAVDataCleaner::kRecordSize)
        record.append(QByteArray(ZAVDataCleaner::kRecordSize - record.size(), '\0'));
    // Capturing this is enough, as this object owns the cleaner and a destroyed cleaner calls
    // nothing.
    cleaner->CleanData(record, [this, reply](bool ok, MODULE_ID module, uint8_t code, int16_t sub) {
        OnCleanEnd(reply, ok, module, code, sub);
    });
}

void ZAVDataCleanerMgr::OnCleanEnd(const Reply &reply, bool ok, const MODULE_ID &module, uint8_t code, int16_t sub)
{
    // Given back before the reply, so a front end that answers the reply with a new clean does not
    // meet its own old ticket.
    if (m_ticket) {
        ZAVDeviceWork(m_attribute).End(m_ticket);
        m_ticket = 0;
    }
    if (ok) {
        reply(QJsonObject{{"ERROR", "success"}});
    } else {
        // Module type 8, index 1 and code 0xF7 give "0x0801f7". A time-out has code 0 and ends in
        // "00".
        m_error.insert("firm_error_code", "0x" + Hex2(module.type) + Hex2(module.index) + Hex2(code));
        m_error.insert("error_type_code", 1);
        m_error.insert("error_sub_code", sub);
        m_error.insert("error_step_code", 2);
        reply(QJsonObject{{"ERROR", "failure"}, {"VALUE", m_error}});
    }
    PushDeviceList();
}

void ZAVDataCleanerMgr::OnBookDeviceList(QJsonObject request, std::function<void(QJsonObject)> reply)
{
    // The reply goes out before the first list event. A missing status counts as 0 and cancels the
    // booking.
    reply(QJsonObject{{"ERROR", "success"}});
    booked_ = request.value("status").toInt(0) != 0;
    ZAV_LOG_AS(kTag, Debug) << "book the device list: " << (booked_ ? 1 : 0);
    if (booked_)
        PushDeviceList();
}

void ZAVDataCleanerMgr::OnSubDeviceChanged()
{
    // Positions start afresh, but cleaners stay when their payload leaves: a running clean holds a
    // bare pointer to its cleaner.
    m_positions.clear();
    for (const auto &[key, info] : m_attribute->sub_devices) {
        // A position outside 0..INT_MAX-1 would give a device_id of 0 or below: the device's own.
        if (key >= static_cast<uint32_t>(INT_MAX)) {
            ZAV_LOG_AS(kTag, Debug) << "skip the payload position " << key << " out of range";
            continue;
        }
        const int position = static_cast<int>(key);
        const int deviceId = position + 1;
        m_positions[deviceId] = static_cast<uint16_t>(position);
        auto cleaner = m_cleaners.find(deviceId);
        // Cleared before the loop adds the current hosts, so one that left the table gets no
        // further record. A run under way keeps its own copy.
        if (cleaner != m_cleaners.end())
            cleaner->second->ClearHostModules();
        for (const auto &[hostName, entry] : info.comm_infos) {
            if (!hostName.startsWith("SEC"))
                continue;
            // Created at the first SEC entry, so a payload without one is listed but has no
            // cleaner, and a clean for it is refused unless one was made earlier. The receiver 0/0
            // is never used for sending, since each step sets its host.
            if (cleaner == m_cleaners.end()) {
                ZAV_LOG_AS(kTag, Debug) << "device_id: " << deviceId << ", sender_id " << entry.sender.type << " 0"
                                        << entry.sender.index;
                cleaner = m_cleaners
                              .emplace(deviceId, std::make_unique<ZAVDataCleaner>(entry.sender, MODULE_ID(0, 0),
                                                                                  m_attribute->cmd_io))
                              .first;
            }
            ZAV_LOG_AS(kTag, Debug) << "device_id: " << deviceId << ", add host_id " << entry.host.type << " 0"
                                    << entry.host.index;
            cleaner->second->AddHostModule(entry.host);
        }
    }
    // During a clean the list is held back; OnCleanEnd pushes it when the run ends.
    if (!IsBusy())
        PushDeviceList();
}

void ZAVDataCleanerMgr::PushDeviceList()
{
    QString name = m_attribute->device_name;
    if (m_displayNames.contains(name))
        name = m_displayNames.value(name);
    // A name from the product configuration wins over the display name, which wins over the plain
    // device name.
    const auto &config = m_attribute->product_config;
    if (config && config->IsDataCleanFromConfig())
        name = config->GetDataCleanConfig().DisplayName;
    QJsonArray list{QJsonObject{{"device_id", 0}, {"device_name", name}}};
    for (const auto &[deviceId, position] : m_positions) {
        // The table can change before OnSubDeviceChanged has rebuilt m_positions, so each position
        // is looked up again.
        const auto record = m_attribute->sub_devices.find(position);
        if (record == m_attribute->sub_devices.end()) {
            ZAV_LOG_AS(kTag, Debug) << "device_id: " << deviceId << " has left the payload table, not listed";
            continue;
        }
        QJsonObject entry{{"device_id", deviceId}, {"device_name", record->second.name}, {"position", position}};
        if (m_subTypeNames.contains(record->second.name))
            entry.insert("sub_product_type", record->second.sub_product_type);
        list.append(entry);
    }
    emit PushData(QJsonObject{{"EVENT", "push_device_list"}, {"VALUE", QJsonObject{{"device_list", list}}}});
}
