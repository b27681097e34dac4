"""The layer check over a small tree: an allowed include passes, a wrong-way
one is reported with its place and direction, and a listed exception must
still match an include."""

import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-layers.py")
spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, text):
        path = os.path.join(self.src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_reports_only_the_wrong_way_include(self):
        self.write("proxy/server.cpp", '#include "net/dial.h"\n#include "lwip/tcp.h"\n')
        self.write("net/dial.h", '#pragma once\n\n#include "util/error.h"\n'
                   '  #  include "proxy/server.h"\n')
        self.assertEqual(check_layers.check(self.src, exceptions=set()),
                         ['src/net/dial.h:4: net -> proxy (#include "proxy/server.h")'])

    def test_os_basics_sit_below_util(self):
        self.write("util/time.cpp", '#include "platform/clock.h"\n')
        self.write("util/other.cpp", '#include "platform/route.h"\n')
        self.assertEqual(check_layers.check(self.src, exceptions=set()),
                         ['src/util/other.cpp:1: util -> platform (#include "platform/route.h")'])

    def test_the_error_type_sits_below_the_os_basics(self):
        self.write("platform/env.h", '#include "base/error.h"\n')
        self.write("platform/file.h", '#include "util/error.h"\n')
        self.write("base/error.h", '#include "util/format.h"\n')
        self.assertEqual(check_layers.check(self.src, exceptions=set()),
                         ['src/base/error.h:1: base -> util (#include "util/format.h")',
                          'src/platform/file.h:1: os -> util (#include "util/error.h")'])

    def test_listed_exception_passes_and_a_stale_one_fails(self):
        self.write("net/dial.h", '#include "proxy/server.h"\n')
        listed = {("net/dial.h", "proxy/server.h")}
        self.assertEqual(check_layers.check(self.src, exceptions=listed), [])
        self.write("net/dial.h", '#include "util/error.h"\n')
        problems = check_layers.check(self.src, exceptions=listed)
        self.assertEqual(len(problems), 1)
        self.assertIn('src/net/dial.h: no longer includes "proxy/server.h"', problems[0])


if __name__ == "__main__":
    unittest.main()
