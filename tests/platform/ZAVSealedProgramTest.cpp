// A program run from a sealed copy of its file: what runs is what was read when it was loaded,
// whatever happens to the file afterwards.
#include "ZAVSealedProgram.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// Truncate keeps an existing file and empties it, so writing to a present path changes that same
// file, while writing after a remove creates a new one. The test below relies on both.
bool Write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Joins the chunks in the order they are delivered, copying each one during the callback. The
// check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
QByteArray Copy(const ZAVSealedProgram &program)
{
    QByteArray bytes;
    EXPECT_TRUE(program.ForEachChunk([&](const char *data, int64_t size) { bytes.append(data, int(size)); }));
    return bytes;
}

TEST(ZAVSealedProgram, TheCopyIsWhatRunsWhateverBecomesOfTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir("work"));
    const QString marker = dir.path() + "/marker";
    // The script reports its own name and working folder. The newline echo puts at the end doubles
    // as the sign that the line is complete.
    const QByteArray script = "#!/bin/sh\necho \"$0 ran in $(pwd)\" > '" + marker.toUtf8() + "'\n";
    const QString path = dir.path() + "/program.sh";
    ASSERT_TRUE(Write(path, script));

    ZAVSealedProgram program;
    QString error;
    // The bound equals the script's size, so this load succeeds exactly at the limit.
    ASSERT_TRUE(program.Load(path, script.size(), &error)) << error.toStdString();
    EXPECT_EQ(program.Size(), script.size());
    // Rewritten in place (the same file), then replaced by another under its name.
    ASSERT_TRUE(Write(path, "#!/bin/sh\necho other > '" + marker.toUtf8() + "'\n"));
    ASSERT_TRUE(QFile::remove(path) && Write(path, "not even a program"));
    EXPECT_EQ(Copy(program), script);

    qint64 pid = 0;
    ASSERT_TRUE(program.Start(dir.path() + "/work", "installer", &pid, &error)) << error.toStdString();
    EXPECT_GT(pid, 0);
    // The script may still be running when Start returns, and the shell creates the marker before
    // echo fills it. Waiting for the final newline avoids reading an empty file.
    ASSERT_TRUE(zavtest::WaitFor([&] {
        QFile f(marker);
        return f.open(QIODevice::ReadOnly) && f.readAll().endsWith('\n');
    }));
    QFile ran(marker);
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
    const QByteArray line = ran.readAll();
    // Only the ending is compared, which leaves the name the script saw as $0 open. The folder is
    // given in canonical form, with links resolved.
    EXPECT_TRUE(line.endsWith(" ran in " + QFile::encodeName(QDir(dir.path() + "/work").canonicalPath()) + "\n"))
        << line.constData();
    // A second start runs the same copy again.
    QFile::remove(marker);
    ASSERT_TRUE(program.Start(dir.path() + "/work", "installer", &pid, &error)) << error.toStdString();
    // Existence is enough here: the earlier marker was removed, so only the second run can have
    // made this one.
    EXPECT_TRUE(zavtest::WaitFor([&] { return QFile::exists(marker); }));
}

TEST(ZAVSealedProgram, OnlyBoundedRegularFilesLoadAndAFailedStartIsReported)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // One byte more than the bound of 100 passed to Load below.
    ASSERT_TRUE(Write(dir.path() + "/big", QByteArray(101, 'b')));
    ASSERT_TRUE(Write(dir.path() + "/text", "no program at all\n"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.path() + "/pipe").constData(), 0600), 0);
    for (const auto &c : {std::make_pair("larger than the bound", dir.path() + "/big"),
                          std::make_pair("a FIFO", dir.path() + "/pipe"),
                          std::make_pair("nothing there", dir.path() + "/none")}) {
        SCOPED_TRACE(c.first);
        ZAVSealedProgram program;
        QString error;
        EXPECT_FALSE(program.Load(c.second, 100, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(program.IsLoaded());
        // After a failed load there is nothing to run, so Start must fail too.
        EXPECT_FALSE(program.Start(dir.path(), "x", nullptr, &error));
    }
    ZAVSealedProgram text;
    // Loading succeeds because the 18 bytes are a regular file within the bound; that they are no
    // program shows only at Start, whose error begins with "start: ".
    ASSERT_TRUE(text.Load(dir.path() + "/text", 100));
    QString error;
    qint64 pid = -1;
    EXPECT_FALSE(text.Start(dir.path(), "text", &pid, &error));
    EXPECT_TRUE(error.startsWith("start: ")) << error.toStdString();
    EXPECT_FALSE(text.Start(dir.path() + "/no-such-folder", "text", &pid, &error));
}

} // namespace
