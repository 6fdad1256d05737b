#!/usr/bin/env python3
"""Keeps the device's long work in one shape.

Long work (an upgrade, a transfer, an export, a table read, a list of packs, an upload) runs as a
job on the step engine (ZAVJob, ZAVSteps): it ends exactly once, its continuations die with it,
and the device's work record (ZAVDeviceWork) admits it and is the one writer of the busy fields.
Work written in an older, hand-made shape keeps a busy flag of its own, ends itself from many
places or polls a condition on a timer. This check reads the sources of the libraries, plug-ins
and programs and names each such place:

  field   a busy field of the device record (is_upgrading, is_downloading, is_transferring,
          isModuleUpgrade, payload_push) written anywhere but in the work record
  flag    a member of a class doing device or server work that holds a busy state by hand
          (busy, running, refreshing, downloading, uploading, exporting, listing, upgrading,
          fetching, cleaning, transferring, working, active): the job says whether work runs
  end     an upgrader that calls EndUpgrade itself: its run's job is its one end, and EndUpgrade
          only reports it
  job     a class named below as doing long work whose sources no longer run a job

Usage: check_long_work.py <source root>   exits 1 and lists every place outside the shape
       check_long_work.py --self-test      proves that the check catches each kind
"""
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

# Members that look like busy flags but are not a hand-made end of long work, or long work that
# could not move yet: (file, member, why it stays).
FLAG_EXCEPTIONS = [
    ("ZAVLib/ZAVBusiness/export/Compress_Pro.h", "m_busy",
     "the process-wide compressor takes one job at a time from any device (a start while busy is "
     "refused with false); its callers hold their jobs and take them back"),
    ("account/FileUploadTaskThread.h", "m_running",
     "the upload thread's stop flag, read by the worker between requests; the attempt it serves is a job"),
    ("plugins/uav/features/ZAVSdkEventTrack.h", "m_running",
     "the report sender thread's stop flag; each report is sent and forgotten, nothing waits on it"),
    ("ZAVLib/ZAVBusiness/upgrade/register/ZAVFirmRegisterUpgrader.h", "consistency_upgrading_",
     "a 1 s hold after a consistency answer, while the device's repeated pushes are ignored; no work runs"),
    ("ZAVLib/ZAVBusiness/upgrade/payload/ZAVModkitLocalUpgradeMgr.h", "active_",
     "the process-wide record of a repeated payload upgrade series (request, counters, log); "
     "each run of the series is a job admitted as the device's payload run"),
    ("ZAVLib/ZAVBusiness/export/ZAVGeneralDataExpoter.h", "m_busy_state",
     "its value (1 log list, 2 export) is the error_step_code of the busy reply the front end reads; "
     "the export itself is a job admitted as the device's log export"),
    ("ZAVLib/ZAVBusiness/export/ZAVGeneralDataExpoter.h", "m_listing",
     "marks a folder listing of the export's job in flight, so that the file page's leaving spares it"),
    ("ZAVLib/ZAVBusiness/export/LogDownloaderWithCfg.h", "m_busy",
     "the guard of one device's downloader against a second run, answered with the busy reply its "
     "exporter gives; every run on it is a step of the exporter's job, admitted as the log export"),
    ("ZAVLib/ZAVBusiness/export/ZAVFtpDataOneClickExporter.h", "m_downloading",
     "not moved yet: the one-click FTP export keeps its download state by hand; it belongs to the "
     "export work, which moves it onto its job"),
    ("ZAVLib/ZAVBusiness/commands/ZAVDeviceInfoEnumerator.h", "m_running",
     "not moved yet: a pass of version queries under its own pass token that a later pass takes "
     "over (its waiting callers are answered then) and a list change ends; every refresher's "
     "module step waits on it"),
    ("ZAVLib/ZAVBusiness/tables/ZAVDynamicTableMgr.h", "busy_",
     "not moved yet: the read guard refuses a second ReadTables only while the unlock is "
     "outstanding and drops its callback unanswered, a behaviour the tables' pages rely on"),
]

