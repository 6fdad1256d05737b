#pragma once
// A USB bus whose devices the test scripts. Only enumeration is asked of it here; opening a
// device is the transport's business and fails.
#include "ZAVUsbBackend.h"

#include <mutex>
#include <string>
#include <vector>

class FakeUsbBus : public ZAVUsbBackend
{
public:
    void Add(uint16_t vid, uint16_t pid, uint16_t bcd, const QString &port, int firstInterface = 4)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Device d;
        d.vid = vid;
        d.pid = pid;
        d.bcdDevice = bcd;
        d.firstInterface = firstInterface;
        d.portPath = port;
        d.location = QStringLiteral("1-%1").arg(m_devices.size() + 2);
        d.token = reinterpret_cast<const void *>(m_devices.size() + 1);
        m_devices.push_back(d);
    }
    void RemovePort(const QString &port)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
            if (it->portPath == port) {
                m_devices.erase(it);
                return;
            }
        }
    }
    // Changes whenever a device comes or goes, as the kernel's device list would.
    QByteArray Fingerprint()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        QByteArray out;
        for (const Device &d : m_devices)
            out += d.portPath.toLatin1() + '=' + QByteArray::number(quintptr(d.token)) + ';';
        return out;
    }
    // What the finder asked for, in order: "refresh" and "devices".
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    void Refresh()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back("refresh");
    }

    std::vector<Device> Devices() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back("devices");
        return m_devices;
    }
    Handle Open(const Device &) override { return nullptr; }
    int ActiveConfiguration(Handle) override { return -1; }
    int SetConfiguration(Handle, int) override { return -1; }
    int ClaimInterface(Handle, int) override { return -1; }
    int ReleaseInterface(Handle, int) override { return -1; }
    int Close(Handle) override { return 0; }
    int BulkRead(Handle, int, char *, int, int) override { return -1; }
    int BulkWrite(Handle, int, const char *, int, int) override { return -1; }
    QString LastError() override { return QStringLiteral("no device"); }

private:
    std::mutex m_lock;
    std::vector<Device> m_devices;
    std::vector<std::string> m_calls;
};
