"""The power-loss model the crash-state tests judge a traced run with.

A run is traced with strace; its calls on the files of one folder are
replayed into a model of objects (inodes: bytes and extended attributes)
and names. Each change is broken into units: one per page a write touches
(a page is written whole or not at all), one per truncation, attribute
change or range operation (blocks inserted or taken out are one step here,
which a file system need not make them), and one per name change (a rename moves a name
in one step). A power loss after any call keeps every unit a flush has made
durable before it, and any subset of the others, applied in the order the
run made them:
  fsync        the file's units;
  fdatasync    the file's units but its attributes;
  fsync on a folder   the name changes in that folder;
  syncfs, sync every unit.
Where a cut has few pending units every subset is a state; where it has
many, every subset of the pending name and attribute units is crossed with
the pages all kept, none kept, each one alone lost and each one alone kept.
"""
import ast
import hashlib
import itertools
import os
import re
import subprocess

PAGE = 4096
# Beyond this many pending units at a cut, subsets are taken as the module
# docstring says rather than all of them.
ALL_SUBSETS_UP_TO = 12
METADATA_SUBSETS_UP_TO = 10

TRACED_CALLS = ('open,openat,creat,close,dup,dup2,dup3,fcntl,read,write,pwrite64,writev,pwritev,'
                'pwritev2,lseek,ftruncate,truncate,fallocate,copy_file_range,sendfile,ioctl,'
                'fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,link,linkat,unlink,'
                'unlinkat,mkdir,mkdirat,rmdir,setxattr,lsetxattr,fsetxattr,removexattr,'
                'lremovexattr,fremovexattr,chdir')


def snapshot(folder):
    """Every entry of `folder`: its bytes, inode, attributes and whether it
    is a folder, by name (bytes)."""
    entries = {}
    top = os.fsencode(folder)
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        st = os.lstat(path)
        is_dir = os.path.isdir(path)
        data = b''
        if not is_dir:
            with open(path, 'rb') as fh:
                data = fh.read()
        xattrs = {key: os.getxattr(path, key, follow_symlinks=False)
                  for key in os.listxattr(path, follow_symlinks=False)}
        entries[name] = {'data': data, 'ino': st.st_ino, 'dir': is_dir, 'xattrs': xattrs,
                         'mode': st.st_mode}
    return entries


def run_traced(argv, folder, tracefile, inject=(), strsize=1 << 27):
    """Runs `argv` in `folder` under strace, every process followed, the
    file-system calls and their whole data written to `tracefile`."""
    command = ['strace', '-f', '-qq', '-xx', '-s', str(strsize), '-e', 'trace=' + TRACED_CALLS,
               '-o', tracefile]
    for fault in inject:
        command += ['-e', 'inject=' + fault]
    return subprocess.run(command + list(argv), cwd=folder, capture_output=True)


# --- reading the trace ---------------------------------------------------

LINE = re.compile(r'^(\d+) +(.*)$')
CALL = re.compile(r'^([a-z0-9_]+)\((.*)\) += (-?\d+|\?)(?: ([A-Z0-9_]+))?')


def read_calls(tracefile):
    """(pid, name, args, result) for each finished call, `args` split at
    the top level, `result` an int (-1 for a failure)."""
    pending = {}
    with open(tracefile, encoding='latin-1') as fh:
        for raw in fh:
            match = LINE.match(raw.rstrip('\n'))
            if not match:
                continue
            pid, text = int(match.group(1)), match.group(2)
            if text.endswith('<unfinished ...>'):
                pending[pid] = text[:-len('<unfinished ...>')].rstrip()
                continue
            resumed = re.match(r'^<\.\.\. [a-z0-9_]+ resumed>(.*)$', text)
            if resumed:
                text = pending.pop(pid, '') + resumed.group(1)
            call = CALL.match(text)
            if not call or call.group(3) == '?':
                continue
            yield pid, call.group(1), split_args(call.group(2)), int(call.group(3))


