#!/usr/bin/env python3
"""Install the Ansible collection zelshellcommands.platform into a staging root.

usage: install-collection.py DESTDIR [PREFIX]

Builds contrib/ansible/collection with ansible-galaxy (without its tests) and
installs the result under DESTDIR/PREFIX/share/ansible/collections, where
ansible finds collections installed by packages. ansible-galaxy lists the
files in FILES.json in the order the file system returns them; the list is
sorted here (and MANIFEST.json's checksum of it updated) so that the installed
files are the same bytes wherever they are built.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

COLLECTION = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "contrib", "ansible",
                          "collection")
LEFT_OUT = shutil.ignore_patterns("tests", "__pycache__", "*.pyc", "*.tar.gz")


def galaxy(args, scratch, collections):
    # A private home and temporary directory, no user or site configuration:
    # the build reads nothing but the sources.
    env = dict(os.environ, HOME=os.path.join(scratch, "home"), ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "tmp"),
               ANSIBLE_CONFIG=os.path.join(scratch, "ansible.cfg"), ANSIBLE_COLLECTIONS_PATH=collections,
               ANSIBLE_NOCOLOR="1")
    os.makedirs(env["HOME"], exist_ok=True)
    open(env["ANSIBLE_CONFIG"], "w").close()
    subprocess.run(["ansible-galaxy", "collection"] + args, env=env, check=True, stdout=subprocess.DEVNULL)


def sort_files_manifest(installed):
    files_path = os.path.join(installed, "FILES.json")
    with open(files_path, encoding="utf-8") as f:
        files = json.load(f)
    files["files"].sort(key=lambda entry: entry["name"])
    data = json.dumps(files, indent=True).encode("utf-8")
    with open(files_path, "wb") as f:
        f.write(data)
    manifest_path = os.path.join(installed, "MANIFEST.json")
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["file_manifest_file"]["chksum_sha256"] = hashlib.sha256(data).hexdigest()
    with open(manifest_path, "wb") as f:
        f.write(json.dumps(manifest, indent=True).encode("utf-8"))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[2])
    destdir = sys.argv[1]
    prefix = sys.argv[2] if len(sys.argv) == 3 else "/usr"
    collections = os.path.join(destdir + prefix, "share", "ansible", "collections")
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "collection")
        shutil.copytree(COLLECTION, source, ignore=LEFT_OUT)
        galaxy(["build", "--output-path", scratch, source], scratch, collections)
        with open(os.path.join(source, "galaxy.yml"), encoding="utf-8") as f:
            version = next(line.split(":", 1)[1].strip() for line in f if line.startswith("version:"))
        tarball = os.path.join(scratch, "zelshellcommands-platform-%s.tar.gz" % version)
        galaxy(["install", "--offline", "--force", "-p", collections, tarball], scratch, collections)
    sort_files_manifest(os.path.join(collections, "ansible_collections", "zelshellcommands", "platform"))


if __name__ == "__main__":
    main()
