"""unzip-plain.py ZIP DIR: unpacks ZIP into DIR, an empty folder, making nothing but plain files
and folders inside it. Used by scripts/sign-release.sh and cmake/reproducible-package.sh, which
unpack zips next to things that must not be touched (a signing key, a build folder).

Every entry is checked before anything is written, and the whole zip is refused when one of them
  - is not a plain file or folder as its external attributes record it: a symbolic link, a
    device, a pipe or a socket (Unix mode bits), a Windows reparse point, a volume label or a
    device (DOS attribute bits), or a folder bit that its name contradicts;
  - has a name that could land outside DIR or means something else on Windows: an absolute
    name, a backslash, a colon (drive letters, Windows streams), a "." or ".." part, an empty
    part ("a//b"), a control character (a newline would split the name in zip -@'s list);
  - names a path given before, or a file that another entry uses as a folder;
  - is encrypted, or has a time no calendar holds.
A refusal prints "unzip-plain.py: ZIP: entry 'NAME': why; nothing unpacked" and exits 1; a zip
that cannot be read exits 1 too. Nothing is printed on success.

Files are created with O_EXCL and O_NOFOLLOW, so no write can follow a link even if one were
there. Files keep the permission bits the zip records (none recorded: 0644), folders the same
with the owner's rwx added (so that their files can be replaced; none recorded: 0755); no
set-user-id, set-group-id or sticky bit. Files and folders take the entry's time, read as UTC
(the project writes its zips with TZ=UTC0).

Run it as "/usr/bin/python3 -I unzip-plain.py ...": Debian's Python with its standard library
only, and -I so that no PYTHONPATH or user site can replace the zipfile module.
"""

import calendar
import datetime
import os
import shutil
import stat
import sys
import zipfile

PROGRAM = "unzip-plain.py"

# DOS attribute bits (the low byte of the external attributes, and 0x400 above it) that no plain
# file or folder has.
DOS_VOLUME_LABEL = 0x08
DOS_FOLDER = 0x10
DOS_DEVICE = 0x40
DOS_REPARSE_POINT = 0x400

UNIX_TYPES = {
    stat.S_IFLNK: "a symbolic link",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFIFO: "a named pipe",
    stat.S_IFSOCK: "a socket",
}


class Refused(Exception):
    pass


def shown(name):
    """The name as it is, but for control characters, written as Python escapes."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in name)


def name_problem(raw_name):
    """Why the entry's name is refused, or None. raw_name is the name as stored (before zipfile
    cuts it at a NUL byte)."""
    if raw_name == "":
        return "an empty name"
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in raw_name):
        return "a control character in the name"
    if raw_name.startswith("/"):
        return "an absolute name"
    if "\\" in raw_name:
        return "a backslash in the name (a folder separator on Windows)"
    if ":" in raw_name:
        return "a colon in the name (a drive letter or a stream on Windows)"
    parts = raw_name[:-1].split("/") if raw_name.endswith("/") else raw_name.split("/")
    if ".." in parts:
        return "a '..' part in the name"
    if "." in parts:
        return "a '.' part in the name"
    if "" in parts:
        return "an empty part in the name"
    return None


def type_problem(info):
    """Why the entry is not a plain file or folder, or None."""
    attributes = info.external_attr
    is_folder_name = info.orig_filename.endswith("/")
    # The high 16 bits hold Unix mode bits whenever they are not zero, whatever system the zip
    # says made it: unzip and libarchive read them so for several systems, so they are checked
    # for all.
    unix_type = stat.S_IFMT(attributes >> 16)
    if unix_type in UNIX_TYPES:
        return UNIX_TYPES[unix_type]
    if unix_type not in (0, stat.S_IFREG, stat.S_IFDIR):
        return "an entry of unknown type (mode %o)" % (attributes >> 16)
    if attributes & DOS_REPARSE_POINT:
        return "a Windows reparse point (a link)"
    if attributes & DOS_VOLUME_LABEL:
        return "a volume label"
    if attributes & DOS_DEVICE:
        return "a device"
    says_folder = unix_type == stat.S_IFDIR or (unix_type == 0 and attributes & DOS_FOLDER)
    if unix_type == stat.S_IFREG and is_folder_name:
        return "a file whose name ends in '/'"
    if says_folder and not is_folder_name:
        return "a folder whose name does not end in '/'"
    return None


def entry_time(info):
    try:
        return calendar.timegm(datetime.datetime(*info.date_time).timetuple())
    except ValueError:
        raise Refused("an impossible time %s" % (info.date_time,))


def check(archive):
    """Every entry, checked; raises Refused naming the first bad one."""
    files, folders = set(), set()
    for info in archive.infolist():
        try:
            problem = name_problem(info.orig_filename) or type_problem(info)
            if problem:
                raise Refused(problem)
            if info.flag_bits & 0x1:
                raise Refused("an encrypted entry")
            entry_time(info)
            path = info.orig_filename.rstrip("/")
            if path in files or path in folders:
                raise Refused("a name given twice")
            (folders if info.orig_filename.endswith("/") else files).add(path)
        except Refused as refusal:
            raise Refused("entry '%s': %s" % (shown(info.orig_filename), refusal))
    for path in files:
        parent = path
        while "/" in parent:
            parent = parent.rsplit("/", 1)[0]
            if parent in files:
                raise Refused("entry '%s': the file '%s' is also used as a folder" % (shown(path), shown(parent)))


def unpack(archive, dest):
    folder_times = {}
    for info in archive.infolist():
        parts = info.filename.rstrip("/").split("/")
        target = os.path.join(dest, *parts)
        mode = (info.external_attr >> 16) & 0o777
        when = entry_time(info)
        os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
        if info.filename.endswith("/"):
            os.makedirs(target, mode=0o755, exist_ok=True)
            folder_times[target] = (mode or 0o755) | 0o700, when
            continue
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "wb") as out, archive.open(info) as data:
            shutil.copyfileobj(data, out, 1 << 20)
            os.fchmod(out.fileno(), mode or 0o644)
        os.utime(target, (when, when), follow_symlinks=False)
    # Folders last, the deepest first: writing their files changed their times.
    for target in sorted(folder_times, key=len, reverse=True):
        mode, when = folder_times[target]
        os.chmod(target, mode)
        os.utime(target, (when, when), follow_symlinks=False)


def main(argv):
    if len(argv) != 3:
        print("usage: %s ZIP DIR" % PROGRAM, file=sys.stderr)
        return 2
    zip_path, dest = argv[1], argv[2]
    try:
        if not os.path.isdir(dest) or os.path.islink(dest) or os.listdir(dest):
            print("%s: %s is not an empty folder" % (PROGRAM, dest), file=sys.stderr)
            return 2
        with zipfile.ZipFile(zip_path) as archive:
            check(archive)
            unpack(archive, dest)
    except Refused as refusal:
        print("%s: %s: %s; nothing unpacked" % (PROGRAM, zip_path, refusal), file=sys.stderr)
        return 1
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, OSError, EOFError) as error:
        print("%s: %s: cannot unpack: %s" % (PROGRAM, zip_path, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