# The classes that do long work: each runs its work as a job (its sources use ZAVJob or
# ZAVSteps). (class, its sources, why it is long work.)
LONG_WORK = [
    ("ZAVFirmwareUpgrader", ["ZAVLib/ZAVBusiness/upgrade/engine/ZAVFirmwareUpgrader.cpp"], "every upgrader's run"),
    ("ZAVFirmRegisterUpgrader", ["ZAVLib/ZAVBusiness/upgrade/register/ZAVFirmRegisterUpgrader.cpp"], "register upgrades"),
    ("ZAVPayloadLocalFirmUpgrader", ["ZAVLib/ZAVBusiness/upgrade/payload/ZAVPayloadLocalFirmUpgrader.cpp"], "payload runs"),
    ("ZAVFirmPackListRefresher2", ["ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmPackListRefresher2.cpp"], "pack lists"),
    ("ZAVFirmPackListRefresher3", ["ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmPackListRefresher3.cpp"], "pack lists"),
    ("ZAVFirmPackListRefresher4", ["ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmPackListRefresher4.cpp"], "pack lists"),
    ("ZAVFirmRegisterPackListRefresher", ["ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmRegisterPackListRefresher.cpp"],
     "pack lists"),
    ("ZAVFirmServiceAgent2", ["ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmServiceAgent2.cpp"], "lists and downloads"),
    ("ZAVFirmServiceAgent3", ["ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmServiceAgent3.cpp"], "lists and downloads"),
    ("ZAVFirmRegisterServiceAgent", ["ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmRegisterServiceAgent.cpp"],
     "configuration reads and downloads"),
    ("ZAVComponentUpgrader", ["ZAVLib/ZAVBusiness/upgrade/manager/ZAVComponentUpgrader.cpp"], "module queries"),
    ("ZAVUpgradeMgr", ["ZAVLib/ZAVBusiness/upgrade/manager/ZAVUpgradeMgr.cpp"], "admitted upgrade requests"),
    ("ZAVUpgradeLogUploads", ["ZAVLib/ZAVBusiness/upgrade/manager/ZAVUpgradeLogUploads.cpp"], "upgrade log uploads"),
    ("ZAVGeneralFloderLister", ["ZAVLib/ZAVBusiness/filetransfer/ZAVGeneralFloderLister.cpp"], "folder listings"),
    ("ZAVGeneralFileListFetcher", ["ZAVLib/ZAVBusiness/filetransfer/ZAVGeneralFileListFetcher.cpp"],
     "log configuration fetches"),
    ("ZAVGeneralFileDownloader", ["ZAVLib/ZAVBusiness/filetransfer/ZAVGeneralFileDownloader.cpp"], "downloads"),
    ("ZAVDataCleaner", ["ZAVLib/ZAVBusiness/payload/ZAVDataCleaner.cpp"], "data cleans"),
    ("ZAVDiskFileGetter", ["ZAVLib/ZAVBusiness/export/ZAVDiskFileGetter.cpp"], "copies from the device's disk"),
    ("ZAVAdsbLogExporter", ["ZAVLib/ZAVBusiness/export/ZAVAdsbLogExporter.cpp"], "ADS-B log exports"),
    ("ZAVFtpDataExporterWithCfg", ["ZAVLib/ZAVBusiness/export/ZAVFtpDataExporterWithCfg.cpp"], "log exports"),
    ("ZAVGeneralDataExpoter", ["ZAVLib/ZAVBusiness/export/ZAVGeneralDataExpoter.cpp"], "log exports"),
    ("ZAVJkqLogExportBase", ["ZAVLib/ZAVBusiness/export/ZAVJkqLogExportBase.cpp"], "controller exports"),
    ("ZAVFtpDataExporter7", ["ZAVLib/ZAVBusiness/export/ZAVFtpDataExporter7.cpp"], "controller exports"),
    ("ZAVModkitConfiger", ["plugins/uav/ZAVModkitConfiger.cpp"], "local upgrade checks, configuration sends"),
    ("ZAVPerceiveMgr", ["plugins/uav/features/ZAVPerceiveMgr.cpp"], "vision calibration transfers"),
    ("FileUploadTaskImpl", ["account/FileUploadTaskImpl.cpp"], "log uploads"),
    ("ZAVSoftUpdater", ["account/ZAVSoftUpdater.cpp"], "the self-update download"),
]

# Long work kept in its own shape on purpose: (class, its source, why). Each is checked to still be
# as it was: one that runs a job now no longer needs its place here.
KEPT = [
    ("ZAVFirmServiceAgent1", "ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmServiceAgent1.cpp",
     "kept on purpose: overlapping refreshes of the first generation work today, each answered by its "
     "own callbacks, and a job per refresh would refuse the second"),
    ("ZAVFirmPackListRefresher1", "ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmPackListRefresher1.cpp",
     "kept on purpose: overlapping refreshes of the first generation work today"),
    ("ZAVFirmPackListRefresher5", "ZAVLib/ZAVBusiness/upgrade/packs/ZAVFirmPackListRefresher5.cpp",
     "kept on purpose: overlapping refreshes of the accessory list work today"),
]

