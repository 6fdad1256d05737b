#pragma once
// The aircraft's export pages behind the service's WebSocket server with front ends in other
// processes, the aircraft on the simulator (general set and flight controller), its real exporters
// and, as the aircraft's file server, the scripted pyftpdlib server over a tree made here. What the
// exports write is read back by the Python readers, byte for byte against the served files.
#include "FtpTestServer.h"
#include "UavViewFixture.h"

#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <map>

namespace uavtest {

inline std::string Text(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

inline QStringList Names(const QJsonObject &reply)
{
    QStringList out;
    for (const QJsonValue &v : reply.value("EXIST_COMMANDS").toArray())
        out << v.toString();
    return out;
}

// size bytes that differ with seed, so that a swapped or shifted file shows.
inline QByteArray Pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 13 + seed * 7 + i / 251) & 0xFF);
    return data;
}

class ExportViewTest : public UavViewTest
{
protected:
    ExportViewTest() { simArguments << "--handlers" << "fc"; }

    void SetUp() override
    {
        UavViewTest::SetUp();
        ASSERT_TRUE(root.isValid() && save.isValid() && scratch.isValid());
    }
    void TearDown() override
    {
        fronts.clear();
        UavViewTest::TearDown();
    }

    // The aircraft's file server over the served tree (mode "serve"), with the login the product's
    // exporter uses, at the port the device objects made from now on are given.
    void Serve(const char *user, const char *password, const char *mode = "serve")
    {
        ASSERT_TRUE(ftp.Start(mode, root.path(), user, password));
        SetList("uav_export_ftp_port", QString::number(ftp.Port()));
    }

    // The aircraft of that product arrives (its file transfer by FTP) and its paths are registered.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Connect(const QString &name, const QString &key = QStringLiteral("k1"))
    {
        const auto record = Record(name, key);
        record->product_config = std::make_shared<FtpTransferConfig>();
        record->sn = QStringLiteral("SN-") + name;
        const ZAVDeviceDll::HandlerCreators creators = dll->GetHandlerCreators(*record);
        for (auto it = creators.constBegin(); it != creators.constEnd(); ++it)
            server->registHandler(it.key() + "/" + record->device_key, it.value());
        Arrive(record);
        return record;
    }

    // A file of the served tree; its bytes are kept to compare what an export wrote.
    void Put(const QString &path, const QByteArray &data)
    {
        const QString full = root.path() + path;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(full).path()));
        QFile f(full);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(data), data.size());
        served[path] = data;
    }

    // How far the clock moves for an answer: past the file client's guards, no further.
    static constexpr int kAskClockMs = 200000;
    // Sends a request and moves the clock until n replies with its "SEQ" are in; the first.
    QJsonObject Ask(FrontEnd &front, const QJsonObject &request, size_t n = 1)
    {
        front.Request(request);
        const QJsonValue seq = request.value("SEQ");
        EXPECT_TRUE(Until([&]() { return front.Replies(seq).size() >= n; }, kAskClockMs, 200)) << Text(request);
        const std::vector<QJsonObject> replies = front.Replies(seq);
        return replies.empty() ? QJsonObject() : replies.front();
    }
    // Events of that name a page received.
    static std::vector<QJsonObject> EventsOf(const FrontEnd &front, const QString &name)
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &line : front.Texts()) {
            const QJsonObject json = line.value("json").toObject();
            if (json.value("EVENT") == name)
                out.push_back(json);
        }
        return out;
    }

    // The ".DAT" files of a folder.
    static QStringList Dats(const QString &folder) { return QDir(folder).entryList({"*.DAT"}, QDir::Files); }

    // The records of the one ".DAT" in folder, read by the Python reader of export packs: record
    // name -> its bytes as the reader cut them out.
    std::map<QString, QByteArray> ReadDat(const QString &folder)
    {
        std::map<QString, QByteArray> out;
        const QStringList dats = Dats(folder);
        EXPECT_EQ(dats.size(), 1) << dats.join(",").toStdString();
        if (dats.size() != 1)
            return out;
        const QString into = scratch.path() + QStringLiteral("/dat%1").arg(++m_reads);
        EXPECT_TRUE(QDir().mkpath(into));
        QByteArray json, err;
        EXPECT_EQ(zavtest::RunPython("export/archive_reader.py", {"inflate-pack", folder + "/" + dats.first(), into}, &json, &err),
                  0)
            << err.toStdString();
        for (const QJsonValue &v : QJsonDocument::fromJson(json).array()) {
            const QJsonObject r = v.toObject();
            EXPECT_TRUE(r.value("check_ok").toBool() && r.value("digest_ok").toBool()) << Text(r);
            QFile f(r.value("file").toString());
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            out[r.value("name").toString()] = f.readAll();
        }
        return out;
    }
    // The served files of these paths, as an export should hold them.
    std::map<QString, QByteArray> Served(const QStringList &paths) const
    {
        std::map<QString, QByteArray> out;
        for (const QString &p : paths)
            out[p] = served.at(p);
        return out;
    }

    QTemporaryDir root, save, scratch;
    FtpTestServer ftp;
    std::map<QString, QByteArray> served;

private:
    int m_reads = 0;
};

} // namespace uavtest
