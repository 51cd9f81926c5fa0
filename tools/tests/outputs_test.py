#!/usr/bin/env python3
"""drtool's outputs read by the programs that read them.

  outputs_test.py DRTOOL DEMO_HOST LIBRARY_DIR SOURCE_DIR

Two demonstration hosts record one training, each from its own copy of the library, sending
each other their udp-out messages; every JSON output of drtool is then validated against its
schema in docs/schema, every SVG parsed as XML and rendered by rsvg-convert, every CSV read by
Python's csv module. Each check is also shown to refuse a broken output of its kind, so that
none of them passes whatever it is given.
"""
import glob
import importlib.machinery
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import types

drtool, demo_host, lib_dir, source = sys.argv[1:5]
# scripts/check-outputs has no .py name, so it is loaded as a module by its own loader.
loader = importlib.machinery.SourceFileLoader(
    "check_outputs", os.path.join(source, "scripts", "check-outputs"))
checks = types.ModuleType(loader.name)
checks.__file__ = loader.path
loader.exec_module(checks)

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what, file=sys.stderr)


def run(args, want=0):
    r = subprocess.run(args, capture_output=True, text=True)
    if want is not None and r.returncode != want:
        fail("%s: exit %d, not %d; stderr: %s" % (" ".join(args), r.returncode, want, r.stderr))
    return r


def expect_pass(name, check, *args):
    try:
        check(*args)
    except checks.Failed as e:
        fail("%s: %s" % (name, e))


def expect_refused(name, check, *args):
    try:
        check(*args)
    except checks.Failed:
        return
    fail("%s: a broken output passed the check" % name)


