#include "ZAVPeerOwner.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

QByteArray TableLine(const char *local, const char *remote, const char *inode)
{
    return QByteArray("   0: ") + local + " " + remote
           + " 01 00000000:00000000 00:00000000 00000000  1000        0 " + inode
           + " 1 0000000000000000 20 4 30 10 -1\n";
}

// The kernel's text of each address, as read on a little-endian machine.
TEST(ZAVPeerOwnerTable, FindsThePeerEndInEitherLayout)
{
    const QHostAddress v4(QStringLiteral("127.0.0.1"));
    const QHostAddress v6(QStringLiteral("::1"));
    QByteArray table = kTcpHeader;
    // The listening socket and the server's own end of the connection must not match.
    table += TableLine("0100007F:4D9E", "00000000:0000", "100");
    table += TableLine("0100007F:4D9E", "0100007F:9C40", "101");
    table += TableLine("0100007F:9C40", "0100007F:4D9E", "102");
    // A connection of a closed socket in TIME_WAIT has no inode any more.
    table += TableLine("0100007F:9C41", "0100007F:4D9E", "0");
    table += TableLine("00000000000000000000000001000000:9C42", "00000000000000000000000001000000:4D9E", "103");
    table += TableLine("0000000000000000FFFF00000100007F:9C43", "0000000000000000FFFF00000100007F:4D9E", "104");
    table += TableLine("0200007F:9C44", "0100007F:4D9E", "105");
    table += "   9: garbage line\n";
    table += TableLine("0100007G:9C45", "0100007F:4D9E", "106");

    struct Case { QHostAddress from; quint16 port; QHostAddress to; quint64 inode; };
    const Case cases[] = {
        {v4, 0x9C40, v4, 102},
        {v4, 0x9C41, v4, 0},
        {v6, 0x9C42, v6, 103},
        {v4, 0x9C43, v4, 104},                                   // IPv4-mapped form in tcp6
        {QHostAddress(QStringLiteral("::ffff:127.0.0.1")), 0x9C43, v4, 104},
        {QHostAddress(QStringLiteral("127.0.0.2")), 0x9C44, v4, 105},
        {v4, 0x9C44, v4, 0},                                     // another loopback address
        {v4, 0x9C45, v4, 0},                                     // malformed address
        {v6, 0x9C40, v6, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZAVPeerOwner::FindInodeInTable(table, c.from, c.port, c.to, 0x4D9E), c.inode)
            << c.from.toString().toStdString() << ":" << c.port;
    }
}

TEST(ZAVPeerOwnerTable, LoopbackAddresses)
{
    EXPECT_TRUE(ZAVPeerOwner::IsLoopback(QHostAddress(QStringLiteral("127.0.0.1"))));
    EXPECT_TRUE(ZAVPeerOwner::IsLoopback(QHostAddress(QStringLiteral("127.8.9.10"))));
    EXPECT_TRUE(ZAVPeerOwner::IsLoopback(QHostAddress(QStringLiteral("::1"))));
    EXPECT_TRUE(ZAVPeerOwner::IsLoopback(QHostAddress(QStringLiteral("::ffff:127.0.0.1"))));
    EXPECT_FALSE(ZAVPeerOwner::IsLoopback(QHostAddress(QStringLiteral("192.0.2.1"))));
    EXPECT_FALSE(ZAVPeerOwner::IsLoopback(QHostAddress(QStringLiteral("::ffff:192.0.2.1"))));
    EXPECT_FALSE(ZAVPeerOwner::IsLoopback(QHostAddress(QStringLiteral("fe80::1"))));
    EXPECT_FALSE(ZAVPeerOwner::IsLoopback(QHostAddress()));

    const auto refused = ZAVPeerOwner::Check(QHostAddress(QStringLiteral("192.0.2.1")), 5000,
                                             QHostAddress(QStringLiteral("127.0.0.1")), 19870, getpid());
    EXPECT_FALSE(refused.admitted);
    EXPECT_TRUE(refused.owners.isEmpty());
}

// A hand-made process table: stat files and descriptor links, as the kernel would show them.
class FakeProc
{
public:
    FakeProc() { EXPECT_TRUE(m_dir.isValid()); }
    QString Root() const { return m_dir.path(); }

