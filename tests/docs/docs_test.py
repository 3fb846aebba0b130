#!/usr/bin/env python3
"""The manual pages and the programs' own words agree: every page renders without a
warning, has the sections a reader looks for, and lists every status its programs can
end with, with the meaning the programs give it; --version names the project's version.

    docs_test.py --pages BUILD/man --source SOURCE --linux-dir BUILD/linux
                 --panelsim BUILD/panelsim/panelsim --version VERSION
                 --program NAME=PAGE... CASE

The build names the programs of its list (cmake/programs.cmake) with their pages, one
--program each (panelmon2=panelmon.1).
"""

import argparse
import os
import re
import shlex
import subprocess
import tempfile
from pathlib import Path

from dosbox.processes import end_processes
from pykit import manpages, statuses
from pykit.testkit import CaseFailed, cases_in, expect, expect_in, run_cases, wait_until

# Never the default port (the machine's console may sit on it): a path that is not there.
NO_DEVICE = "/nonexistent/panel"
LIMIT = 15

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SIGNALS",
            "EXAMPLES", "SEE ALSO"]
PAGE_SECTIONS = {
    "panelmon.1": SECTIONS + ["FILES", "DOS", "Exit status on DOS"],
    "paneltext.1": SECTIONS + ["FILES", "DOS", "Exit status on DOS"],
    "panelsim.1": SECTIONS + ["SCRIPTS"],
    "panelctl.1": SECTIONS + ["FILES", "Commands", "Events", "The end"],
    "paneld.8": SECTIONS + ["FILES", "SYSTEMD", "The protocol", "Sharing", "Healing",
                            "Who may connect"],
    "panelmenu.1": SECTIONS + ["FILES", "The switches", "The lines", "Commands",
                               "The daemon gone"],
    "panelmenu.5": ["NAME", "DESCRIPTION", "Statements", "Grammar", "Labels", "Faults",
                    "FILES", "SEE ALSO"],
}



def run(argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=LIMIT)


def program(options, name):
    if name == "panelsim":
        return options.panelsim
    return str(Path(options.linux_dir) / name)


def case_pages_render_without_warnings(options):
    for page in sorted(PAGE_SECTIONS):
        path = Path(options.pages) / page
        checked = run(["groff", "-man", "-ww", "-z", str(path)])
        expect(f"groff -man -ww -z {page}", (checked.returncode, checked.stderr), (0, ""))
        shown = subprocess.run(["man", "-l", str(path)], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=LIMIT,
                               env=dict(os.environ, MANPAGER="cat", PAGER="cat",
                                        MANWIDTH="80"))
        expect(f"status of man -l {page}", shown.returncode, 0)
        # A file format's page (section 5) has no statuses of its own.
        if not page.endswith(".5"):
            expect_in(f"man -l {page}", "EXIT STATUS", shown.stdout)


def case_pages_have_their_sections(options):
    unlisted = sorted(set(options.programs.values()) - set(PAGE_SECTIONS))
    expect("pages of the programs without their sections in PAGE_SECTIONS", unlisted, [])
    for page, wanted in PAGE_SECTIONS.items():
        found = manpages.sections(manpages.render(Path(options.pages) / page))
        missing = [name for name in wanted if name not in found]
        expect(f"sections missing from {page}", missing, [])
        # The foot line: the version, the day, the page's title.
        feet = [" ".join(name.split()) for name in found if name.startswith("paneltools ")]
        foot = rf"paneltools {re.escape(options.version)} \d{{4}}-\d\d-\d\d [A-Z]+\({page[-1]}\)"
        expect(f"the foot of {page}: {feet}", [bool(re.fullmatch(foot, f)) for f in feet],
               [True])


def source_constant(text, name):
    found = re.search(rf"\b{name}\s*=\s*(\d+)", text)
    if not found:
        raise CaseFailed(f"{name} not found in the source")
    return int(found.group(1))


def case_linux_statuses_are_in_the_pages(options):
    """Every status the Linux form can end with (its own from the native forms' status
    table, 0 and the time-out's from the main flows): in --help, with the table's words
    for it, and in the page's EXIT STATUS, the page's entry holding --help's words for
    it, and no other status there."""
    source = Path(options.source)
    serial = (source / "serial/serial.h").read_text()
    own = statuses.native_statuses("linux", source)
    possible = {0, source_constant(serial, "SERIAL_TIMEOUT_STATUS")} | set(own)
    for name, page_name in options.programs.items():
        shown = run([program(options, name), "--device", NO_DEVICE, "--help"])
        expect(f"status of {name} --help", shown.returncode, 0)
        told = statuses.help_statuses(shown.stdout)
        expect(f"statuses in {name} --help", sorted(told), sorted(possible))
        for number, words in own.items():
            expect(f"{name} --help, status {number}", told[number], words)
        page = manpages.statuses(Path(options.pages) / page_name)
        expect(f"statuses in the EXIT STATUS of {page_name}", sorted(page),
               sorted(possible))
        for number, words in told.items():
            expect_in(f"{page_name}, status {number}", words, page[number])


