#!/usr/bin/env python3
"""What a user installs: cmake --install's tree, and the Debian package made from the
build, unpacked with dpkg -x into a scratch root and run from there against panelsim
over a socat pty pair (never a real port).

    package_test.py --build BUILD --source SOURCE --version VERSION --epoch SECONDS CASE
"""

import argparse
import gzip
import os
import re
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

from pykit.testkit import CaseFailed, cases_in, expect, expect_in, run_cases, wait_until

PROGRAMS = ["panelmon", "panelmon2", "paneltext", "panelctl", "panelsim", "paneld",
            "panelmenu", "panellcdd", "panelmqtt"]
PAGES = ["panelmon.1.gz", "paneltext.1.gz", "panelctl.1.gz", "panelsim.1.gz",
         "panelmenu.1.gz", "panelmqtt.1.gz"]
DOS_FILES = ["PANELMON.COM", "PANELMN2.COM", "PANELTEX.COM"]
LIMIT = 60



def run(argv, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, capture_output=True, text=True, timeout=LIMIT, **kwargs)


def check(argv, **kwargs):
    done = run(argv, **kwargs)
    if done.returncode != 0:
        raise CaseFailed(f"{' '.join(map(str, argv))} ended with {done.returncode}:\n"
                         f"{done.stdout}{done.stderr}")
    return done


def expect_tree(root, options, etc, prefix):
    """The installed files under root, as GNUInstallDirs lays them out, and the
    prefix's etc/ (/etc for /usr); the units name the programs under prefix, where
    the install put them (root, or /usr in the package, unpacked at root)."""
    build, source = Path(options.build), Path(options.source)
    menu = etc / "paneltools/panelmenu.menu"
    expect("the menu of panelmenu@.service, the sample", menu.read_bytes(),
           (source / "docs/examples/appliance.menu").read_bytes())
    expect("its mode", oct(menu.stat().st_mode & 0o7777), oct(0o644))
    for name in PROGRAMS:
        path = root / "bin" / name
        expect(f"{path} is an executable file", path.is_file() and os.access(path, os.X_OK),
               True)
    man = root / "share/man/man1"
    for page in PAGES:
        expect(f"{page}", gzip.decompress((man / page).read_bytes()),
               (build / "man" / page[:-3]).read_bytes())
    expect("panelmon2's page", os.readlink(man / "panelmon2.1.gz"), "panelmon.1.gz")
    expect("paneld's page", gzip.decompress((root / "share/man/man8/paneld.8.gz").read_bytes()),
           (build / "man/paneld.8").read_bytes())
    expect("panellcdd's page",
           gzip.decompress((root / "share/man/man8/panellcdd.8.gz").read_bytes()),
           (build / "man/panellcdd.8").read_bytes())
    expect("the menu file's page",
           gzip.decompress((root / "share/man/man5/panelmenu.5.gz").read_bytes()),
           (build / "man/panelmenu.5").read_bytes())
    units = root / "lib/systemd/system"
    expect("the units", sorted(p.name for p in units.iterdir()),
           ["paneld@.service", "paneld@.socket", "panellcdd.service", "panellcdd.socket",
            "panelmenu@.service", "panelmqtt@.service"])
    expect_in("the service's program", f"ExecStart={prefix}/bin/paneld ",
              (units / "paneld@.service").read_text())
    expect_in("the menu's program", f"ExecStart={prefix}/bin/panelmenu ",
              (units / "panelmenu@.service").read_text())
    expect_in("the socket's path", "ListenStream=/run/paneld/%I.sock\n",
              (units / "paneld@.socket").read_text())
    expect_in("the bridge's program", f"ExecStart={prefix}/bin/panelmqtt ",
              (units / "panelmqtt@.service").read_text())
    expect_in("panellcdd's program", f"ExecStart={prefix}/bin/panellcdd ",
              (units / "panellcdd.service").read_text())
    dos = root / "share/paneltools/dos"
    for name in DOS_FILES:
        expect(f"the DOS program {name}", (dos / name).read_bytes(),
               (build / "dos/disk" / name).read_bytes())
    readme = (dos / "README.TXT").read_bytes()
    expect("the DOS README's lines end in CR LF", readme.count(b"\n"), readme.count(b"\r\n"))
    doc = root / "share/doc/paneltools"
    expect("the copyright file", (doc / "copyright").read_bytes(),
           (source / "LICENSE").read_bytes())
    decoders = root / "share/libsigrokdecode/decoders"
    for name in ("__init__.py", "pd.py"):
        expect(f"the decoder's {name}", (decoders / "panel" / name).read_bytes(),
               (source / "sigrok/panel" / name).read_bytes())
    # sigrok-cli finds it there, as it finds its own decoders in /usr/share.
    listed = check(["sigrok-cli", "-L"], env=dict(os.environ, XDG_DATA_DIRS=str(root / "share")))
    expect("sigrok-cli lists the panel's decoder",
           bool(re.search(r"^\s+panel\s", listed.stdout, re.M)), True)
    expect("the sample menu", (doc / "examples/appliance.menu").read_bytes(),
           (source / "docs/examples/appliance.menu").read_bytes())
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    expect("the changelog's first line", changelog.splitlines()[0].split(";")[0],
           f"paneltools ({options.version}) unstable")


