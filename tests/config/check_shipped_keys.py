#!/usr/bin/env python3
"""Holds the shipped keys file to the keys the code reads.

Every key the programs read goes through ZAVKeyStore (Key, Has, Missing), directly or through a
small reader of its own that takes the key's name as a parameter (a "Setting(name)", a list
reader, a base address reader). This check follows the code rather than a list that would drift:
it finds every ZAVKeyStore call in the sources, works out the names it may be given (a literal, a
named constant or array, a local variable, a function that returns names, both sides of a choice)
and, where the name is a parameter of the function around the call, takes that function as a
reader too and follows its callers in the same way. A name it cannot work out is an error of its
own: the call must then name its key plainly or get a row in COMPUTED.

Usage: check_shipped_keys.py <source root>   exits 1 and lists every key that the code reads and
                                              config/defaultkeys.ini does not hold, and every
                                              read whose key the check cannot work out
       check_shipped_keys.py --self-test      proves on a small tree that both are caught
       check_shipped_keys.py --list <root>    prints the keys found, one a line, with a place
"""
import os
import re
import sys
import tempfile

# Folders whose sources are the programs' (tests and benchmarks set keys of their own).
SOURCE_FOLDERS = ["ZAVLib", "devicebase", "log", "account", "service", "plugins", "platform", "launcher",
                  "logwin"]
SOURCE_SUFFIXES = (".h", ".cpp")
KEYS_FILE = "config/defaultkeys.ini"

# Key names that the code makes from a pattern ("name_%1".arg(n)): pattern -> (the file that
# makes them, the names it makes). A "{kCount}" stands for 0 to the constant kCount less one. The
# pattern must still be in that file, so a change there fails the check until its row is looked
# at again.
COMPUTED = {
    "link_scramble_key_%1": ("ZAVLib/ZAVBusiness/link/command_basic.cpp",
                             ["link_scramble_key_3", "link_scramble_key_15"]),
    "firm_register_server_url_%1": ("ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmRegisterServiceAgent.cpp",
                                    "firm_register_server_url_{kServerCount}"),
}

# Wrappers around a name that leave the name as it is.
PASS_THROUGH = ["QStringLiteral", "QLatin1String", "QString::fromLatin1", "QString::fromUtf8", "QByteArray",
                "QString", "QString::fromLocal8Bit"]

STRING = r'"(?:[^"\\]|\\.)*"'
IDENT = r'[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*'


class Unresolved(Exception):
    pass


class Param(int):
    """A name that is the function's parameter of this position."""


TOKENS = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|//[^\n]*|/\*.*?\*/', re.S)


def strip_comments(text):
    """The source without comments, strings kept, every offset the same (comments become spaces)."""
    def blank(m):
        token = m.group(0)
        if token.startswith(("//", "/*")):
            return re.sub(r"[^\n]", " ", token)
        return token
    return TOKENS.sub(blank, text)


def closing(text, open_at):
    """Index of the bracket that closes the one at open_at (strings skipped)."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = []
    i = open_at
    while i < len(text):
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            continue
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")}]":
            if not stack or stack.pop() != c:
                return -1
            if not stack:
                return i
        i += 1
    return -1


def split_top(text, sep=","):
    """The parts of text at top-level separators."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            continue
        if c in "([{<":
            depth += 1 if c != "<" or re.match(r"<\s*[\w:]", text[i:]) else 0
        elif c in ")]}>":
            depth -= 1 if c != ">" or depth > 0 else 0
        elif c == sep and depth == 0:
            if sep == ":" and (text[i + 1:i + 2] == ":" or text[i - 1:i] == ":"):
                i += 1
                continue
            parts.append(text[start:i])
            start = i + 1
        i += 1
    parts.append(text[start:])
    return [p.strip() for p in parts]