def dos_statuses(source):
    """{status: what the DOS programs print with it} from their source."""
    serial = (source / "serial/serial.h").read_text()
    start = (source / "platform/dos/start.cpp").read_text()
    driver = "".join(path.read_text() for path in sorted((source / "serial").glob("*.cpp")))
    timeout_text = re.search(r'SERIAL_TIMEOUT_TEXT\[\] = "([^"\\]*)', serial).group(1)
    cpu_status = int(re.search(r"\$0x4C(\w\w), %ax", start).group(1), 16)
    cpu_text = re.search(r'\.ascii "([^"\\]*)', start).group(1)
    no_port_text = re.search(r'NO_PORT_TEXT\[\] = "([^"]*)"', driver).group(1)
    return {
        0: "done",
        source_constant(serial, "SERIAL_TIMEOUT_STATUS"): timeout_text,
        cpu_status: cpu_text,
        source_constant(serial, "SERIAL_NO_PORT_STATUS"): no_port_text + "COM1 (3F8h)",
    }


def case_dos_statuses_are_in_the_pages(options):
    """The DOS programs' statuses in the DOS section of their pages, each with the line
    the program prints; the COM2 monitor's missing port too."""
    wanted = dos_statuses(Path(options.source))
    for page in ("panelmon.1", "paneltext.1"):
        found = manpages.statuses(Path(options.pages) / page, "Exit status on DOS")
        expect(f"statuses in the DOS section of {page}", sorted(found), sorted(wanted))
        for number, words in wanted.items():
            expect_in(f"{page}, DOS status {number}", words, found[number])
    monitor = manpages.statuses(Path(options.pages) / "panelmon.1", "Exit status on DOS")
    expect_in("panelmon.1, PANELMN2's missing port", "No serial port at COM2 (2F8h)",
              monitor[source_constant((Path(options.source) / "serial/serial.h").read_text(),
                                      "SERIAL_NO_PORT_STATUS")])


def case_panelsim_statuses_are_in_its_page(options):
    """Every status of panelsim's Status list (panelsim/options.h) in its page, and no
    other; panelsim's own tests hold the meanings against its --help."""
    header = (Path(options.source) / "panelsim/options.h").read_text()
    possible = {int(n) for n in re.findall(r"STATUS_\w+ = (\d+),", header)}
    found = manpages.statuses(Path(options.pages) / "panelsim.1")
    expect("statuses in panelsim.1", sorted(found), sorted(possible))


def case_paneld_statuses_are_in_its_page(options):
    """The statuses paneld can end with: the options', the device refusals it does not
    wait through (the table's 5 to 8; one not there is waited for) and its socket's, in
    --help and in its page's EXIT STATUS, and no other there."""
    source = (Path(options.source) / "daemon/paneld/listener.h").read_text()
    possible = {3, 5, 6, 7, 8, source_constant(source, "STATUS_SOCKET")}
    shown = run([program(options, "paneld"), "--help"])
    expect("status of paneld --help", shown.returncode, 0)
    told = {int(n) for n in re.findall(r"(?m)(?:^|[ :,])(\d+) (?=[a-z])",
                                        shown.stdout.split("Exit status:")[1])}
    expect("statuses in paneld --help", sorted(told), sorted(possible))
    page = manpages.statuses(Path(options.pages) / "paneld.8")
    expect("statuses in the EXIT STATUS of paneld.8", sorted(page), sorted(possible))


def case_panelmenu_statuses_are_in_its_page(options):
    """The statuses panelmenu can end with: the options', the menu file's, a paneld for
    --device not run, and what that paneld ends with (its device refusals and its
    socket's), in --help and in its page's EXIT STATUS, and no other there."""
    source = (Path(options.source) / "daemon/panelmenu/panelmenu.cpp").read_text()
    daemon = (Path(options.source) / "daemon/paneld/listener.h").read_text()
    possible = {source_constant(source, "STATUS_USAGE"),
                source_constant(source, "STATUS_MENU_FILE"),
                source_constant(source, "STATUS_NO_DAEMON"), 5, 6, 7, 8,
                source_constant(daemon, "STATUS_SOCKET")}
    shown = run([program(options, "panelmenu"), "--help"])
    expect("status of panelmenu --help", shown.returncode, 0)
    told = {int(n) for n in re.findall(r"(?m)(?:^|[ :,])(\d+) (?=[a-z])",
                                        shown.stdout.split("Exit status:")[1])}
    expect("statuses in panelmenu --help", sorted(told), sorted(possible))
    page = manpages.statuses(Path(options.pages) / "panelmenu.1")
    expect("statuses in the EXIT STATUS of panelmenu.1", sorted(page), sorted(possible))


def case_version_names_the_project_version(options):
    for name in [*options.programs, "panelsim", "paneld", "panelmenu"]:
        argv = [program(options, name), "--version"]
        if name != "panelsim":
            argv[1:1] = ["--device", NO_DEVICE]
        shown = run(argv)
        expect(f"{name} --version", (shown.returncode, shown.stdout, shown.stderr),
               (0, f"{name} {options.version}\n", ""))


