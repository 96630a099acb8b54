#!/usr/bin/env python3
"""Makes a phpMyAdmin release archive in the vendor's layout out of Debian's phpMyAdmin tree.

Usage: phpmyadmin_release.py OUT_ZIP [TREE]

TREE is Debian's tree as scripts/install-deps unpacks it (never installs it), by default
/var/cache/quarvo-tests/phpmyadmin/usr/share/phpmyadmin. The archive holds one top folder,
phpMyAdmin-<version>-all-languages/, as the vendor's all-languages zip does, with:
  - every file of the tree, links followed (a link into another Debian package that isn't
    unpacked, jQuery's files for instance, is left out: no page the tests ask for needs them);
  - libraries/vendor_config.php pointing where the vendor's release points, into the folder
    itself (its configuration file beside index.php, its temporary folder tmp/ in it), where
    Debian's points into /etc, /var/lib and /usr/share/doc;
  - RELEASE-DATE-<version>, the file the vendor's releases carry.
Debian's autoload.php stays: it reads phpMyAdmin's libraries from PHP's include path
(/usr/share/php), where scripts/install-deps installs them, in place of the vendor's own vendor/.

The package installer unpacks it as it unpacks the vendor's download (one folder stripped), so
tests install phpMyAdmin from the catalogue through a local HTTPS server that serves this file.
Without the tree it writes nothing and says so (the tests that need it then say how to get it).
"""
import os
import re
import sys
import zipfile

DEFAULT_TREE = "/var/cache/quarvo-tests/phpmyadmin/usr/share/phpmyadmin"

# Debian's paths in vendor_config.php and the vendor's own values.
VENDOR_PATHS = {
    "tempDir": "ROOT_PATH . 'tmp' . DIRECTORY_SEPARATOR",
    "changeLogFile": "ROOT_PATH . 'ChangeLog'",
    "licenseFile": "ROOT_PATH . 'LICENSE'",
    "configFile": "ROOT_PATH . 'config.inc.php'",
}


def version_of(tree):
    with open(os.path.join(tree, "libraries", "classes", "Version.php"), encoding="utf-8") as f:
        found = re.search(r"VERSION = '([0-9.]+)'", f.read())
    if not found:
        raise SystemExit("phpmyadmin_release: no version in libraries/classes/Version.php")
    return found.group(1)


def vendor_config(text):
    for key, value in VENDOR_PATHS.items():
        text, n = re.subn(r"('%s' => )'[^']*'" % key, lambda m: m.group(1) + value, text)
        if n != 1:
            raise SystemExit(f"phpmyadmin_release: vendor_config.php sets {key} {n} times")
    return text


def text_entry(name):
    entry = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
    entry.external_attr = 0o644 << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    return entry


def files_of(tree):
    """(path inside the tree, real file) for every file, links followed, dangling ones left out."""
    out = []
    for folder, dirs, files in os.walk(tree, followlinks=True):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                out.append((os.path.relpath(path, tree), path))
    return out


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    out_zip = sys.argv[1]
    tree = sys.argv[2] if len(sys.argv) == 3 else DEFAULT_TREE
    if not os.path.isfile(os.path.join(tree, "index.php")):
        print(f"phpmyadmin_release: no phpMyAdmin tree in {tree} (scripts/install-deps unpacks Debian's); "
              "no release made", file=sys.stderr)
        return
    version = version_of(tree)
    top = f"phpMyAdmin-{version}-all-languages"
    os.makedirs(os.path.dirname(os.path.abspath(out_zip)), exist_ok=True)
    partial = f"{out_zip}.{os.getpid()}.tmp"
    try:
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            for inside, real in files_of(tree):
                name = f"{top}/{inside}"
                if inside == os.path.join("libraries", "vendor_config.php"):
                    with open(real, encoding="utf-8") as f:
                        z.writestr(text_entry(name), vendor_config(f.read()))
                else:
                    z.write(real, name)
            z.writestr(text_entry(f"{top}/RELEASE-DATE-{version}"), "")
        os.replace(partial, out_zip)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


if __name__ == "__main__":
    main()
