#!/usr/bin/python3
"""Second pass: whole-word replacement of class and described function names the AST pass could not
reach (member-pointer types, comments, docs). Only names that are unique tokens."""
import os, re, sys, json
ROOT = sys.argv[1]; DATA = sys.argv[2]
sys.argv = [sys.argv[0], ROOT, DATA, '--dry']
HERE = os.path.dirname(os.path.abspath(__file__))
src = open(os.path.join(HERE, 'apply.py')).read().split('# edits per file')[0]
g = {'__file__': os.path.join(HERE, 'apply.py')}; exec(src, g)
decls = g['decls']; newname = g['newname']
words = {}
for usr, n in newname.items():
    v = decls[usr]
    if v['kind'] in ('CLASS_DECL', 'STRUCT_DECL', 'CLASS_TEMPLATE') or (v['kind'] in ('FUNCTION_DECL', 'CXX_METHOD', 'FUNCTION_TEMPLATE') and re.match(r'^[A-Z][A-Z0-9_]+$', v['spelling'])):
        words[v['spelling']] = n
words.update(g['funcs'])
pat = re.compile(r'\b(' + '|'.join(sorted(map(re.escape, words), key=len, reverse=True)) + r')\b')
exts = ('.cpp', '.h', '.h.in', '.py', '.md', '.txt', '.in', '.sh')
COMMON = {'LANGUAGES', 'MAIN', 'STR', 'VAL', 'SLEEP', 'DOCTYPE', 'THUNDERBIRD', 'TEMP'}
n = 0
for dp, dn, fn in os.walk(ROOT):
    dn[:] = [d for d in dn if d not in ('.git',) and not d.startswith('build')]
    for f in fn:
        if not f.endswith(exts): continue
        p = os.path.join(dp, f)
        if '/resources/lang/' in p: continue
        s = open(p, encoding='utf-8').read()
        if f.endswith(('.cpp', '.h', '.h.in')):
            # outside string and character literals only
            parts = re.split(r'("(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\')', s)
            t = ''.join(p if i % 2 else pat.sub(lambda m: words[m.group(1)], p) for i, p in enumerate(parts))
        else:
            t = pat.sub(lambda m: m.group(1) if m.group(1) in COMMON else words[m.group(1)], s)
        if t != s:
            open(p, 'w', encoding='utf-8').write(t); n += 1
print(n, 'files by tokens', file=sys.stderr)
