#!/usr/bin/env python3
"""Fails when a file under src/ includes a module it must not depend on.

A module is a folder under src/ (src/main.cpp is the module "main"). The
error type every layer reports with lives at the very bottom (base). The OS
basics (environment, files, clock, executable path) live in src/platform but
form their own library below util (dv_platform_base), so those files are the
module "os". Every project include ("module/...") must point to the including
module itself or to one it may use according to ALLOWED; includes of other
trees (lwIP's "lwip/...") are not ours to check.

Usage: check-layers.py [SRC_DIR]   (default: the src/ next to this script)
"""

import os
import re
import sys

# Who may include whom. Lower layers first; a module never lists one above it.
ALLOWED = {
    "base": set(),
    "os": {"base"},
    "util": {"base", "os"},
    "logging": {"base", "os", "util"},
    "platform": {"base", "os", "util"},
    "runtime": {"base", "os", "util"},
    "wireguard": {"base", "os", "util", "runtime"},
    "net": {"base", "os", "util", "runtime"},
    "tracepage": {"base", "os", "util"},
    "netstack": {"base", "os", "util", "runtime", "net", "wireguard"},
    "proxy": {"base", "os", "util", "runtime", "net"},
    "browser": {"base", "os", "util", "platform"},
    "safety": {"base", "os", "util", "platform"},
    "config": {"base", "os", "util", "platform", "browser"},
    "updater": {"base", "os", "util", "runtime", "platform"},
    "diagnostics": {"base", "os", "util", "runtime", "logging", "platform", "net", "tracepage"},
    "warp": {"base", "os", "util", "runtime", "logging", "net", "tracepage", "wireguard",
             "netstack", "proxy"},
    "app": {"base", "os", "util", "runtime", "logging", "platform", "config", "net", "wireguard",
            "netstack", "proxy", "browser", "safety", "updater", "diagnostics", "tracepage",
            "warp"},
    "webui": {"base", "os", "util", "runtime", "logging", "platform", "browser"},
    "entry": {"base", "os", "util", "runtime", "logging", "platform", "config", "net",
              "wireguard", "netstack", "proxy", "browser", "safety", "updater", "diagnostics",
              "tracepage", "warp", "app", "webui"},
    "main": {"base", "os", "util", "runtime", "logging", "platform", "config", "net", "wireguard",
             "netstack", "proxy", "browser", "safety", "updater", "diagnostics", "tracepage",
             "warp", "app", "webui", "entry"},
}

# The OS basics, by path under src/.
OS_FILES = {
    "platform/clock.h", "platform/env.h", "platform/exe.h", "platform/file.h",
    "platform/linux/base.cpp", "platform/windows/base.cpp", "platform/windows/win_util.h",
}

# Wrong-way includes that are still there, each to be removed with its fix
# (none today). This list may only shrink: an entry that no longer matches an include fails
# the check too, so that a fixed one cannot come back unnoticed.
EXCEPTIONS = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def module_of(rel):
    """The module a path under src/ belongs to, or None for other trees."""
    if rel in OS_FILES:
        return "os"
    if "/" not in rel:
        return "main" if rel == "main.cpp" else None
    top = rel.split("/", 1)[0]
    return top if top in ALLOWED else None


def check(src, exceptions=EXCEPTIONS):
    """Returns the lines to report: wrong-way includes and stale exceptions."""
    problems = []
    seen = set()
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            source = module_of(rel)
            if source is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    included = m.group(1) + "/" + m.group(2)
                    target = module_of(included)
                    if target is None or target == source or target in ALLOWED[source]:
                        continue
                    if (rel, included) in exceptions:
                        seen.add((rel, included))
                        continue
                    problems.append(f"src/{rel}:{lineno}: {source} -> {target} "
                                    f"(#include \"{included}\")")
    for rel, included in sorted(set(exceptions) - seen):
        problems.append(f"src/{rel}: no longer includes \"{included}\": "
                        "delete it from EXCEPTIONS in scripts/check-layers.py")
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(here, "..", "src")
    problems = check(src)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) cross a layer the wrong way "
              "(allowed table: scripts/check-layers.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
