#!/usr/bin/python3
"""The power-loss model on tiny traces of known verdict: for each, what a
power loss after the trace's last call may leave at a name."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import powerloss  # noqa: E402

OLD_PAGES = b'o' * 8192
NEW_PAGES = b'n' * 8192

MAKE_T = ['openat(AT_FDCWD, "t", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 3',
          'write(3, "NEW", 3) = 3']
FOLDER_FLUSH = ['openat(AT_FDCWD, ".", O_RDONLY|O_DIRECTORY) = 4', 'fsync(4) = 0']
UNNAMED = ['openat(AT_FDCWD, ".", O_RDWR|O_TMPFILE, 0600) = 3',
           'pwrite64(3, "NEW", 3, 0) = 3']
LINK_UNNAMED = 'linkat(AT_FDCWD, "/proc/self/fd/3", AT_FDCWD, "a", AT_SYMLINK_FOLLOW) = 0'
TWO_PAGES = ['openat(AT_FDCWD, "a", O_WRONLY) = 3',
             'pwrite64(3, "%s", 8192, 0) = 8192' % ('n' * 8192)]
ATTRIBUTE = ['openat(AT_FDCWD, "a", O_WRONLY) = 3',
             'fsetxattr(3, "user.k", "v", 1, 0) = 0']

# (case, file `a` before, calls, what `a` may hold after the last call:
# its bytes, or None for no file at the name).
DATA_CASES = [
    ('a rename without a folder flush may be lost', b'OLD',
     MAKE_T + ['fsync(3) = 0', 'rename("t", "a") = 0'], {b'OLD', b'NEW'}),
    ('a rename with a folder flush stays', b'OLD',
     MAKE_T + ['fsync(3) = 0', 'rename("t", "a") = 0'] + FOLDER_FLUSH, {b'NEW'}),
    ('data not flushed before a rename may be missing after it', b'OLD',
     MAKE_T + ['rename("t", "a") = 0'] + FOLDER_FLUSH, {b'', b'NEW'}),
    ('a write before fdatasync survives', b'o' * 4096,
     ['openat(AT_FDCWD, "a", O_WRONLY) = 3', 'pwrite64(3, "%s", 4096, 0) = 4096' % ('n' * 4096),
      'fdatasync(3) = 0'], {b'n' * 4096}),
    ('a multi-page write may be torn at a page', OLD_PAGES, TWO_PAGES,
     {OLD_PAGES, NEW_PAGES, b'n' * 4096 + b'o' * 4096, b'o' * 4096 + b'n' * 4096}),
    ('a multi-page write flushed is whole', OLD_PAGES, TWO_PAGES + ['fsync(3) = 0'], {NEW_PAGES}),
    ('a short write persists what it wrote', b'OLD',
     ['openat(AT_FDCWD, "a", O_WRONLY|O_TRUNC) = 3', 'write(3, "NEW", 3) = 2', 'fsync(3) = 0'],
     {b'NE'}),
    ('syncfs makes a rename and its data durable', b'OLD',
     MAKE_T + ['rename("t", "a") = 0', 'syncfs(3) = 0'], {b'NEW'}),
    ('syncfs on a descriptor of another file system flushes nothing here', b'OLD',
     MAKE_T + ['fsync(3) = 0', 'rename("t", "a") = 0', 'syncfs(1) = 0'], {b'OLD', b'NEW'}),
    ('an unnamed file linked without a folder flush may have no name', None,
     UNNAMED + ['fsync(3) = 0', LINK_UNNAMED], {None, b'NEW'}),
    ('an unnamed file linked and its folder flushed', None,
     UNNAMED + ['fsync(3) = 0', LINK_UNNAMED] + FOLDER_FLUSH, {b'NEW'}),
    ('a call the trace shows cut in two', OLD_PAGES,
     ['openat(AT_FDCWD, "a", O_WRONLY) = 3',
      'pwrite64(3, "%s", 8192, 0 <unfinished ...>' % ('n' * 8192),
      '<... pwrite64 resumed>) = 8192', 'fdatasync(3) = 0'], {NEW_PAGES}),
    ('a failed call changes nothing', b'OLD',
     MAKE_T + ['fsync(3) = 0', 'rename("t", "a") = -1 EXDEV (Invalid cross-device link)']
     + FOLDER_FLUSH, {b'OLD'}),
]

# (case, calls, whether `a` may lack the attribute after the last call).
ATTRIBUTE_CASES = [
    ('fdatasync leaves an attribute unflushed', ATTRIBUTE + ['fdatasync(3) = 0'], True),
    ('fsync flushes an attribute', ATTRIBUTE + ['fsync(3) = 0'], False),
]


class PowerLossModel(unittest.TestCase):

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='powerloss-')
        self.addCleanup(shutil.rmtree, self.scratch)
        self.count = 0

    def final_states(self, before, calls):
        """The states after the last of `calls`, made by one process in a
        new folder that holds `a` with the bytes `before` (none for None)."""
        self.count += 1
        self.folder = os.path.join(self.scratch, 'folder-%d' % self.count)
        os.mkdir(self.folder)
        if before is not None:
            with open(os.path.join(self.folder, 'a'), 'wb') as fh:
                fh.write(before)
        tracefile = os.path.join(self.scratch, 'trace-%d' % self.count)
        with open(tracefile, 'w') as fh:
            fh.writelines('10 %s\n' % call for call in calls)
        run = powerloss.replay_trace(self.folder, powerloss.snapshot(self.folder), tracefile)
        return [s for s in run.states() if s.ended]

    def test_what_a_name_may_hold(self):
        for case, before, calls, expected in DATA_CASES:
            with self.subTest(case):
                held = {s.content(s.names[b'a'])[0] if b'a' in s.names else None
                        for s in self.final_states(before, calls)}
                self.assertEqual(held, expected)

    def test_attributes(self):
        for case, calls, may_lack in ATTRIBUTE_CASES:
            with self.subTest(case):
                attributes = {tuple(s.content(s.names[b'a'])[1].items())
                              for s in self.final_states(b'OLD', calls)}
                self.assertEqual(() in attributes, may_lack)
                self.assertIn((('user.k', b'v'),), attributes)

    def test_a_materialized_state_keeps_links_and_attributes(self):
        calls = ATTRIBUTE + ['fsync(3) = 0', 'link("a", "b") = 0'] + FOLDER_FLUSH
        (state,) = self.final_states(b'OLD', calls)
        dest = os.path.join(self.scratch, 'state')
        state.materialize(dest)
        shown = powerloss.snapshot(dest)
        self.assertEqual(sorted(shown), [b'a', b'b'])
        self.assertEqual(shown[b'a']['ino'], shown[b'b']['ino'])
        self.assertEqual(shown[b'a']['data'], b'OLD')
        self.assertEqual(shown[b'a']['xattrs'], {'user.k': b'v'})


if __name__ == '__main__':
    unittest.main()