# Seconds for panelsim(1)'s scripted example to end by itself: the monitor's start, its
# identifier and one switch event take about a second; its time limit is 60.
EXAMPLE_LIMIT = 30


def case_panelsim_scripted_example_ends_by_itself(options):
    """panelsim(1)'s scripted run over a socat pty pair, as a reader types it (in a
    folder of its own in place of /tmp): panelsim ends by itself with status 0 once the
    monitor has followed Sw0, not at its time limit, and the monitor then ends on its key."""
    lines = [line.strip() for line in
             manpages.sections(manpages.render(Path(options.pages) / "panelsim.1"))["EXAMPLES"]]
    socat = next(line for line in lines if line.startswith("socat pty"))
    steps = [line for line in lines if line.startswith("printf ") and line.endswith("steps")]
    headless = next(line for line in lines if line.startswith("panelsim --headless"))
    monitor = next(line for line in lines if line.startswith("panelmon --device /tmp/pc"))
    expect("the steps' lines", len(steps) > 0, True)
    with tempfile.TemporaryDirectory(prefix="docs-example-") as folder:
        def argv(line, path):
            words = shlex.split(line.replace("/tmp/", f"{folder}/").rstrip("& "))
            return [path, *words[1:]] if path else words
        started = []

        def start(words, **kwargs):
            started.append(subprocess.Popen(words, cwd=folder, **kwargs))
            return started[-1]
        try:
            start(argv(socat, None), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
            wait_until("socat's ptys", lambda: all(
                os.path.exists(f"{folder}/{end}") for end in ("pc", "panel")), LIMIT)
            for line in steps:
                subprocess.run(["sh", "-c", line], cwd=folder, check=True, timeout=LIMIT)
            panelsim = start(argv(headless, os.path.abspath(options.panelsim)), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # The monitor's standard input held open: no key until the run is over.
            panelmon = start(argv(monitor, os.path.abspath(Path(options.linux_dir) / "panelmon")),
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
            try:
                status = panelsim.wait(timeout=EXAMPLE_LIMIT)
            except subprocess.TimeoutExpired:
                raise CaseFailed(f"panelsim still running after {EXAMPLE_LIMIT} s: the "
                                 "example does not end by itself")
            expect(f"panelsim's status ({panelsim.stderr.read()!r})", status, 0)
            panelmon.stdin.write(b"\n")
            panelmon.stdin.close()
            expect("panelmon's status after its key", panelmon.wait(timeout=LIMIT), 0)
        finally:
            end_processes(started, LIMIT)


# The README is a front page; the developer's matters have a file of their own.
FRONT_PAGE_LINES = 200
MARKDOWN = ["README.md", "docs/HACKING.md", "docs/WINDOWS.md", "docs/SIGROK.md"]


def case_readme_is_a_front_page_whose_links_lead_somewhere(options):
    source = Path(options.source)
    lines = (source / "README.md").read_text().count("\n")
    expect(f"README.md under {FRONT_PAGE_LINES} lines ({lines})", lines < FRONT_PAGE_LINES, True)
    for name in MARKDOWN:
        text = (source / name).read_text()
        for target in re.findall(r"\]\(([^)#]+)\)", text):
            if "://" not in target:
                path = (source / name).parent / target
                expect(f"{name} links to {target}: there", path.exists(), True)


# A path of the tree in a page's code span: a top-level folder of the tree (not a build
# folder) and what follows; NAME, TARGET and globs are the page's placeholders.
def tree_paths(text, top_folders):
    for span in sorted(set(re.findall(r"`([^`\s]+)`", text))):
        if not re.fullmatch(r"[\w.-]+(/[\w.@*-]*)+", span):
            continue
        parts = span.split("/")
        if parts[0] in top_folders and not any(re.search(r"NAME|TARGET|\*", p) for p in parts):
            yield span


def case_markdown_names_only_paths_that_are_there(options):
    """The map and the front page name files and folders a reader can open: a file
    moved or gone leaves no stale path behind in them."""
    source = Path(options.source)
    top_folders = {p.name for p in source.iterdir()
                   if p.is_dir() and p.name != ".git" and not p.name.startswith("build")}
    missing = [f"{name}: {path}" for name in MARKDOWN + ["benchmarks/RESULTS.md"]
               for path in tree_paths((source / name).read_text(), top_folders)
               if not (source / path).exists()]
    expect("paths named in the Markdown files that are not in the tree", missing, [])


CASES = cases_in(globals())


def run_case(case, args):
    parser = argparse.ArgumentParser()
    for option in ("--pages", "--source", "--linux-dir", "--panelsim", "--version"):
        parser.add_argument(option, required=True)
    parser.add_argument("--program", action="append", required=True, dest="programs",
                        metavar="NAME=PAGE")
    options = parser.parse_args(args)
    options.programs = dict(program.split("=", 1) for program in options.programs)
    case(options)


if __name__ == "__main__":
    run_cases(CASES, run_case)
