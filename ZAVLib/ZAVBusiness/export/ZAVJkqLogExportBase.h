#pragma once
#include "ZAVDeviceWork.h"
#include "ZAVFtpDataExporter1.h"
#include "ZAVJkqFileFetch.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"

#include "MODULE_ID.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <deque>
#include <memory>
#include <vector>

class ZAVGeneralCommandSet;

// What the controller log exporters share: the export of every file of the "/log" folder of one
// or more modules over file pushes (ZAVJkqFileFetch), one file after another, each gathered whole
// and appended as a record to a new export pack that is compressed into the user's folder, or
// written as a plain file into that folder.
//
// An export is one job of the device, admitted through its work record: it ends once, with one
// answer, whatever comes first (the last file, a failed listing or fetch, a file that cannot be
// written, the compressor's answer, the device going away, the exporter's end). A second export
// while one runs is refused with one answer. An export that does not succeed leaves no pack
// behind, and a compression that ends after the export was stopped leaves no ".DAT".
//
// Device names are only ever plain base names (ZAVJkqLogWire::ParseListing): a loose file lands
// in the save folder itself, a record is named by the device's name (after the module's tag and
// "/" when the exporter gives its modules tags, so that equal names of two modules stay apart).
class ZAV_EXPORT ZAVJkqLogExportBase : public ZAVFtpDataExporter1
{
    Q_OBJECT
public:
    struct Module
    {
        MODULE_ID receiver;
        QByteArray tag; // empty: records carry the bare name
    };

    ~ZAVJkqLogExportBase() override;

    // Reads "save_path" (the data kind is not read: the whole "/log" folder goes) and answers later,
    // once: {"ERROR": "failure"} (why is logged; a second export while one runs gets it at once);
    // {"ERROR": "success"} for loose files; or the compressor's answer
    // {"ERROR": "success" | "failure", "VALUE": {"error_code": n}}.
    void ExportDataFiles(const QJsonObject &request, Reply reply) override;

    bool IsExportRunning() const { return m_job && m_job->IsRunning(); }
    const std::shared_ptr<ZAVGeneralCommandSet> &CommandSet() const { return m_set; }
    const ZAVJkqFileFetch &Fetch() const { return *m_fetch; }
    bool WritesLooseFiles() const { return m_looseFiles; }
    const std::vector<Module> &Modules() const { return m_modules; }

protected:
    ZAVJkqLogExportBase(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute, const MODULE_ID &sender,
                        std::vector<Module> modules, ZAVJkqFileFetch::Options fetch, bool looseFiles);

private:
    struct Run;
    void List(const std::shared_ptr<Run> &run, size_t module, ZAVSteps::Next next);
    void FetchNext(const std::shared_ptr<Run> &run, ZAVSteps::Next next);
    bool Keep(const std::shared_ptr<Run> &run, const QString &record, const QByteArray &name, const QByteArray &data);
    void Compress(const std::shared_ptr<Run> &run, ZAVSteps::Next next);
    void OnEnd(const std::shared_ptr<Run> &run, const ZAVJob::Result &result);
    static QString UniquePackName();

    std::vector<Module> m_modules;
    bool m_looseFiles;
    std::shared_ptr<ZAVGeneralCommandSet> m_set;
    std::unique_ptr<ZAVJkqFileFetch> m_fetch;
    std::unique_ptr<ZAVJob> m_job;
    std::unique_ptr<ZAVJob> m_retired; // a job that ended from inside its own callbacks
    ZAVLifeToken m_life;
};