tmp = tempfile.mkdtemp(prefix="drtool-outputs-")
try:
    # --- one training on two hosts, each from its own folder ---
    libs = [f for f in os.listdir(lib_dir) if f.startswith("lib") and ".so" in f]
    for host in ("XD", "DD"):
        os.makedirs(os.path.join(tmp, host))
        for f in libs:
            shutil.copy2(os.path.join(lib_dir, f), os.path.join(tmp, host, f),
                         follow_symlinks=True)
    port = 20000 + os.getpid() % 20000
    start = "%.3f" % (time.time() + 0.5)
    hosts = []
    for host, me, peer, ident in (("XD", port, port + 1, 1), ("DD", port + 1, port, 2)):
        hosts.append(subprocess.Popen(
            [demo_host, "--library", os.path.join(tmp, host, "libData_Record.so"),
             "--drtool", "", "--duration", "1.5", "--rate", "800", "--listen", str(me),
             "--peer", str(peer), "--host-id", str(ident), "--start-at", start],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for p in hosts:
        out, err = p.communicate(timeout=60)
        if p.returncode != 0:
            sys.exit("a demonstration host failed: %s %s" % (out, err))
    xd = glob.glob(os.path.join(tmp, "XD", "Record_Data", "*.db"))[0]
    dd = glob.glob(os.path.join(tmp, "DD", "Record_Data", "*.db"))[0]
    cat = os.path.join(tmp, "cat.json")
    run([drtool, "catalogue", os.path.join(source, "examples", "sim_messages.h"),
         "--bind-file", os.path.join(source, "examples", "sim_messages.bind"), "-o", cat])
    # Bit-fields of either byte order, in the catalogue's own keys.
    bits = os.path.join(tmp, "bits.json")
    run([drtool, "catalogue", os.path.join(source, "tools", "tests", "bit_messages.h"),
         "--bind", "0x00DD=BitFlags", "--bind", "0x3C11=OrderedStatus", "--big-endian",
         "BitFlags", "-o", bits])

    # A copy whose last pages are gone: check and recover have findings and losses to report.
    damaged = os.path.join(tmp, "damaged.db")
    shutil.copy(xd, damaged)
    with open(damaged, "r+b") as f:
        f.truncate(os.path.getsize(damaged) * 2 // 3)

    # --- JSON, against each verb's schema ---
    documents = {
        "info": [run([drtool, "info", "--json", xd]).stdout,
                 run([drtool, "info", "--json", xd, dd, "--catalogue", cat]).stdout],
        "list": [run([drtool, "list", "--json", os.path.dirname(xd)]).stdout],
        "check": [run([drtool, "check", "--json", xd]).stdout,
                  run([drtool, "check", "--json", damaged], want=1).stdout],
        "recover": [run([drtool, "recover", "--json", xd, "-o",
                         os.path.join(tmp, "r1.db")]).stdout,
                    run([drtool, "recover", "--json", damaged, "-o",
                         os.path.join(tmp, "r2.db")], want=None).stdout],
        "delivery": [run([drtool, "delivery", "--json", "--pair", "udp-out:udp-in",
                          xd, dd]).stdout,
                     run([drtool, "delivery", "--json", "--window", "0.001", xd, dd]).stdout],
        "catalogue": [open(cat, encoding="utf-8").read(), open(bits, encoding="utf-8").read()],
    }
    # recover exits 1 when it lost rows; the report is made either way.
    parsed = {}
    for verb, texts in documents.items():
        for n, text in enumerate(texts):
            try:
                parsed.setdefault(verb, []).append(checks.check_json_text(verb, text))
            except checks.Failed as e:
                fail("%s --json (%d): %s" % (verb, n + 1, e))
    # What the documents must hold for the checks above to mean something.
    if parsed.get("check") and (not parsed["check"][1][0]["findings"] or
                                parsed["check"][1][0]["sound"]):
        fail("check of the damaged copy found nothing: its schema's findings went unchecked")
    if parsed.get("delivery"):
        total = parsed["delivery"][0]["directions"][0]["total"]
        if total["delivered"] == 0 or total["sent"] != total["delivered"] + total["lost"]:
            fail("delivery between the two hosts: %s" % total)
    if parsed.get("info") and "commands" not in parsed["info"][1][0]:
        fail("info with a catalogue gave no commands: that part of its schema went unchecked")

    # Each schema refuses a document that lacks what it requires or holds what it does not.
    required = {"info": "training", "list": "training_no", "check": "sound", "recover": "tables",
                "delivery": "offset_ms", "catalogue": "messages"}
    for verb, docs in parsed.items():
        doc = json.loads(json.dumps(docs[0]))
        item = doc[0] if isinstance(doc, list) else doc
        key = required[verb]
        del item[key]
        expect_refused("%s without %s" % (verb, key), checks.check_json_text, verb,
                       json.dumps(doc))
        doc = json.loads(json.dumps(docs[0]))
        (doc[0] if isinstance(doc, list) else doc)["no_such_key"] = 1
        if verb not in ("info",):  # info's documents take more keys with a catalogue
            expect_refused("%s with an unknown key" % verb, checks.check_json_text, verb,
                           json.dumps(doc))
    expect_refused("not JSON", checks.check_json_text, "info", "{")

    # The hosts send each other udp-out; their own traffic of the other kinds is made up, with
    # the instructor's commands (0x1002) among it.
    # --- SVG: parsed, then rendered ---
    svgs = {
        "rate": [drtool, "plot", xd],
        "rate, quarter seconds": [drtool, "plot", xd, "--bucket", "0.25"],
        "field": [drtool, "plot", xd, "--field", "InstructorCommand.dValue", "--catalogue", cat],
        "delivery": [drtool, "delivery", xd, dd, "--pair", "udp-out:udp-in", "--plot"],
    }
    for name, args in svgs.items():
        path = os.path.join(tmp, name.replace(" ", "_").replace(",", "") + ".svg")
        run(args + [path] if args[-1] == "--plot" else args + ["-o", path])
        expect_pass("%s plot" % name, checks.check_svg, path)
    broken = os.path.join(tmp, "broken.svg")
    with open(broken, "w") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg"><text x="1" y="2">0<text>1</text></svg>')
    expect_refused("an SVG with an open <text>", checks.check_svg, broken)

    # --- CSV: read back, header included ---
    csvs = {
        "export": [drtool, "export", xd],
        "export of one layout": [drtool, "export", xd, "--command", "0x1002", "--catalogue", cat],
        "timeline": [drtool, "timeline", xd, dd, "--kinds", "udp-out,udp-in"],
    }
    for name, args in csvs.items():
        path = os.path.join(tmp, name.replace(" ", "_") + ".csv")
        run(args + ["-o", path])
        try:
            header, rows = checks.read_csv(path)
        except checks.Failed as e:
            fail("%s: %s" % (name, e))
            continue
        if not rows:
            fail("%s: no rows" % name)
        for column in ("date", "time", "kind", "command", "payload"):
            if column not in header:
                fail("%s: no column %s in %s" % (name, column, header))
        if name == "export":
            # As many rows as the file holds messages, read by SQLite itself.
            db = sqlite3.connect("file:%s?mode=ro" % xd, uri=True)
            stored = sum(db.execute("select count(*) from \"%s\"" % t).fetchone()[0]
                         for (t,) in db.execute("select name from sqlite_master where "
                                                "type = 'table' and name like '记录_%'")
                         if t != "记录_训练数据")
            db.close()
            if stored != len(rows):
                fail("export: %d rows, the file holds %d messages" % (len(rows), stored))
        if name == "export of one layout" and "dValue" not in header:
            fail("export with a catalogue: no field columns in %s" % header)
    ragged = os.path.join(tmp, "ragged.csv")
    with open(ragged, "w") as f:
        f.write("a,b\n1,2\n3\n")
    expect_refused("a CSV with a short row", checks.read_csv, ragged)
finally:
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    sys.exit("%d failures" % len(failures))
print("every output read back by its reader")
