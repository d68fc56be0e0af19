#!/usr/bin/python3
"""Collect every declaration and reference to a declaration of ours in the tree.

Output: decls.json  {usr: {kind, spelling, file, line, parent, parentkind, type, isclass...}}
        refs.json   [[file, offset, spelling, usr], ...]  (spelling locations; deduplicated)
"""
import json, os, sys, ctypes, shlex
from concurrent.futures import ProcessPoolExecutor
import clang.cindex as ci

ci.Config.set_library_file('/usr/lib/llvm-14/lib/libclang-14.so.1')
ROOT = os.path.realpath(sys.argv[1])
BUILD = os.path.join(ROOT, sys.argv[2] if len(sys.argv) > 2 else 'build')

def ours(path):
    if not path: return False
    p = os.path.realpath(path)
    return p.startswith(ROOT + '/') and not p.startswith(BUILD + '/') and '/build' not in p[len(ROOT):]

K = ci.CursorKind
DECL_KINDS = {K.VAR_DECL, K.PARM_DECL, K.FIELD_DECL, K.FUNCTION_DECL, K.CXX_METHOD, K.CLASS_DECL,
              K.STRUCT_DECL, K.ENUM_DECL, K.ENUM_CONSTANT_DECL, K.CONSTRUCTOR, K.DESTRUCTOR,
              K.FUNCTION_TEMPLATE, K.CLASS_TEMPLATE, K.TYPEDEF_DECL, K.TYPE_ALIAS_DECL, K.NAMESPACE,
              K.UNION_DECL}
REF_KINDS = {K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.TYPE_REF, K.TEMPLATE_REF, K.NAMESPACE_REF,
             K.MEMBER_REF, K.OVERLOADED_DECL_REF, K.VARIABLE_REF}

lib = ci.conf.lib
def spelling_loc(cursor):
    loc = lib.clang_getCursorLocation(cursor)
    f = ci.c_object_p(); l = ctypes.c_uint(); c = ctypes.c_uint(); o = ctypes.c_uint()
    lib.clang_getSpellingLocation(loc, ctypes.byref(f), ctypes.byref(l), ctypes.byref(c), ctypes.byref(o))
    name = ci.File(f).name if f else None
    return name, o.value, l.value

def parse(entry):
    args = shlex.split(entry['command'])[1:]
    out = []
    skip = False
    clean = []
    for a in args:
        if skip: skip = False; continue
        if a in ('-o', '-c'): skip = (a == '-o'); continue
        if a.startswith('-fpch') or a == '-Winvalid-pch': continue
        if a == '-include' : skip = True; continue
        if a.endswith('.cpp') and os.path.realpath(os.path.join(entry['directory'], a)) == os.path.realpath(entry['file']): continue
        clean.append(a)
    clean += ['-isystem', '/usr/lib/gcc/x86_64-linux-gnu/12/include', '-Wno-everything']
    idx = ci.Index.create()
    tu = idx.parse(entry['file'], args=clean, options=ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD * 0)
    errs = [str(d) for d in tu.diagnostics if d.severity >= 3]
    decls = {}
    refs = set()
    def visit(c):
        for ch in c.get_children():
            visit_one(ch)
    def visit_one(ch):
        try:
            kind = ch.kind
        except ValueError:
            visit(ch); return
        if kind in DECL_KINDS or kind in REF_KINDS:
            sf, off, line = spelling_loc(ch)
            if sf and ours(sf):
                rel = os.path.relpath(os.path.realpath(sf), ROOT)
                if kind in DECL_KINDS:
                    usr = ch.get_usr()
                    if usr:
                        sp = ch.spelling
                        if usr not in decls:
                            par = ch.semantic_parent
                            decls[usr] = dict(kind=kind.name, spelling=sp, file=rel, line=line,
                                              parent=par.spelling if par else '',
                                              parentkind=par.kind.name if par else '',
                                              parentusr=par.get_usr() if par else '',
                                              type=ch.type.spelling,
                                              access=ch.access_specifier.name if kind in (K.FIELD_DECL, K.CXX_METHOD, K.VAR_DECL, K.CONSTRUCTOR) else '')
                        refs.add((rel, off, sp, usr, kind.name))
                else:
                    r = ch.referenced
                    if r is not None:
                        usr = r.get_usr()
                        if usr:
                            refs.add((rel, off, r.spelling, usr, kind.name))
        visit(ch)
    for top in tu.cursor.get_children():
        f = top.location.file
        if f is None or not ours(f.name):
            continue
        visit_one(top)
    return entry['file'], decls, sorted(refs), errs[:5]

if __name__ == '__main__':
    db = json.load(open(os.path.join(BUILD, 'compile_commands.json')))
    db = [e for e in db if ours(e['file']) and os.environ.get('ONLY', '') in e['file']]
    alldecls = {}; allrefs = set()
    with ProcessPoolExecutor(2) as ex:
        for f, d, r, errs in ex.map(parse, db):
            if errs: print('ERR', f, errs, file=sys.stderr)
            for k, v in d.items(): alldecls.setdefault(k, v)
            allrefs.update(tuple(x) for x in r)
    json.dump(alldecls, open(sys.argv[3] + '/decls.json', 'w'), indent=0)
    json.dump(sorted(allrefs), open(sys.argv[3] + '/refs.json', 'w'))
    print(len(alldecls), 'decls', len(allrefs), 'refs')
