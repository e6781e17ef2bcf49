#!/usr/bin/env python3
"""Tests of scripts/check-includes.py: each kind of violation planted in a small tree is
caught (and only it), what is allowed passes, and the real tree passes."""
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location('check_includes', os.path.join(HERE, 'check-includes.py'))
checker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(checker)

RULES = """
base     -          lib/base
left     base       lib/left
right    base       lib/right
group    left,right
app      group      app
test: support base  support
"""

# Files every case starts from: all of them follow the rules.
TREE = {
    'lib/base/clock.h': '#pragma once\n#include <vector>\n#include "system_header_not_in_tree.h"\n',
    'lib/left/left.h': '#include "lib/base/clock.h"\n',
    'lib/left/left.cc': '#include "left.h"\n#include <lib/base/clock.h>\n',
    'lib/right/right.h': '#include "../base/clock.h"\n',
    'lib/right/right_test.cc': '#include "lib/left/left.h"\n#include "support/helper.h"\n',
    'lib/right/fake_right.h': '#include "support/helper.h"\n',
    'app/main.cc': '#include "lib/left/left.h"\n#include "lib/right/right.h"\n',
    'support/helper.h': '#include "lib/base/clock.h"\n',
}


class CheckIncludesTest(unittest.TestCase):
    def run_check(self, planted):
        with tempfile.TemporaryDirectory() as root:
            rules = os.path.join(root, 'rules.txt')
            with open(rules, 'w') as f:
                f.write(RULES)
            for path, text in {**TREE, **planted}.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), 'w') as f:
                    f.write(text)
            return checker.check(root, checker.Layers(rules))

    def test_a_tree_that_follows_the_rules_passes(self):
        self.assertEqual(self.run_check({}), [])

    def test_each_planted_violation_is_caught(self):
        cases = [
            # (what, planted file, its text, words the one problem must hold)
            ('quoted, up', 'lib/base/up.h', '#include "lib/left/left.h"\n', 'runs up from layer base to layer left'),
            ('relative, up', 'lib/base/rel.cc', '#include "../left/left.h"\n', 'runs up from layer base to layer left'),
            ('angle, up', 'lib/base/angle.cc', '#include <lib/right/right.h>\n', 'runs up from layer base to layer right'),
            ('beside', 'lib/left/beside.cc', '#include "lib/right/right.h"\n', 'reaches beside itself to layer right'),
            ('relative, beside', 'lib/left/rel.cc', '#  include "../right/right.h" // why\n', 'reaches beside itself'),
            ('macro', 'lib/left/macro.cc', '#include HEADER_OF(left)\n', 'include through a macro'),
            ('fake from product', 'app/fake_user.cc', '', None),
            ('fake from product', 'app/uses_fake.cc', '#include "lib/right/fake_right.h"\n', 'includes test-only code'),
            ('test file from product', 'app/main2.cc', '#include "lib/right/right_test.cc"\n',
             'includes test-only code'),
            ('test layer from product', 'lib/left/support_user.cc', '#include "support/helper.h"\n',
             'includes test-only code'),
            ('test file, up', 'lib/left/up_test.cc', '#include "app/main.cc"\n', 'runs up from layer left to layer app'),
            ('new top-level folder', 'tools/new.cc', '#include "lib/base/clock.h"\n', 'belongs to no layer'),
            ('new folder in a wide layer', 'lib/new/new.cc', '', 'belongs to no layer'),
        ]
        for what, path, text, words in cases:
            with self.subTest(what=what, path=path):
                problems = self.run_check({path: text})
                if words is None:
                    self.assertEqual(problems, [])
                    continue
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(path), problems)
                self.assertIn(words, problems[0])

    def test_rule_file_errors_stop_the_check(self):
        for rules in ['a - x\na - y\n', 'a b x\n', 'a b x\nb a y\n', 'a - x\nb - x\n']:
            with self.subTest(rules=rules), tempfile.TemporaryDirectory() as root:
                path = os.path.join(root, 'rules.txt')
                with open(path, 'w') as f:
                    f.write(rules)
                with self.assertRaises(SystemExit):
                    checker.Layers(path)

    def test_the_real_tree_passes(self):
        root = os.path.dirname(HERE)
        self.assertEqual(checker.check(root, checker.Layers(os.path.join(HERE, 'include-layers.txt'))), [])


if __name__ == '__main__':
    unittest.main()
