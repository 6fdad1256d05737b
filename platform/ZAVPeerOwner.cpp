#include "ZAVPeerOwner.h"

#include <QFile>
#include <QMultiHash>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A parent chain longer than this is a loop in a damaged table, not a process tree.
constexpr int kMaxChainLength = 4096;

// Reads a /proc file completely; these files report size 0, so QFile::readAll on an unbuffered
// handle is the reliable way.
bool ReadProcFile(const QString &path, QByteArray *content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    *content = file.readAll();
    return true;
}

// IPv4-mapped IPv6 addresses name the same peer as their IPv4 form.
QHostAddress Normalized(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (ok)
        return QHostAddress(v4);
    return address;
}

bool IsHex(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The kernel prints each 32-bit word of the address as the number it holds in host byte order,
// so copying the parsed number back into memory yields the address bytes in network order.
bool ParseEndpoint(const QByteArray &field, QHostAddress *address, quint16 *port)
{
    const int colon = field.indexOf(':');
    if (colon < 0)
        return false;
    const QByteArray hexAddress = field.left(colon);
    const QByteArray hexPort = field.mid(colon + 1);
    if (!IsHex(hexAddress) || !IsHex(hexPort) || hexPort.size() > 4)
        return false;
    if (hexAddress.size() != 8 && hexAddress.size() != 32)
        return false;
    quint8 bytes[16] = {};
    const int words = hexAddress.size() / 8;
    for (int i = 0; i < words; ++i) {
        bool ok = false;
        const quint32 word = hexAddress.mid(i * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        std::memcpy(bytes + i * 4, &word, sizeof(word));
    }
    bool ok = false;
    *port = static_cast<quint16>(hexPort.toUInt(&ok, 16));
    if (!ok)
        return false;
    if (words == 1) {
        const quint32 v4 = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | bytes[3];
        *address = QHostAddress(v4);
    } else {
        *address = QHostAddress(bytes);
    }
    return true;
}

bool AllDigits(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

// TCP_LISTEN in the kernel's state numbering.
constexpr quint8 kListenState = 10;

// Asks the kernel for the one socket whose local end is (from, fromPort) and whose remote end is
// (to, toPort): a single lookup in its connection table, where reading /proc/net/tcp walks every
// socket of the machine (thousands in TIME_WAIT while refused clients keep coming). The inode,
// 0 when there is no such socket, -1 when the kernel cannot be asked this way.
qint64 AskKernelForInode(const QHostAddress &from, quint16 fromPort, const QHostAddress &to, quint16 toPort)
{
    const QHostAddress local = Normalized(from);
    const QHostAddress remote = Normalized(to);
    const bool v4 = local.protocol() == QAbstractSocket::IPv4Protocol;
    if (v4 != (remote.protocol() == QAbstractSocket::IPv4Protocol))
        return 0;

    struct Request
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request;
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(fromPort);
    request.body.id.idiag_dport = htons(toPort);
    if (v4) {
        const quint32 src = htonl(local.toIPv4Address());
        const quint32 dst = htonl(remote.toIPv4Address());
        std::memcpy(request.body.id.idiag_src, &src, sizeof(src));
        std::memcpy(request.body.id.idiag_dst, &dst, sizeof(dst));
    } else {
        const Q_IPV6ADDR src = local.toIPv6Address();
        const Q_IPV6ADDR dst = remote.toIPv6Address();
        std::memcpy(request.body.id.idiag_src, src.c, sizeof(src.c));
        std::memcpy(request.body.id.idiag_dst, dst.c, sizeof(dst.c));
    }
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    qint64 result = -1;
    if (sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) == ssize_t(sizeof(request))) {
        char buffer[8192];
        ssize_t n;
        do {
            n = recv(fd, buffer, sizeof(buffer), 0);
        } while (n < 0 && errno == EINTR);
        // An exact lookup is answered with one message: the socket, or an error.
        nlmsghdr header;
        if (n >= ssize_t(NLMSG_HDRLEN)) {
            std::memcpy(&header, buffer, sizeof(header));
            const size_t length = std::min(size_t(header.nlmsg_len), size_t(n));
            if (header.nlmsg_type == NLMSG_ERROR && length >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                nlmsgerr error;
                std::memcpy(&error, buffer + NLMSG_HDRLEN, sizeof(error));
                // No such socket: a definite answer. Anything else: ask the tables instead.
                result = error.error == -ENOENT ? 0 : -1;
            } else if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && length >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                inet_diag_msg found;
                std::memcpy(&found, buffer + NLMSG_HDRLEN, sizeof(found));
                // The lookup falls back to a listening socket on the same port; that is no peer.
                result = found.idiag_state == kListenState ? 0 : qint64(found.idiag_inode);
            }
        }
    }
    close(fd);
    return result;
}

} // namespace

