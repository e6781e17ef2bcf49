#!/usr/bin/env python3
"""Fails when an #include runs up a layer (or beside it) of scripts/include-layers.txt.

Every include form counts: "quoted" (from the tree's root or, as the compiler looks first,
beside the including file, "../" and all), <angle> naming a file of the tree, and an
include through a macro, which cannot be checked and so is refused. Every C and C++ file
of the tree must belong to a layer, and product code never includes test-only code
(test files, the fakes, the test layers).

Prints every offending include as file:line with the two layers; exit status 1 then.
Usage: scripts/check-includes.py [--rules FILE] [ROOT]
"""
import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\b\s*(?:"([^"]+)"|<([^>]+)>|(\S.*?))\s*(?://.*|/\*.*)?$')
# Tests, their helpers, fuzzers, benchmarks, the programs benchmarks run and the fakes.
TEST_FILE = re.compile(r'(_test[_.]|_fuzz[_.]|_bench[_.]|_tool\.cc$|^fake_)')
SOURCE = re.compile(r'\.(h|hh|hpp|c|cc|cpp|inc)$')


class Layers:
    def __init__(self, path):
        self.folders = []     # (folder, layer), longest first
        self.below = {}       # layer -> layers it stands on, directly
        self.test_only = set()
        with open(path, encoding='utf-8') as f:
            for number, raw in enumerate(f, 1):
                words = raw.split('#', 1)[0].split()
                if not words:
                    continue
                test = words[0] == 'test:'
                if test:
                    words = words[1:]
                if len(words) < 2:
                    sys.exit(f'{path}:{number}: want "<layer> <stands on> [folders...]"')
                name, on, folders = words[0], words[1], words[2:]
                if name in self.below:
                    sys.exit(f'{path}:{number}: layer {name} named twice')
                self.below[name] = [] if on == '-' else on.split(',')
                if test:
                    self.test_only.add(name)
                for folder in folders:
                    folder = folder.rstrip('/')
                    if any(folder == known for known, _ in self.folders):
                        sys.exit(f'{path}:{number}: folder {folder} given to two layers')
                    self.folders.append((folder, name))
        for name, bases in self.below.items():
            for base in bases:
                if base not in self.below:
                    sys.exit(f'{path}: layer {name} stands on unknown layer {base}')
        self.folders.sort(key=lambda item: -len(item[0]))
        self.tops = {folder.split('/')[0] for folder, _ in self.folders}
        self.reach = {name: self._reach(name, ()) for name in self.below}

    def _reach(self, name, seen):
        if name in seen:
            sys.exit(f'layers stand on each other in a circle: {" -> ".join(seen + (name,))}')
        out = {name}
        for base in self.below[name]:
            out |= self._reach(base, seen + (name,))
        return out

    def of(self, path):
        for folder, name in self.folders:
            if path == folder or path.startswith(folder + '/'):
                return name
        return None


def source_files(root):
    try:
        listed = subprocess.run(['git', '-C', root, 'ls-files', '--cached', '--others', '--exclude-standard'],
                                check=True, capture_output=True, text=True).stdout.splitlines()
        return sorted(p for p in set(listed) if SOURCE.search(p) and os.path.isfile(os.path.join(root, p)))
    except (OSError, subprocess.CalledProcessError):
        out = []
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(('.', 'build')) and d != 'node_modules']
            out += [os.path.relpath(os.path.join(top, f), root) for f in files if SOURCE.search(f)]
        return sorted(out)


def is_test(path, layers):
    return bool(TEST_FILE.search(os.path.basename(path))) or layers.of(path) in layers.test_only


def resolve(root, path, quoted, angled, files, layers):
    """The tree path an include names, or None for a file outside the tree (the system's)."""
    if quoted is not None:
        # As the compiler looks: beside the including file first, then from the root.
        beside = os.path.normpath(os.path.join(os.path.dirname(path), quoted))
        if beside in files:
            return beside
        plain = os.path.normpath(quoted)
        if plain in files or plain.split('/')[0] in layers.tops:
            return plain
        if quoted.startswith('../') or os.path.exists(os.path.join(root, os.path.dirname(path), quoted)):
            return beside
        return None
    plain = os.path.normpath(angled)
    if plain in files or plain.split('/')[0] in layers.tops:
        return plain
    return None


def check(root, layers):
    problems = []
    paths = source_files(root)
    files = set(paths)
    for path in paths:
        layer = layers.of(path)
        if layer is None:
            # Every folder of the tree has its place; a new one must be given a layer.
            problems.append(f'{path}: belongs to no layer of the rule file')
            continue
        test = is_test(path, layers)
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            for number, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                quoted, angled, other = m.groups()
                if other is not None:
                    problems.append(f'{path}:{number}: include through a macro ({other.strip()}) cannot be checked')
                    continue
                target = resolve(root, path, quoted, angled, files, layers)
                if target is None:
                    continue
                where = f'{path}:{number}: "{quoted if quoted is not None else angled}"'
                to = layers.of(target)
                if to is None:
                    problems.append(f'{where}: names {target}, which belongs to no layer')
                    continue
                if is_test(target, layers) and not test:
                    problems.append(f'{where}: product code includes test-only code')
                    continue
                if to in layers.test_only:
                    continue
                if to in layers.reach[layer]:
                    continue
                if layer in layers.reach[to]:
                    problems.append(f'{where}: runs up from layer {layer} to layer {to}')
                elif not test:
                    problems.append(f'{where}: layer {layer} reaches beside itself to layer {to}')
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--rules', default=os.path.join(here, 'include-layers.txt'))
    parser.add_argument('root', nargs='?', default=os.path.dirname(here))
    args = parser.parse_args()
    problems = check(args.root, Layers(args.rules))
    for line in problems:
        print(line)
    if problems:
        print(f'include check: {len(problems)} includes break the layer order of {os.path.relpath(args.rules)}')
        return 1
    print('include check: every include stays within its layer or below')
    return 0


if __name__ == '__main__':
    sys.exit(main())