def hardening_of(path):
    """What a Debian package's hardening leaves in a program, as its ELF header, program
    headers, dynamic section and dynamic symbols show it."""
    def readelf(*what):
        return check(["readelf", "-W", *what, str(path)]).stdout
    header, segments, dynamic = readelf("-h"), readelf("-l"), readelf("-d")
    symbols = set(re.findall(r"\b(__\w+)@", readelf("--dyn-syms")))
    return {
        "PIE": bool(re.search(r"Type:\s+DYN\b", header)) and "INTERP" in segments
        and bool(re.search(r"FLAGS_1\).*\bPIE\b", dynamic)),
        "RELRO": "GNU_RELRO" in segments,
        "BIND_NOW": bool(re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic))
        and bool(re.search(r"FLAGS_1\).*\bNOW\b", dynamic)),
        "stack protector": "__stack_chk_fail" in symbols,
        "fortified": any(name.endswith("_chk") and name != "__stack_chk_fail"
                         for name in symbols),
    }


HARDENED = {"PIE": True, "RELRO": True, "BIND_NOW": True, "stack protector": True,
            "fortified": True}


def expect_hardened(bin_dir):
    """The Linux programs and panelsim built as Debian builds its packages (each of them
    calls a function that _FORTIFY_SOURCE checks)."""
    for name in PROGRAMS:
        expect(f"hardening of {bin_dir / name}", hardening_of(bin_dir / name), HARDENED)


def case_install_puts_each_file_in_its_place(options):
    with tempfile.TemporaryDirectory(prefix="package-test-") as scratch:
        prefix = Path(scratch) / "prefix"
        check(["cmake", "--install", options.build, "--prefix", str(prefix)])
        expect_tree(prefix, options, prefix / "etc", prefix)
        expect_hardened(prefix / "bin")


def make_package(options, folder):
    """The Debian package of the build, made by CPack in a folder of its own."""
    check(["cpack", "-G", "DEB", "--config", str(Path(options.build) / "CPackConfig.cmake"),
           "-B", str(folder)])
    packages = list(Path(folder).glob("*.deb"))
    expect("packages made", [p.name for p in packages],
           [f"paneltools_{options.version}_amd64.deb"])
    return packages[0]


