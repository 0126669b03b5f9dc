#!/usr/bin/python3
"""A FUSE file system that passes every call through to a directory and, while
a switch file exists, holds every call until it is removed: a stuck network
mount, for bench/reliability.py. Needs python3-fusepy and /dev/fuse.

    /usr/bin/python3 bench/stall_fs.py ROOT MOUNTPOINT SWITCH"""
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class Stall(Operations):
    def __init__(self, root, switch):
        self.root, self.switch = root, switch
    def _wait(self):  # each call runs on a thread of its own
        while os.path.exists(self.switch):
            time.sleep(0.05)
    def _p(self, path):
        return os.path.join(self.root, path.lstrip('/'))
    def __call__(self, op, *args):
        self._wait()
        try:
            return super().__call__(op, *args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)
    def getattr(self, path, fh=None):
        st = os.lstat(self._p(path))
        return {k: getattr(st, k) for k in ('st_atime', 'st_ctime', 'st_gid', 'st_mode',
                                            'st_mtime', 'st_nlink', 'st_size', 'st_uid')}
    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._p(path))
    def readlink(self, path): return os.readlink(self._p(path))
    def mkdir(self, path, mode): return os.mkdir(self._p(path), mode)
    def rmdir(self, path): return os.rmdir(self._p(path))
    def unlink(self, path): return os.unlink(self._p(path))
    def rename(self, old, new): return os.rename(self._p(old), self._p(new))
    def link(self, target, source): return os.link(self._p(source), self._p(target))
    def chmod(self, path, mode): return os.chmod(self._p(path), mode)
    def truncate(self, path, length, fh=None):
        with open(self._p(path), 'r+') as f: f.truncate(length)
    def utimens(self, path, times=None): return os.utime(self._p(path), times)
    def open(self, path, flags): return os.open(self._p(path), flags)
    def create(self, path, mode, fi=None):
        return os.open(self._p(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)
    def write(self, path, data, offset, fh): return os.pwrite(fh, data, offset)
    def flush(self, path, fh): return 0
    def release(self, path, fh): return os.close(fh)
    def fsync(self, path, datasync, fh): return os.fsync(fh)
    def statfs(self, path):
        st = os.statvfs(self._p(path))
        return {k: getattr(st, k) for k in ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize',
                                            'f_favail', 'f_ffree', 'f_files', 'f_flag',
                                            'f_frsize', 'f_namemax')}


if __name__ == '__main__':
    root, mount, switch = sys.argv[1:4]
    FUSE(Stall(root, switch), mount, foreground=True, nothreads=False, allow_other=True,
         kernel_cache=True)