BUSY_FIELDS = ("is_upgrading", "is_downloading", "is_transferring", "isModuleUpgrade", "payload_push")
FIELD_WRITE = re.compile(r"(?:\.|->|\b)(" + "|".join(BUSY_FIELDS) + r")\s*(?:=(?!=)|\+=|-=|\|=|&=|\+\+|--)")
FIELD_DECLARED = re.compile(r"^\s*uint8_t\s+(?:" + "|".join(BUSY_FIELDS) + r")\s*=")
FLAG_NAME = (r"(?:busy|running|refreshing|downloading|uploading|exporting|listing|upgrading|fetching|cleaning|"
             r"transferring|working|active)")
# The member's whole name says a state: "m_busy", "refreshing_", "m_busy_state", not "m_runningId".
FLAG = re.compile(r"^\s*(?:mutable\s+)?(?:bool|uint8_t|int|int32_t|std::atomic<bool>|std::atomic_bool)\s+"
                  r"((?:m_)?(?:\w*_)?(?:is_?)?" + FLAG_NAME + r"(?:_?state)?_?)\s*(?:=|;|\{)",
                  re.IGNORECASE | re.MULTILINE)
END_CALL = re.compile(r"(?<![\w:])EndUpgrade\s*\(")
JOB_USE = re.compile(r"\bZAVJob\b|\bZAVSteps::Run(?:Job)?\b|\bRunRequest\s*\(|\bBeginRun\s*\(|\bRunSteps\s*\(")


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


