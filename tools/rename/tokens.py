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
# Members reached through a template's dependent name (a generic lambda's o.second.nLastNs) are
# not resolved by the syntax tree: after "." or "->", a field or method name that has one new
# name in the whole tree takes it.
members = {}
for usr, n in newname.items():
    v = decls[usr]
    if v['kind'] in ('FIELD_DECL', 'CXX_METHOD'):
        members.setdefault(v['spelling'], set()).add(n)
members = {k: next(iter(v)) for k, v in members.items() if len(v) == 1}
mpat = re.compile(r'(\.|->)(' + '|'.join(sorted(map(re.escape, members), key=len, reverse=True)) + r')\b')
pat = re.compile(r'\b(' + '|'.join(sorted(map(re.escape, words), key=len, reverse=True)) + r')\b')
exts = ('.cpp', '.h', '.h.in', '.py', '.md', '.txt', '.in', '.sh')
# Variables named in comments ("cZip is the archive"): the new name the file's own declarations
# give the old one, else the one new name it has in the whole tree.
VAR = re.compile(r'\b((?:ac|it|[cnlaobdehpm])[A-Z][A-Za-z0-9_]*)\b')
byfile = {}; everywhere = {}
for usr, n in newname.items():
    v = decls[usr]
    if v['kind'] in ('VAR_DECL', 'PARM_DECL', 'FIELD_DECL'):
        byfile.setdefault(v['file'], {}).setdefault(v['spelling'], set()).add(n)
        everywhere.setdefault(v['spelling'], set()).add(n)
def commentVars(rel, text):
    own = byfile.get(rel, {}); stem = byfile.get(re.sub(r'\.cpp$', '.h', rel), {})
    def one(m):
        o = m.group(1)
        for table in (own, stem, everywhere):
            if o in table and len(table[o]) == 1: return next(iter(table[o]))
        return o
    return VAR.sub(one, text)
def comments(rel, code):
    # the text after // on each line, outside string literals
    out = []
    for line in code.split('\n'):
        parts = re.split(r'("(?:[^"\\\n]|\\.)*")', line)
        for i, p in enumerate(parts):
            if i % 2 == 0 and '//' in p:
                k = p.index('//')
                parts[i] = p[:k] + commentVars(rel, p[k:])
                parts[i + 1:] = [commentVars(rel, ''.join(parts[i + 1:]))] if i + 1 < len(parts) else []
                break
        out.append(''.join(parts))
    return '\n'.join(out)
COMMON = {'LANGUAGES', 'MAIN', 'STR', 'VAL', 'SLEEP', 'DOCTYPE', 'THUNDERBIRD', 'TEMP'}
n = 0
for dp, dn, fn in os.walk(ROOT):
    dn[:] = [d for d in dn if d not in ('.git',) and not d.startswith('build')]
    for f in fn:
        if not f.endswith(exts): continue
        p = os.path.join(dp, f)
        if '/resources/lang/' in p or '/tools/rename/' in p: continue
        s = open(p, encoding='utf-8').read()
        if f.endswith(('.cpp', '.h', '.h.in')):
            # outside string and character literals only
            parts = re.split(r'("(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\')', s)
            t = ''.join(p if i % 2 else mpat.sub(lambda m: m.group(1) + members[m.group(2)], pat.sub(lambda m: words[m.group(1)], p))
                        for i, p in enumerate(parts))
            t = comments(os.path.relpath(p, ROOT), t)
        else:
            t = pat.sub(lambda m: m.group(1) if m.group(1) in COMMON else words[m.group(1)], s)
        if t != s:
            open(p, 'w', encoding='utf-8').write(t); n += 1
print(n, 'files by tokens', file=sys.stderr)
