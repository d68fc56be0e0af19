#!/usr/bin/python3
import json, collections, sys, re
import os
ROOT_, DATA_ = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.argv=[sys.argv[0], ROOT_, DATA_, '--dry']
g = {'__file__': os.path.join(HERE, 'apply.py')}; exec(open(os.path.join(HERE, 'apply.py')).read().split('# edits per file')[0], g)
decls=g['decls']; newname=g['newname']
fnames = collections.defaultdict(set)   # file -> function names visible (declared in file)
for usr, v in decls.items():
    if v['kind'] in ('FUNCTION_DECL','CXX_METHOD','FUNCTION_TEMPLATE'):
        fnames[v['file']].add(newname.get(usr, v['spelling']))
# headers included: approximate with same-stem header and tests' fixture headers
for usr, v in decls.items():
    if v['kind'] in ('VAR_DECL','PARM_DECL') and usr in newname and v['parentkind'] not in ('NAMESPACE','TRANSLATION_UNIT'):
        new = newname[usr]
        files = {v['file'], re.sub(r'\.cpp$', '.h', v['file'])}
        if any(new in fnames[f] for f in files):
            src = open(os.path.join(ROOT_, v['file'])).read().split('\n')[v['line']-1].strip()
            print(f"{v['file']}:{v['line']}:{v['spelling']} -> {new} | {src[:100]}")
