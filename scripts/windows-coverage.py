#!/usr/bin/env python3
"""How many functions of the Windows forms (*_win.cc) the Windows leg ran under Wine.

The Windows tree built with VELORA_WINDOWS_COVERAGE leaves a gcov notes file (.gcno)
beside each *_win.cc object, and the programs leave the counts (.gcda) when they exit.
Prints one line, "Windows functions run under Wine: N of M (P %)", and writes the count of
each file with the names of its functions that nothing ran to <build>/win-coverage.txt.

Test-only code (testsupport/, fakes, the process runner's test child) is not counted.
A *_win.cc that no built target compiles is named in the report as not built.

  windows-coverage.py [build folder]   (default build/windows)
"""
import json
import os
import re
import subprocess
import sys

GCOV = "x86_64-w64-mingw32-gcov"
REPORT = "win-coverage.txt"
BATCH = 50  # notes files per gcov call, to keep command lines short
TEST_ONLY = re.compile(r"(^testsupport/|(^|/)fake_|_test_child_)")


def windows_sources(root):
    """Every product *_win.cc of the tree, relative to the root."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")
                   and d != "node_modules"]
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), root)
            if name.endswith("_win.cc") and not TEST_ONLY.search(rel):
                found.append(rel)
    return sorted(found)


def notes_files(build):
    found = []
    for folder, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d != "wine"]
        found += [os.path.join(folder, n) for n in files if n.endswith("_win.cc.gcno")]
    return sorted(found)


def function_runs(root, notes, gcov):
    """{source: {function: ran}} over all notes files; a file compiled into several
    targets counts a function as run when any of its copies ran."""
    runs = {}
    for i in range(0, len(notes), BATCH):
        out = subprocess.run([gcov, "--json-format", "--stdout"] + notes[i:i + BATCH],
                             capture_output=True, check=True, cwd=root).stdout
        for line in out.decode("utf-8", "replace").splitlines():
            if not line.startswith("{"):
                continue
            data = json.loads(line)
            # Sources are named as the compiler was given them: relative to the folder
            # it ran in (the build folder, with Ninja) or absolute.
            compiled_in = data.get("current_working_directory", root)
            for entry in data["files"]:
                source = os.path.relpath(os.path.join(compiled_in, entry["file"]), root)
                if not source.endswith("_win.cc") or TEST_ONLY.search(source):
                    continue
                functions = runs.setdefault(source, {})
                for f in entry["functions"]:
                    name = f["demangled_name"]
                    functions[name] = functions.get(name, False) or f["execution_count"] > 0
    return runs


def measure(root, build, gcov=GCOV):
    """Writes the report into build and returns (functions run, functions), or None
    when the build has no coverage notes."""
    notes = notes_files(build)
    if not notes:
        return None
    runs = function_runs(root, notes, gcov)
    total = sum(len(f) for f in runs.values())
    ran = sum(sum(f.values()) for f in runs.values())
    with open(os.path.join(build, REPORT), "w", encoding="utf-8") as out:
        out.write(f"Windows functions run under Wine: {ran} of {total}\n")
        out.write("per file: functions run, of how many; then the functions no test ran\n\n")
        for source in windows_sources(root):
            functions = runs.get(source)
            if functions is None:
                out.write(f"{source}: not built by the Windows leg\n")
                continue
            out.write(f"{source}: {sum(functions.values())} of {len(functions)}\n")
            for name in sorted(n for n, r in functions.items() if not r):
                out.write(f"    not run: {name}\n")
    return ran, total


def main():
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/windows"))
    counts = measure(root, build)
    if counts is None:
        print(f"Windows functions run under Wine: no coverage notes in {build} "
              "(configure with -DVELORA_WINDOWS_COVERAGE=ON)")
        return 1
    ran, total = counts
    percent = 100.0 * ran / total if total else 0.0
    print(f"Windows functions run under Wine: {ran} of {total} ({percent:.1f} %)")
    print(f"per file: {os.path.relpath(os.path.join(build, REPORT), root)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
