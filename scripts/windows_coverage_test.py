#!/usr/bin/env python3
"""Tests of scripts/windows-coverage.py on a small tree built with the host's g++ and gcov
(the same notes and JSON as mingw's): a function counts as run when any program that
links any copy of its file ran it; headers, test support and fakes are not counted; a
file no target builds is named as such."""
import importlib.util
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location('windows_coverage', os.path.join(HERE, 'windows-coverage.py'))
coverage = importlib.util.module_from_spec(spec)
spec.loader.exec_module(coverage)

TREE = {
    'lib/helper.h': 'inline int helper(int x) { return x + 1; }\n',
    'lib/a_win.cc': '#include "lib/helper.h"\n'
                    'int ran(int x) { return helper(x); }\n'
                    'int alsoRan(int x) { return x * 3; }\n'
                    'int neverRan(int x) { return x * 2; }\n',
    'lib/b_win.cc': 'int notBuilt() { return 0; }\n',
    'testsupport/t_win.cc': 'int supportNeverRan() { return 1; }\n',
    'lib/fake_f_win.cc': 'int fakeNeverRan() { return 1; }\n',
    'one.cc': 'int ran(int); int main(int argc, char**) { return ran(argc) == 2 ? 0 : 1; }\n',
    'two.cc': 'int alsoRan(int); int main(int argc, char**) { return alsoRan(argc) == 3 ? 0 : 1; }\n',
}


@unittest.skipUnless(shutil.which('g++') and shutil.which('gcov'), 'needs g++ and gcov')
class WindowsCoverageTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.root)
        for path, text in TREE.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
            with open(os.path.join(self.root, path), 'w') as f:
                f.write(text)
        self.build = os.path.join(self.root, 'build')

    def program(self, name, main, instrumented):
        """Links main with its own copy of each instrumented file, as two targets
        compiling the same source do; sources are named relative to the build folder,
        as CMake's Ninja files name them."""
        folder = os.path.join(self.build, name)
        os.makedirs(folder)
        objects = []
        for source in instrumented:
            obj = os.path.join(folder, os.path.basename(source) + '.obj')
            subprocess.run(['g++', '-O1', '--coverage', '-I', self.root, '-c',
                            os.path.relpath(os.path.join(self.root, source), folder), '-o', obj],
                           check=True, cwd=folder)
            objects.append(obj)
        exe = os.path.join(folder, name)
        subprocess.run(['g++', '--coverage', os.path.join(self.root, main), *objects, '-o', exe],
                       check=True, cwd=folder)
        return exe

    def test_counts_each_function_of_the_product_files_once_over_all_programs(self):
        one = self.program('one', 'one.cc', ['lib/a_win.cc', 'testsupport/t_win.cc', 'lib/fake_f_win.cc'])
        two = self.program('two', 'two.cc', ['lib/a_win.cc'])
        subprocess.run([one], check=True)
        subprocess.run([two], check=True)
        self.addCleanup(setattr, coverage, 'BATCH', coverage.BATCH)
        coverage.BATCH = 2  # the four notes files take two gcov calls

        self.assertEqual(coverage.measure(self.root, self.build, gcov='gcov'), (2, 3))
        with open(os.path.join(self.build, coverage.REPORT)) as f:
            report = f.read()
        self.assertIn('lib/a_win.cc: 2 of 3\n    not run: neverRan(int)\n', report)
        self.assertIn('lib/b_win.cc: not built by the Windows leg\n', report)
        for absent in ('helper', 'testsupport', 'fake_f_win', 'supportNeverRan'):
            self.assertNotIn(absent, report)

    def test_a_program_that_never_ran_leaves_its_functions_unrun(self):
        self.program('one', 'one.cc', ['lib/a_win.cc'])
        self.assertEqual(coverage.measure(self.root, self.build, gcov='gcov'), (0, 3))

    def test_a_build_without_notes_has_no_figure(self):
        os.makedirs(self.build)
        self.assertIsNone(coverage.measure(self.root, self.build, gcov='gcov'))


if __name__ == '__main__':
    unittest.main()
