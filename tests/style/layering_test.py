#!/usr/bin/env python3
"""The layering check on small trees of its own: what it must let pass and what it must
catch (a back edge, a tool reaching into the tests, a library outside its folder, a
relative include, a folder with no place)."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering  # noqa: E402


# A small tree whose every include follows the arrows.
CLEAN = {
    "machine/machine.h": "#pragma once\n",
    "machine/gus_card.h": '#include "machine/machine.h"\n',
    "platform/dos.h": "#pragma once\n",
    "platform/dos.cpp": '#include "platform/dos.h"\n#include "machine/machine.h"\n',
    "driver/sample_flags.h": "#pragma once\n",
    "loader/module.h": '#include "../driver/sample_flags.h"\n',
    "player/player.cpp": '#include "loader/module.h"\n#include <vector>\n',
    "hostio/audio_sink.cpp": '#include "machine/machine.h"\n#include <SDL.h>\n',
    "host/tavrel_host.h": '#include "../loader/module.h"\n',
    "app/main.cpp": '#include "hostio/audio_sink.cpp"\n',
    "tools/play/main.cpp": '#include "host/tavrel_host.h"\n#include "hostio/audio_sink.cpp"\n',
    "tests/support/fixture.h": '#include "machine/gus_card.h"\n#include <gtest/gtest.h>\n',
    "fuzz/seeds.cpp": '#include "tests/support/fixture.h"\n',
    "examples/render.cpp": '#include "tavrel/host/tavrel_host.h"\n#include <cstdio>\n',
}


def problems_with(changes):
    """What the check says of the clean tree with `changes` (path: text) made to it."""
    files = dict(CLEAN)
    files.update(changes)
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "tests"))
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)
        return layering.check(root)


class Layering(unittest.TestCase):
    def test_a_tree_that_follows_the_arrows_passes(self):
        self.assertEqual(problems_with({}), [])

    def test_what_it_must_catch(self):
        cases = [
            ("a back edge", "player/voice.cpp", '#include "machine/gus_card.h"\n',
             "no arrow from player to machine"),
            ("a skipped layer", "loader/uni.cpp", '#include "machine/machine.h"\n',
             "no arrow from loader to machine"),
            ("the machine on the host", "machine/card.cpp", '#include "hostio/audio_sink.cpp"\n',
             "no arrow from machine to hostio"),
            ("a tool in the tests", "tools/play/probe.cpp", '#include "tests/support/fixture.h"\n',
             "no arrow from tools to tests/support"),
            ("the fuzz targets in a test folder", "fuzz/more.cpp",
             '#include "tests/loader/x.h"\n', "names no file"),
            ("a relative way round an arrow", "player/up.cpp",
             '#include "../machine/machine.h"\n', "no arrow from player to machine"),
            ("the power switch's arrow elsewhere in app", "app/program.cpp",
             '#include "hostio/audio_sink.cpp"\n', "no arrow from app to hostio"),
            ("a host library outside hostio", "machine/out.cpp", "#include <sndfile.h>\n",
             "machine may not use libsndfile"),
            ("GoogleTest in the system", "loader/check.cpp", "#include <gtest/gtest.h>\n",
             "loader may not use GoogleTest"),
            ("an example inside the tree", "examples/other.cpp", '#include "host/tavrel_host.h"\n',
             "the examples use only the installed interface"),
            ("an include without its folder", "player/short.cpp", '#include "module.h"\n',
             "names no folder"),
            ("a header that is not there", "player/gone.cpp", '#include "loader/gone.h"\n',
             "names no file"),
            ("a folder with no place", "extra/thing.cpp", "int x;\n",
             "extra/: a folder of C++ that has no place"),
        ]
        for what, path, text, expected in cases:
            with self.subTest(what):
                problems = problems_with({path: text})
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(expected, problems[0])

    def test_each_broken_include_is_told_with_its_place(self):
        problems = problems_with({"gus/gf1.cpp": '#include "gus/gf1.h"\n\n#include "loader/module.h"\n',
                                  "gus/gf1.h": "#pragma once\n"})
        self.assertEqual(problems, ["gus/gf1.cpp:3: loader/module.h: no arrow from gus to loader"])


if __name__ == "__main__":
    unittest.main()
