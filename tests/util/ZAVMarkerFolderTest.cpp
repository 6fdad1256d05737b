// The switches depend on the program's own folder, so each case copies a small probe program into
// a fresh folder and runs it there; the folder of the test programs is never changed.
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

// Each table row pairs a label with a function that lays out folders beside the probe and the line
// the probe should then print. The loop gives every row its own temporary folder, installs the
// probe, prepares the tree, runs the probe and compares its output. Rows that expect only nfz on
// are run a second time after their marker folder is removed.
TEST(ZAVMarkerFolders, OnOnlyWhenTheFolderHoldsAnEntry)
{
    const struct {
        const char *label;
        std::function<void(QDir &)> prepare;
        QByteArray expected;
    } cases[] = {
        {"no folder", [](QDir &) {}, "nfz=0 stage=0"},
        {"empty folders",
         [](QDir &app) {
             app.mkpath("ZAVData/NFZ_DATA_TEST_ENABLE");
             app.mkpath("ZAVData/USER_CENTER_STAGE_ENABLE");
         },
         "nfz=0 stage=0"},
        {"one empty file",
         [](QDir &app) {
             app.mkpath("ZAVData/NFZ_DATA_TEST_ENABLE");
             // Opening for writing creates the file with no bytes in it, and the destructor closes
             // it before the probe starts.
             QFile f(app.filePath("ZAVData/NFZ_DATA_TEST_ENABLE/on"));
             f.open(QIODevice::WriteOnly);
         },
         "nfz=1 stage=0"},
        {"hidden file",
         [](QDir &app) {
             app.mkpath("ZAVData/USER_CENTER_STAGE_ENABLE");
             // Qt's directory listings leave out dot files unless QDir::Hidden is given, so this
             // entry has to be counted on purpose.
             QFile f(app.filePath("ZAVData/USER_CENTER_STAGE_ENABLE/.x"));
             f.open(QIODevice::WriteOnly);
         },
         "nfz=0 stage=1"},
        {"sub-folder", [](QDir &app) { app.mkpath("ZAVData/NFZ_DATA_TEST_ENABLE/sub"); }, "nfz=1 stage=0"},
        {"marker is a file, not a folder",
         [](QDir &app) {
             // Only the parent is made, which leaves the marker's own path free for a plain file.
             app.mkpath("ZAVData");
             QFile f(app.filePath("ZAVData/NFZ_DATA_TEST_ENABLE"));
             f.open(QIODevice::WriteOnly);
             f.write("x");
         },
         "nfz=0 stage=0"},
    };
    for (const auto &c : cases) {
        QTemporaryDir dir(zavtest::TempRoot() + "/marker-XXXXXX");
        ASSERT_TRUE(dir.isValid());
        const QString probe = dir.path() + "/probe";
        ASSERT_TRUE(zavtest::InstallProgram(QStringLiteral(ZAV_MARKER_PROBE), probe, QStringLiteral(ZAV_APP_DIR)));
        QDir app(dir.path());
        // The paths in the rows are relative to this folder, the one that holds the probe.
        c.prepare(app);
        QByteArray out, err;
        ASSERT_EQ(zavtest::RunProgram(probe, {}, &out, &err), 0) << err.constData();
        EXPECT_EQ(out.trimmed(), c.expected) << c.label;

        // Switching on and off needs no restart: each call looks again.
        if (c.expected == "nfz=1 stage=0") {
            // Both "one empty file" and "sub-folder" get here, and their output goes from nfz=1 to
            // nfz=0.
            QDir(dir.path() + "/ZAVData/NFZ_DATA_TEST_ENABLE").removeRecursively();
            ASSERT_EQ(zavtest::RunProgram(probe, {}, &out), 0);
            EXPECT_EQ(out.trimmed(), QByteArray("nfz=0 stage=0")) << c.label;
        }
    }
}