def literal_value(text):
    return bytes(text[1:-1], "utf-8").decode("unicode_escape")


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = {}
        for folder in SOURCE_FOLDERS:
            for base, _, names in os.walk(os.path.join(root, folder)):
                for name in sorted(names):
                    if name.endswith(SOURCE_SUFFIXES):
                        path = os.path.join(base, name)
                        rel = os.path.relpath(path, root)
                        with open(path, encoding="utf-8", errors="replace") as f:
                            self.files[rel] = strip_comments(f.read())
        self.keys = {}          # key -> first place it is read
        self.problems = []      # reads whose key cannot be worked out
        self.readers_done = set()
        self._functions = {}
        self._namespaces = {}

    # -- where things are ------------------------------------------------------------------------

    @staticmethod
    def line_of(text, pos):
        return text.count("\n", 0, pos) + 1

    def place(self, rel, pos):
        return "%s:%d" % (rel, self.line_of(self.files[rel], pos))

    def functions(self, rel):
        """(name, parameter names, body start, body end) of every function definition of a file."""
        if rel in self._functions:
            return self._functions[rel]
        text = self.files[rel]
        found = []
        for m in re.finditer(r"(?m)^[ \t]*(?:[\w:<>,*&]+[ \t*&]+)*(" + IDENT + r")\s*\(", text):
            name = m.group(1)
            if name.split("::")[-1] in ("if", "for", "while", "switch", "return", "sizeof", "catch"):
                continue
            open_at = m.end() - 1
            close_at = closing(text, open_at)
            if close_at < 0:
                continue
            after = re.match(r"\s*(?:const\s*)?(?:override\s*)?(?:noexcept\s*)?(?::[^{;]*)?\{", text[close_at + 1:])
            if not after:
                continue
            body = close_at + 1 + after.end() - 1
            params = []
            for p in split_top(text[open_at + 1:close_at]):
                p = p.split("=")[0].strip()
                pm = re.search(r"(\w+)\s*(?:\[\s*\d*\s*\])?$", p)
                if pm and p:
                    params.append(pm.group(1))
            found.append((name, params, body, closing(text, body)))
        self._functions[rel] = found
        return found

    def function_around(self, rel, pos):
        """(name, parameter names, body start) of the innermost function definition that holds pos."""
        best = None
        for name, params, body, end in self.functions(rel):
            if body < pos < end and (best is None or body > best[2]):
                best = (name, params, body)
        return best

    # -- names -----------------------------------------------------------------------------------

    def constant(self, name, rel):
        """The literal or array of literals that a named constant stands for, or None."""
        short = name.split("::")[-1]
        order = [rel] + [r for r in self.files if r != rel]
        for r in order:
            text = self.files[r]
            m = re.search(r"\b" + re.escape(short) + r"\s*(?:\[\s*\d*\s*\])?\s*=\s*(" + STRING + r")\s*;", text)
            if m:
                return [literal_value(m.group(1))]
            m = re.search(r"\b" + re.escape(short) + r"\s*\[\s*\d*\s*\]\s*=\s*\{", text)
            if m:
                end = closing(text, m.end() - 1)
                return [literal_value(s) for s in re.findall(STRING, text[m.end():end])]
        return None

    def returned_names(self, name, rel):
        """The literals a function returns, for a name that is the result of a call."""
        short = name.split("::")[-1]
        order = [rel] + [r for r in self.files if r != rel]
        for r in order:
            text = self.files[r]
            for m in re.finditer(r"\b" + re.escape(short) + r"\s*\([^;{}]*\)\s*(?:const\s*)?\{", text):
                end = closing(text, m.end() - 1)
                body = text[m.end():end]
                found = []
                for ret in re.finditer(r"\breturn\b([^;]*);", body):
                    found += [literal_value(s) for s in re.findall(STRING, ret.group(1))]
                if found:
                    return found
        return None

    def expand(self, names):
        """Names with the patterns among them replaced by the names they make."""
        out = []
        for name in names:
            if isinstance(name, Param) or "%" not in name:
                out.append(name)
                continue
            if name not in COMPUTED:
                raise Unresolved("the pattern %r makes names that COMPUTED does not list" % name)
            file, made = COMPUTED[name]
            if name not in self.files.get(file, ""):
                raise Unresolved("the COMPUTED row of %r names %s, which no longer holds it" % (name, file))
            if isinstance(made, str):
                m = re.search(r"\{(\w+)\}", made)
                made = [made.replace(m.group(0), str(i)) for i in range(self.constant_number(m.group(1)))]
            out += made
        return out

    def constant_number(self, name):
        for text in self.files.values():
            m = re.search(r"\b" + name + r"\s*=\s*(\d+)\s*;", text)
            if m:
                return int(m.group(1))
        raise Unresolved("no number for " + name)

    def resolve(self, expr, rel, pos, depth=0):
        """The names the expression may be; a Param among them where it is a parameter of the
        function around pos."""
        if depth > 12:
            raise Unresolved(expr)
        expr = expr.strip()
        while True:
            m = re.match(r"^(" + "|".join(re.escape(w) for w in PASS_THROUGH) + r")\s*\(", expr)
            if m and closing(expr, m.end() - 1) == len(expr) - 1:
                expr = expr[m.end():-1].strip()
                continue
            if expr.startswith("(") and closing(expr, 0) == len(expr) - 1:
                expr = expr[1:-1].strip()
                continue
            break
        if re.fullmatch(STRING, expr):
            return [literal_value(expr)]
        if expr in ("nullptr", "NULL"):
            return []
        around = self.function_around(rel, pos)
        # A name made from a pattern: the names its COMPUTED row lists.
        m = re.fullmatch(r"(?:QStringLiteral|QLatin1String|QString)?\s*\(?\s*(" + STRING + r")\s*\)?\s*\.arg\(.*\)", expr, re.S)
        if m:
            return self.expand([literal_value(m.group(1))])
        # A choice between names: every side (a choice may hold another).
        parts = split_top(expr, "?")
        if len(parts) >= 2:
            rest = "?".join(parts[1:])
            sides = split_top(rest, ":")
            if len(sides) >= 2:
                return (self.resolve(sides[0], rel, pos, depth + 1) +
                        self.resolve(":".join(sides[1:]), rel, pos, depth + 1))
        # A field of a table row: that field of every row of every table of the row's type.
        m = re.fullmatch(r"(\w+)\s*(?:\.|->)\s*(\w+)", expr)
        if m and around:
            values = self.table_field(m.group(1), m.group(2), rel, around[2], pos)
            if values is not None:
                return values
            raise Unresolved(expr)
        # An element of a named array: every element.
        m = re.fullmatch(r"(" + IDENT + r")\s*\[[^\]]*\]", expr)
        if m:
            values = self.constant(m.group(1), rel)
            if values:
                return values
            raise Unresolved(expr)
        # The result of a call with no name among its arguments: what the function returns.
        m = re.fullmatch(r"(" + IDENT + r")\s*\((.*)\)", expr, re.S)
        if m and not re.search(STRING, m.group(2)):
            values = self.returned_names(m.group(1), rel)
            if values:
                return self.expand(values)
            raise Unresolved(expr)
        m = re.fullmatch(IDENT, expr)
        if not m:
            raise Unresolved(expr)
        if around and "::" not in expr and expr in around[1]:
            return [Param(around[1].index(expr))]
        if around:
            text = self.files[rel]
            body = text[around[2]:pos]
            # A local name: its last declaration before the read.
            decls = list(re.finditer(r"(?:\b[\w:<>]+[\s*&]+|\bauto\s+)" + re.escape(expr) +
                                     r"\s*(=\s*([^;]+);|\((.*?)\)\s*;|\{(.*?)\}\s*;|:\s*([^)]+)\))", body, re.S))
            if decls:
                d = decls[-1]
                start = around[2] + d.start()
                if d.group(2) is not None:
                    return self.resolve(d.group(2), rel, start, depth + 1)
                if d.group(3) is not None:
                    return self.resolve(d.group(3), rel, start, depth + 1)
                if d.group(4) is not None:
                    out = []
                    for element in split_top(d.group(4)):
                        out += self.resolve(element, rel, start, depth + 1)
                    return out
                if d.group(5) is not None:  # a range-for over a list
                    source = d.group(5).strip()
                    if source.startswith("{"):
                        return [literal_value(s) for s in re.findall(STRING, source)]
                    return self.resolve(source, rel, start, depth + 1)
        values = self.constant(expr, rel)
        if values:
            return values
        raise Unresolved(expr)

    def table_field(self, var, field, rel, body, pos):
        """The values of field in every row of every table of the type of var, a range-for
        variable over such a table; None when var is no such variable."""
        text = self.files[rel]
        loops = list(re.finditer(r"for\s*\(\s*(?:const\s+)?(" + IDENT + r")\s*&?\s*" + re.escape(var) + r"\s*:",
                                 text[body:pos]))
        if not loops:
            return None
        row_type = loops[-1].group(1).split("::")[-1]
        index = None
        for other in self.files.values():
            m = re.search(r"\bstruct\s+" + re.escape(row_type) + r"\s*\{", other)
            if not m:
                continue
            fields = []
            for decl in split_top(other[m.end():closing(other, m.end() - 1)], ";"):
                if decl and "(" not in decl and not decl.startswith("static"):
                    fields.append(re.search(r"(\w+)\s*(?:=[^,]*)?$", decl).group(1))
            if field in fields:
                index = fields.index(field)
                break
        if index is None:
            return None
        values = []
        table = re.compile(r"(?:\b" + re.escape(row_type) + r"\s+\w+\s*\[\s*\w*\s*\]\s*=\s*|"
                           r"<\s*(?:\w+::)*" + re.escape(row_type) + r"\s*(?:,[^>]*)?>\s*\w+\s*=?\s*)\{")
        for other in self.files.values():
            for m in table.finditer(other):
                start = m.end() - 1
                inner = other[start + 1:closing(other, start)].strip()
                # std::array's rows stand in a second pair of braces.
                if inner.startswith("{") and closing(inner, 0) == len(inner) - 1 and inner[1:].lstrip().startswith("{"):
                    inner = inner[1:-1]
                for row in split_top(inner):
                    if not row.startswith("{"):
                        continue
                    cells = split_top(row[1:closing(row, 0)])
                    if index < len(cells) and re.fullmatch(STRING, cells[index]):
                        values.append(literal_value(cells[index]))
        return values

    # -- reads -----------------------------------------------------------------------------------

    def calls(self, name, rel_filter):
        """(rel, position of the call, its argument text) of every call of name."""
        short = name.split("::")[-1]
        pattern = re.compile(r"\b" + re.escape(short) + r"\s*\(")
        qualified = re.compile(r"(?:^|[^\w.>:])((?:\w+::)*\w+)::$")
        for rel, text in self.files.items():
            if not rel_filter(rel) or short not in text:
                continue
            for m in pattern.finditer(text):
                prefix = text[max(0, m.start() - 120):m.start()]
                if re.search(r"(?:\.|->)\s*$", prefix):
                    continue  # a member of some object, not this function
                q = qualified.search(prefix)
                qualifier = q.group(1).split("::")[-1] if q else None
                if "::" in name and qualifier and qualifier != name.rsplit("::", 1)[0].split("::")[-1]:
                    continue
                if "::" in name and not qualifier and not self.may_call_unqualified(name, rel):
                    continue
                if "::" not in name and qualifier:
                    continue
                # A definition or declaration is no call.
                start = m.start() - (len(q.group(1)) + 2 if q else 0)
                line_start = text.rfind("\n", 0, start) + 1
                head = text[line_start:start]
                if re.search(r"(?:^|[\s*&])(?:[\w:<>]+[\s*&]+)$", head) and not re.search(r"(return|=|\(|,|!|&&|\|\||\?|:)\s*$", head):
                    continue
                close = closing(text, m.end() - 1)
                if close < 0:
                    continue
                yield rel, m.start(), text[m.end():close]

    def may_call_unqualified(self, name, rel):
        """Whether a file may call the member or namespace function name without its qualifier:
        a namespace's function inside that namespace (or under "using namespace"), a class's in
        the files that define its members or see its header (members of derived classes)."""
        qualifier = name.rsplit("::", 1)[0].split("::")[-1]
        text = self.files[rel]
        if re.search(r"namespace\s+" + re.escape(qualifier) + r"\b", text):
            return True
        if self.is_namespace(qualifier):
            return bool(re.search(r"using\s+namespace\s+(?:\w+::)*" + re.escape(qualifier) + r"\s*;", text))
        if re.search(r"\b" + re.escape(qualifier) + r"::", text):
            return True
        return qualifier + ".h" in self.includes(rel)

    def is_namespace(self, name):
        if name not in self._namespaces:
            self._namespaces[name] = any(
                re.search(r"\bnamespace\s+" + re.escape(name) + r"\s*\{", t) for t in self.files.values()) and not any(
                re.search(r"\b(?:class|struct)\s+(?:ZAV_EXPORT\s+)?" + re.escape(name) + r"\b[^;]*\{", t)
                for t in self.files.values())
        return self._namespaces[name]

    def includes(self, rel):
        """Base names of every header of the tree that the file includes, directly or not."""
        if not hasattr(self, "_by_name"):
            self._by_name = {}
            for r in self.files:
                self._by_name.setdefault(os.path.basename(r), r)
            self._includes = {}
        if rel in self._includes:
            return self._includes[rel]
        seen = set()
        todo = [rel]
        while todo:
            text = self.files.get(todo.pop(), "")
            for header in re.findall(r'#include\s*"([^"]+)"', text):
                base = os.path.basename(header)
                if base not in seen:
                    seen.add(base)
                    if base in self._by_name:
                        todo.append(self._by_name[base])
        self._includes[rel] = seen
        return seen

    def follow(self, reader, index, scope):
        """Every read through reader, whose parameter index names the key."""
        if (reader, index, scope) in self.readers_done:
            return
        self.readers_done.add((reader, index, scope))
        for rel, pos, args in self.calls(reader, scope):
            parts = split_top(args)
            if index >= len(parts) or not parts[index]:
                continue
            self.read(parts[index], rel, pos)

    def read(self, expr, rel, pos):
        try:
            names = self.resolve(expr, rel, pos)
        except Unresolved as e:
            self.problems.append("%s: the key of this read cannot be worked out (%s)" % (self.place(rel, pos), e))
            return
        params = [n for n in names if isinstance(n, Param)]
        names = [n for n in names if not isinstance(n, Param)]
        if params:
            around = self.function_around(rel, pos)
            for index in params:
                self.follow_function(around[0], int(index), rel)
        try:
            names = self.expand(names)
        except Unresolved as e:
            self.problems.append("%s: %s" % (self.place(rel, pos), e))
            return
        for name in names:
            self.keys.setdefault(name, self.place(rel, pos))

    def follow_function(self, name, index, rel):
        text = self.files[rel]
        local = "::" not in name and rel.endswith(".cpp") and (
            re.search(r"namespace\s*\{", text) or re.search(r"\bstatic\b[^;{]*\b" + re.escape(name) + r"\s*\(", text))
        if "::" not in name and not local:
            # A function of a named namespace: called qualified elsewhere, plain in its own files.
            m = None
            for nm in re.finditer(r"namespace\s+(\w+)\s*\{", text):
                m = nm
            if m:
                name = m.group(1) + "::" + name
        if local:
            self.follow(name, index, lambda r, rel=rel: r == rel)
        else:
            self.follow(name, index, lambda r: True)

    def run(self):
        for reader in ("ZAVKeyStore::Key", "ZAVKeyStore::Has", "ZAVKeyStore::Missing"):
            self.follow(reader, 0, lambda r: not r.startswith("devicebase/util/ZAVKeyStore"))
        return self


