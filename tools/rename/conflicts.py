#!/usr/bin/python3
import json, collections, sys
import os
ROOT_, DATA_ = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.argv=[sys.argv[0], ROOT_, DATA_, '--dry']
g = {'__file__': os.path.join(HERE, 'apply.py')}
exec(open(os.path.join(HERE, 'apply.py')).read().split('# edits per file')[0], g)
decls, newname, refs = g['decls'], g['newname'], g['refs']
import re
def scope(p):
    if '@Sa@' in p:
        p = p.split('@Sa@')[0]
        p = re.sub(r'^c:[^@]*@\d+@', 'c:@', p)
    return p
byfunc = collections.defaultdict(lambda: collections.defaultdict(set))
for usr, v in decls.items():
    if v['kind'] in ('VAR_DECL', 'PARM_DECL') and v['parentkind'] not in ('NAMESPACE', 'TRANSLATION_UNIT', 'CLASS_DECL', 'STRUCT_DECL'):
        new = newname.get(usr, v['spelling'])
        byfunc[scope(v['parentusr'])][new].add((v['spelling'], v['file'], v['line']))
n = 0
for f, names in byfunc.items():
    for new, olds in names.items():
        if len({o[0] for o in olds}) > 1:
            n += 1; print('LOCAL', new, sorted(olds))
# globals vs locals
globs = {}
for usr, v in decls.items():
    if v['kind'] == 'VAR_DECL' and v['parentkind'] in ('NAMESPACE', 'TRANSLATION_UNIT') and usr in newname:
        globs.setdefault(newname[usr], []).append((usr, v))
reffiles = collections.defaultdict(set)
for rel, off, sp, usr, kind in refs: reffiles[usr].add(rel)
for usr, v in decls.items():
    if v['kind'] in ('VAR_DECL', 'PARM_DECL') and v['parentkind'] not in ('NAMESPACE', 'TRANSLATION_UNIT'):
        new = newname.get(usr, v['spelling'])
        for gusr, g in globs.get(new, []):
            if v['file'] in reffiles[gusr] and g['spelling'] != v['spelling']:
                n += 1; print('GLOBAL', new, g['spelling'], g['file'], '<- local', v['spelling'], v['file'], v['line'])
# struct fields vs method locals: struct/class with methods where a local/param new == field new
fields = collections.defaultdict(dict)
for usr, v in decls.items():
    if v['kind'] == 'FIELD_DECL': fields[v['parentusr']][newname.get(usr, v['spelling'])] = v['spelling']
methods_of = {}
for usr, v in decls.items():
    if v['kind'] in ('CXX_METHOD', 'CONSTRUCTOR'): methods_of[usr] = v['parentusr']
for usr, v in decls.items():
    if v['kind'] in ('VAR_DECL', 'PARM_DECL') and v['parentusr'] in methods_of:
        cls = methods_of[v['parentusr']]; new = newname.get(usr, v['spelling'])
        if new in fields.get(cls, {}) and fields[cls][new] != v['spelling']:
            n += 1; print('FIELD', new, 'field', fields[cls][new], '<- local', v['spelling'], v['file'], v['line'])
print(n, 'conflicts')
# fields of one class with the same new name, fields vs methods of the class
members = collections.defaultdict(lambda: collections.defaultdict(set))
for usr, v in decls.items():
    if v['kind'] in ('FIELD_DECL', 'CXX_METHOD', 'VAR_DECL') and v['parentkind'] in ('CLASS_DECL', 'STRUCT_DECL'):
        members[v['parentusr']][newname.get(usr, v['spelling'])].add((v['kind'], v['spelling'], v['file'], v['line']))
for cls, names in members.items():
    for new, olds in names.items():
        if len({o[1] for o in olds}) > 1 or len({o[0] for o in olds}) > 1:
            print('MEMBER', new, sorted(olds))
