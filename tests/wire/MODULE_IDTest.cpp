// Endpoints: id text, comparison and the order of maps keyed by endpoint.
#include "MODULE_ID.h"

#include <gtest/gtest.h>

#include <QMap>
#include <algorithm>
#include <map>
#include <vector>

namespace {
// The constructor takes only the two numbers, so name and extension are assigned afterwards;
// idText is already settled by then and depends on neither.
MODULE_ID Named(uint32_t type, uint32_t index, const char *name, uint8_t extension)
{
    MODULE_ID m(type, index);
    m.name = QString::fromLatin1(name);
    m.extension = extension;
    return m;
}
} // namespace

TEST(ModuleId, IdText)
{
    // Type and index are each written as lower-case hex padded to two digits: 10 gives 0a and 1
    // gives 01.
    EXPECT_EQ(MODULE_ID(10, 1).idText, "0x0a01");
    EXPECT_EQ(MODULE_ID(18, 4).idText, "0x1204");
    EXPECT_EQ(MODULE_ID(0, 0).idText, "0x0000");
    EXPECT_EQ(MODULE_ID(255, 127).idText, "0xff7f");
    // Two digits is a minimum width, not a limit: 256 becomes 100, which makes the text one digit
    // longer instead of wrapping to 00.
    EXPECT_EQ(MODULE_ID(256, 1).idText, "0x10001");
    EXPECT_TRUE(MODULE_ID().idText.isEmpty());

    // Starts from the default object, whose idText is empty, to show that SetId refreshes the text
    // along with both numbers.
    MODULE_ID m;
    m.SetId(3, 6);
    EXPECT_EQ(m.type, 3u);
    EXPECT_EQ(m.index, 6u);
    EXPECT_EQ(m.idText, "0x0306");
}

TEST(ModuleId, CopyKeepsEveryField)
{
    const MODULE_ID a = Named(5, 1, "gimbal", 3);
    MODULE_ID b(a);
    MODULE_ID c;
    c = a;
    for (const MODULE_ID &x : {b, c}) {
        EXPECT_EQ(x.type, 5u);
        EXPECT_EQ(x.index, 1u);
        EXPECT_EQ(x.idText, "0x0501");
        EXPECT_EQ(x.name, "gimbal");
        EXPECT_EQ(x.extension, 3);
    }
}

TEST(ModuleId, Equality)
{
    struct Case {
        MODULE_ID a, b;
        bool equal;
    };
    // The name counts only when both extensions are equal and non-zero. With 0 on both sides "x"
    // equals "y", with 2 on both it does not, and 2 against 0 differs whatever the names.
    const Case cases[] = {
        {Named(10, 1, "x", 0), Named(10, 1, "y", 0), true},
        {Named(10, 1, "x", 2), Named(10, 1, "y", 0), false},
        {Named(10, 1, "x", 2), Named(10, 1, "x", 2), true},
        {Named(10, 1, "x", 2), Named(10, 1, "y", 2), false},
        {Named(10, 1, "x", 2), Named(10, 1, "x", 3), false},
        {Named(10, 1, "", 0), Named(10, 2, "", 0), false},
        {Named(10, 1, "", 0), Named(11, 1, "", 0), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.name.toStdString() << "/" << int(c.a.extension) << " vs "
                                       << c.b.name.toStdString() << "/" << int(c.b.extension);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(ModuleId, MapOrder)
{
    std::map<MODULE_ID, int> m;
    // Keys go in from highest to lowest and each value is the expected rank, so 1, 2, 3 proves
    // sorting by type first, then index.
    m[MODULE_ID(10, 1)] = 3;
    m[MODULE_ID(3, 1)] = 2;
    m[MODULE_ID(3, 0)] = 1;
    std::vector<int> order;
    for (const auto &kv : m)
        order.push_back(kv.second);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Name outranks extension here: "a" with 9 sorts before "b" with 1, which comparing extensions
    // first would reverse.
    EXPECT_TRUE(Named(5, 1, "a", 9) < Named(5, 1, "b", 1));
    EXPECT_FALSE(Named(5, 1, "b", 1) < Named(5, 1, "a", 9));

    QMap<MODULE_ID, int> q;
    q[Named(5, 1, "b", 1)] = 2;
    q[Named(5, 1, "a", 9)] = 1;
    EXPECT_EQ(q.firstKey().name, "a");
}

// Endpoints without extension but with names (which the comparison ignores) mixed with extended
// ones: the order must stay a strict weak order agreeing with the equality, or maps keyed by
// endpoint misbehave.
TEST(ModuleId, OrderIsStrictWeakAndAgreesWithEquality)
{
    std::vector<MODULE_ID> all;
    for (uint32_t type : {4u, 5u})
        for (uint32_t index : {0u, 1u})
            for (const char *name : {"", "b", "c", "d"})
                for (uint8_t ext : {0, 1, 9})
                    all.push_back(Named(type, index, name, ext));

    for (const auto &a : all) {
        EXPECT_FALSE(a < a);
        for (const auto &b : all) {
            // Ordered maps treat two keys as the same when neither is less, so this must match
            // operator== for every pair.
            const bool equivalent = !(a < b) && !(b < a);
            ASSERT_EQ(equivalent, a == b);
            if (a < b) {
                ASSERT_FALSE(b < a);
            }
            for (const auto &c : all) {
                if (a < b && b < c) {
                    ASSERT_TRUE(a < c);
                }
                // Together with the equivalence check above, this makes "neither is less"
                // transitive, which a strict weak order requires.
                if (a == b && b == c) {
                    ASSERT_TRUE(a == c);
                }
            }
        }
    }

    // The 48 endpoints collapse to 36 keys: per (type, index), the four names with extension 0
    // share one, and four names times two extensions add eight.
    std::map<MODULE_ID, int> m;
    for (const auto &a : all)
        m[a] += 1;
    // Per (type, index): one key for every endpoint without extension, one per (name, extension).
    EXPECT_EQ(m.size(), 2u * 2u * (1u + 4u * 2u));
}
