#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

// Who is at the other end of a local TCP connection. The WebSocket server admits only the
// service's own front end: a loopback peer whose socket belongs to the service process or to one
// of its descendants. The owner is found through the kernel's tables: the peer's end of the
// connection (asked of the kernel's socket diagnostics, or found in /proc/net/tcp or
// /proc/net/tcp6 where that cannot be asked) gives the socket inode, the processes holding
// "socket:[inode]" among their file descriptors own it, and /proc/<pid>/stat gives each parent.
//
// Only the service's own process tree is searched for the socket (the children lists of its
// threads, or the parents in every stat file where the kernel keeps no children lists), so a
// stranger's connection is refused after reading a handful of descriptor tables, not every
// process's. A socket that one of ours holds is checked against every process as well: one that
// a stranger holds too is not ours alone.
//
// Whatever cannot be established counts against the peer: a socket that is not in the tables, an
// inode that no readable process holds, a parent chain that cannot be read.
class ZAV_EXPORT ZAVPeerOwner
{
public:
    // The result of the admission rule; reason says why a peer was refused.
    struct tagADMISSION
    {
        bool admitted = false;
        QList<qint64> owners;
        QString reason;
    };

    // Applies the whole rule to one accepted connection: peer is the remote end as the server
    // sees it, local the server's end. ancestor is the service's own process id.
    static tagADMISSION Check(const QHostAddress &peer, quint16 peerPort, const QHostAddress &local,
                              quint16 localPort, qint64 ancestor, const QString &procRoot = QStringLiteral("/proc"));

    // 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses.
    static bool IsLoopback(const QHostAddress &address);

    // Inode of the socket whose local end is (from, fromPort) and whose remote end is
    // (to, toPort): looked up by the kernel for the real /proc, else searched in both tables of
    // procRoot; 0 when there is none.
    static quint64 FindSocketInode(const QHostAddress &from, quint16 fromPort, const QHostAddress &to,
                                   quint16 toPort, const QString &procRoot = QStringLiteral("/proc"));
    // The same search in the text of one table ("tcp" or "tcp6" layout, told apart per line).
    static quint64 FindInodeInTable(const QByteArray &table, const QHostAddress &from, quint16 fromPort,
                                    const QHostAddress &to, quint16 toPort);

    // Every process that holds the socket among its open descriptors (only readable ones).
    static QList<qint64> FindInodeHolders(quint64 inode, const QString &procRoot = QStringLiteral("/proc"));
    // The same search among the given processes only.
    static QList<qint64> FindInodeHoldersAmong(quint64 inode, const QList<qint64> &pids,
                                               const QString &procRoot = QStringLiteral("/proc"));
    // ancestor and every process below it, ancestor first.
    static QList<qint64> Descendants(qint64 ancestor, const QString &procRoot = QStringLiteral("/proc"));
    // Parent process id from /proc/<pid>/stat; -1 when it cannot be read.
    static qint64 ParentOf(qint64 pid, const QString &procRoot = QStringLiteral("/proc"));
    // True when pid is ancestor itself or reaches it by walking up the parents.
    static bool IsSelfOrDescendant(qint64 pid, qint64 ancestor, const QString &procRoot = QStringLiteral("/proc"));
};
