#!/usr/bin/env python3
"""Keeps the device's long work in one shape.

Long work (an upgrade, a transfer, an export, a table read, a list of packs, an upload) runs as a
job on the step engine (ZAVJob, ZAVSteps): it ends exactly once, its continuations die with it,
and the device's work record (ZAVDeviceWork) admits it and is the one writer of the busy fields.
Work written by hand keeps a busy flag of its own, ends itself from many places, or chains its
continuations with nothing but its leaves watched. This check knows no list of classes: it reads
the sources of the libraries, plug-ins and programs, takes each header with the sources named
after it as one class, and names each place of that older shape:

  field  a busy field of the device record (is_upgrading, is_downloading, is_transferring,
         isModuleUpgrade, payload_push) written anywhere but in the work record
  flag   a member that holds by hand whether work runs: its name says a busy state (busy,
         running, pending, in flight, ...), or it is a flag that a timer puts back (a hand-made
         end on a timer, where a job's watchdog or a step's deadline belongs)
  end    a class that calls the answer it keeps for its caller (a function member named as a
         reply: done, finish, reply, callback, ...) from more than one place, where its job's end
         is the one place; or an upgrader that calls EndUpgrade itself
  job    a class that names a job without running one: it holds a ZAVJob member it never makes
         or hands to a runner, or it admits work through the work record and neither runs a job
         nor holds a member of a class that does
  chain  a continuation that starts a further asynchronous step whose continuation starts
         another, none of them watched (no watch's Guard, no check of a watch, not a step of a
         ZAVSteps table): a chain that runs on after its owner or its run is over

Usage: check_long_work.py <source root>   exits 1 and lists every place outside the shape
       check_long_work.py --self-test      proves that the check catches each kind
"""
import functools
import os
import re
import sys
import tempfile

# The folders whose classes do device or server work. The link (the transport under every
# request) and the lower layers hold no long work of their own.
WORK_FOLDERS = ["ZAVLib/ZAVBusiness/commands", "ZAVLib/ZAVBusiness/filetransfer", "ZAVLib/ZAVBusiness/tables",
                "ZAVLib/ZAVBusiness/web", "ZAVLib/ZAVBusiness/export", "ZAVLib/ZAVBusiness/upgrade",
                "ZAVLib/ZAVBusiness/payload", "ZAVLib/ZAVBusiness/product", "plugins", "account", "service"]
# Every source folder, for the busy fields.
SOURCE_FOLDERS = ["ZAVLib", "devicebase", "plugins", "account", "service", "platform", "log", "logwin", "launcher"]

RECORD = "devicebase/ZAVDeviceWork.cpp"
UPGRADE = "ZAVLib/ZAVBusiness/upgrade/"
UPGRADE_BASE = "ZAVLib/ZAVBusiness/upgrade/engine/ZAVFirmwareUpgrader.cpp"

# Places of the shape above that are something else, or that cannot move yet: (the class's
# header, kind, the member or class, why it stays). An exception that matches nothing any more is
# reported, so that it cannot excuse the next one.
EXCEPTIONS = [
    ("ZAVLib/ZAVBusiness/export/Compress_Pro.h", "flag", "m_busy",
     "the process-wide compressor takes one job at a time from any device (a start while busy is "
     "refused with false); its callers hold their jobs and take them back"),
    ("account/FileUploadTaskThread.h", "flag", "m_running",
     "the upload thread's stop flag, read by the worker between requests; the attempt it serves is a job"),
    ("plugins/uav/features/ZAVSdkEventTrack.h", "flag", "m_running",
     "the report sender thread's stop flag; each report is sent and forgotten, nothing waits on it"),
    ("ZAVLib/ZAVBusiness/upgrade/register/ZAVFirmRegisterUpgrader.h", "flag", "consistency_upgrading_",
     "a 1 s hold after a consistency answer, while the device's repeated pushes are ignored; no work runs"),
    ("ZAVLib/ZAVBusiness/upgrade/second-gen/ZAVFirmUpgrader2.h", "flag", "consis_request_pending_",
     "the same 1 s hold after a consistency answer: the device's repeated requests are ignored; no work runs"),
    ("ZAVLib/ZAVBusiness/upgrade/payload/ZAVModkitLocalUpgradeMgr.h", "flag", "active_",
     "the process-wide record of a repeated payload upgrade series (request, counters, log); "
     "each run of the series is a job admitted as the device's payload run"),
    ("ZAVLib/ZAVBusiness/export/ZAVGeneralDataExpoter.h", "flag", "m_busy_state",
     "its value (1 log list, 2 export) is the error_step_code of the busy reply the front end reads; "
     "the export itself is a job admitted as the device's log export"),
    ("ZAVLib/ZAVBusiness/export/ZAVGeneralDataExpoter.h", "flag", "m_listing",
     "marks a folder listing of the export's job in flight, so that the file page's leaving spares it"),
    ("ZAVLib/ZAVBusiness/web/ZAVWebFileGetter.h", "end", "callback",
     "the HTTP transport under every server request, as the link is under every device request: a "
     "reply's entry leaves its table once (on its answer, its size bound or its time-out) before its "
     "callback is called; the work it serves is the job of its caller"),
]

