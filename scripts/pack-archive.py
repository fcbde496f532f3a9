#!/usr/bin/env python3
"""Packs a folder into a .zip or .tar.gz that depends on nothing but the
folder's contents: entries sorted by name, every time SOURCE_DATE_EPOCH,
owner and group 0 without names, modes 0755 (folders and executables) or
0644, and no time stamp or file name in the gzip header.

  scripts/pack-archive.py FOLDER OUT.zip|OUT.tar.gz

The entries are the folder's contents with their paths below FOLDER.
"""
import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile

# The earliest time a .zip entry can carry.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC


def entries(root):
    """(archive path, file path, is folder) for everything below root, sorted
    by archive path; folders end in "/"."""
    found = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            found.append((os.path.normpath(os.path.join(rel, d)) + "/", os.path.join(folder, d), True))
        for f in files:
            path = os.path.join(folder, f)
            if os.path.islink(path) or not os.path.isfile(path):
                sys.exit("pack-archive: %s is not a regular file" % path)
            found.append((os.path.normpath(os.path.join(rel, f)), path, False))
    return sorted(found)


def mode_of(path, is_dir):
    return 0o755 if is_dir or os.stat(path).st_mode & stat.S_IXUSR else 0o644


def pack_tar_gz(root, out, epoch):
    raw = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for name, path, is_dir in entries(root):
                info = tarfile.TarInfo(name.rstrip("/"))
                info.mtime = epoch
                info.mode = mode_of(path, is_dir)
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                if is_dir:
                    info.type = tarfile.DIRTYPE
                    tar.addfile(info)
                else:
                    with open(path, "rb") as f:
                        data = f.read()
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
    with open(out, "wb") as f:
        f.write(raw.getvalue())


def pack_zip(root, out, epoch):
    stamp = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    with zipfile.ZipFile(out, "w") as z:
        for name, path, is_dir in entries(root):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix, so that the modes below count
            mode = mode_of(path, is_dir)
            if is_dir:
                info.external_attr = ((stat.S_IFDIR | mode) << 16) | 0x10
                z.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read(), compresslevel=9)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: pack-archive.py FOLDER OUT.zip|OUT.tar.gz")
    root, out = sys.argv[1], sys.argv[2]
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        sys.exit("pack-archive: SOURCE_DATE_EPOCH is not set (scripts/release.sh sets the commit's time)")
    if out.endswith(".tar.gz"):
        pack_tar_gz(root, out, int(epoch))
    elif out.endswith(".zip"):
        pack_zip(root, out, int(epoch))
    else:
        sys.exit("pack-archive: %s: neither .zip nor .tar.gz" % out)


if __name__ == "__main__":
    main()
