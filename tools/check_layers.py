#!/usr/bin/python3
"""Checks that each core layer includes only itself and the layers below it:

    diag  <-  config  <-  mail  <-  watch  <-  diag/report, diag/update

diag includes diag only; config diag and config; mail diag, config and mail; watch any of the
four; the diagnostics that send mail (diag/report, diag/update) any core layer and each other. No core file includes ui/, shell/ or tests/, nor a Qt module other than QtCore and QtNetwork
by its folder (<QtWidgets/...>, <QtGui/...>). Dialog sources beside a subsystem (*Dlg.cpp, *Dlg.h)
belong to pw_ui and are not checked.

Prints every offence as file:line and exits 1 when there is one. Usage: check_layers.py [root]
"""
import os
import re
import sys

LAYERS = ["diag", "config", "mail", "watch", "diag/report", "diag/update"]  # lowest first
RANK = {"diag": 0, "config": 1, "mail": 2, "watch": 3, "diag/report": 4, "diag/update": 4}


def layer_of(target):
    """The core layer a quoted include path names, or None."""
    parts = target.split("/")
    if len(parts) > 2 and "/".join(parts[:2]) in RANK:
        return "/".join(parts[:2])
    return parts[0] if parts[0] in RANK else None
QT_ALLOWED = {"QtCore", "QtNetwork"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE = re.compile(r"\.(cpp|h|hpp|cc|cxx|in)$")
DIALOG = re.compile(r"Dlg\.(cpp|h)$")


def check_line(layer, folder, target, quoted):
    """The reason target may not be included from a file of layer, or None."""
    if quoted:
        if "/" not in target:
            # Beside the including file; the same layer unless it lives elsewhere.
            return None if os.path.exists(os.path.join(folder, target)) else f'"{target}" is not beside it'
        top = layer_of(target)
        if top is not None:
            if RANK[top] <= RANK[layer]:
                return None
            return f"{layer}/ may not include {top}/ (a higher layer)"
        return f"{layer}/ may not include {target.split('/', 1)[0]}/ (not a core layer)"
    module = target.split("/", 1)[0] if "/" in target else ""
    if re.fullmatch(r"Qt[A-Za-z]+", module) and module not in QT_ALLOWED:
        return f"{layer}/ may use QtCore and QtNetwork only, not {module}"
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    checked = 0
    for layer in LAYERS:
        folder = os.path.join(root, layer)
        if not os.path.isdir(folder):
            problems.append(f"{layer}/: folder missing")
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or not SOURCE.search(name) or DIALOG.search(name):
                continue
            checked += 1
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    why = check_line(layer, folder, m.group(2), m.group(1) == '"')
                    if why:
                        problems.append(f"{layer}/{name}:{number}: {why}: {line.strip()}")
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the layer rule (see CONTRIBUTING.md)")
        return 1
    print(f"check_layers: {checked} core files include only their own and lower layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
