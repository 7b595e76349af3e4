#!/usr/bin/env python3
"""Packs files into a zip whose bytes depend only on their names, contents and order: every entry
carries the same time (the commit's, SOURCE_DATE_EPOCH, given as the second argument), fixed
permissions and no extra fields of access or creation times, so two builds of one commit give the
same zip.

Usage: make_zip.py OUTPUT EPOCH FILE...   (each FILE is stored under its base name)
"""
import os
import sys
import time
import zipfile


def main():
    output, epoch, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    # The zip format cannot hold times before 1980.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(output, "w") as archive:
        for path in files:
            entry = zipfile.ZipInfo(os.path.basename(path), date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            executable = path.lower().endswith(".exe")
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            entry.create_system = 3  # the permissions above are Unix ones
            with open(path, "rb") as source:
                archive.writestr(entry, source.read(), compresslevel=9)


if __name__ == "__main__":
    main()
