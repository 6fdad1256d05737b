#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <cstdint>
#include <memory>

// One typed value whose type is known only at run time: a field of a pushed record, a value of a
// device parameter. The type comes as a code (device replies) or a name (template lines, through
// TypeNameToIndex). Numbers are held in the host's little-endian order, so data() is their wire
// image. assign_bytes reads byte_size() bytes: the caller makes sure they are there (ByteCursor).
class ZAV_EXPORT value_wrapper
{
public:
    virtual ~value_wrapper();
    // Both assigns answer whether the value changed; the first assignment always counts.
    virtual bool assign_bytes(const void *src) = 0;
    virtual bool assign_text(const QString &text) = 0;
    virtual QString to_text() const = 0;
    virtual double to_double() const = 0;
    virtual QJsonArray to_json_array() const = 0;
    virtual int byte_size() const = 0;
    virtual void set_length(int n) = 0;
    virtual int type_code() const = 0;
    virtual QString type_name() const = 0;
    virtual void set(double x) = 0;
    virtual void set(uint32_t u) = 0;
    virtual void set(int32_t i) = 0;
    virtual const void *data() const = 0;
    virtual uint64_t to_uint64() const = 0;
};

// Codes 0-9: the numbers; 10 a byte string, 11 a byte array. Any other code (the -1 of an
// unknown type name included) gives an unsigned 32-bit value.
ZAV_EXPORT std::shared_ptr<value_wrapper> make_value_wrapper(unsigned int code);

template <typename T>
class ZAV_EXPORT value_wrapper_template : public value_wrapper
{
public:
    bool assign_bytes(const void *src) override;
    bool assign_text(const QString &text) override;
    QString to_text() const override;
    double to_double() const override { return static_cast<double>(value); }
    QJsonArray to_json_array() const override { return QJsonArray(); }
    int byte_size() const override { return int(sizeof(T)); }
    void set_length(int) override {}
    int type_code() const override;
    QString type_name() const override;
    void set(double x) override;
    void set(uint32_t u) override { value = static_cast<T>(u); }
    void set(int32_t i) override { value = static_cast<T>(i); }
    const void *data() const override { return &value; }
    uint64_t to_uint64() const override;

    T value{};
    bool unset = true;

private:
    bool Store(T next);
};

// The common part of the byte-holding kinds: they have no number, so every numeric view is 0
// and every numeric set is ignored.
class ZAV_EXPORT bytes_wrapper : public value_wrapper
{
public:
    double to_double() const override { return 0.0; }
    void set_length(int n) override { length = n; }
    QString type_name() const override { return QString(); }
    void set(double) override {}
    void set(uint32_t) override {}
    void set(int32_t) override {}
    const void *data() const override { return bytes.constData(); }
    uint64_t to_uint64() const override { return 0; }

    QByteArray bytes;
    int length = 0;
};

class ZAV_EXPORT string_wrapper : public bytes_wrapper
{
public:
    bool assign_bytes(const void *src) override;
    bool assign_text(const QString &text) override;
    QString to_text() const override;
    QJsonArray to_json_array() const override { return QJsonArray(); }
    int byte_size() const override;
    int type_code() const override { return 10; }
};

class ZAV_EXPORT array_wrapper : public bytes_wrapper
{
public:
    bool assign_bytes(const void *src) override;
    bool assign_text(const QString &) override { return false; }
    QString to_text() const override { return QString(); }
    QJsonArray to_json_array() const override;
    int byte_size() const override { return bytes.size(); }
    int type_code() const override { return 11; }
};