def shipped_keys(root):
    keys = set()
    group = None
    with open(os.path.join(root, KEYS_FILE), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith((";", "#")):
                continue
            if line.startswith("["):
                group = line.strip("[]")
                continue
            if group == "keys" and "=" in line:
                keys.add(line.split("=", 1)[0].strip())
    return keys


def check(root):
    tree = Tree(root).run()
    shipped = shipped_keys(root)
    missing = sorted(k for k in tree.keys if k not in shipped)
    for key in missing:
        print("%s: reads the key %s, which %s does not hold" % (tree.keys[key], key, KEYS_FILE))
    for problem in tree.problems:
        print(problem)
    return missing, tree.problems, tree


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def write(rel, text):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        write("config/defaultkeys.ini", "[keys]\nplain_key=\nlisted_a=x\nchosen_a=\nchosen_b=\n")
        write("devicebase/util/ZAVKeyStore.cpp", "QByteArray ZAVKeyStore::Key(const QString &name) { return {}; }\n")
        write("service/a.cpp", """
namespace {
const char *const kNames[] = {"listed_a", "listed_b"};
QString Text(const char *key)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(key))).trimmed();
}
QStringList List(const char *key) { return SplitNameList(Text(key)); }
} // namespace
void Use(int i, bool stage)
{
    Text("plain_key");
    List("wrapped_key"); // read through two readers, not shipped
    const QString name = QLatin1String(kNames[i]);
    ZAVKeyStore::Has(name);
    ZAVKeyStore::Key(stage ? QStringLiteral("chosen_a") : QStringLiteral("chosen_b"));
    ZAVKeyStore::Key(MakeName(i));
}
""")
        # Rows of a table whose field names the key, read through a class's reader.
        write("plugins/p/ZAVRowSettings.h", "class ZAVRowSettings\n{\npublic:\n"
              "    static bool Contains(const char *key, const QString &name);\n};\n")
        write("plugins/p/ZAVRowSettings.cpp", """#include "ZAVRowSettings.h"
bool ZAVRowSettings::Contains(const char *key, const QString &name)
{
    return ZAVKeyStore::Has(QString::fromLatin1(key));
}
""")
        write("plugins/p/Rows.cpp", """
struct Row
{
    const char *setting;
    int list;
};
const Row kRows[] = {
    {"listed_a", 1},
    {"row_key_b", 2},
};
void Walk()
{
    for (const Row &row : kRows)
        ZAVRowSettings::Contains(row.setting, QString());
    ZAVKeyStore::Key(QStringLiteral("made_%1").arg(3)); // a pattern without a COMPUTED row
}
""")
        # A base class's reader called plainly in a derived class.
        write("service/Base.h", "class Base\n{\nprotected:\n    static QString Setting(const char *name);\n};\n")
        write("service/Base.cpp", """#include "Base.h"
QString Base::Setting(const char *name)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(name)));
}
""")
        write("service/Derived.h", '#include "Base.h"\nclass Derived : public Base\n{\n    void Make();\n};\n')
        write("service/Derived.cpp", '#include "Derived.h"\nvoid Derived::Make()\n{\n    Setting("derived_key");\n}\n')
        missing, problems, tree = check(root)
        expected_missing = ["derived_key", "listed_b", "row_key_b", "wrapped_key"]
        ok = missing == expected_missing and len(problems) == 2
        ok = ok and any("MakeName" in p for p in problems) and any("made_%1" in p for p in problems)
        ok = ok and {"plain_key", "listed_a", "chosen_a", "chosen_b"} <= set(tree.keys)
        if not ok:
            print("self-test: expected missing %s and two unworkable reads, found %s and %s" %
                  (expected_missing, missing, problems))
            return 1
    print("self-test: missing keys and reads that cannot be followed are caught")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) == 3 and argv[1] == "--list":
        tree = Tree(argv[2]).run()
        for key in sorted(tree.keys):
            print(key, tree.keys[key])
        for problem in tree.problems:
            print(problem)
        return 1 if tree.problems else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    missing, problems, tree = check(argv[1])
    if missing or problems:
        return 1
    print("every one of the %d keys the code reads is in %s" % (len(tree.keys), KEYS_FILE))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