def check(root):
    found = []
    flag_exceptions = {(e[0], e[1]) for e in FLAG_EXCEPTIONS}
    flags_seen = set()
    for rel, path in sorted(files_under(root, SOURCE_FOLDERS)):
        code = read(path)
        if rel != RECORD:
            for m in FIELD_WRITE.finditer(code):
                line = code[code.rfind("\n", 0, m.start()) + 1:code.find("\n", m.start())]
                if FIELD_DECLARED.match(line):
                    continue
                found.append("%s:%d: field: %s is written outside the device's work record"
                             % (rel, line_of(code, m.start()), m.group(1)))
        if not in_folders(rel, WORK_FOLDERS):
            continue
        if rel.endswith((".h", ".hpp")):
            for m in FLAG.finditer(code):
                flags_seen.add((rel, m.group(1)))
                if (rel, m.group(1)) not in flag_exceptions:
                    found.append("%s:%d: flag: %s keeps a busy state by hand; let the work's job say it"
                                 % (rel, line_of(code, m.start(1)), m.group(1)))
        if rel.startswith("ZAVLib/ZAVBusiness/upgrade/") and rel != "ZAVLib/ZAVBusiness/upgrade/engine/ZAVFirmwareUpgrader.cpp":
            for m in END_CALL.finditer(code):
                before = code[max(0, m.start() - 40):m.start()]
                # Its declaration and its override are not calls.
                if re.search(r"(?:void\s+|::)\s*$", before):
                    continue
                found.append("%s:%d: end: the upgrader ends itself; end its run's job instead"
                             % (rel, line_of(code, m.start())))
    for name, sources, why in LONG_WORK:
        texts = []
        for rel in sources:
            path = os.path.join(root, rel)
            if not os.path.isfile(path):
                found.append("%s: job: %s (%s) is listed as long work but its source is gone" % (rel, name, why))
                continue
            texts.append(read(path))
        if texts and not any(JOB_USE.search(t) for t in texts):
            found.append("%s: job: %s does long work (%s) without a job" % (sources[0], name, why))
    # An exception that matches nothing any more is dropped, or it would excuse the next one.
    for rel, member, _ in FLAG_EXCEPTIONS:
        if (rel, member) not in flags_seen:
            found.append("%s: flag: the exception for %s matches nothing; remove it" % (rel, member))
    for name, rel, _ in KEPT:
        path = os.path.join(root, rel)
        if not os.path.isfile(path):
            found.append("%s: kept: %s is kept on purpose but its source is gone" % (rel, name))
        elif JOB_USE.search(read(path)):
            found.append("%s: kept: %s runs a job now; move it to the long work" % (rel, name))
    return found


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def write(rel, text):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

        # The shape: the record writes the fields, the record declares them, jobs everywhere,
        # the named exceptions and the kept classes as they are, a flag outside the work folders,
        # and faults that only appear in comments and texts.
        for name, sources, _ in LONG_WORK:
            for rel in sources:
                write(rel, "void %s::Run() { job_ = std::make_unique<ZAVJob>(this, done); }\n" % name)
        members = {}
        for rel, member, _ in FLAG_EXCEPTIONS:
            members.setdefault(rel, []).append(member)
        for rel, names in members.items():
            write(rel, "class C {\n" + "".join("    bool %s = false;\n" % n for n in names) + "};\n")
        for name, rel, _ in KEPT:
            write(rel, "void %s::Refresh(Reply reply) { Ask(reply); }\n" % name)
        write(RECORD, "void ZAVDeviceWork::DeriveFields() {\n    m_device->is_upgrading = 1;\n"
                      "    m_device->payload_push = 0;\n}\n")
        write("devicebase/tagDEVICE_ATTRIBUTE.h", "struct A {\n    uint8_t is_upgrading = 0;\n"
                                                  "    uint8_t isModuleUpgrade = 0;\n};\n")
        write("ZAVLib/ZAVBusiness/link/ZAVCmdIo.h", "class L {\n    bool m_running = false;\n};\n")
        write("ZAVLib/ZAVBusiness/export/ZAVFtpFileGetter.h", "class G {\n    int m_runningId = 0;\n};\n")
        write("ZAVLib/ZAVBusiness/upgrade/engine/ZAVFirmwareUpgrader.cpp",
              "void B::BeginRun() { job_ = std::make_unique<ZAVJob>(this, done); }\n"
              "void B::OnRunEnded() { job_.reset(); EndUpgrade(ok, m, o, s); }\n")
        write("ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h",
              "class U {\n    void EndUpgrade(bool, int) override;\n    bool IsRunning() const;\n};\n")
        write("ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp", "\n".join([
            "void U::EndUpgrade(bool ok, int stage) {",
            "    // EndUpgrade(false, ...) in a comment, and busy = true too.",
            "    Log(\"d->is_upgrading = 1; EndUpgrade(\");",
            "    if (d->is_upgrading == 1 || work.IsBusy()) return;",
            "    FailRun(m, o);",
            "}",
            ""]))
        clean = check(root)
        if clean:
            print("self-test: a tree in the shape was reported:\n  " + "\n  ".join(clean))
            return 1

        # Each fault: a field written by hand, a busy flag, an upgrader ending itself, a listed
        # class that lost its job, an exception that matches nothing, a kept class on a job.
        write("plugins/rc/ZAVRcDevice.cpp", "void D::Init() {\n    attr.is_upgrading = 1;\n"
                                            "    Attribute().isModuleUpgrade |= 1;\n}\n")
        write("ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h", "\n".join([
            "class U {",
            "    void EndUpgrade(bool, int) override;",
            "    bool refreshing_ = false;",
            "    std::atomic<bool> m_busy{false};",
            "    int m_busy_state = 0;",
            "};",
            ""]))
        write("ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp", "\n".join([
            "void U::OnAnswer(int code) {",
            "    if (code != 0) {",
            "        EndUpgrade(false, 4);",
            "        return;",
            "    }",
            "    device->payload_push = 0;",
            "}",
            ""]))
        first = LONG_WORK[0][1][0]
        write(first, "void B::Run() { running_ = true; Next(); }\n")
        stale_rel, stale_member, _ = FLAG_EXCEPTIONS[0]
        write(stale_rel, "class C {\n" + "".join("    bool %s = false;\n" % n for n in members[stale_rel]
                                                   if n != stale_member) + "};\n")
        kept_name, kept_rel, _ = KEPT[0]
        write(kept_rel, "void %s::Refresh(Reply reply) { job_ = std::make_unique<ZAVJob>(this, reply); }\n"
              % kept_name)
        found = check(root)
        expected = [
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp:3: end:",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.cpp:6: field:",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h:3: flag:",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h:4: flag:",
            "ZAVLib/ZAVBusiness/upgrade/ZAVFirmUpgrader9.h:5: flag:",
            "plugins/rc/ZAVRcDevice.cpp:2: field:",
            "plugins/rc/ZAVRcDevice.cpp:3: field:",
            first + ": job:",
            stale_rel + ": flag: the exception for " + stale_member,
            kept_rel + ": kept:",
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