BUSY_FIELDS = ("is_upgrading", "is_downloading", "is_transferring", "isModuleUpgrade", "payload_push")
FIELD_WRITE = re.compile(r"(?:\.|->|\b)(" + "|".join(BUSY_FIELDS) + r")\s*(?:=(?!=)|\+=|-=|\|=|&=|\+\+|--)")
FIELD_DECLARED = re.compile(r"^\s*uint8_t\s+(?:" + "|".join(BUSY_FIELDS) + r")\s*=")
FLAG_NAME = (r"(?:busy|running|refreshing|downloading|uploading|exporting|listing|upgrading|fetching|cleaning|"
             r"transferring|working|active|in_?flight|pending|outstanding|querying)")
# The member's whole name says a state: "m_busy", "refreshing_", "m_inFlight", "m_busy_state", not
# "m_runningId".
FLAG = re.compile(r"^\s*(?:mutable\s+)?(?:bool|uint8_t|int|int32_t|std::atomic<bool>|std::atomic_bool)\s+"
                  r"((?:m_)?(?:\w*_)?(?:is_?)?" + FLAG_NAME + r"(?:_?state)?_?)\s*(?:=|;|\{)",
                  re.IGNORECASE | re.MULTILINE)
BOOL_MEMBER = re.compile(r"^\s*(?:mutable\s+)?(?:bool|std::atomic<bool>|std::atomic_bool)\s+(\w+)\s*(?:=|;|\{)",
                         re.MULTILINE)
END_CALL = re.compile(r"(?<![\w:])EndUpgrade\s*\(")
# A name that says it is the answer a caller waits for.
ANSWER_NAME = re.compile(r"(?:done|finish|finished|reply|callback|cb|completion|complete|answer|respond)",
                         re.IGNORECASE)
PROGRESS_NAME = re.compile(r"progress", re.IGNORECASE)
# Making a job, or handing the slot of one to a runner that makes it.
JOB_MADE = re.compile(r"make_(?:unique|shared)\s*<\s*ZAVJob\s*>|\bnew\s+ZAVJob\b|\bZAVJob\s+\w+\s*[({]|"
                      r"\bRunJob\s*\(")
JOB_MEMBER = re.compile(r"^\s*(?:std::(?:unique|shared)_ptr\s*<\s*ZAVJob\s*>|ZAVJob\s*\*|ZAVJob)\s+(\w+)\s*(?:;|=|\{)",
                        re.MULTILINE)
ADMITS = re.compile(r"\.\s*(?:Admit|Join)\s*\(\s*(?:ZAVDeviceWork::Kind::|kind\b|\w+\s*[,)])")
TIMER_CALLS = ("Schedule", "singleShot")
TIMER_STARTS = ("Start", "StartRepeating")
LAMBDA_HEAD = re.compile(r"\[(?P<cap>[^\[\]{};]*)\]\s*(?P<params>\((?:[^()]|\([^()]*\))*\))?\s*(?:mutable\s*)?"
                         r"(?:noexcept\s*)?(?:->\s*[\w:<>,\s*&]+?\s*)?\{")
