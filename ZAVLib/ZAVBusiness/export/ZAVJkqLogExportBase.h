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
#include <functional>
#include <memory>
#include <vector>

class ZAVGeneralCommandSet;

// What the controller log exporters share: the export of every file of the "/log" folder of one
// or more modules over file pushes (ZAVJkqFileFetch), one file after another, each written as its
// bytes come into a record of a new export pack that is compressed into the user's folder, or into
// a plain file of that folder (moved onto its name once whole). However large a file the device
// states, an export holds no more than a push of it; a file larger than the room left where it
// goes is refused as soon as its size is known, before the rest of it is asked for.
//
// The folder must be an absolute path to a folder (made when missing): anything else is refused
// with one answer before the device is asked anything.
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

    // The room left on the file system that holds a folder, in bytes; -1 when it cannot be
    // measured (which counts as too little). The file system's own answer unless a test puts in
    // a measure of its own.
    using RoomMeasure = std::function<int64_t(const QString &folder)>;
    void SetRoomMeasure(RoomMeasure measure) { m_room = std::move(measure); }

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
    void Compress(const std::shared_ptr<Run> &run, ZAVSteps::Next next);
    void OnEnd(const std::shared_ptr<Run> &run, const ZAVJob::Result &result);
    static QString UniquePackName();

    std::vector<Module> m_modules;
    bool m_looseFiles;
    RoomMeasure m_room;
    std::shared_ptr<ZAVGeneralCommandSet> m_set;
    std::unique_ptr<ZAVJkqFileFetch> m_fetch;
    std::unique_ptr<ZAVJob> m_job;
    std::unique_ptr<ZAVJob> m_retired; // a job that ended from inside its own callbacks
    ZAVLifeToken m_life;
};