bool ZAVPeerOwner::IsLoopback(const QHostAddress &address)
{
    return Normalized(address).isLoopback();
}

quint64 ZAVPeerOwner::FindInodeInTable(const QByteArray &table, const QHostAddress &from, quint16 fromPort,
                                       const QHostAddress &to, quint16 toPort)
{
    const QHostAddress wantFrom = Normalized(from);
    const QHostAddress wantTo = Normalized(to);
    const QList<QByteArray> lines = table.split('\n');
    // The first line is the column header.
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 10)
            continue;
        QHostAddress localAddress, remoteAddress;
        quint16 localPort = 0, remotePort = 0;
        if (!ParseEndpoint(fields.at(1), &localAddress, &localPort)
            || !ParseEndpoint(fields.at(2), &remoteAddress, &remotePort))
            continue;
        if (localPort != fromPort || remotePort != toPort)
            continue;
        if (Normalized(localAddress) != wantFrom || Normalized(remoteAddress) != wantTo)
            continue;
        bool ok = false;
        const quint64 inode = fields.at(9).toULongLong(&ok);
        // Sockets in TIME_WAIT keep their line but no longer have an inode.
        if (ok && inode != 0)
            return inode;
    }
    return 0;
}

quint64 ZAVPeerOwner::FindSocketInode(const QHostAddress &from, quint16 fromPort, const QHostAddress &to,
                                      quint16 toPort, const QString &procRoot)
{
    // The kernel answers for its own tables only, not for a copy of them elsewhere.
    if (procRoot == QLatin1String("/proc")) {
        const qint64 inode = AskKernelForInode(from, fromPort, to, toPort);
        if (inode >= 0)
            return quint64(inode);
    }
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        QByteArray content;
        if (!ReadProcFile(procRoot + QLatin1String(table), &content))
            continue;
        const quint64 inode = FindInodeInTable(content, from, fromPort, to, toPort);
        if (inode != 0)
            return inode;
    }
    return 0;
}

namespace {

// The numeric entries of a folder (process ids of /proc, thread ids of a task folder).
QList<qint64> NumericEntries(const QByteArray &path)
{
    QList<qint64> out;
    DIR *dir = opendir(path.constData());
    if (!dir)
        return out;
    while (dirent *entry = readdir(dir)) {
        if (AllDigits(entry->d_name))
            out.append(QByteArray(entry->d_name).toLongLong());
    }
    closedir(dir);
    return out;
}

// True when one of the process's descriptors is the socket (link text "socket:[inode]").
bool HoldsSocket(const QByteArray &root, qint64 pid, const QByteArray &wanted)
{
    const QByteArray fdPath = root + '/' + QByteArray::number(pid) + "/fd";
    DIR *fdDir = opendir(fdPath.constData());
    // Processes of other users cannot be read; they cannot be counted as ours either.
    if (!fdDir)
        return false;
    bool holds = false;
    while (dirent *fd = readdir(fdDir)) {
        if (!AllDigits(fd->d_name))
            continue;
        char target[64];
        const QByteArray linkPath = fdPath + '/' + QByteArray(fd->d_name);
        const ssize_t n = readlink(linkPath.constData(), target, sizeof(target) - 1);
        if (n > 0 && QByteArray(target, int(n)) == wanted) {
            holds = true;
            break;
        }
    }
    closedir(fdDir);
    return holds;
}

} // namespace

QList<qint64> ZAVPeerOwner::FindInodeHolders(quint64 inode, const QString &procRoot)
{
    if (inode == 0)
        return {};
    return FindInodeHoldersAmong(inode, NumericEntries(QFile::encodeName(procRoot)), procRoot);
}

QList<qint64> ZAVPeerOwner::FindInodeHoldersAmong(quint64 inode, const QList<qint64> &pids, const QString &procRoot)
{
    QList<qint64> holders;
    if (inode == 0)
        return holders;
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + "]";
    const QByteArray root = QFile::encodeName(procRoot);
    for (qint64 pid : pids) {
        if (HoldsSocket(root, pid, wanted))
            holders.append(pid);
    }
    return holders;
}

