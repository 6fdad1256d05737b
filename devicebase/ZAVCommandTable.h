#pragma once
#include "ZAVExport.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

// The commands of one WebSocket view: one row per command, holding its name, the vocabularies it
// belongs to and its handler, so a command is declared in one place. A view whose front ends
// speak more than one vocabulary (two generations of a page, say) declares every command once and
// picks its vocabulary when it is made; a command both vocabularies share is one row.
//
//   SetCommandTable({
//       {"get_device_status", kPlain | kPack, [this](const QJsonObject &r, const Reply &reply) { ... }},
//       {"upgrade_package", kPlain, ...},
//   }, firmPack ? kPack : kPlain);
//
// Looking a name up never throws: a name that is not there, or whose handler is empty, is not
// found, and the view answers the request with its command list.
class ZAV_EXPORT ZAVCommandTable
{
public:
    // Sends one reply to the request being handled, with the request's "SEQ" in its JSON type;
    // it writes nothing once the view is gone, so a manager may keep it and answer later.
    using Reply = std::function<void(const QJsonObject &reply)>;
    using Handler = std::function<void(const QJsonObject &request, const Reply &reply)>;
    // A set of vocabularies, one bit each; every view names its own.
    using Vocabularies = uint32_t;
    static constexpr Vocabularies kEveryVocabulary = ~Vocabularies(0);

    struct Row
    {
        QString name;
        Vocabularies vocabularies = kEveryVocabulary;
        Handler handler;
    };

    ZAVCommandTable() = default;
    ZAVCommandTable(std::initializer_list<Row> rows);

    // A later row takes its name over from earlier rows in the vocabularies the two share.
    void Add(Row row);

    // The handler of `name` in one of `vocabulary`'s vocabularies, or null when there is none.
    const Handler *Find(const QString &name, Vocabularies vocabulary = kEveryVocabulary) const;
    // Every command of `vocabulary`, each once, in ascending order (empty handlers included:
    // the command is declared, it just cannot run).
    QStringList Names(Vocabularies vocabulary = kEveryVocabulary) const;

private:
    std::vector<Row> m_rows;
};