WATCH_CHECK = re.compile(r"^\s*\{\s*(?:if\s*\(\s*!?\s*[\w.>-]*(?:watch|Watch|life|Life|alive|Alive|IsOver|IsRunning|"
                         r"running|pass|Pass|weak|lock)\b)")


def blank_comments_and_strings(text):
    """The code with every comment and string literal turned into spaces (lines stay where they are)."""
    out = []
    i, n = 0, len(text)
    while i < n:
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
        elif text[i] in "\"'":
            quote = text[i]
            j = i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(quote + " " * max(0, j - i - 2) + (quote if j - i >= 2 else ""))
            i = j
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def line_of(code, index):
    return code.count("\n", 0, index) + 1


def closing(code, open_at, pair="{}"):
    """The index of the bracket that closes the one at open_at (the end of the code if none)."""
    depth = 0
    for i in range(open_at, len(code)):
        if code[i] == pair[0]:
            depth += 1
        elif code[i] == pair[1]:
            depth -= 1
            if depth == 0:
                return i
    return len(code)


class Lambda:
    def __init__(self, code, m):
        self.start = m.start()
        self.captures = m.group("cap")
        self.params = m.group("params") or ""
        self.body = m.end() - 1
        self.end = closing(code, self.body)
        self.callee, self.receiver = callee_of(code, self.start)
        self.parent = None

    def holds(self, index):
        return self.body < index < self.end

    def touches_owner(self):
        return re.search(r"\bthis\b|\bself\b|^\s*&\s*$|^\s*&\s*,", self.captures) is not None


def callee_of(code, at):
    """The function a lambda at `at` is handed to, and the expression it is called on."""
    depth = 0
    i = at - 1
    while i >= 0:
        ch = code[i]
        if ch in ")]":
            depth += 1
        elif ch in "([":
            if depth == 0:
                break
            depth -= 1
        elif ch in ";{}" and depth == 0:
            return "", ""
        i -= 1
    if i < 0 or code[i] != "(":
        return "", ""
    j = i - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    if j >= 0 and code[j] == ">":  # template arguments: make_unique<ZAVJob>(
        depth = 0
        while j >= 0:
            if code[j] == ">":
                depth += 1
            elif code[j] == "<":
                depth -= 1
                if depth == 0:
                    j -= 1
                    break
            j -= 1
    end = j + 1
    while j >= 0 and (code[j].isalnum() or code[j] == "_"):
        j -= 1
    name = code[j + 1:end]
    receiver = code[max(0, j - 60):j + 1]
    return name, receiver


@functools.lru_cache(maxsize=None)
def lambdas_of(code):
    found = []
    for m in LAMBDA_HEAD.finditer(code):
        before = code[:m.start()].rstrip()
        # a[i] { ... } and attributes are no lambdas.
        if before and (before[-1].isalnum() or before[-1] in "_])") and not before.endswith("return"):
            continue
        if code.startswith("[[", m.start()):
            continue
        found.append(Lambda(code, m))
    for lam in found:
        inner = [o for o in found if o is not lam and o.holds(lam.start)]
        lam.parent = max(inner, key=lambda o: o.start) if inner else None
    return found


def is_timer_callback(lam, timers):
    """A lambda a timer runs: the timer service's, a single shot, or one of the class's timers."""
    if lam.callee in TIMER_CALLS:
        return True
    if lam.callee not in TIMER_STARTS:
        return False
    m = re.search(r"(\w+)\s*(?:\.|->)\s*$", lam.receiver)
    return m is not None and (m.group(1) in timers or re.search(r"timer|Timer", m.group(1)) is not None)


def is_watched(code, lam):
    """A continuation that checks a watch before it touches its owner, or is wrapped in one."""
    if lam.callee == "Guard":
        return True
    return WATCH_CHECK.match(code[lam.body:lam.body + 160]) is not None


def is_step(lam):
    """A step of a ZAVSteps table, or the run's own end: the engine watches them."""
    return re.search(r"\bNext\b|\bnext\b|ZAVSteps::|Outcome|ZAVJob::Result", lam.params) is not None


