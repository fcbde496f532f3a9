#!/usr/bin/env python3
"""THIRD-PARTY-NOTICES.txt: the licences of what goes into the plug-in.

  scripts/third-party-notices.py > THIRD-PARTY-NOTICES.txt
      writes the file from the Debian packages' copyright files on this
      machine (/usr/share/doc/PACKAGE/copyright), each one unchanged;
  scripts/third-party-notices.py --check FILE [--link-map MAP --build-dir DIR --deps DIR]
      checks that FILE has a section, with text, for every component below;
      with a linker map of the Windows .exe, also that every library and
      object file that went into it belongs to one of them (or to the
      plug-in's own build).

The file is kept in the repository, so that a release built from a commit
carries the texts reviewed with it; scripts/release.sh regenerates it and
stops when the machine's packages say something else.
"""
import argparse
import os
import re
import sys
import textwrap

# Each component, the binary package whose copyright file holds its texts
# (the source package's debian/copyright), and where it is used.
COMPONENTS = [
    {
        "name": "libcurl",
        "package": "libcurl4",
        "source": "curl",
        "where": "Windows: linked into the .exe (built from Debian's curl source package, TLS through "
                 "Schannel). Linux: not included; the system's libcurl4 is opened at run time.",
    },
    {
        "name": "nlohmann/json",
        "package": "nlohmann-json3-dev",
        "source": "nlohmann-json3",
        "where": "Windows and Linux: compiled into the plug-in (a header-only library).",
    },
    {
        "name": "libsodium",
        "package": "libsodium23",
        "source": "libsodium",
        "where": "Linux: not included; the system's libsodium23 is linked at run time. Windows: not used.",
    },
    {
        "name": "mingw-w64 runtime and winpthreads",
        "package": "mingw-w64-x86-64-dev",
        "source": "mingw-w64",
        "where": "Windows: the C runtime start-up and support code, the import libraries of the system "
                 "DLLs and the winpthreads library are linked into the .exe.",
    },
    {
        "name": "GCC runtime libraries (libgcc, libstdc++)",
        "package": "g++-mingw-w64-x86-64-posix",
        "source": "gcc-mingw-w64",
        "where": "Windows: linked into the .exe, under the GCC Runtime Library Exception (its text is in "
                 "this section). Linux: not included; the system's libstdc++6 and libgcc-s1 are linked at "
                 "run time.",
    },
]

RULE = "=" * 78


def heading(component):
    return "%s\n%s\n%s" % (RULE, component["name"], RULE)


def generate(doc_root):
    out = [
        "Third-party notices: Halvern Nextcloud Talk plug-in",
        "",
        "The plug-in itself is under the Apache License 2.0 (LICENSE). It contains,",
        "or on Linux loads, the components below. Each section holds the copyright",
        "file of the Debian package the component is built from, unchanged; those",
        "files name the licence of every file in the package, also of files that",
        "do not go into the plug-in.",
        "",
    ]
    for c in COMPONENTS:
        out.append("- %s (Debian source package %s)" % (c["name"], c["source"]))
    for c in COMPONENTS:
        path = os.path.join(doc_root, c["package"], "copyright")
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            sys.exit("third-party-notices: %s: %s (install the package %s)" % (path, e.strerror, c["package"]))
        out += ["", "", heading(c), "", textwrap.fill(c["where"], 78), "",
                "From the Debian package %s (source package %s), file copyright:" % (c["package"], c["source"]),
                "", text.rstrip("\n")]
    return "\n".join(out) + "\n"


def check_sections(text):
    """The faults of the notices text: a component without a section or text."""
    faults = []
    for i, c in enumerate(COMPONENTS):
        start = text.find(heading(c) + "\n")
        if start < 0:
            faults.append("no section for %s" % c["name"])
            continue
        body = text[start + len(heading(c)):]
        following = body.find("\n" + RULE + "\n")
        if following >= 0:
            body = body[:following]
        if "Copyright" not in body or not re.search(r"licen[cs]e", body, re.IGNORECASE):
            faults.append("the section of %s holds no copyright and licence text" % c["name"])
    return faults


def link_map_inputs(map_text):
    """Files that went into the link: archives that gave members, and
    object files loaded directly."""
    inputs = set()
    in_archives = False
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            in_archives = True
            continue
        if in_archives:
            if line and not line[0].isspace() and not line.startswith("/") and "(" not in line:
                in_archives = False
            m = re.match(r"^(\S.*?\.a)\(", line)
            if m:
                inputs.add(os.path.normpath(m.group(1)))
        m = re.match(r"^LOAD (.*\.(?:o|obj))$", line)
        if m:
            inputs.add(os.path.normpath(m.group(1)))
    return inputs


def owner(path, build_dir, deps_dir):
    """The component a linked file belongs to, "" for the plug-in's own."""
    gcc = "/usr/lib/gcc/x86_64-w64-mingw32/"
    mingw = "/usr/x86_64-w64-mingw32/lib/"
    real = os.path.realpath(path) if os.path.isabs(path) else os.path.realpath(os.path.join(build_dir, path))
    if build_dir and real.startswith(os.path.realpath(build_dir) + os.sep):
        return ""
    if deps_dir and real == os.path.join(os.path.realpath(deps_dir), "lib", "libcurl.a"):
        return "libcurl"
    if real.startswith(mingw):
        return "mingw-w64 runtime and winpthreads"
    if real.startswith(gcc):
        return "GCC runtime libraries (libgcc, libstdc++)"
    return None


def check(args):
    with open(args.check, encoding="utf-8") as f:
        faults = check_sections(f.read())
    if args.link_map:
        with open(args.link_map, encoding="utf-8", errors="replace") as f:
            inputs = link_map_inputs(f.read())
        if not inputs:
            faults.append("%s names no linked file" % args.link_map)
        names = {c["name"] for c in COMPONENTS}
        for path in sorted(inputs):
            who = owner(path, args.build_dir, args.deps)
            if who is None:
                faults.append("%s went into the .exe but belongs to no component of the notices" % path)
            elif who and who not in names:
                faults.append("%s belongs to %s, which the notices do not list" % (path, who))
    for fault in faults:
        print("third-party-notices: %s: %s" % (args.check, fault))
    if not faults:
        print("third-party-notices: %s names all %d components" % (args.check, len(COMPONENTS)))
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", metavar="FILE")
    parser.add_argument("--link-map", metavar="MAP")
    parser.add_argument("--build-dir", default="")
    parser.add_argument("--deps", default="")
    parser.add_argument("--doc-root", default="/usr/share/doc")
    args = parser.parse_args()
    if args.check:
        return check(args)
    sys.stdout.write(generate(args.doc_root))
    return 0


if __name__ == "__main__":
    sys.exit(main())
