#!/usr/bin/env python3
"""Fails when an #include "..." runs up a layer (or beside it) of scripts/include-layers.txt.

Prints every offending include as file:line with the two layers; exit status 1 then.
Usage: scripts/check-includes.py [--rules FILE] [ROOT]
"""
import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Tests, their helpers, fuzzers, benchmarks and the programs benchmarks run.
TEST_FILE = re.compile(r'(_test[_.]|_fuzz[_.]|_bench[_.]|_tool\.cc$)')
SOURCE = re.compile(r'\.(h|hh|hpp|c|cc|cpp)$')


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
                if len(words) < 3:
                    sys.exit(f'{path}:{number}: want "<layer> <stands on> <folders...>"')
                name, on, folders = words[0], words[1], words[2:]
                if name in self.below:
                    sys.exit(f'{path}:{number}: layer {name} named twice')
                self.below[name] = [] if on == '-' else on.split(',')
                if test:
                    self.test_only.add(name)
                self.folders += [(folder.rstrip('/'), name) for folder in folders]
        for name, bases in self.below.items():
            for base in bases:
                if base not in self.below:
                    sys.exit(f'{path}: layer {name} stands on unknown layer {base}')
        self.folders.sort(key=lambda item: -len(item[0]))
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
            dirs[:] = [d for d in dirs if not d.startswith(('.', 'build'))]
            out += [os.path.relpath(os.path.join(top, f), root) for f in files if SOURCE.search(f)]
        return sorted(out)


PRODUCT_ROOTS = ('desktop/', 'internal/', 'ternwick/')


def is_test(path, layers):
    return bool(TEST_FILE.search(os.path.basename(path))) or layers.of(path) in layers.test_only


def check(root, layers):
    problems = []
    for path in source_files(root):
        layer = layers.of(path)
        if layer is None:
            # Every product folder has its place; a new one must be given a layer.
            if path.startswith(PRODUCT_ROOTS):
                problems.append(f'{path}: belongs to no layer of the rule file')
            continue
        test = is_test(path, layers)
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            for number, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                target = m.group(1)
                to = layers.of(target)
                if to is None:
                    continue
                where = f'{path}:{number}: "{target}"'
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
