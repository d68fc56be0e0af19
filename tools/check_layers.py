#!/usr/bin/python3
"""Checks the layer rule. A file's layer is the top folder it lives in, nothing else:

    base  <-  config  <-  mail  <-  watch  <-  diag  <-  ui  <-  shell

A core file (base, config, mail, watch, diag) includes only its own layer and the layers below
it, and of Qt only QtCore and QtNetwork (by module folder: <QtWidgets/...>; the build without
Widgets catches the rest). A file of ui/ (any subfolder) includes any core header and ui/. Only
shell/ includes shell/. No layer includes another folder of the tree (tests/, tools/), nor a path
that does not exist.

Prints every offence as file:line and exits 1 when there is one. Usage: check_layers.py [root]
"""
import os
import re
import sys

LAYERS = ["base", "config", "mail", "watch", "diag", "ui", "shell"]  # lowest first
RANK = {name: rank for rank, name in enumerate(LAYERS)}
CORE = {"base", "config", "mail", "watch", "diag"}
QT_ALLOWED = {"QtCore", "QtNetwork"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE = re.compile(r"\.(cpp|h|hpp|cc|cxx|in)$")
GENERATED = {"base/Version.h", "config/MsgId.h"}  # made by CMake from base/Version.h.in, by pw_mkmsgnames


def check_line(layer, folder, target, quoted):
    """The reason target may not be included from a file of layer, or None."""
    if not quoted:
        module = target.split("/", 1)[0] if "/" in target else ""
        if layer in CORE and re.fullmatch(r"Qt[A-Za-z]+", module) and module not in QT_ALLOWED:
            return f"{layer}/ may use QtCore and QtNetwork only, not {module}"
        return None
    if "/" not in target:
        # Beside the including file: its own layer, as long as it is there.
        return None if os.path.exists(os.path.join(folder, target)) else f'"{target}" is not beside it'
    top = target.split("/", 1)[0]
    if top not in RANK:
        return f"{layer}/ may not include {top}/ (not a layer of the program)"
    if top == "shell" and layer != "shell":
        return f"{layer}/ may not include shell/ (only shell/ does)"
    if RANK[top] > RANK[layer]:
        return f"{layer}/ may not include {top}/ (a higher layer)"
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    checked = 0
    for layer in LAYERS:
        top = os.path.join(root, layer)
        if not os.path.isdir(top):
            problems.append(f"{layer}/: folder missing")
            continue
        for folder, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                checked += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(2)
                        quoted = m.group(1) == '"'
                        why = check_line(layer, folder, target, quoted)
                        missing = quoted and "/" in target and target not in GENERATED
                        if why is None and missing and not os.path.exists(os.path.join(root, target)):
                            why = f'"{target}" does not exist'
                        if why:
                            problems.append(f"{rel}:{number}: {why}: {line.strip()}")
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the layer rule (see CONTRIBUTING.md)")
        return 1
    print(f"check_layers: {checked} files in {len(LAYERS)} layers include only what their layer may")
    return 0


if __name__ == "__main__":
    sys.exit(main())
