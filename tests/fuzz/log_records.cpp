// Fuzzes how stored log records are read back: a log file's bytes cut into records (u16 LE plain
// length, u16 LE cipher length, cipher text) and each record deciphered under the log key; a line
// written through the real log writer and read back from the run's file; and the log folder's
// file-name test, against a character-by-character reading of the names the logger gives.
//
// Input: byte 0 picks the mode; the rest is the stored file (0), the line (1) or the name (2).
//
// The stored seeds are records under the test log key in the form tests/log/read_zavlog.py reads,
// enciphered by python3-cryptography.
#include "ZAVAes.h"
#include "ZAVKeyStore.h"
#include "ZAVLogFolder.h"
#include "ZAVLogger.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

QString LogKey()
{
    return QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("log_key")));
}

struct Record
{
    int plainLength = 0;
    QByteArray cipher;
};

// The records of a stored file, up to the first that the bytes do not hold whole.
QList<Record> SplitRecords(const QByteArray &file)
{
    QList<Record> records;
    int pos = 0;
    while (file.size() - pos >= 4) {
        const auto *p = reinterpret_cast<const uint8_t *>(file.constData() + pos);
        Record r;
        r.plainLength = p[0] | (p[1] << 8);
        const int cipherLength = p[2] | (p[3] << 8);
        if (file.size() - pos - 4 < cipherLength)
            break;
        r.cipher = file.mid(pos + 4, cipherLength);
        records << r;
        pos += 4 + cipherLength;
    }
    return records;
}

// A deciphered record never holds more than its cipher text, and both entry points agree.
QByteArray Decipher(const QByteArray &cipher, const QString &key)
{
    const QByteArray plain = AesContextDecryptWithTextKey(cipher, key);
    Check(plain.size() <= cipher.size());
    if (cipher.size() % 16 != 0 || cipher.isEmpty())
        Check(plain.isEmpty());
    const QByteArray key32 = AesContextKeyFromText(key);
    const std::string viaHex = AesContextDecryptFromHex(cipher.toHex().constData(),
                                                        reinterpret_cast<const unsigned char *>(key32.constData()));
    Check(viaHex == plain.toStdString());
    return plain;
}

void StoredFile(const QByteArray &file)
{
    const QString key = LogKey();
    for (const Record &r : SplitRecords(file)) {
        const QByteArray plain = Decipher(r.cipher, key);
        (void)plain.left(r.plainLength);
    }
}

// The writer enciphers on its own thread; the record is read back once it is whole.
void WrittenLine(const QByteArray &bytes)
{
    const QString line = QString::fromUtf8(bytes);
    const QByteArray expected = line.toUtf8();
    if (expected.isEmpty() || expected.size() > 65504)
        return;
    // Each line gets the file to itself.
    std::error_code ec;
    std::filesystem::resize_file(ZAVLogger::log_file_path.toStdString(), 0, ec);
    Check(!ec);
    ZAVLogger::DirectWrite(line);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    QList<Record> records;
    for (;;) {
        records = SplitRecords(ZAVLogger::ConstData());
        if (!records.isEmpty())
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fputs("the log writer wrote no record within 5 s\n", stderr);
            __builtin_trap();
        }
        std::this_thread::yield();
    }
    Check(records.size() == 1);
    const Record &r = records.front();
    Check(r.plainLength == expected.size());
    Check(r.cipher.size() == (expected.size() + 15) / 16 * 16 + 16);
    Check(Decipher(r.cipher, LogKey()) == expected);
}

bool Digits(const QString &s, int from, int count)
{
    if (from + count > s.size())
        return false;
    for (int i = from; i < from + count; ++i) {
        if (s.at(i) < QLatin1Char('0') || s.at(i) > QLatin1Char('9'))
            return false;
    }
    return true;
}

// "yyyy_MM_dd@HH_mm_ss.log", optionally "_<1 to 4 digits>" before ".log"; nothing else.
bool IsLoggerName(const QString &s)
{
    if (!Digits(s, 0, 4) || s.mid(4, 1) != QLatin1String("_") || !Digits(s, 5, 2) || s.mid(7, 1) != QLatin1String("_")
        || !Digits(s, 8, 2) || s.mid(10, 1) != QLatin1String("@") || !Digits(s, 11, 2)
        || s.mid(13, 1) != QLatin1String("_") || !Digits(s, 14, 2) || s.mid(16, 1) != QLatin1String("_")
        || !Digits(s, 17, 2))
        return false;
    int at = 19;
    if (s.mid(at, 1) == QLatin1String("_")) {
        int n = 0;
        while (n < 5 && Digits(s, at + 1 + n, 1))
            ++n;
        if (n < 1 || n > 4)
            return false;
        at += 1 + n;
    }
    return s.mid(at) == QLatin1String(".log");
}

void FileName(const QByteArray &bytes)
{
    const QString name = QString::fromUtf8(bytes);
    Check(ZAVLogFolder::IsLogFileName(name) == IsLoggerName(name));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("ZAV_KEYS_FILE", ZAV_FUZZ_KEYS_FILE, 0);
    // The run's log file goes to a folder of this process, removed at exit.
    static const std::string home = [] {
        char path[] = "/tmp/zav-fuzz-log-XXXXXX";
        const char *made = mkdtemp(path);
        Check(made != nullptr);
        return std::string(made);
    }();
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    std::atexit([] { QDir(QString::fromStdString(home)).removeRecursively(); });
    static QCoreApplication app(*argc, *argv);
    Check(!LogKey().isEmpty());
    ZAVLogger::CreateDebugger();
    Check(!ZAVLogger::log_file_path.isEmpty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    switch (data[0] % 3) {
    case 0:
        StoredFile(rest);
        break;
    case 1:
        WrittenLine(rest);
        break;
    default:
        FileName(rest);
        break;
    }
    return 0;
}
