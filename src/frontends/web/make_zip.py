#!/usr/bin/env python3
"""Writes the page's release zip with the same bytes from every build of one commit: the entries
in the order given, each with the commit's time and plain read permissions, deflated, and the
zip's SHA256SUMS line beside it.

Usage: make_zip.py <zip> <folder of the files> <top folder in the zip> <epoch> <file>..."""
import hashlib
import os
import sys
import time
import zipfile


def main():
    out, folder, top, epoch = sys.argv[1:5]
    stamp = time.gmtime(max(int(epoch), 315532800))[:6]
    with zipfile.ZipFile(out, "w") as z:
        for name in sys.argv[5:]:
            info = zipfile.ZipInfo(top + "/" + name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            info.create_system = 3  # Unix, for the permissions
            with open(os.path.join(folder, name), "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    with open(out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(os.path.dirname(out), "SHA256SUMS"), "w") as f:
        f.write("%s  %s\n" % (digest, os.path.basename(out)))


if __name__ == "__main__":
    main()
