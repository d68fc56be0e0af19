#!/usr/bin/python3
"""Rename the tree's declarations (from collect.py's output) to Qt-style names.

usage: apply.py <root> <datadir> [--dry]
Writes <datadir>/map.tsv (usr, kind, old, new, file) and rewrites the files in place.
"""
import json, os, re, sys, collections

ROOT = sys.argv[1]; DATA = sys.argv[2]; DRY = '--dry' in sys.argv
decls = json.load(open(os.path.join(DATA, 'decls.json')))
refs = json.load(open(os.path.join(DATA, 'refs.json')))
funcs = dict(l.split() for l in open(os.path.join(os.path.dirname(__file__), 'functions.txt')) if l.strip())
classes = {}
extra = dict(l.split() for l in open(os.path.join(os.path.dirname(__file__), 'overrides.txt')) if l.strip() and not l.startswith('#'))

KEYWORDS = set('''alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await co_return
co_yield decltype default delete do double dynamic_cast else enum explicit export extern false float for
friend goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename union unsigned
using virtual void volatile wchar_t while xor xor_eq signals slots emit foreach forever errno stdin stdout
stderr assert major minor unix linux NULL'''.split())

GTEST_VIRTUALS = {'SetUp', 'TearDown', 'TestBody', 'SetUpTestSuite', 'TearDownTestSuite', 'SetUpTestCase',
                  'TearDownTestCase'}

def lower_first(rest):
    # "URLParams" -> "urlParams", "ID" -> "id", "Name" -> "name", "Smtp" -> "smtp"
    m = re.match(r'^([A-Z]+)(.*)$', rest)
    if not m: return rest
    caps, tail = m.group(1), m.group(2)
    if len(caps) == 1 or not tail: return caps.lower() + tail
    if tail[0].islower(): return caps[:-1].lower() + caps[-1] + tail
    return caps.lower() + tail

VAR_RE = re.compile(r'^(ac|it|[cnlaobdehpm])([A-Z][A-Za-z0-9_]*)$')

def var_name(v):
    sp = v['spelling']
    key = f"{v['file']}@{v['parent']}@{sp}"
    if key in extra: return extra[key]
    if f"{v['file']}::{sp}" in extra: return extra[f"{v['file']}::{sp}"]
    if sp in extra: return extra[sp]
    m = VAR_RE.match(sp)
    if not m: return None
    pre, rest = m.group(1), m.group(2)
    base = lower_first(rest)
    if pre == 'it': base = base + 'It'
    elif pre == 'b':
        if v['kind'] == 'VAR_DECL' and v['parentkind'] in ('NAMESPACE', 'TRANSLATION_UNIT'):
            base = base + 'Hook'
        else:
            base = 'on' + rest[0].upper() + rest[1:]
    if v['kind'] == 'FIELD_DECL' and v['parentkind'] == 'CLASS_DECL':
        base = 'm_' + base
    if base in KEYWORDS: base = base + 'Value'
    return base

def func_name(v):
    sp = v['spelling']
    key = f"{v['file']}@{v['parent']}@{sp}"
    if key in extra: return extra[key]
    if sp in funcs: return funcs[sp]
    if sp in GTEST_VIRTUALS or sp.startswith('operator'): return None
    if sp in extra: return extra[sp]
    if re.match(r'^[A-Z][a-z0-9]', sp) and v['kind'] in ('CXX_METHOD', 'FUNCTION_DECL', 'FUNCTION_TEMPLATE'):
        n = sp[0].lower() + sp[1:]
        if n in KEYWORDS: n = n + 'Value'
        return n
    return None

def class_name(sp):
    if sp in classes: return classes[sp]
    if sp.endswith('_Test'): return None
    if re.match(r'^T[A-Z][a-z]', sp) or re.match(r'^T[A-Z]{2,}', sp):
        n = sp[1:]
        n = re.sub(r'Dlg$', 'Dialog', n); n = re.sub(r'Wnd$', 'Window', n)
        return n
    return None

newname = {}
for usr, v in decls.items():
    k = v['kind']; n = None
    if k in ('VAR_DECL', 'PARM_DECL', 'FIELD_DECL'):
        n = var_name(v)
    elif k in ('FUNCTION_DECL', 'CXX_METHOD', 'FUNCTION_TEMPLATE'):
        n = func_name(v)
    elif k in ('CLASS_DECL', 'STRUCT_DECL', 'CLASS_TEMPLATE'):
        n = class_name(v['spelling'])
    elif k == 'CONSTRUCTOR':
        n = class_name(v['spelling'])
    elif k == 'DESTRUCTOR':
        c = class_name(v['spelling'][1:]); n = '~' + c if c else None
    elif k in ('ENUM_DECL', 'ENUM_CONSTANT_DECL', 'TYPE_ALIAS_DECL'):
        n = extra.get(v['spelling'])
    if n and n != v['spelling']:
        newname[usr] = n

with open(os.path.join(DATA, 'map.tsv'), 'w') as f:
    for usr, n in sorted(newname.items(), key=lambda x: (decls[x[0]]['file'], decls[x[0]]['line'])):
        v = decls[usr]
        f.write(f"{v['kind']}\t{v['spelling']}\t{n}\t{v['file']}:{v['line']}\t{v['parent']}\n")

# edits per file
edits = collections.defaultdict(dict)
problems = []
for rel, off, sp, usr, kind in refs:
    if usr not in newname: continue
    old = decls[usr]['spelling'] if usr in decls else sp
    new = newname[usr]
    if kind == 'TYPE_REF' and old.startswith('~'): continue
    prev = edits[rel].get(off)
    if prev and prev != (old, new):
        # a constructor decl and its class share a location: both rename alike
        if prev[1].lstrip('~') != new.lstrip('~'):
            problems.append(f'{rel}:{off}: {prev} vs {(old, new)}')
        continue
    edits[rel][off] = (old, new)

changed = 0; skipped = 0
ident = re.compile(r'[A-Za-z0-9_]')
for rel, ed in edits.items():
    path = os.path.join(ROOT, rel)
    data = open(path, 'rb').read().decode('utf-8')
    b = data.encode('utf-8')
    out = b
    for off in sorted(ed, reverse=True):
        old, new = ed[off]
        ob = old.encode(); nb = new.encode()
        if out[off:off+len(ob)] != ob or (off + len(ob) < len(out) and ident.match(chr(out[off+len(ob)]))) \
                or (off > 0 and ident.match(chr(out[off-1])) and not old.startswith('~')):
            # a destructor's location may be at "~ T..." or a macro's; say so
            skipped += 1
            problems.append(f'skip {rel}:{off}: want {old!r} see {out[off:off+len(ob)+3]!r}')
            continue
        out = out[:off] + nb + out[off+len(ob):]
    if out != b:
        changed += 1
        if not DRY: open(path, 'wb').write(out)
print(f'{len(newname)} names, {changed} files changed, {skipped} skipped', file=sys.stderr)
for p in problems[:80]: print(p, file=sys.stderr)
print(len(problems), 'problems', file=sys.stderr)
