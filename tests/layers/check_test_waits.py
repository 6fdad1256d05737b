#!/usr/bin/env python3
"""Keeps the tests off the wall clock.

The tests hold the process clock by hand: a time-out, a resend or a minute-long wait happens when
the test moves the clock, and the test moves it once what it waits for has happened (a barrier:
an answer in, a frame the simulator has seen, a line a peer printed). A test that waits a window
of real time instead, before it moves the clock or to show that nothing happens, passes on a quiet
machine and fails on a loaded one. This check reads the C++ sources of the tests and names every
such wait:

  sleep     a sleep of any kind (std::this_thread::sleep_for, QThread::msleep, usleep, QTest::qWait)
  never     a WaitFor whose condition is never true: a window of its bound, whatever it is
  short     a wait for an event (WaitFor, a Qt waitFor..., QSignalSpy::wait) bounded below 1 s:
            when the event is late it goes on as if it had come, or moves the clock over it
  timeout   a wait whose running out is the expected outcome (EXPECT_FALSE / ASSERT_FALSE of a
            wait): nothing happening is proved by letting time pass

Bounds of 1 s and more that fail the test when they run out are not windows: they only end a
test that would otherwise hang. The peers written in Python (the device simulator, the servers)
are peers, not tests: they keep their own pace.

Usage: check_test_waits.py <source root>   exits 1 and lists every wait on the wall clock
       check_test_waits.py --self-test      proves that the check catches each kind
"""
import os
import re
import sys
import tempfile

# Waits on the wall clock that are not a test's windows: (file, rule, the code of the line with
# its spaces taken out, why it stays). Each matches that line only, so the same wait written
# anywhere else is still caught.
EXCEPTIONS = [
    ("tests/support/ZAVTestUtil.cpp", "sleep", "QThread::msleep(1);",
     "the event wait itself: it yields a millisecond between two looks at its condition"),
    ("tests/web/ZAVBigFileDownloadTest.cpp", "sleep", "std::this_thread::sleep_for(std::chrono::milliseconds(1));",
     "a slow disk is the peer under test: the writer takes its time, no test waits for it"),
    ("tests/uav/VisionToolStub.cpp", "sleep", "QThread::msleep(2);",
     "the stand-in vision tool, a program of its own, polls shared memory as the real tool does"),
    ("tests/web/WebTestServers.cpp", "short", "returnsocket.waitForEncrypted(500);",
     "one try of a readiness poll: a try that runs out is tried again, it never lets a test go on"),
]

SHORT_MS = 1000

SLEEP = re.compile(r"\bstd::this_thread::sleep_(?:for|until)\b|(?<![\w:.>])sleep_for\s*\(|"
                   r"\bQThread::(?:m|u)?sleep\s*\(|(?<![\w.>])(?:::)?(?:usleep|nanosleep|sleep)\s*\(|"
                   r"\b(?:QTest::)?qWait\s*\(")
# The project's event wait, the blocking waits of Qt's devices and sockets, and QSignalSpy's.
EVENT_WAIT = re.compile(r"\bWaitFor\s*\(|(?:\.|->)(?:waitFor(?:Finished|ReadyRead|BytesWritten|Started|Connected|"
                        r"Encrypted|Disconnected|NewConnection))\s*\(|(?:\.|->)wait\s*\(")
EXPECT_FALSE = re.compile(r"\b(?:EXPECT|ASSERT)_FALSE\s*\(")
CONSTANT = re.compile(r"\b(?:constexpr|const)\s+(?:static\s+)?(?:int|int64_t|qint64|long|unsigned)\s+(\w+)\s*"
                      r"(?:=\s*|\{\s*)(\d+)\s*\}?\s*;")
NEVER = re.compile(r"^\[[^\]]*\]\s*(?:\(\s*\))?\s*(?:->\s*bool\s*)?\{\s*return\s+false\s*;\s*\}$")


def blank_comments_and_strings(text):
    """The code with every comment and every string or character literal turned into spaces, so
    that line numbers and columns stay as they are."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            close = text.find(")" + delim + '"', open_paren)
            j = n if close < 0 else close + len(delim) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + '"')
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_arguments(code, open_at):
    """The top-level arguments of the call whose "(" is at open_at, and the index after its ")"."""
    depth, args, start = 0, [], open_at + 1
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    i = open_at
    while i < len(code):
        c = code[i]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if not stack:
                break
            stack.pop()
            if not stack:
                args.append(code[start:i].strip())
                return args, i + 1
        elif c == "," and len(stack) == 1:
            args.append(code[start:i].strip())
            start = i + 1
        i += 1
    return args, len(code)


def bound_ms(argument, constants):
    """The bound a wait's argument names, when it is a number or a constant of the file."""
    value = argument.strip()
    if re.fullmatch(r"\d+", value):
        return int(value)
    return constants.get(value)


def line_of(code, index):
    return code.count("\n", 0, index) + 1


def excepted(rel, rule, raw_line):
    squeezed = re.sub(r"\s+", "", raw_line)
    return any(rel == e[0] and rule == e[1] and squeezed == e[2] for e in EXCEPTIONS)