    void Process(qint64 pid, qint64 parent, const QByteArray &comm = "proc")
    {
        QDir(Root()).mkpath(QString::number(pid) + "/fd");
        QFile stat(Root() + '/' + QString::number(pid) + "/stat");
        ASSERT_TRUE(stat.open(QIODevice::WriteOnly));
        stat.write(QByteArray::number(pid) + " (" + comm + ") S " + QByteArray::number(parent)
                   + " 1 1 0 -1 4194560 100 0 0 0\n");
    }
    void Holds(qint64 pid, int fd, quint64 inode)
    {
        const QString link = Root() + '/' + QString::number(pid) + "/fd/" + QString::number(fd);
        ASSERT_EQ(symlink(QByteArray("socket:[" + QByteArray::number(inode) + "]").constData(),
                          QFile::encodeName(link).constData()), 0);
    }
    // The kernel's list of the children one thread started.
    void Children(qint64 pid, qint64 tid, const QList<qint64> &children)
    {
        const QString task = Root() + '/' + QString::number(pid) + "/task/" + QString::number(tid);
        QDir(Root()).mkpath(task);
        QFile file(task + "/children");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (qint64 child : children)
            file.write(QByteArray::number(child) + ' ');
    }
    void Table(const QByteArray &tcp)
    {
        QDir(Root()).mkpath("net");
        QFile file(Root() + "/net/tcp");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kTcpHeader + tcp);
    }

private:
    QTemporaryDir m_dir;
};

TEST(ZAVPeerOwnerProc, ParentChainEndsAtTheAncestorOrTheRoot)
{
    FakeProc proc;
    proc.Process(1, 0, "init");
    proc.Process(100, 1, "service");
    proc.Process(200, 100, "browser) (S 1");                // a name that mimics the next fields
    proc.Process(300, 200, "renderer");
    proc.Process(400, 1, "other");
    proc.Process(500, 600);                                  // loop in a damaged table
    proc.Process(600, 500);
    proc.Process(700, 999);                                  // parent vanished

    EXPECT_EQ(ZAVPeerOwner::ParentOf(200, proc.Root()), 100);
    EXPECT_EQ(ZAVPeerOwner::ParentOf(999, proc.Root()), -1);

    struct Case { qint64 pid; qint64 ancestor; bool expected; };
    const Case cases[] = {
        {100, 100, true}, {200, 100, true}, {300, 100, true}, {400, 100, false},
        {1, 100, false},  {500, 100, false}, {700, 100, false}, {300, 1, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZAVPeerOwner::IsSelfOrDescendant(c.pid, c.ancestor, proc.Root()), c.expected) << c.pid;
}

// The service's tree from the threads' children lists, or from every parent where the kernel
// keeps no such lists; the same tree either way.
TEST(ZAVPeerOwnerProc, DescendantsFromChildrenListsOrParents)
{
    for (const bool lists : {true, false}) {
        SCOPED_TRACE(lists);
        FakeProc proc;
        proc.Process(1, 0);
        proc.Process(100, 1);
        proc.Process(200, 100);
        proc.Process(210, 100);   // started by another thread of the service
        proc.Process(300, 200);
        proc.Process(400, 1);
        proc.Process(500, 400);
        if (lists) {
            proc.Children(1, 1, {100, 400});
            proc.Children(100, 100, {200});
            proc.Children(100, 101, {210});
            proc.Children(200, 200, {300});
            proc.Children(400, 400, {500});
        }
        QList<qint64> tree = ZAVPeerOwner::Descendants(100, proc.Root());
        EXPECT_EQ(tree.value(0), 100);
        std::sort(tree.begin(), tree.end());
        EXPECT_EQ(tree, (QList<qint64>{100, 200, 210, 300}));
        EXPECT_EQ(ZAVPeerOwner::Descendants(300, proc.Root()), QList<qint64>{300});
    }
}

TEST(ZAVPeerOwnerProc, EveryHolderOfTheSocketMustBeOurs)
{
    FakeProc proc;
    proc.Process(1, 0);
    proc.Process(100, 1);
    proc.Process(200, 100);
    proc.Process(300, 1);
    proc.Table(TableLine("0100007F:9C40", "0100007F:4D9E", "7001")
               + TableLine("0100007F:9C41", "0100007F:4D9E", "7002")
               + TableLine("0100007F:9C42", "0100007F:4D9E", "7003")
               + TableLine("0100007F:9C43", "0100007F:4D9E", "7004"));
    proc.Holds(200, 3, 7001);
    proc.Holds(200, 4, 7002);
    proc.Holds(300, 9, 7002);   // handed to a stranger as well
    proc.Holds(300, 3, 7003);

    const QHostAddress lo(QStringLiteral("127.0.0.1"));
    struct Case { quint16 port; bool admitted; QList<qint64> owners; };
    const Case cases[] = {
        {0x9C40, true, {200}},
        {0x9C41, false, {200, 300}},
        {0x9C42, false, {}},      // a stranger's alone: refused without searching every process
        {0x9C43, false, {}},      // in the table, held by nobody we can read
        {0x9C44, false, {}},      // not in the table at all
    };
    for (const Case &c : cases) {
        const auto result = ZAVPeerOwner::Check(lo, c.port, lo, 0x4D9E, 100, proc.Root());
        EXPECT_EQ(result.admitted, c.admitted) << c.port;
        QList<qint64> owners = result.owners;
        std::sort(owners.begin(), owners.end());
        EXPECT_EQ(owners, c.owners) << c.port;
        EXPECT_EQ(result.reason.isEmpty(), c.admitted) << result.reason.toStdString();
    }
}

// The real kernel tables with real peers: a client in this process, one in a child process and
// one started detached (its parent is not this process).
class ZAVPeerOwnerLive : public ::testing::TestWithParam<QHostAddress>
{
protected:
    void SetUp() override
    {
        if (!m_server.listen(GetParam(), 0))
            GTEST_SKIP() << "no " << GetParam().toString().toStdString() << " on this machine";
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                m_accepted.emplace_back(s);
        });
    }
    void TearDown() override
    {
        for (auto &s : m_accepted)
            s->abort();
        m_accepted.clear();
    }

    // Waits for the next connection and applies the rule to it.
    ZAVPeerOwner::tagADMISSION CheckNext()
    {
        const size_t before = m_accepted.size();
        EXPECT_TRUE(zavtest::WaitFor([&] { return m_accepted.size() > before; }, 20000));
        if (m_accepted.size() <= before)
            return {};
        QTcpSocket *s = m_accepted.back().get();
        return ZAVPeerOwner::Check(s->peerAddress(), s->peerPort(), s->localAddress(), s->localPort(), getpid());
    }
    QStringList PeerArgs() const
    {
        return {zavtest::SourceDir() + "/platform/tcp_peer.py", GetParam().toString(), QString::number(m_server.serverPort())};
    }

    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_accepted;
};