@functools.lru_cache(maxsize=None)
def code_depths(code):
    """For each index, how many code braces (not a namespace's) hold it, and where the outermost
    of them opens (-1 outside every one): a function's body, or a class's."""
    depths = [0] * (len(code) + 1)
    outer = [-1] * (len(code) + 1)
    stack = []
    depth = 0
    top = -1
    for i, ch in enumerate(code):
        if ch == "{":
            is_namespace = re.search(r"\bnamespace\s*\w*\s*$", code[max(0, i - 60):i]) is not None
            stack.append(is_namespace)
            if not is_namespace:
                depth += 1
                if depth == 1:
                    top = i
        elif ch == "}":
            if stack and not stack.pop():
                depth -= 1
        depths[i] = depth
        outer[i] = top if depth > 0 else -1
    return depths, outer


def files_under(root, folders):
    for top in folders:
        base = os.path.join(root, top)
        for folder, _, names in os.walk(base):
            for name in names:
                if name.endswith((".cpp", ".h", ".hpp", ".cc")):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/"), path


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return blank_comments_and_strings(f.read())


def in_folders(rel, folders):
    return any(rel == f or rel.startswith(f + "/") for f in folders)


def stem(rel):
    return re.sub(r"\.(?:h|hpp|cpp|cc)$", "", rel)


def classes_of(sources):
    """Each header with the sources named after it: "X.h" takes "X.cpp" and "XRuns.cpp" unless a
    header "XRuns.h" is there to take it."""
    headers = sorted((rel for rel in sources if rel.endswith((".h", ".hpp"))), key=len, reverse=True)
    groups = {h: [h] for h in headers}
    for rel in sources:
        if rel.endswith((".h", ".hpp")):
            continue
        s = stem(rel)
        for h in headers:
            hs = stem(h)
            if os.path.dirname(hs) == os.path.dirname(s) and s.startswith(hs):
                groups[h].append(rel)
                break
    return groups


def function_aliases(sources):
    names = set()
    for code in sources.values():
        names.update(re.findall(r"\busing\s+(\w+)\s*=\s*std::function\s*<", code))
        names.update(re.findall(r"\btypedef\s+std::function\s*<[^;]*>\s*(\w+)\s*;", code))
    return names


def answer_members(header, aliases):
    """The function members of a header's classes (and of the records it declares) that hold an
    answer for a caller: (name, index)."""
    types = r"std::function\s*<[^;{}]*?>"
    if aliases:
        types = r"(?:" + types + r"|(?:\w+::)*(?:" + "|".join(sorted(aliases)) + r"))"
    member = re.compile(r"^\s*" + types + r"\s+(\w+)\s*(?:=[^;]*)?(?:\{[^;]*\})?;", re.MULTILINE)
    depths, _ = code_depths(header)
    answers = []
    for m in member.finditer(header):
        if depths[m.start()] < 1 or not ANSWER_NAME.search(m.group(1)) or PROGRESS_NAME.search(m.group(1)):
            continue
        # A field of a record the header declares inside its class is called through its record.
        record = re.search(r"\bstruct\s+\w+\s*\{[^{}]*$", header[:m.start()]) is not None
        answers.append((m.group(1), m.start(1), record))
    return answers


def calls_of(name, record, code, header):
    """The bodies (a continuation's, or a function's) that call the member, with the first call of
    each: a member called in several branches of one body ends its work in one place."""
    depths, outer = code_depths(code)
    conts = lambdas_of(code)
    bodies = {}
    receiver = r"(?:\.|->)\s*" if record else r"(?<![\w:.>])(?:this\s*->\s*)?"
    for m in re.finditer(receiver + re.escape(name) + r"\s*\(", code):
        at = m.end() - len(name) - 1
        if depths[at] < (2 if header else 1):
            continue
        before = code[:m.start()].rstrip()
        after_paren = closing(code, m.end() - 1, "()")
        after = code[after_paren + 1:after_paren + 40].lstrip()
        # A constructor's member list: ": m_done(done) {" or ", m_done(done),".
        if not record and before.endswith((":", ",")) and after[:1] in ("{", ","):
            continue
        holders = [lam for lam in conts if lam.holds(at)]
        body = max(holders, key=lambda lam: lam.start).body if holders else outer[at]
        bodies.setdefault(body, at)
    return sorted(bodies.values())