def case_package_is_what_debian_expects(options):
    with tempfile.TemporaryDirectory(prefix="package-test-") as scratch:
        package = make_package(options, scratch)
        field = {name: check(["dpkg-deb", "-f", str(package), name]).stdout.rstrip("\n")
                 for name in ("Package", "Version", "Depends", "Description")}
        expect("Package", field["Package"], "paneltools")
        expect("Version: native, no revision", field["Version"], options.version)
        for library in ("libncursesw6", "libtinfo6", "libc6"):
            expect_in("Depends, from dpkg-shlibdeps", library, field["Depends"])
        summary, *description = field["Description"].splitlines()
        expect("the summary begins with the package's name", summary.startswith("paneltools"),
               False)
        expect("an extended description", len(description) > 2, True)
        expect("description lines of at most 79 characters",
               [line for line in description if len(line) > 79], [])
        # Stripped: no symbol table left in the programs.
        contents = check(["dpkg-deb", "-c", str(package)]).stdout
        expect_in("the programs", "./usr/bin/panelsim", contents)
        conffiles = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(package)],
                                   capture_output=True, timeout=LIMIT, check=True).stdout
        listed = subprocess.run(["tar", "-xO", "./conffiles"], input=conffiles,
                                capture_output=True, timeout=LIMIT)
        expect("the conffiles", listed.stdout.decode(), "/etc/paneltools/panelmenu.menu\n")
        root = Path(scratch) / "root"
        check(["dpkg", "-x", str(package), str(root)])
        for name in PROGRAMS:
            symbols = check(["file", str(root / "usr/bin" / name)]).stdout
            expect_in(f"{name} stripped", ", stripped", symbols)
        expect_hardened(root / "usr/bin")
        # Its info tags too, where the hardening ones are.
        report = run(["lintian", "--fail-on", "error", "--display-info", str(package)])
        errors = [line for line in report.stdout.splitlines() if line.startswith("E:")]
        expect("lintian's errors", errors, [])
        expect("lintian's hardening tags",
               [line for line in report.stdout.splitlines() if "hardening" in line], [])
        expect(f"lintian's status\n{report.stdout}{report.stderr}", report.returncode, 0)


