#pragma once
// A built plug-in file as the service's host binds it: the file loaded, its two exports resolved,
// and an application folder whose "ZAVServices" holds plug-in files for the host's own scan.
#include "ZAVDeviceMgr.h"

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QString>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zavtest {

class PluginFileFixture : public ::testing::Test
{
protected:
    // Loads the file and resolves "GetDeviceDllInst" and "GetSupportedInfo"; a fatal failure when
    // the file does not load or lacks either.
    void LoadPlugin(const QString &file)
    {
        library.setFileName(file);
        ASSERT_TRUE(library.load()) << library.errorString().toStdString();
        getInst = reinterpret_cast<ZAVDeviceMgr::GetDeviceDllInstFn>(library.resolve("GetDeviceDllInst"));
        getInfo = reinterpret_cast<ZAVDeviceMgr::GetSupportedInfoFn>(library.resolve("GetSupportedInfo"));
        ASSERT_TRUE(getInst);
        ASSERT_TRUE(getInfo);
    }

    QLibrary library;
    ZAVDeviceMgr::GetDeviceDllInstFn getInst = nullptr;
    ZAVDeviceMgr::GetSupportedInfoFn getInfo = nullptr;
};

// Copies each plug-in file (path, name) into the "ZAVServices" folder of the application folder
// appDir; false when the folder cannot be made or a file cannot be copied.
inline bool InstallPlugins(const QString &appDir, const std::vector<std::pair<QString, QString>> &plugins)
{
    if (!QDir(appDir).mkpath("ZAVServices"))
        return false;
    for (const auto &plugin : plugins)
        if (!QFile::copy(plugin.first, appDir + "/ZAVServices/" + plugin.second))
            return false;
    return true;
}

// The host's options for the application folder appDir, with a device description that is not there.
inline ZAVDeviceMgr::tagDEVICE_MGR_OPTIONS HostOptions(const QString &appDir)
{
    ZAVDeviceMgr::tagDEVICE_MGR_OPTIONS options;
    options.appDir = appDir;
    options.descriptionPath = appDir + "/none.xml";
    return options;
}

} // namespace zavtest