QList<qint64> ZAVPeerOwner::Descendants(qint64 ancestor, const QString &procRoot)
{
    const QByteArray root = QFile::encodeName(procRoot);
    QList<qint64> tree{ancestor};
    QByteArray probe;
    const bool childrenLists =
        ReadProcFile(procRoot + '/' + QString::number(ancestor) + "/task/" + QString::number(ancestor) + "/children", &probe);
    if (childrenLists) {
        // Each thread lists the children it started; the children of a thread that has ended
        // since are listed under another thread of the same process.
        for (int i = 0; i < tree.size() && tree.size() < kMaxChainLength; ++i) {
            const QByteArray taskPath = root + '/' + QByteArray::number(tree.at(i)) + "/task";
            for (qint64 tid : NumericEntries(taskPath)) {
                QByteArray children;
                if (!ReadProcFile(QFile::decodeName(taskPath + '/' + QByteArray::number(tid) + "/children"), &children))
                    continue;
                for (const QByteArray &child : children.simplified().split(' ')) {
                    bool ok = false;
                    const qint64 pid = child.toLongLong(&ok);
                    if (ok && pid > 0 && !tree.contains(pid))
                        tree.append(pid);
                }
            }
        }
        return tree;
    }
    // Without children lists: every process's parent, then the tree below the ancestor.
    QMultiHash<qint64, qint64> childrenOf;
    for (qint64 pid : NumericEntries(root)) {
        const qint64 parent = ParentOf(pid, procRoot);
        if (parent > 0 && parent != pid)
            childrenOf.insert(parent, pid);
    }
    for (int i = 0; i < tree.size() && tree.size() < kMaxChainLength; ++i) {
        for (qint64 child : childrenOf.values(tree.at(i))) {
            if (!tree.contains(child))
                tree.append(child);
        }
    }
    return tree;
}

qint64 ZAVPeerOwner::ParentOf(qint64 pid, const QString &procRoot)
{
    QByteArray stat;
    if (!ReadProcFile(procRoot + '/' + QString::number(pid) + "/stat", &stat))
        return -1;
    // "pid (comm) state ppid ...": comm may itself hold blanks and parentheses, so the fields
    // after it are counted from the last closing parenthesis.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 2)
        return -1;
    bool ok = false;
    const qint64 parent = fields.at(1).toLongLong(&ok);
    return ok && parent >= 0 ? parent : -1;
}

bool ZAVPeerOwner::IsSelfOrDescendant(qint64 pid, qint64 ancestor, const QString &procRoot)
{
    for (int step = 0; step < kMaxChainLength; ++step) {
        if (pid == ancestor)
            return true;
        // Process 1 and the kernel's own threads (parent 0) end every chain.
        if (pid <= 1)
            return false;
        pid = ParentOf(pid, procRoot);
        if (pid < 0)
            return false;
    }
    return false;
}

ZAVPeerOwner::tagADMISSION ZAVPeerOwner::Check(const QHostAddress &peer, quint16 peerPort, const QHostAddress &local,
                                               quint16 localPort, qint64 ancestor, const QString &procRoot)
{
    tagADMISSION result;
    if (!IsLoopback(peer)) {
        result.reason = QStringLiteral("peer %1 is not a loopback address").arg(peer.toString());
        return result;
    }
    // The peer's own socket has the peer's address as its local end and ours as its remote end.
    const quint64 inode = FindSocketInode(peer, peerPort, local, localPort, procRoot);
    if (inode == 0) {
        result.reason = QStringLiteral("socket of peer %1:%2 not found").arg(peer.toString()).arg(peerPort);
        return result;
    }
    // Strangers are refused after a look at our own tree only.
    if (FindInodeHoldersAmong(inode, Descendants(ancestor, procRoot), procRoot).isEmpty()) {
        result.reason = QStringLiteral("the holder of socket %1 is neither the service nor one of its descendants").arg(inode);
        return result;
    }
    result.owners = FindInodeHolders(inode, procRoot);
    if (result.owners.isEmpty()) {
        result.reason = QStringLiteral("owner of socket %1 not found").arg(inode);
        return result;
    }
    // A socket held by several processes (inherited, passed on) is ours only when all of them are.
    for (qint64 owner : result.owners) {
        if (!IsSelfOrDescendant(owner, ancestor, procRoot)) {
            result.reason = QStringLiteral("process %1 is neither the service nor one of its descendants").arg(owner);
            return result;
        }
    }
    result.admitted = true;
    return result;
}
