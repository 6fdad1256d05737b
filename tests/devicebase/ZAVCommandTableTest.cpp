// A view's command table: which handler a name and a vocabulary reach, and the names a view
// lists for a command it cannot run.
#include "ZAVCommandTable.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr ZAVCommandTable::Vocabularies kOld = 1;
constexpr ZAVCommandTable::Vocabularies kNew = 2;

// A handler that says which row ran.
ZAVCommandTable::Handler Mark(std::vector<QString> *ran, const QString &mark)
{
    return [ran, mark](const QJsonObject &, const ZAVCommandTable::Reply &) { ran->push_back(mark); };
}

} // namespace

// One table for two vocabularies: each name reaches the row of its vocabulary, a shared row is
// one row, a name of the other vocabulary and an empty handler reach nothing (and throw nothing).
TEST(CommandTable, NamesReachTheRowOfTheirVocabulary)
{
    std::vector<QString> ran;
    const ZAVCommandTable table{
        {"status", kOld | kNew, Mark(&ran, "status")},
        {"refresh_old", kOld, Mark(&ran, "refresh_old")},
        {"refresh_new", kNew, Mark(&ran, "refresh_new")},
        {"upgrade", kOld, Mark(&ran, "upgrade old")},
        {"upgrade", kNew, Mark(&ran, "upgrade new")},
        {"declared", kNew, ZAVCommandTable::Handler()},
        {"everywhere", ZAVCommandTable::kEveryVocabulary, Mark(&ran, "everywhere")},
    };
    struct Case { const char *name; ZAVCommandTable::Vocabularies vocabulary; const char *runs; };
    const std::vector<Case> cases = {
        {"status", kOld, "status"},
        {"status", kNew, "status"},
        {"refresh_old", kOld, "refresh_old"},
        {"refresh_old", kNew, nullptr},
        {"refresh_new", kOld, nullptr},
        {"refresh_new", kNew, "refresh_new"},
        {"upgrade", kOld, "upgrade old"},
        {"upgrade", kNew, "upgrade new"},
        {"declared", kNew, nullptr},
        {"everywhere", kOld, "everywhere"},
        {"everywhere", 4, "everywhere"},
        {"unknown", kOld, nullptr},
        {"", kNew, nullptr},
        {"status", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.vocabulary));
        ran.clear();
        const ZAVCommandTable::Handler *handler = table.Find(c.name, c.vocabulary);
        ASSERT_EQ(handler != nullptr, c.runs != nullptr);
        if (!handler)
            continue;
        (*handler)(QJsonObject{{"CMD", c.name}}, ZAVCommandTable::Reply());
        EXPECT_EQ(ran, std::vector<QString>{c.runs});
    }

    // The list a view answers with: its vocabulary's names, ascending, each once, the declared
    // command without a handler included.
    EXPECT_EQ(table.Names(kOld), (QStringList{"everywhere", "refresh_old", "status", "upgrade"}));
    EXPECT_EQ(table.Names(kNew), (QStringList{"declared", "everywhere", "refresh_new", "status", "upgrade"}));
    EXPECT_EQ(table.Names(4), QStringList{"everywhere"});
    EXPECT_TRUE(ZAVCommandTable().Names().isEmpty());
    EXPECT_EQ(ZAVCommandTable().Find("status"), nullptr);
}

// A row added later takes its name over in the vocabularies it shares with earlier rows and
// leaves the earlier rows the others; a name taken over everywhere is listed once.
TEST(CommandTable, LaterRowTakesTheNameOverInSharedVocabularies)
{
    std::vector<QString> ran;
    ZAVCommandTable table{{"status", kOld | kNew, Mark(&ran, "first")}};
    table.Add({"status", kNew, Mark(&ran, "second")});
    (*table.Find("status", kOld))({}, {});
    (*table.Find("status", kNew))({}, {});
    EXPECT_EQ(ran, (std::vector<QString>{"first", "second"}));

    table.Add({"status", ZAVCommandTable::kEveryVocabulary, ZAVCommandTable::Handler()});
    EXPECT_EQ(table.Find("status", kOld), nullptr);
    EXPECT_EQ(table.Find("status", kNew), nullptr);
    EXPECT_EQ(table.Names(), QStringList{"status"});

    table.Add({"status", kOld, Mark(&ran, "third")});
    ran.clear();
    (*table.Find("status", kOld))({}, {});
    EXPECT_EQ(ran, std::vector<QString>{"third"});
    EXPECT_EQ(table.Find("status", kNew), nullptr);
    EXPECT_EQ(table.Names(), QStringList{"status"});
}
