/*
 * Picks the parameter set for a device type and computes the 16-byte image digest in one of two
 * ways: MD5 by default, a plain byte sum for type 19.
 */
#include "upgrade_parameter.h"

#include <QCryptographicHash>

#include <cstring>

upgrade_parameter::~upgrade_parameter() = default;

void upgrade_parameter::CalcChecksum(const QByteArray &data, std::array<uint8_t, 16> &result) const
{
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    // An MD5 digest is 16 bytes, exactly what result.size() asks for.
    std::memcpy(result.data(), digest.constData(), result.size());
}

void upgrade_parameter_basic<19>::CalcChecksum(const QByteArray &data, std::array<uint8_t, 16> &result) const
{
    uint16_t sum = 0;
    // Bytes count as 0 to 255 even where char is signed, and the sum wraps at 65536: FF FF 02 adds
    // up to 0x0200, stored as 00 02.
    for (const char c : data)
        sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(c));
    result.fill(0);
    result[0] = static_cast<uint8_t>(sum & 0xFF);
    result[1] = static_cast<uint8_t>(sum >> 8);
}

std::shared_ptr<upgrade_parameter> CreateUpgradeParameter(int deviceType)
{
    switch (deviceType) {
    case 3: return std::make_shared<upgrade_parameter_basic<3>>();
    case 4: return std::make_shared<upgrade_parameter_basic<4>>();
    case 6: return std::make_shared<upgrade_parameter_basic<6>>();
    case 9: return std::make_shared<upgrade_parameter_basic<9>>();
    case 11: return std::make_shared<upgrade_parameter_basic<11>>();
    case 19: return std::make_shared<upgrade_parameter_basic<19>>();
    case 25: return std::make_shared<upgrade_parameter_basic<25>>();
    case 27: return std::make_shared<upgrade_parameter_basic<27>>();
    default: return std::make_shared<upgrade_parameter_basic<0>>();
    }
}