def check(root):
    found = []
    sources = {}
    for rel, path in sorted(files_under(root, SOURCE_FOLDERS)):
        code = read(path)
        if rel != RECORD:
            for m in FIELD_WRITE.finditer(code):
                line = code[code.rfind("\n", 0, m.start()) + 1:code.find("\n", m.start())]
                if FIELD_DECLARED.match(line):
                    continue
                found.append(("%s:%d: field: %s is written outside the device's work record"
                              % (rel, line_of(code, m.start()), m.group(1)), None))
        if in_folders(rel, WORK_FOLDERS):
            sources[rel] = code
        if rel.startswith(UPGRADE) and rel != UPGRADE_BASE:
            for m in END_CALL.finditer(code):
                before = code[max(0, m.start() - 40):m.start()]
                # Its declaration and its override are not calls.
                if re.search(r"(?:void\s+|::)\s*$", before):
                    continue
                found.append(("%s:%d: end: the upgrader ends itself; end its run's job instead"
                              % (rel, line_of(code, m.start())), None))

    groups = classes_of(sources)
    aliases = function_aliases(sources)
    runs_job = {h for h, files in groups.items() if any(JOB_MADE.search(sources[f]) for f in files)}
    for header, files in sorted(groups.items()):
        head = sources[header]
        own = [f for f in files if f != header]
        texts = [(f, sources[f]) for f in files]
        timers = set(re.findall(r"^\s*(?:ZAVTimer|QTimer|std::unique_ptr\s*<\s*(?:ZAVTimer|QTimer)\s*>|QTimer\s*\*)\s+"
                                r"\*?(\w+)\s*[;={(]", head, re.MULTILINE))

        # flag: by its name, or put back by a timer.
        flags = {m.group(1): m.start(1) for m in FLAG.finditer(head)}
        for m in BOOL_MEMBER.finditer(head):
            name = m.group(1)
            if name in flags:
                continue
            if not any(re.search(r"\b%s\s*=\s*true\b" % re.escape(name), t) for _, t in texts):
                continue
            for _, t in texts:
                cleared = [c.start() for c in re.finditer(r"\b%s\s*=\s*false\b" % re.escape(name), t)]
                if any(is_timer_callback(lam, timers) and any(lam.holds(c) for c in cleared) for lam in lambdas_of(t)):
                    flags[name] = m.start(1)
                    break
        for name, at in sorted(flags.items(), key=lambda e: e[1]):
            found.append(("%s:%d: flag: %s keeps a busy state by hand; let the work's job say it"
                          % (header, line_of(head, at), name), (header, "flag", name)))

        # end: the caller's answer called from several places.
        for name, at, record in answer_members(head, aliases):
            places = [(f, p) for f, t in texts for p in calls_of(name, record, t, f == header)]
            if len(places) > 1:
                where = ", ".join("%s:%d" % (f, line_of(sources[f], p)) for f, p in places)
                found.append(("%s:%d: end: %s is answered from %d places (%s); let the job's end be the one"
                              % (header, line_of(head, at), name, len(places), where), (header, "end", name)))

        # job: a job named but never run, or admitted work that no job runs.
        cls = os.path.basename(stem(header))
        if header not in runs_job:
            for m in JOB_MEMBER.finditer(head):
                name = m.group(1)
                handed = any(re.search(r"[(,]\s*&?\s*%s\s*[,)]" % re.escape(name), t) for _, t in texts)
                if not handed:
                    found.append(("%s:%d: job: %s holds the job %s but never runs one"
                                  % (header, line_of(head, m.start(1)), cls, name), (header, "job", cls)))
            admits = [(f, m.start()) for f, t in texts if f != header for m in ADMITS.finditer(t)]
            if admits:
                bases = re.findall(r"\bpublic\s+(\w+)", head)
                members = set(re.findall(r"\b(ZAV\w+|\w+Impl)\b", head)) - {cls}
                runners = {os.path.basename(stem(h)) for h in runs_job}
                if not (set(bases) | members) & runners:
                    f, at = admits[0]
                    found.append(("%s:%d: job: %s admits work that no job runs"
                                  % (f, line_of(sources[f], at), cls), (header, "job", cls)))

        # chain: three continuations deep, none watched.
        for f in own:
            t = sources[f]
            conts = lambdas_of(t)
            for lam in conts:
                chain = [lam]
                while chain[-1].parent is not None and len(chain) < 3:
                    chain.append(chain[-1].parent)
                if len(chain) < 3 or lam.parent is None:
                    continue
                if not all(c.callee and c.touches_owner() for c in chain):
                    continue
                if any(is_watched(t, c) or is_step(c) for c in chain):
                    continue
                # Report the chain once, at its innermost continuation.
                if any(o.parent is lam and o.callee and o.touches_owner() for o in conts):
                    continue
                found.append(("%s:%d: chain: a continuation of a continuation of a continuation, none watched; "
                              "run them as steps of the work's job" % (f, line_of(t, lam.start)), (header, "chain", cls)))

    # An exception excuses what it names, and nothing else.
    reported = []
    used = set()
    for text, key in found:
        if key is not None and any((e[0], e[1], e[2]) == key for e in EXCEPTIONS):
            used.add(key)
            continue
        reported.append(text)
    for rel, kind, name, _ in EXCEPTIONS:
        if (rel, kind, name) not in used:
            reported.append("%s: %s: the exception for %s matches nothing; remove it" % (rel, kind, name))
    return reported


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def write(rel, text):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

        # The shape: the record writes the fields, the record declares them; the named exceptions
        # as they are; long work on jobs and steps, whose answer is called once, from the job's
        # end, and whose continuations are watched; a manager that admits work and hands it to a
        # class that runs its job; a flag set beside a timer that does not put it back; a flag
        # outside the work folders; and faults that only appear in comments and texts.
        members = {}
        for rel, kind, member, _ in EXCEPTIONS:
            members.setdefault(rel, []).append((kind, member))
        # Each exception in the shape it excuses: a flag held and put back by a timer, an answer
        # called from two places.
        shapes = {
            "flag": ("    bool {0} = false;\n",
                     "void C::Hold{0}() {{\n    {0} = true;\n    m_holdTimer.Start(1000, [this] {{ {0} = false; }});\n}}\n"),
            "end": ("    std::function<void(bool)> {0};\n",
                    "void C::Answer{0}() {{ {0}(true); }}\nvoid C::Refuse{0}() {{ {0}(false); }}\n"),
            "job": ("    std::unique_ptr<ZAVJob> m_job;\n", ""),
            "chain": ("", "void C::Chain() {{\n    a->Ask([this] {{ b->Get([this] {{ c->Put([this] {{ Next(); }}); }}); }});\n}}\n"),
        }
        for rel, names in members.items():
            write(rel, "class C {\n" + "".join(shapes[k][0].format(n) for k, n in names) + "};\n")
            write(stem(rel) + ".cpp", "".join(shapes[k][1].format(n) for k, n in names))
        write(RECORD, "void ZAVDeviceWork::DeriveFields() {\n    m_device->is_upgrading = 1;\n"
                      "    m_device->payload_push = 0;\n}\n")
        write("devicebase/tagDEVICE_ATTRIBUTE.h", "struct A {\n    uint8_t is_upgrading = 0;\n"
                                                  "    uint8_t isModuleUpgrade = 0;\n};\n")
        write("ZAVLib/ZAVBusiness/link/ZAVCmdIo.h", "class L {\n    bool m_running = false;\n};\n")
        write("ZAVLib/ZAVBusiness/export/ZAVFtpFileGetter.h", "class G {\n    int m_runningId = 0;\n};\n")
        write("ZAVLib/ZAVBusiness/export/ZAVFooExport.h", "\n".join([
            "class ZAVFooExport : public QObject {",
            "    using Done = std::function<void(bool)>;",
            "    struct Run { Done done; int step = 0; };",
            "    Done m_done;",
            "    bool m_sizesPushed = false;",
            "    std::unique_ptr<ZAVJob> m_job;",
            "    ZAVLifeToken m_life;",
            "};",
            ""]))
        write("ZAVLib/ZAVBusiness/export/ZAVFooExport.cpp", "\n".join([
            "ZAVFooExport::ZAVFooExport(Done done) : m_done(std::move(done)), m_job() {}",
            "void ZAVFooExport::Start(Done done) {",
            "    // m_done(false); in a comment, and busy = true too.",
            "    Log(\"m_done(true); d->is_upgrading = 1; EndUpgrade(\");",
            "    const Done finish = std::move(m_done);",
            "    m_job = std::make_unique<ZAVJob>(this, [this](const ZAVJob::Result &r) {",
            "        if (m_done) m_done(r.Succeeded());",
            "    });",
            "    m_sizesPushed = true;",
            "    m_quiet.Start(500, [this] { Push(); });",
            "    ZAVSteps::RunJob(*m_job, {{1, [this](ZAVSteps::Next next) {",
            "        m_set->Ask(m_job->Watch().Guard([this, next](bool ok) {",
            "            m_getter->Fetch([this, next](bool fetched) {",
            "                m_getter->Close([this, next] { next(ZAVSteps::Answer::Ok()); });",
            "            });",
            "        }));",
            "    }}}, this);",
            "}",
            ""]))
        write("ZAVLib/ZAVBusiness/export/ZAVFooExportMgr.h",
              "class ZAVFooExportMgr {\n    std::unique_ptr<ZAVFooExport> m_export;\n};\n")
        write("ZAVLib/ZAVBusiness/export/ZAVFooExportMgr.cpp",
              "void ZAVFooExportMgr::Start() {\n"
              "    m_ticket = ZAVDeviceWork(m_device).Admit(ZAVDeviceWork::Kind::Export, [this](ZAVJob::End) {});\n"
              "    m_export->Start(nullptr);\n}\n")
        write("ZAVLib/ZAVBusiness/upgrade/engine/ZAVFirmwareUpgrader.cpp",
              "void B::BeginRun() { job_ = std::make_unique<ZAVJob>(this, done); }\n"
              "void B::OnRunEnded() { job_.reset(); EndUpgrade(ok, m, o, s); }\n")
        write("ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h",
              "class U {\n    void EndUpgrade(bool, int) override;\n    bool IsRunning() const;\n};\n")
        write("ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp", "\n".join([
            "void U::EndUpgrade(bool ok, int stage) {",
            "    if (d->is_upgrading == 1 || work.IsBusy()) return;",
            "    FailRun(m, o);",
            "}",
            ""]))
        clean = check(root)
        if clean:
            print("self-test: a tree in the shape was reported:\n  " + "\n  ".join(clean))
            return 1

        # Each fault. The three forms that passed the check of a hand-kept list: a class with its
        # own in-flight flag and a timer end; one that ends its work from three places of its own;
        # one that names a job (and admits its work) without running one. Then a field written by
        # hand, a busy flag by its name, an upgrader ending itself, a chain of continuations that
        # nothing watches, and an exception that matches nothing.
        write("ZAVLib/ZAVBusiness/commands/ZAVBarReader.h", "\n".join([
            "class ZAVBarReader : public QObject {",
            "    bool m_asked = false;",
            "    ZAVTimer m_guard;",
            "};",
            ""]))
        write("ZAVLib/ZAVBusiness/commands/ZAVBarReader.cpp", "\n".join([
            "void ZAVBarReader::Read(std::function<void(bool)> done) {",
            "    if (m_asked)",
            "        return done(false);",
            "    m_asked = true;",
            "    m_set->Read(m_life.Watch().Guard([this, done](bool ok) { m_asked = false; done(ok); }));",
            "    m_guard.Start(2000, [this, done] {",
            "        m_asked = false;",
            "        done(false);",
            "    });",
            "}",
            ""]))
        write("ZAVLib/ZAVBusiness/filetransfer/ZAVBazFetch.h", "\n".join([
            "class ZAVBazFetch {",
            "    using Finish = std::function<void(bool, QString)>;",
            "    Finish m_finish;",
            "    ZAVLifeToken m_life;",
            "};",
            ""]))
        write("ZAVLib/ZAVBusiness/filetransfer/ZAVBazFetch.cpp", "\n".join([
            "void ZAVBazFetch::Fetch(Finish finish) {",
            "    m_finish = std::move(finish);",
            "    m_getter->Get(m_life.Watch().Guard([this](QByteArray data) { m_finish(true, QString()); }),",
            "                  m_life.Watch().Guard([this](QString error) {",
            "                      if (m_finish)",
            "                          m_finish(false, error);",
            "                  }));",
            "}",
            "void ZAVBazFetch::Stop() { if (m_finish) m_finish(false, QString()); }",
            ""]))
        write("ZAVLib/ZAVBusiness/web/ZAVQuxUploads.h", "\n".join([
            "class ZAVQuxUploads {",
            "    std::unique_ptr<ZAVJob> m_job;",
            "    std::map<ZAVDeviceWork::Ticket, ReplyCallback> m_replies;",
            "};",
            ""]))
        write("ZAVLib/ZAVBusiness/web/ZAVQuxUploads.cpp", "\n".join([
            "void ZAVQuxUploads::Start(ReplyCallback reply) {",
            "    const auto ticket = ZAVDeviceWork(&m_device).Admit(ZAVDeviceWork::Kind::Upload, [this](ZAVJob::End) {});",
            "    m_replies[ticket] = reply;",
            "    bool running = m_job && m_job->IsRunning();",
            "}",
            ""]))
        write("plugins/rc/ZAVRcDevice.cpp", "void D::Init() {\n    attr.is_upgrading = 1;\n"
                                            "    Attribute().isModuleUpgrade |= 1;\n}\n")
        write("ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h", "\n".join([
            "class U {",
            "    void EndUpgrade(bool, int) override;",
            "    bool refreshing_ = false;",
            "    std::atomic<bool> m_busy{false};",
            "    bool m_inFlight = false;",
            "};",
            ""]))
        write("ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp", "\n".join([
            "void U::OnAnswer(int code) {",
            "    if (code != 0) {",
            "        EndUpgrade(false, 4);",
            "        return;",
            "    }",
            "    device->payload_push = 0;",
            "    m_set->Query([this](bool ok) {",
            "        m_getter->Connect([this](bool connected) {",
            "            m_getter->Download([this](bool fetched) { Next(fetched); });",
            "        });",
            "    });",
            "}",
            ""]))
        stale_rel, stale_kind, stale_member, _ = EXCEPTIONS[0]
        kept = [(k, n) for k, n in members[stale_rel] if n != stale_member]
        write(stale_rel, "class C {\n" + "".join(shapes[k][0].format(n) for k, n in kept) + "};\n")
        found = check(root)
        expected = [
            "ZAVLib/ZAVBusiness/commands/ZAVBarReader.h:2: flag: m_asked",
            "ZAVLib/ZAVBusiness/filetransfer/ZAVBazFetch.h:3: end: m_finish is answered from 3 places",
            "ZAVLib/ZAVBusiness/web/ZAVQuxUploads.h:2: job: ZAVQuxUploads holds the job m_job",
            "ZAVLib/ZAVBusiness/web/ZAVQuxUploads.cpp:2: job: ZAVQuxUploads admits work that no job runs",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp:3: end:",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp:6: field:",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp:9: chain:",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h:3: flag: refreshing_",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h:4: flag: m_busy",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h:5: flag: m_inFlight",
            "plugins/rc/ZAVRcDevice.cpp:2: field:",
            "plugins/rc/ZAVRcDevice.cpp:3: field:",
            stale_rel + ": " + stale_kind + ": the exception for " + stale_member,
        ]
        missing = [e for e in expected if not any(f.startswith(e) for f in found)]
        if missing or len(found) != len(expected):
            print("self-test: expected\n  " + "\n  ".join(expected) + "\nfound\n  " + "\n  ".join(found))
            return 1
    print("self-test: every kind of long work outside the shape was caught")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = check(argv[1])
    if found:
        print("These places keep long work outside its shape. Run the work as a job on the step engine,")
        print("admit it through the device's work record, and let the job's end be its only end:")
        print("\n".join(found))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