def case_installed_programs_run_from_a_scratch_root(options):
    """dpkg -x, then the programs from that root: their pages, --version, and the monitor
    and the text writer against the installed panelsim on a pty pair."""
    with tempfile.TemporaryDirectory(prefix="package-test-") as scratch:
        scratch = Path(scratch)
        package = make_package(options, scratch / "deb")
        root = scratch / "root"
        check(["dpkg", "-x", str(package), str(root)])
        expect_tree(root / "usr", options, root / "etc", "/usr")
        bin_dir = root / "usr/bin"
        for name in PROGRAMS:
            argv = [bin_dir / name, "--version"]
            # A program that takes a device says its version before it looks at one.
            if name not in ("panelsim", "panellcdd"):
                argv[1:1] = ["--device", "/nonexistent/panel"]
            expect(f"{name} --version", check(argv).stdout, f"{name} {options.version}\n")
        page = run(["man", "-l", str(root / "usr/share/man/man1/panelmon2.1.gz")],
                   env=dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80"))
        expect_in("man -l panelmon2.1.gz", "panelmon, panelmon2", " ".join(page.stdout.split()))

        pc_end, panel_end = scratch / "pc", scratch / "panel"
        cable = subprocess.Popen(["socat", f"pty,raw,echo=0,link={pc_end}",
                                  f"pty,raw,echo=0,link={panel_end}"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        panelsim = None
        try:
            wait_until("socat's ptys", lambda: pc_end.exists() and panel_end.exists(), 10)
            script = scratch / "script"
            script.write_text('wait write 1 "Sw  Release" 20000\n'
                              'wait write 1 "world" 20000\nquit\n')
            frames = scratch / "frames"
            panelsim = subprocess.Popen(
                [bin_dir / "panelsim", "--headless", "--device", os.path.realpath(panel_end),
                 "--id", "77", "--script", str(script), "--frames", str(frames),
                 "--time-limit", "50"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                text=True)
            wait_until("panelsim to open its end", frames.exists, 10)
            # A byte on standard input is the monitor's key: it ends once it has written
            # its two lines.
            monitor = run([bin_dir / "panelmon", "--device", os.path.realpath(pc_end)],
                          input="\n", stdin=None)
            expect("panelmon's status and errors", (monitor.returncode, monitor.stderr), (0, ""))
            time.sleep(0.3)
            text = run([bin_dir / "paneltext", "--device", os.path.realpath(pc_end),
                        "Hello", "world"])
            expect("paneltext's status and errors", (text.returncode, text.stderr), (0, ""))
            status = panelsim.wait(timeout=LIMIT)
            expect(f"panelsim's status ({panelsim.stderr.read()})", status, 0)
            shown = frames.read_text()
            for wanted in ('write line 0 "ID=A077', 'write line 1 "Sw  Release"',
                           'write line 0 "Hello"', 'write line 1 "world"'):
                expect_in("the frames panelsim saw", wanted, shown)
        finally:
            for process in (panelsim, cable):
                if process is not None and process.poll() is None:
                    process.terminate()
                    try:
                        process.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait(timeout=10)


# What the DOS and Windows builds make: the same bytes from any host build.
CROSS_FILES = ["dos/panelmon.com", "dos/panelmon2.com", "dos/paneltext.com",
               "dos/paneltls.zip", "dos/paneltls.img",
               "windows/panelmon.exe", "windows/panelmon2.exe", "windows/paneltext.exe"]
# The host programs of a build.
HOST_DIRS = {"panelmon": "linux", "panelmon2": "linux", "paneltext": "linux",
             "panelctl": "linux",
             "panelsim": "panelsim"}
# Seconds for a user's build of the programs from nothing.
BUILD_LIMIT = 900


def case_users_build_with_debian_flags(options):
    """A packager's build: tests off, with none of the tests' tools (GoogleTest and Python
    not to be found), and Debian's CXXFLAGS and LDFLAGS in the environment. The host
    programs come out hardened, and the DOS and Windows programs as the same bytes as
    this build's: no host flag reaches them, and no time stamp (the .exe files built
    twice, compared)."""
    build, source = Path(options.build), Path(options.source)
    generator = re.search(r"^CMAKE_GENERATOR:INTERNAL=(.*)$",
                          (build / "CMakeCache.txt").read_text(), re.M).group(1)
    flags = {name: check(["dpkg-buildflags", "--get", name]).stdout.strip()
             for name in ("CXXFLAGS", "LDFLAGS")}
    expect_in("Debian's CXXFLAGS", "-fstack-protector-strong", flags["CXXFLAGS"])
    env = dict(os.environ, **flags)
    jobs = str(min(4, len(os.sched_getaffinity(0))))
    with tempfile.TemporaryDirectory(prefix="package-test-") as scratch:
        users = Path(scratch) / "build"
        for argv in (["cmake", "-S", str(source), "-B", str(users), "-G", generator,
                      "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=None",
                      "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                      "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"],
                     ["cmake", "--build", str(users), "-j", jobs]):
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=BUILD_LIMIT, env=env)
            if done.returncode != 0:
                raise CaseFailed(f"{' '.join(argv)} ended with {done.returncode}:\n"
                                 f"{done.stdout[-4000:]}{done.stderr[-4000:]}")
        cache = (users / "CMakeCache.txt").read_text()
        expect_in("the environment's flags in the host build",
                  f"CMAKE_CXX_FLAGS:STRING={flags['CXXFLAGS']}", cache)
        for name, folder in HOST_DIRS.items():
            expect(f"hardening of the user's {name}", hardening_of(users / folder / name),
                   HARDENED)
        for name in CROSS_FILES:
            expect(f"{name} as this build's",
                   (users / name).read_bytes() == (build / name).read_bytes(), True)
        expect("the tests' programs built", [name for name in (
            "tests", "linux/linux_clock_test", "benchmarks", "fuzz") if (users / name).exists()],
               [])


# The FreeDOS package: its tree, 8.3 names only, and the LSM's fields.
ZIP_TREE = ["APPINFO/PANELTLS.LSM", "BIN/PANELMON.COM", "BIN/PANELMN2.COM", "BIN/PANELTEX.COM",
            "DOC/PANELTLS/README.TXT", "DOC/PANELTLS/LICENSE.TXT"]
IMAGE_FILES = ["PANELMON.COM", "PANELMN2.COM", "PANELTEX.COM", "README.TXT", "LICENSE.TXT"]
LSM_FIELDS = ["Title", "Version", "Entered-date", "Description", "Keywords", "Author",
              "Maintained-by", "Platforms", "Copying-policy"]
FLOPPY_BYTES = 1_474_560
MTOOLS = dict(os.environ, MTOOLSRC="/dev/null", MTOOLS_SKIP_CHECK="1")


def expect_dos_text(what, data):
    expect(f"{what}: every line ends in CR LF", data.count(b"\n"), data.count(b"\r\n"))
    expect(f"{what}: ends with a line end", data.endswith(b"\r\n"), True)


def case_dos_package_and_floppy_image(options):
    dos = Path(options.build) / "dos"
    disk = dos / "disk"
    with zipfile.ZipFile(dos / "paneltls.zip") as package:
        names = package.namelist()
        expect("the FreeDOS package's files", names, ZIP_TREE)
        for name in names:
            for part in name.split("/"):
                stem, _, ending = part.partition(".")
                expect(f"{name}: an 8.3 name in capitals", (len(stem) <= 8 and len(ending) <= 3
                       and part == part.upper()), True)
            if name.startswith("BIN/"):
                expect(name, package.read(name), (disk / name[4:]).read_bytes())
            else:
                expect_dos_text(name, package.read(name))
        lsm = package.read("APPINFO/PANELTLS.LSM").decode("ascii").split("\r\n")
    expect("the LSM's first and last lines", (lsm[0], lsm[-2]), ("Begin3", "End"))
    fields = dict(line.split(":", 1) for line in lsm[1:-2] if not line.startswith(" "))
    expect("the LSM's fields", [f for f in LSM_FIELDS if f not in fields], [])
    expect("the LSM's version", fields["Version"].strip(), options.version)
    expect("the LSM's licence", fields["Copying-policy"].strip(), "MIT")

    image = dos / "paneltls.img"
    expect("the floppy image's size", image.stat().st_size, FLOPPY_BYTES)
    listed = check(["mdir", "-b", "-i", str(image), "::"], env=MTOOLS).stdout.split()
    expect("the floppy's files", sorted(listed), sorted(f"::/{n}" for n in IMAGE_FILES))
    with tempfile.TemporaryDirectory(prefix="package-test-") as scratch:
        for name in IMAGE_FILES:
            out = Path(scratch) / name
            check(["mcopy", "-n", "-i", str(image), f"::{name}", str(out)], env=MTOOLS)
            if name.endswith(".COM"):
                expect(f"{name} on the floppy", out.read_bytes(), (disk / name).read_bytes())
            else:
                expect_dos_text(f"{name} on the floppy", out.read_bytes())
        # Made again, now and elsewhere, they are the same bytes.
        again = Path(scratch) / "again"
        check(["cmake", f"-DDISK_DIR={disk}", f"-DTEXT_DIR={dos / 'text'}",
               f"-DSTAGE_DIR={again / 'package'}", f"-DZIP_FILE={again / 'paneltls.zip'}",
               f"-DIMAGE_FILE={again / 'paneltls.img'}", f"-DEPOCH={options.epoch}",
               f"-DPROGRAMS={','.join(DOS_FILES)}",
               "-DZIP=zip", "-DMFORMAT=mformat", "-DMCOPY=mcopy",
               "-P", str(Path(options.source) / "cmake/make-dos-package.cmake")],
              env=dict(os.environ, TZ="America/New_York"))
        for name in ("paneltls.zip", "paneltls.img"):
            expect(f"{name} made again", (again / name).read_bytes() == (dos / name).read_bytes(),
                   True)


CASES = cases_in(globals())


def run_case(case, args):
    parser = argparse.ArgumentParser()
    for option in ("--build", "--source", "--version", "--epoch"):
        parser.add_argument(option, required=True)
    case(parser.parse_args(args))


if __name__ == "__main__":
    run_cases(CASES, run_case)