TEST_P(ZAVPeerOwnerLive, OwnProcessAndChildrenAreAdmittedOthersNot)
{
    QTcpSocket own;
    own.connectToHost(GetParam(), m_server.serverPort());
    auto result = CheckNext();
    EXPECT_TRUE(result.admitted) << result.reason.toStdString();
    EXPECT_EQ(result.owners, QList<qint64>{getpid()});

    QProcess child;
    child.start(QStringLiteral(ZAV_PYTHON), PeerArgs());
    ASSERT_TRUE(child.waitForStarted());
    result = CheckNext();
    EXPECT_TRUE(result.admitted) << result.reason.toStdString();
    EXPECT_EQ(result.owners, QList<qint64>{child.processId()});

    qint64 detachedPid = 0;
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral(ZAV_PYTHON), PeerArgs(), QString(), &detachedPid));
    result = CheckNext();
    EXPECT_FALSE(result.admitted);
    // Refused after a look at this process's own tree only: the stranger is never looked up.
    EXPECT_TRUE(result.owners.isEmpty());
    EXPECT_TRUE(result.reason.contains("is neither the service nor one of its descendants")) << result.reason.toStdString();

    // Closing our ends lets both peers finish.
    TearDown();
    EXPECT_TRUE(child.waitForFinished(20000));
    EXPECT_TRUE(zavtest::WaitFor([&] { return zavtest::ProcessEnded(detachedPid); }, 20000));
}

// The real /proc is answered by the kernel's own lookup; it must name the socket the tables name,
// for either end of a connection, and nothing for an end that does not exist.
TEST_P(ZAVPeerOwnerLive, KernelLookupAgreesWithTheTables)
{
    QTcpSocket own;
    own.connectToHost(GetParam(), m_server.serverPort());
    ASSERT_TRUE(zavtest::WaitFor([&] { return !m_accepted.empty(); }, 20000));
    const QTcpSocket *s = m_accepted.back().get();
    QByteArray tables;
    for (const char *name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(name));
        if (file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            tables += file.readAll() + "\n";
    }
    struct Case { QHostAddress from; quint16 fromPort; QHostAddress to; quint16 toPort; };
    const Case cases[] = {
        {s->peerAddress(), s->peerPort(), s->localAddress(), s->localPort()},   // the client's end
        {s->localAddress(), s->localPort(), s->peerAddress(), s->peerPort()},   // the server's end
    };
    for (const Case &c : cases) {
        const quint64 inode = ZAVPeerOwner::FindSocketInode(c.from, c.fromPort, c.to, c.toPort);
        EXPECT_NE(inode, 0u);
        EXPECT_EQ(inode, ZAVPeerOwner::FindInodeInTable(tables, c.from, c.fromPort, c.to, c.toPort));
    }
    // A remote port nobody connected from; the listening socket itself is no connection either.
    EXPECT_EQ(ZAVPeerOwner::FindSocketInode(s->localAddress(), s->localPort(), s->peerAddress(), quint16(s->peerPort() ^ 1)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ZAVPeerOwnerLive,
                         ::testing::Values(QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)));

} // namespace