def check_file(rel, text):
    code = blank_comments_and_strings(text)
    raw_lines = text.split("\n")
    constants = {m.group(1): int(m.group(2)) for m in CONSTANT.finditer(code)}
    found = []

    def report(index, rule, why):
        line = line_of(code, index)
        if not excepted(rel, rule, raw_lines[line - 1]):
            found.append((line, rule, "%s:%d: %s: %s" % (rel, line, rule, why)))

    for m in SLEEP.finditer(code):
        report(m.start(), "sleep", "sleeps in real time")
    for m in EVENT_WAIT.finditer(code):
        args, _ = call_arguments(code, m.end() - 1)
        is_wait_for = m.group(0).startswith("WaitFor")
        if is_wait_for and args and NEVER.match(args[0]):
            report(m.start(), "never", "waits for a condition that is never true: a window of real time")
            continue
        bound_arg = args[-1] if args and (len(args) > 1 or not is_wait_for) else None
        bound = bound_ms(bound_arg, constants) if bound_arg else None
        if bound is not None and bound < SHORT_MS:
            report(m.start(), "short", "waits at most %d ms of real time and goes on either way" % bound)
    for m in EXPECT_FALSE.finditer(code):
        args, _ = call_arguments(code, m.end() - 1)
        if args and EVENT_WAIT.search(args[0]):
            report(m.start(), "timeout", "expects a wait to run out: proves that nothing happens by waiting")
    return [f[2] for f in sorted(found)]


def sources(root):
    tests = os.path.join(root, "tests")
    for folder, _, files in os.walk(tests):
        for name in files:
            if name.endswith((".cpp", ".h", ".hpp", ".cc")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def check(root):
    found = []
    for rel, path in sorted(sources(root)):
        with open(path, encoding="utf-8", errors="replace") as f:
            found.extend(check_file(rel, f.read()))
    return found


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def write(rel, text):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

        # Waits on events, bounds that fail the test, the named exceptions, and waits that only
        # appear in comments and texts.
        write("tests/link/Clean.cpp", "\n".join([
            "constexpr int kWaitMs = 60000;",
            "TEST(A, B) {",
            "    ASSERT_TRUE(zavtest::WaitFor([&] { return done; }, kWaitMs));",
            "    ASSERT_TRUE(zavtest::WaitFor([&]() {",
            "        return seen.size() >= 2;",
            "    }, 20000));",
            "    EXPECT_TRUE(p->waitForFinished(10000));",
            "    EXPECT_TRUE(WaitForTls(port, 100));",
            "    ASSERT_TRUE(rig.Drive([&] { return ended(); }, 200, 100));",
            "    // A comment may say QThread::msleep(5) or WaitFor([] { return false; }, 10).",
            "    Send(\"sleep(1); usleep(5)\");",
            "    Run({\"-c\", \"sleep 600\"});",
            "    EXPECT_FALSE(IsRunning(name));",
            "}",
            ""]))
        write("tests/support/ZAVTestUtil.cpp", "bool WaitFor() {\n    while (!pred())\n        QThread::msleep(1);\n}\n")
        clean = check(root)
        if clean:
            print("self-test: a tree that waits only on events was reported:\n  " + "\n  ".join(clean))
            return 1

        # Each kind of wait on the wall clock, and an excepted line's code written elsewhere.
        write("tests/upgrade/Windows.cpp", "\n".join([
            "constexpr int kPeekMs = 100;",
            "TEST(A, B) {",
            "    std::this_thread::sleep_for(std::chrono::milliseconds(20));",
            "    QThread::msleep(5);",
            "    usleep(1000);",
            "    ::sleep(1);",
            "    QTest::qWait(50);",
            "    zavtest::WaitFor([] { return false; }, 2000);",
            "    for (int i = 0; i < 10; ++i) {",
            "        if (zavtest::WaitFor([&] { return n >= 1; }, 100))",
            "            break;",
            "        Tick(100);",
            "    }",
            "    zavtest::WaitFor([&] {",
            "        return ended();",
            "    }, kPeekMs);",
            "    EXPECT_FALSE(p->waitForFinished(300));",
            "    EXPECT_FALSE(zavtest::WaitFor([&] { return gone(); }, 5000));",
            "    ASSERT_TRUE(spy.wait(250));",
            "    QThread::msleep(1);",
            "}",
            ""]))
        found = check(root)
        expected = [
            "tests/upgrade/Windows.cpp:3: sleep:",
            "tests/upgrade/Windows.cpp:4: sleep:",
            "tests/upgrade/Windows.cpp:5: sleep:",
            "tests/upgrade/Windows.cpp:6: sleep:",
            "tests/upgrade/Windows.cpp:7: sleep:",
            "tests/upgrade/Windows.cpp:8: never:",
            "tests/upgrade/Windows.cpp:10: short:",
            "tests/upgrade/Windows.cpp:14: short:",
            "tests/upgrade/Windows.cpp:17: short:",
            "tests/upgrade/Windows.cpp:17: timeout:",
            "tests/upgrade/Windows.cpp:18: timeout:",
            "tests/upgrade/Windows.cpp:19: short:",
            "tests/upgrade/Windows.cpp:20: sleep:",
        ]
        if len(found) != len(expected) or any(not f.startswith(e) for f, e in zip(found, expected)):
            print("self-test: expected\n  " + "\n  ".join(expected) + "\nfound\n  " + "\n  ".join(found))
            return 1
    print("self-test: every kind of wait on the wall clock was caught")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = check(argv[1])
    if found:
        print("These test lines wait on the wall clock. Move the clock on an event instead (a barrier:")
        print("an answer in, a frame the simulator has seen, a line a peer printed):")
        print("\n".join(found))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