def split_args(text):
    args, depth, start, quoted, i = [], 0, 0, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == '\\':
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in '[{(':
            depth += 1
        elif c in ']})':
            depth -= 1
        elif c == ',' and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


def string_of(arg):
    """The bytes of a quoted strace string."""
    match = re.search(r'"((?:[^"\\]|\\.)*)"', arg)
    if not match:
        return None
    return ast.literal_eval('b"' + match.group(1) + '"')


def number_of(arg):
    match = re.match(r'-?\d+', arg)
    return int(match.group(0)) if match else None


def strings_in(arg):
    return [ast.literal_eval('b"' + s + '"') for s in re.findall(r'"((?:[^"\\]|\\.)*)"', arg)]


# --- the model ------------------------------------------------------------

class Unit:
    """One change that reaches the disk whole or not at all."""

    def __init__(self, kind, target, change, folders=()):
        self.kind = kind          # 'page', 'size', 'xattr', 'range', 'name'
        self.target = target      # the object changed (for a name: None)
        self.change = change      # what to apply
        self.folders = folders    # for a name change: the folders it touches
        self.index = None


class Object:
    def __init__(self, oid, is_dir, data=b'', xattrs=None):
        self.oid = oid
        self.is_dir = is_dir
        self.data = bytearray(data)
        self.xattrs = dict(xattrs or {})


class OpenFile:
    def __init__(self, oid, append=False):
        self.oid = oid
        self.position = 0
        self.append = append


