#!/usr/bin/env python3
"""The layers of the common code, checked by their includes.

Each folder below src/common is one layer and includes only headers of the
layers below it (and of its own folder); tavit.h (the tool context) and the
platform contract may be included by every layer.  SPI and NOR are two
drivers on one level and know nothing of each other.  A file of a folder not
named here, or an include that names no file, fails the check too, so that a
new folder or a moved header is placed in the order on purpose.

Usage: check_layers.py SRC_COMMON_DIR      exit 0 when every include fits
"""
import os
import re
import sys

# layer -> the layers it may include (besides its own folder and the root)
BELOW = {
    "lib": set(),
    "family": {"lib"},
    "spi": {"family", "lib"},
    "nor": {"family", "lib"},
    "flash": {"spi", "nor", "family", "lib"},
    "frontend": {"flash", "spi", "nor", "family", "lib"},
}
ROOT_HEADERS = {"tavit.h", "platform/platform.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(root):
    faults = []
    files = 0
    for dirpath, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            layer = rel.split(os.sep)[0] if os.sep in rel else ""
            if layer and layer not in BELOW:
                faults.append(f"{rel}: folder '{layer}' is not in the layer order")
                continue
            files += 1
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if inc in ROOT_HEADERS:
                    continue
                target = inc.split("/")[0] if "/" in inc else ""
                if not target or not os.path.exists(os.path.join(root, inc)):
                    faults.append(f"{rel}: includes \"{inc}\", which is no header of a layer folder")
                elif not layer:
                    faults.append(f"{rel}: the tool context includes \"{inc}\"; it may include only the platform contract")
                elif target != layer and target not in BELOW[layer]:
                    faults.append(f"{rel}: layer '{layer}' includes \"{inc}\" of layer '{target}' above it or beside it")
    for f in faults:
        print(f)
    if files == 0:
        print(f"no source files below {root}")
        return 1
    print(f"{files} files, {len(faults)} includes out of order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
