/*
 * Supplies the behaviour a concrete exporter inherits when it overrides nothing: optional
 * operations answer at once with the unsupported error, and the file-page calls succeed without
 * contacting a device. LeaveFilePage and EnterFilePage both go through the virtual SwitchFilePage,
 * so an exporter with a real mode switch overrides that one method and both follow.
 */
#include "ZAVDataExporterInterface.h"
#include "tagDEVICE_ATTRIBUTE.h"

ZAVDataExporterInterface::ZAVDataExporterInterface(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : QObject(nullptr), m_attribute(std::move(attribute))
{
}

ZAVDataExporterInterface::~ZAVDataExporterInterface() = default;

QJsonObject ZAVDataExporterInterface::Unsupported(const char *operation)
{
    // The upper-case FAILURE and the absent ERROR_STEP_CODE set this answer apart from a failed
    // step, which LeaveFilePage reports in lower case.
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                       {QStringLiteral("ERROR_MESSAGE"),
                        QStringLiteral("%1 is not supported by this device").arg(QLatin1String(operation))}};
}

const QString &ZAVDataExporterInterface::GetSavePath()
{
    return m_savePath;
}

void ZAVDataExporterInterface::SetPackMark(const uint8_t &mark)
{
    m_packMark = mark;
}

void ZAVDataExporterInterface::SetOptionFlag(uint8_t flag)
{
    m_optionFlag = flag;
}

void ZAVDataExporterInterface::LeaveFilePage(Reply reply)
{
    // An override may answer later, so the lambda keeps its own copy of reply and does not touch
    // this.
    SwitchFilePage(false, [reply](const bool &done) {
        if (!reply)
            return;
        if (done)
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
        else
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}, {QStringLiteral("ERROR_STEP_CODE"), 1}});
    });
}

void ZAVDataExporterInterface::GetModuleList(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("get_module_list"));
}

void ZAVDataExporterInterface::ExportModules(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("export_module_list"));
}

void ZAVDataExporterInterface::ReservedRequest(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("reserved request"));
}

void ZAVDataExporterInterface::IsFitLogExport(Reply reply)
{
    if (reply)
        reply(Unsupported("is_fit_log_export"));
}

void ZAVDataExporterInterface::EnterFilePage(std::function<void(bool)> entered)
{
    SwitchFilePage(true, [entered](const bool &done) {
        if (entered)
            entered(done);
    });
}

// The default ignores the direction and calls done before it returns, so EnterFilePage's callback
// has already run when that call comes back.
void ZAVDataExporterInterface::SwitchFilePage(bool, std::function<void(const bool &)> done)
{
    if (done)
        done(true);
}
