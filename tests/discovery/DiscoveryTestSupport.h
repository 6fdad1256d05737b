#pragma once
// What the device manager's tests share: an application folder with the test plug-ins, their
// counters, a scripted identification, and the lines of the run's log file.
#include "IZAVIdentifierMgr.h"
#include "LogRecords.h"
#include "TestPluginStats.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace discoverytest {

// Copies the named plug-in variants ("Full", "Wild", "NoExport", "DebugOnly") into
// <appDir>/ZAVServices as "ZAVTest<variant>.so".
void InstallPlugins(const QString &appDir, const QStringList &variants);
// The counters of the plug-in file as the process loaded it (null when it is not loaded).
TestPluginStats *Stats(const QString &pluginPath);

// Identification as the tests script it: every request is kept, and the test decides when and
// how each one ends.
class ScriptedIdentifier : public IZAVIdentifierMgr
{
public:
    struct Request
    {
        DEV_DESC desc;
        std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
        bool linkOpen = false;
    };

    void SetResultCallback(IdentifyResultCallback callback) override { m_callback = std::move(callback); }
    void Identify(const DEV_DESC &desc, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override;
    void Cancel(const QString &fileName) override { cancels << fileName; }

    // Fills the record of request i as an identification would and reports.
    void Report(size_t i, bool success, const QString &productType = QString(), const QString &deviceName = QString(),
                uint32_t version = 0, uint8_t versionFormat = tagVERSION::kDotted4);

    std::vector<Request> requests;
    QStringList cancels;

private:
    IdentifyResultCallback m_callback;
};

// Lines of this run's log file that contain text (the writer is asynchronous: waits up to
// timeoutMs for at least one).
using zavtest::HasLogLine;
using zavtest::LogLinesWith;

} // namespace discoverytest
