#pragma once
// Reads back the records of a run's log file (plain length, cipher length, cipher text under the
// log key) so a test can see which lines reached the file and in which order.
#include "ZAVAes.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace zavtest {

inline QList<QByteArray> DecodeLogRecords(const QByteArray &file)
{
    QList<QByteArray> lines;
    const QString key = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("log_key")));
    int pos = 0;
    while (pos + 4 <= file.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(file.constData() + pos);
        const int plainLength = p[0] | (p[1] << 8);
        const int cipherLength = p[2] | (p[3] << 8);
        if (pos + 4 + cipherLength > file.size())
            break;
        const QByteArray plain = AesContextDecryptWithTextKey(file.mid(pos + 4, cipherLength), key);
        lines.append(plain.left(plainLength));
        pos += 4 + cipherLength;
    }
    return lines;
}

// Records of this run's log that contain text. The writer is asynchronous: waits up to timeoutMs
// for at least one.
inline QList<QByteArray> LogLinesWith(const QByteArray &text, int timeoutMs = 10000)
{
    ZAVLogger::CreateDebugger();
    QList<QByteArray> found;
    WaitFor([&]() {
        found.clear();
        for (const QByteArray &line : DecodeLogRecords(ZAVLogger::ConstData())) {
            if (line.contains(text))
                found << line;
        }
        return !found.isEmpty();
    }, timeoutMs);
    return found;
}

inline bool HasLogLine(const QByteArray &text, int timeoutMs = 10000)
{
    return !LogLinesWith(text, timeoutMs).isEmpty();
}

} // namespace zavtest