class Replay:
    """The traced run replayed: the objects, the live names, and the calls
    as units and flushes."""

    def __init__(self, folder, before, page=PAGE):
        self.folder = os.fsencode(os.path.realpath(folder))
        self.page = page
        self.objects = {}
        self.initial = {}     # oid -> (data, xattrs) before the run
        self.names = {}       # (folder oid, name) -> oid, live
        self.initial_names = {}
        self.units = []
        self.calls = []       # (description, [unit indexes], flush) per call
        self.files = {}       # pid -> {fd: OpenFile}
        self.cwd = {}
        root = self._new_object(True)
        self.root = root.oid
        by_ino = {}
        for name, entry in before.items():
            if entry['ino'] not in by_ino:
                obj = self._new_object(entry['dir'], entry['data'], entry.get('xattrs'))
                by_ino[entry['ino']] = obj.oid
            self.names[(self.root, name)] = by_ino[entry['ino']]
        self.initial = {oid: (bytes(o.data), dict(o.xattrs)) for oid, o in self.objects.items()}
        self.initial_names = dict(self.names)

    def _new_object(self, is_dir, data=b'', xattrs=None):
        obj = Object(len(self.objects) + 1, is_dir, data, xattrs)
        self.objects[obj.oid] = obj
        return obj

    # The live state, as the run changes it.

    def live_files(self):
        return {name: bytes(self.objects[oid].data) for (d, name), oid in self.names.items()
                if d == self.root and not self.objects[oid].is_dir}

    def _fds(self, pid):
        if pid not in self.files:
            # A new process starts with its parent's descriptors: the first one's.
            first = next(iter(self.files.values()), {})
            self.files[pid] = {fd: OpenFile(f.oid, f.append) for fd, f in first.items()}
        return self.files[pid]

    def _fd(self, pid, arg):
        fd = number_of(arg)
        return self._fds(pid).get(fd)

    def _resolve(self, pid, dirarg, path):
        """(folder oid, name) for `path` relative to the descriptor
        `dirarg`, or None outside the folder."""
        if path.startswith(b'/'):
            parent, name = os.path.split(path)
            if parent == self.folder:
                return (self.root, name)
            return None
        if dirarg is None or dirarg.startswith('AT_FDCWD'):
            base = self.cwd.get(pid, self.root)
        else:
            open_file = self._fd(pid, dirarg)
            base = open_file.oid if open_file else None
        if base is None:
            return None
        parts = [p for p in path.split(b'/') if p and p != b'.']
        if not parts:
            return None
        for part in parts[:-1]:
            base = self.names.get((base, part))
            if base is None or not self.objects[base].is_dir:
                return None
        return (base, parts[-1])

    def _folder_itself(self, pid, dirarg, path):
        """The folder's oid where `path` names a folder of the model
        itself (".", or the folder's own path), else None."""
        if os.path.normpath(path) == self.folder:
            return self.root
        if path.startswith(b'/') or [p for p in path.split(b'/') if p and p != b'.']:
            return None
        if dirarg is None or dirarg.startswith('AT_FDCWD'):
            return self.cwd.get(pid, self.root)
        open_file = self._fd(pid, dirarg)
        return open_file.oid if open_file else None

    def _by_proc_path(self, pid, path):
        match = re.match(rb'^/proc/(?:self|\d+)/fd/(\d+)$', path)
        if match:
            return self._fds(pid).get(int(match.group(1)))
        return None

    # Recording units.

    def _call(self, description, units=(), flush=None):
        indexes = []
        for unit in units:
            unit.index = len(self.units)
            self.units.append(unit)
            indexes.append(unit.index)
        self.calls.append((description, indexes, flush))

    def _names_unit(self, changes):
        for key, oid in changes:
            if oid is None:
                self.names.pop(key, None)
            else:
                self.names[key] = oid
        return Unit('name', None, changes, folders=tuple({key[0] for key, _ in changes}))

    def _write(self, oid, offset, data, description):
        obj = self.objects[oid]
        units = []
        position = offset
        while position < offset + len(data):
            end = min((position // self.page + 1) * self.page, offset + len(data))
            units.append(Unit('page', oid, (position, data[position - offset:end - offset])))
            position = end
        apply_write(obj.data, offset, data)
        self._call(description, units)

    def feed(self, pid, name, args, result):
        handler = getattr(self, '_on_' + name, None)
        if handler and result >= 0:
            handler(pid, args, result)

    def _on_open(self, pid, args, result):
        self._opened(pid, None, args[0], args[1], result)

    def _on_openat(self, pid, args, result):
        self._opened(pid, args[0], args[1], args[2], result)

    def _on_creat(self, pid, args, result):
        self._opened(pid, None, args[0], 'O_CREAT|O_WRONLY|O_TRUNC', result)

    def _opened(self, pid, dirarg, patharg, flags, fd):
        path = string_of(patharg)
        fds = self._fds(pid)
        if 'O_TMPFILE' in flags:
            obj = self._new_object(False)
            fds[fd] = OpenFile(obj.oid)
            self._call('unnamed file made')
            return
        proc = self._by_proc_path(pid, path)
        if proc:
            fds[fd] = OpenFile(proc.oid, 'O_APPEND' in flags)
            return
        itself = self._folder_itself(pid, dirarg, path)
        if itself:
            fds[fd] = OpenFile(itself)
            return
        key = self._resolve(pid, dirarg, path)
        if key is None:
            fds.pop(fd, None)
            return
        oid = self.names.get(key)
        if oid is None and 'O_CREAT' in flags:
            oid = self._new_object('O_DIRECTORY' in flags).oid
            self._call('%s made' % key[1].decode(errors='replace'),
                       [self._names_unit([(key, oid)])])
        if oid is None:
            fds.pop(fd, None)
            return
        fds[fd] = OpenFile(oid, 'O_APPEND' in flags)
        if 'O_TRUNC' in flags and self.objects[oid].data:
            del self.objects[oid].data[:]
            self._call('%s truncated' % key[1].decode(errors='replace'), [Unit('size', oid, 0)])

    def _on_close(self, pid, args, result):
        self._fds(pid).pop(number_of(args[0]), None)

    def _dup_to(self, pid, old, new):
        fds = self._fds(pid)
        if old in fds:
            fds[new] = fds[old]  # one open file description, one position
        else:
            fds.pop(new, None)

    def _on_dup(self, pid, args, result):
        self._dup_to(pid, number_of(args[0]), result)

    def _on_dup2(self, pid, args, result):
        self._dup_to(pid, number_of(args[0]), number_of(args[1]))

    _on_dup3 = _on_dup2

    def _on_fcntl(self, pid, args, result):
        if args[1].startswith('F_DUPFD'):
            self._dup_to(pid, number_of(args[0]), result)

    def _on_read(self, pid, args, result):
        open_file = self._fd(pid, args[0])
        if open_file:
            open_file.position += result

    def _on_lseek(self, pid, args, result):
        open_file = self._fd(pid, args[0])
        if open_file:
            open_file.position = result

    def _written(self, pid, args, result, offset, data):
        open_file = self._fd(pid, args[0])
        if not open_file:
            return
        data = data[:result]
        if offset is None:
            if open_file.append:
                open_file.position = len(self.objects[open_file.oid].data)
            offset = open_file.position
            open_file.position += len(data)
        self._write(open_file.oid, offset, data, 'write of %d bytes at %d' % (len(data), offset))

    def _on_write(self, pid, args, result):
        self._written(pid, args, result, None, string_of(args[1]))

    def _on_pwrite64(self, pid, args, result):
        self._written(pid, args, result, number_of(args[3]), string_of(args[1]))

    def _on_writev(self, pid, args, result):
        self._written(pid, args, result, None, b''.join(strings_in(args[1])))

    def _on_pwritev(self, pid, args, result):
        self._written(pid, args, result, number_of(args[3]), b''.join(strings_in(args[1])))

    _on_pwritev2 = _on_pwritev

    def _sized(self, oid, size, description):
        obj = self.objects[oid]
        set_size(obj.data, size)
        self._call(description, [Unit('size', oid, size)])

    def _on_ftruncate(self, pid, args, result):
        open_file = self._fd(pid, args[0])
        if open_file:
            self._sized(open_file.oid, number_of(args[1]), 'truncation to %s' % args[1])

    def _on_truncate(self, pid, args, result):
        key = self._resolve(pid, None, string_of(args[0]))
        if key and key in self.names:
            self._sized(self.names[key], number_of(args[1]), 'truncation to %s' % args[1])

    def _on_fallocate(self, pid, args, result):
        open_file = self._fd(pid, args[0])
        if not open_file:
            return
        mode, offset, length = args[1], number_of(args[2]), number_of(args[3])
        change = (mode, offset, length)
        apply_range(self.objects[open_file.oid].data, change)
        self._call('fallocate %s' % mode, [Unit('range', open_file.oid, change)])

    def _copied(self, pid, source_arg, source_offset, dest_arg, dest_offset, result):
        source, dest = self._fd(pid, source_arg), self._fd(pid, dest_arg)
        if not dest:
            return
        if source is None:
            raise ValueError('a copy into the folder from outside it')
        if source_offset is None:
            source_offset = source.position
            source.position += result
        data = bytes(self.objects[source.oid].data[source_offset:source_offset + result])
        self._written(pid, [dest_arg], result, dest_offset, data)

    def _on_copy_file_range(self, pid, args, result):
        self._copied(pid, args[0], bracketed(args[1]), args[2], bracketed(args[3]), result)

    def _on_sendfile(self, pid, args, result):
        self._copied(pid, args[1], bracketed(args[2]), args[0], None, result)

    def _on_ioctl(self, pid, args, result):
        if args[1].startswith('FICLONE') and 'RANGE' not in args[1]:
            source, dest = self._fd(pid, args[2]), self._fd(pid, args[0])
            if dest and source:
                data = bytes(self.objects[source.oid].data)
                set_size(self.objects[dest.oid].data, 0)
                self._write(dest.oid, 0, data, 'clone of %d bytes' % len(data))
        elif 'FICLONE' in args[1]:
            raise ValueError('a ranged clone is outside the model')

    def _flush(self, pid, args, kind):
        open_file = self._fd(pid, args[0])
        if open_file:
            self._call('%s' % kind, flush=(kind, open_file.oid))

    def _on_fsync(self, pid, args, result):
        self._flush(pid, args, 'fsync')

    def _on_fdatasync(self, pid, args, result):
        self._flush(pid, args, 'fdatasync')

    def _on_syncfs(self, pid, args, result):
        # A descriptor of another file system (a terminal, say) flushes nothing here.
        if self._fd(pid, args[0]):
            self._call('syncfs', flush=('all', None))

    def _on_sync(self, pid, args, result):
        self._call('sync', flush=('all', None))

    def _renamed(self, pid, olddir, oldpath, newdir, newpath, flags=''):
        old = self._resolve(pid, olddir, string_of(oldpath))
        new = self._resolve(pid, newdir, string_of(newpath))
        if old is None or new is None or old not in self.names:
            return
        moved = self.names[old]
        if 'RENAME_EXCHANGE' in flags:
            changes = [(old, self.names[new]), (new, moved)]
        else:
            changes = [(old, None), (new, moved)]
        self._call('rename of %s to %s' % (old[1].decode(errors='replace'),
                                           new[1].decode(errors='replace')),
                   [self._names_unit(changes)])

    def _on_rename(self, pid, args, result):
        self._renamed(pid, None, args[0], None, args[1])

    def _on_renameat(self, pid, args, result):
        self._renamed(pid, args[0], args[1], args[2], args[3])

    def _on_renameat2(self, pid, args, result):
        self._renamed(pid, args[0], args[1], args[2], args[3], args[4])

    def _linked(self, pid, olddir, oldpath, newdir, newpath, flags=''):
        path = string_of(oldpath)
        new = self._resolve(pid, newdir, string_of(newpath))
        if new is None:
            return
        if not path and 'AT_EMPTY_PATH' in flags:
            source = self._fd(pid, olddir)
            oid = source.oid if source else None
        elif self._by_proc_path(pid, path):
            oid = self._by_proc_path(pid, path).oid
        else:
            oid = self.names.get(self._resolve(pid, olddir, path))
        if oid is None:
            raise ValueError('a link to a file outside the folder')
        self._call('link of %s' % new[1].decode(errors='replace'),
                   [self._names_unit([(new, oid)])])

    def _on_link(self, pid, args, result):
        self._linked(pid, None, args[0], None, args[1])

    def _on_linkat(self, pid, args, result):
        self._linked(pid, args[0], args[1], args[2], args[3], args[4])

    def _removed(self, pid, dirarg, patharg):
        key = self._resolve(pid, dirarg, string_of(patharg))
        if key and key in self.names:
            self._call('removal of %s' % key[1].decode(errors='replace'),
                       [self._names_unit([(key, None)])])

    def _on_unlink(self, pid, args, result):
        self._removed(pid, None, args[0])

    def _on_unlinkat(self, pid, args, result):
        self._removed(pid, args[0], args[1])

    def _on_rmdir(self, pid, args, result):
        self._removed(pid, None, args[0])

    def _made_dir(self, pid, dirarg, patharg):
        key = self._resolve(pid, dirarg, string_of(patharg))
        if key:
            oid = self._new_object(True).oid
            self._call('folder %s made' % key[1].decode(errors='replace'),
                       [self._names_unit([(key, oid)])])

    def _on_mkdir(self, pid, args, result):
        self._made_dir(pid, None, args[0])

    def _on_mkdirat(self, pid, args, result):
        self._made_dir(pid, args[0], args[1])

    def _on_chdir(self, pid, args, result):
        path = string_of(args[0])
        key = self._resolve(pid, None, path)
        # Outside the folder, relative paths name nothing the model holds.
        self.cwd[pid] = self._folder_itself(pid, None, path) or self.names.get(key)

    def _attribute(self, oid, key, value):
        obj = self.objects[oid]
        if value is None:
            obj.xattrs.pop(key, None)
        else:
            obj.xattrs[key] = value
        self._call('attribute %s' % key, [Unit('xattr', oid, (key, value))])

    def _path_oid(self, pid, patharg):
        key = self._resolve(pid, None, string_of(patharg))
        return self.names.get(key) if key else None

    def _on_fsetxattr(self, pid, args, result):
        open_file = self._fd(pid, args[0])
        if open_file:
            self._attribute(open_file.oid, string_of(args[1]).decode(),
                            string_of(args[2])[:number_of(args[3])])

    def _on_setxattr(self, pid, args, result):
        oid = self._path_oid(pid, args[0])
        if oid:
            self._attribute(oid, string_of(args[1]).decode(), string_of(args[2])[:number_of(args[3])])

    _on_lsetxattr = _on_setxattr

    def _on_fremovexattr(self, pid, args, result):
        open_file = self._fd(pid, args[0])
        if open_file:
            self._attribute(open_file.oid, string_of(args[1]).decode(), None)

    def _on_removexattr(self, pid, args, result):
        oid = self._path_oid(pid, args[0])
        if oid:
            self._attribute(oid, string_of(args[1]).decode(), None)

    _on_lremovexattr = _on_removexattr

    # The states a power loss may leave.

    def _covered(self, unit, flush):
        kind, oid = flush
        if kind == 'all':
            return True
        if kind == 'fsync' and self.objects[oid].is_dir:
            return unit.kind == 'name' and oid in unit.folders
        if unit.target != oid:
            return False
        return kind == 'fsync' or unit.kind != 'xattr'

    def states(self):
        """Every distinct state a power loss may leave, as State objects,
        from the cut before the first call to the one after the last."""
        seen = set()
        durable = set()
        pending = []
        for cut in range(len(self.calls) + 1):
            if cut > 0:
                _, indexes, flush = self.calls[cut - 1]
                pending.extend(indexes)
                if flush:
                    newly = {i for i in pending if self._covered(self.units[i], flush)}
                    durable |= newly
                    pending = [i for i in pending if i not in newly]
            ended = cut == len(self.calls)
            where = self.calls[cut - 1][0] if cut else 'the start'
            for kept, lost in self._choices(pending):
                key = (frozenset(kept), ended)
                if key in seen:
                    continue
                seen.add(key)
                desc = 'after %s' % where
                if lost:
                    desc += ', lost: %s' % ', '.join(self._describe(i) for i in lost[:4])
                yield State(self, cut, ended, desc, durable | set(kept))

    def _choices(self, pending):
        """(kept, lost) pending units for each state of one cut."""
        if len(pending) <= ALL_SUBSETS_UP_TO:
            for mask in range(1 << len(pending)):
                kept = [i for b, i in enumerate(pending) if mask >> b & 1]
                yield kept, [i for i in pending if i not in kept]
            return
        pages = [i for i in pending if self.units[i].kind == 'page']
        others = [i for i in pending if self.units[i].kind != 'page']
        page_choices = [pages, []] + [[p for p in pages if p != q] for q in pages] + [[q] for q in pages]
        if len(others) <= METADATA_SUBSETS_UP_TO:
            other_choices = [[i for b, i in enumerate(others) if mask >> b & 1]
                             for mask in range(1 << len(others))]
        else:
            other_choices = [others, []] + [[o for o in others if o != q] for q in others] + \
                [[q] for q in others]
        for chosen_pages, chosen_others in itertools.product(page_choices, other_choices):
            kept = sorted(chosen_pages + chosen_others)
            yield kept, [i for i in pending if i not in kept]

    def _describe(self, index):
        unit = self.units[index]
        if unit.kind == 'page':
            return 'page at %d of object %d' % (unit.change[0] // self.page * self.page, unit.target)
        if unit.kind == 'name':
            return 'name change %s' % ', '.join(
                '%s->%s' % (key[1].decode(errors='replace'), oid) for key, oid in unit.change)
        return '%s of object %d' % (unit.kind, unit.target)


class State:
    """One state a power loss may leave: the names of the folder and, on
    request, each object's bytes and attributes."""

    def __init__(self, replay, cut, ended, desc, kept):
        self.replay = replay
        self.cut = cut
        self.ended = ended
        self.desc = desc
        self.kept = kept
        names = dict(replay.initial_names)
        for index in sorted(kept):
            unit = replay.units[index]
            if unit.kind == 'name':
                for key, oid in unit.change:
                    if oid is None:
                        names.pop(key, None)
                    else:
                        names[key] = oid
        self.all_names = names
        self.names = {name: oid for (d, name), oid in names.items() if d == replay.root}

    def is_dir(self, oid):
        return self.replay.objects[oid].is_dir

    def content(self, oid):
        """(bytes, attributes) of the object `oid` in this state."""
        data, xattrs = self.replay.initial.get(oid, (b'', {}))
        data, xattrs = bytearray(data), dict(xattrs)
        for index in sorted(self.kept):
            unit = self.replay.units[index]
            if unit.target != oid:
                continue
            if unit.kind == 'page':
                apply_write(data, *unit.change)
            elif unit.kind == 'size':
                set_size(data, unit.change)
            elif unit.kind == 'range':
                apply_range(data, unit.change)
            elif unit.kind == 'xattr':
                key, value = unit.change
                if value is None:
                    xattrs.pop(key, None)
                else:
                    xattrs[key] = value
        return bytes(data), xattrs

    def materialize(self, dest):
        """Makes the folder `dest` hold this state: one file per object, a
        hard link for each further name of it."""
        os.makedirs(dest)
        top = os.fsencode(dest)
        made = {}

        def make(folder_oid, path):
            for (d, name), oid in sorted(self.all_names.items()):
                if d != folder_oid:
                    continue
                target = os.path.join(path, name)
                if oid in made:
                    os.link(made[oid], target)
                elif self.is_dir(oid):
                    os.mkdir(target)
                    made[oid] = target
                    make(oid, target)
                else:
                    data, xattrs = self.content(oid)
                    with open(target, 'wb') as fh:
                        fh.write(data)
                    for key, value in xattrs.items():
                        os.setxattr(target, key, value)
                    made[oid] = target

        make(self.replay.root, top)


def replay_trace(folder, before, tracefile, page=PAGE):
    replay = Replay(folder, before, page)
    for call in read_calls(tracefile):
        replay.feed(*call)
    return replay


# --- byte helpers -----------------------------------------------------------

def apply_write(data, offset, chunk):
    if len(data) < offset:
        data.extend(bytes(offset - len(data)))
    data[offset:offset + len(chunk)] = chunk


def set_size(data, size):
    if size < len(data):
        del data[size:]
    else:
        data.extend(bytes(size - len(data)))


def apply_range(data, change):
    mode, offset, length = change
    if 'FALLOC_FL_INSERT_RANGE' in mode:
        data[offset:offset] = bytes(length)
    elif 'FALLOC_FL_COLLAPSE_RANGE' in mode:
        del data[offset:offset + length]
    elif 'FALLOC_FL_PUNCH_HOLE' in mode or 'FALLOC_FL_ZERO_RANGE' in mode:
        end = offset + length
        if 'FALLOC_FL_KEEP_SIZE' in mode:
            end = min(end, len(data))
        set_size(data, max(len(data), end))
        data[offset:end] = bytes(end - offset)
    elif 'FALLOC_FL_KEEP_SIZE' not in mode:
        set_size(data, max(len(data), offset + length))


def bracketed(arg):
    """The offset strace shows as [N], or None for NULL."""
    match = re.match(r'\[(-?\d+)', arg)
    return int(match.group(1)) if match else None


def sha(data):
    return hashlib.sha256(data).hexdigest()
