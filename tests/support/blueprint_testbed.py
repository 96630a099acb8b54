#!/usr/bin/env python3
"""Prepares the offline test bed of blueprint runs in a folder, and prints what a test needs.

Usage: blueprint_testbed.py OUT_DIR

What it makes (again only when its inputs changed since the last time):
  wordpress/   a WordPress release archive built from Debian's `wordpress` package (unpacked with
               dpkg-deb from .deps/debs, never installed; without Debian's own wp-config.php and
               links into other packages; with a small default theme), as latest.zip and
               wordpress-<version>.zip, each with its published .sha1 beside it
  tools/       wp-cli.phar (a stand-in that drives WordPress's own installer) with .sha512, and
               composer.phar (Debian's Composer, which Debian ships as a folder of classes) with
               .sha256: both real phar archives, made with Debian's PHP (make_phar.php), so that
               every run shows the environment's PHP loading Phar
  composer-repo/  the Laravel and Drupal skeletons and the packages they need (artisan and drush
               stand-ins over PDO), each a path repository
  composer-home/config.json   Composer's global configuration: those repositories, the public
               one switched off. A test copies it to <data root>/tools/composer-home/.

It prints one JSON object:
  {"wordpressVersion": "6.1.9",
   "composerHome": "<OUT_DIR>/composer-home",
   "serve": [{"endpoint": "QUARVO_ENDPOINT_WORDPRESS", "path": "/latest.zip", "file": "..."}, ...]}
`serve` lists what the HTTPS fixture server answers, by the endpoint variable whose base it
stands for and the path below it. The endpoints are served over HTTPS with the test's own
authority (QUARVO_EXTRA_CA_FILE).
"""
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "blueprints", "testbed")
DEB_CACHE = os.path.join(ROOT, ".deps", "debs")

PACKAGES = ["laravel-laravel", "laravel-framework", "drupal-recommended-project", "drupal-core",
            "composer-installers", "drush-drush"]


def digest(path, name):
    h = hashlib.new(name)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_digest(path, name):
    with open(f"{path}.{name}", "w") as f:
        f.write(digest(path, name) + "\n")


MAKE_PHAR = os.path.join(HERE, "make_phar.php")
PHP = "/usr/bin/php"
COMPOSER = "/usr/bin/composer"
SHARE_PHP = "/usr/share/php"


def composer_folders():
    """The folders of /usr/share/php that Debian's Composer loads: its own and those its
    autoloaders require (or include when present), each once, and the data folder of its
    resources; as paths below /usr/share/php."""
    pattern = re.compile(r"__DIR__\s*\.\s*'([^']*autoload\.php)'")
    seen = set()
    todo = [os.path.join(SHARE_PHP, "Composer", "autoload.php")]
    while todo:
        loader = os.path.normpath(todo.pop())
        if loader in seen or not os.path.isfile(loader):
            continue
        seen.add(loader)
        text = open(loader, encoding="utf-8").read()
        todo.extend(os.path.dirname(loader) + rel for rel in pattern.findall(text))
    folders = sorted(os.path.relpath(os.path.dirname(loader), SHARE_PHP) for loader in seen)
    # A folder inside another that is packed already adds nothing.
    kept = [f for f in folders if not any(f.startswith(other + os.sep) for other in folders if other != f)]
    return kept + [os.path.join("data", "Composer")]


def inputs_stamp(deb):
    h = hashlib.sha256()
    h.update(os.path.basename(deb).encode())
    h.update(open(os.path.abspath(__file__), "rb").read())
    h.update(open(MAKE_PHAR, "rb").read())
    h.update(open(COMPOSER, "rb").read())
    for folder in composer_folders():
        for base, _, files in sorted(os.walk(os.path.join(SHARE_PHP, folder))):
            for name in sorted(files):
                st = os.stat(os.path.join(base, name))
                h.update(f"{os.path.join(base, name)} {st.st_size} {st.st_mtime_ns}".encode())
    for folder, _, files in sorted(os.walk(FIXTURES)):
        for name in sorted(files):
            p = os.path.join(folder, name)
            h.update(os.path.relpath(p, FIXTURES).encode())
            h.update(open(p, "rb").read())
    return h.hexdigest()


def wordpress_version(tree):
    for line in open(os.path.join(tree, "wp-includes", "version.php"), encoding="utf-8"):
        if line.startswith("$wp_version"):
            return line.split("'")[1]
    sys.exit("blueprint_testbed: no $wp_version in Debian's WordPress")


def build_wordpress(deb, out):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["dpkg-deb", "-x", deb, tmp], check=True)
        tree = os.path.join(tmp, "usr", "share", "wordpress")
        version = wordpress_version(tree)
        folder = os.path.join(out, "wordpress")
        os.makedirs(folder, exist_ok=True)
        archive = os.path.join(folder, f"wordpress-{version}.zip")
        with zipfile.ZipFile(archive + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            for base, dirs, files in os.walk(tree):
                dirs.sort()
                rel_base = os.path.relpath(base, tree)
                for name in sorted(files):
                    rel = os.path.normpath(os.path.join(rel_base, name))
                    path = os.path.join(base, name)
                    # Debian's own configuration and its links into other packages stay out.
                    if rel in ("wp-config.php", ".htaccess") or os.path.islink(path):
                        continue
                    z.write(path, "wordpress/" + rel)
            theme = os.path.join(FIXTURES, "wp-theme")
            for name in sorted(os.listdir(theme)):
                z.write(os.path.join(theme, name), "wordpress/wp-content/themes/twentytwentythree/" + name)
        os.replace(archive + ".tmp", archive)
        shutil.copyfile(archive, os.path.join(folder, "latest.zip"))
        for f in (archive, os.path.join(folder, "latest.zip")):
            write_digest(f, "sha1")
        return version


def make_phar(out, entry, mappings):
    """A phar archive made by Debian's PHP, which writes archives only with phar.readonly off."""
    subprocess.run([PHP, "-d", "phar.readonly=0", MAKE_PHAR, out, entry] + [f"{inner}={source}" for inner, source in mappings],
                   check=True)


def build_tools(out):
    folder = os.path.join(out, "tools")
    os.makedirs(folder, exist_ok=True)
    # As WP-CLI's own: a stub that maps the archive and runs the script inside it.
    wp = os.path.join(folder, "wp-cli.phar")
    make_phar(wp, "php/wp-cli.php", [("php/wp-cli.php", os.path.join(FIXTURES, "wp-cli.php"))])
    write_digest(wp, "sha512")
    # Debian's Composer is a script that loads its classes from /usr/share/php, at a path relative
    # to its own: packed as bin/composer beside share/php, so that path leads into the archive.
    composer = os.path.join(folder, "composer.phar")
    mappings = [("bin/composer", COMPOSER)]
    mappings += [(os.path.join("share", "php", f), os.path.join(SHARE_PHP, f)) for f in composer_folders()]
    make_phar(composer, "bin/composer", mappings)
    write_digest(composer, "sha256")


def build_composer(out):
    repo = os.path.join(out, "composer-repo")
    shutil.rmtree(repo, ignore_errors=True)
    shutil.copytree(os.path.join(FIXTURES, "composer"), repo, symlinks=True)
    for script in ("laravel-laravel/artisan", "drush-drush/drush"):
        os.chmod(os.path.join(repo, script), 0o755)
    home = os.path.join(out, "composer-home")
    os.makedirs(home, exist_ok=True)
    repositories = [{"type": "path", "url": os.path.join(repo, p), "options": {"symlink": False}} for p in PACKAGES]
    repositories.append({"packagist.org": False})
    config = {"config": {"secure-http": True}, "repositories": repositories}
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump(config, f, indent=2)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = os.path.abspath(sys.argv[1])
    debs = sorted(glob.glob(os.path.join(DEB_CACHE, "wordpress_*.deb")))
    if not debs:
        sys.exit(f"blueprint_testbed: no wordpress package in {DEB_CACHE}; run scripts/install-deps")
    deb = debs[-1]
    os.makedirs(out, exist_ok=True)
    stamp_file = os.path.join(out, "stamp.json")
    stamp = inputs_stamp(deb)
    try:
        kept = json.load(open(stamp_file))
    except (OSError, ValueError):
        kept = {}
    if kept.get("inputs") != stamp:
        version = build_wordpress(deb, out)
        build_tools(out)
        build_composer(out)
        with open(stamp_file, "w") as f:
            json.dump({"inputs": stamp, "wordpressVersion": version}, f)
        for base, dirs, files in os.walk(out):
            for name in dirs + files:
                p = os.path.join(base, name)
                if not os.path.islink(p):
                    os.chmod(p, os.stat(p).st_mode | 0o444 | (0o111 if os.path.isdir(p) else 0))
        os.chmod(out, 0o755)
    else:
        version = kept["wordpressVersion"]

    def f(*parts):
        return os.path.join(out, *parts)

    serve = [
        {"endpoint": "QUARVO_ENDPOINT_WORDPRESS", "path": "/latest.zip", "file": f("wordpress", "latest.zip")},
        {"endpoint": "QUARVO_ENDPOINT_WORDPRESS", "path": "/latest.zip.sha1", "file": f("wordpress", "latest.zip.sha1")},
        {"endpoint": "QUARVO_ENDPOINT_WORDPRESS", "path": f"/wordpress-{version}.zip",
         "file": f("wordpress", f"wordpress-{version}.zip")},
        {"endpoint": "QUARVO_ENDPOINT_WORDPRESS", "path": f"/wordpress-{version}.zip.sha1",
         "file": f("wordpress", f"wordpress-{version}.zip.sha1")},
        {"endpoint": "QUARVO_ENDPOINT_GITHUB_RAW", "path": "/wp-cli/builds/gh-pages/phar/wp-cli.phar",
         "file": f("tools", "wp-cli.phar")},
        {"endpoint": "QUARVO_ENDPOINT_GITHUB_RAW", "path": "/wp-cli/builds/gh-pages/phar/wp-cli.phar.sha512",
         "file": f("tools", "wp-cli.phar.sha512")},
        {"endpoint": "QUARVO_ENDPOINT_COMPOSER", "path": "/download/latest-stable/composer.phar",
         "file": f("tools", "composer.phar")},
        {"endpoint": "QUARVO_ENDPOINT_COMPOSER", "path": "/download/latest-stable/composer.phar.sha256",
         "file": f("tools", "composer.phar.sha256")},
    ]
    print(json.dumps({"wordpressVersion": version, "composerHome": f("composer-home"), "serve": serve}))


if __name__ == "__main__":
    main()
