#!/usr/bin/env python3
"""The manual pages and the programs' own words agree: every page renders without a
warning, has the sections a reader looks for, and lists every status its programs can
end with, with the meaning the programs give it; --version names the project's version.

    docs_test.py --pages BUILD/man --source SOURCE --linux-dir BUILD/linux
                 --panelsim BUILD/panelsim/panelsim --version VERSION
                 --program NAME=PAGE... --host-programs FILE CASE

The build names the programs of its list (cmake/programs.cmake) with their pages, one
--program each (panelmon2=panelmon.1), and writes the host programs of that file's second
table into FILE: a line each, its fields apart by tabs (name, path, page, the statuses'
numbers apart by commas or "-" for a program's own, the default socket or "-").
"""

import argparse
import csv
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
    "panellcdd.8": SECTIONS + ["FILES", "SYSTEMD", "The protocol", "Drawing",
                               "The line's pace", "Keys", "Sharing", "Bounds",
                               "Moving from LCDd"],
    "panelmenu.1": SECTIONS + ["FILES", "The switches", "The lines", "Commands",
                               "The daemon gone"],
    "panelmqtt.1": SECTIONS + ["FILES", "Topics", "Home Assistant", "Faults", "Security"],
    "panelmenu.5": ["NAME", "DESCRIPTION", "Statements", "Grammar", "Labels", "Faults",
                    "FILES", "SEE ALSO"],
}



def run(argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=LIMIT)


def program(options, name):
    if name in options.host:
        return options.host[name]["path"]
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
    pages = {*options.programs.values(), *(row["page"] for row in options.host.values())}
    unlisted = sorted(pages - set(PAGE_SECTIONS))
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


def case_host_programs_statuses_are_in_their_pages(options):
    """Every host program with statuses in its row of the table (cmake/programs.cmake):
    those statuses in its --help, each with the status tables' words for it
    (platform/native/statuses.tsv, daemon/statuses.tsv), and in its page's EXIT STATUS,
    each entry holding every word of them, and no other status in either."""
    words = statuses.linux_words(options.source)
    listed = {name: row for name, row in options.host.items() if row["statuses"] != "-"}
    expect("host programs with statuses of the tables", sorted(listed) != [], True)
    for name, row in listed.items():
        possible = [int(n) for n in row["statuses"].split(",")]
        shown = run([row["path"], "--help"])
        expect(f"status of {name} --help", shown.returncode, 0)
        told = statuses.help_statuses(shown.stdout)
        expect(f"statuses in {name} --help", sorted(told), sorted(possible))
        for number in possible:
            expect(f"{name} --help, status {number}", told[number], words[number])
        page = manpages.statuses(Path(options.pages) / row["page"])
        expect(f"statuses in the EXIT STATUS of {row['page']}", sorted(page),
               sorted(possible))
        # The page may say more than --help's few words: each of them is there.
        for number in possible:
            entry = set(re.findall(r"[\w'-]+", page[number]))
            expect(f"words of status {number} missing from its entry in {row['page']} "
                   f"({page[number]!r})",
                   [w for w in re.findall(r"[\w'-]+", words[number]) if w not in entry], [])


def case_host_programs_name_their_default_socket(options):
    """paneld's default socket and its clients' (the table's SOCKET, its folder
    PANELTOOLS_SOCKET_FOLDER) as each program's --help and page name them."""
    sockets = {name: row["socket"] for name, row in options.host.items()
               if row["socket"] != "-"}
    expect("host programs with a socket", sorted(sockets) != [], True)
    for name, socket in sockets.items():
        shown = run([options.host[name]["path"], "--help"])
        expect_in(f"{name} --help's default socket", f"(default {socket}", shown.stdout)
        page = manpages.render(Path(options.pages) / options.host[name]["page"])
        expect_in(f"{options.host[name]['page']}'s default socket",
                  socket.replace("NAME", "name"), page)


def case_panelmqtt_statuses_are_in_its_page(options):
    """The statuses panelmqtt can end with: the options', the broker's refusal, the
    password file's, TLS's, and those of the client library for paneld's socket that it
    does not wait through, in --help and in its page's EXIT STATUS, and no other there."""
    source = (Path(options.source) / "daemon/panelmqtt/bridge.h").read_text()
    possible = {source_constant(source, "STATUS_USAGE"), source_constant(source, "STATUS_REFUSED"),
                source_constant(source, "STATUS_PASSWORD_FILE"),
                source_constant(source, "STATUS_TLS"), 5, 7, 8}
    shown = run([program(options, "panelmqtt"), "--help"])
    expect("status of panelmqtt --help", shown.returncode, 0)
    told = {int(n) for n in re.findall(r"(?m)(?:^|[ :,])(\d+) (?=[a-z])",
                                        shown.stdout.split("Exit status:")[1])}
    expect("statuses in panelmqtt --help", sorted(told), sorted(possible))
    page = manpages.statuses(Path(options.pages) / "panelmqtt.1")
    expect("statuses in the EXIT STATUS of panelmqtt.1", sorted(page), sorted(possible))


def case_version_names_the_project_version(options):
    for name in [*options.programs, *options.host]:
        argv = [program(options, name), "--version"]
        if name not in options.host:
            argv[1:1] = ["--device", NO_DEVICE]
        shown = run(argv)
        expect(f"{name} --version", (shown.returncode, shown.stdout, shown.stderr),
               (0, f"{name} {options.version}\n", ""))


# The line's rate as the tests have it: a byte of 8N1 takes 10 bits at 1200 bit/s (a copy
# of serial/serial.h's SERIAL_BITS_PER_SECOND; HACKING's "change the rate" names it).
BYTE_MS = 10 / 1200 * 1000
# paneld's check: the identifier's request (lead, command) and its reply (lead, type and
# the two bytes of the identifier).
CHECK_BYTES = (2, 4)


def case_paneld_page_gives_the_check_its_cost(options):
    """paneld(8)'s cost of a check, as the line's rate gives it: its bytes each way, the
    milliseconds they take, and the share of the line at the default period and at 1 s."""
    text = " ".join(manpages.render(Path(options.pages) / "paneld.8").split())
    said = re.search(r"Each check costs (\d+) bytes to the panel and (\d+) back: at 1200 "
                     r"bit/s, about (\d+) ms of the line to the panel and (\d+) ms of the line "
                     r"back\. With the default of (\d+) seconds, that is ([\d.]+) % of the line to "
                     r"the panel and ([\d.]+) % of the line back; with --check 1, ([\d.]+) % and "
                     r"([\d.]+) %\.", text)
    if not said:
        raise CaseFailed("paneld.8 does not give a check's cost in bytes, milliseconds and "
                         "shares of the line each way")
    to_panel, back, ms_to, ms_back, period, *shares = said.groups()
    expect("a check's bytes each way", (int(to_panel), int(back)), CHECK_BYTES)
    expect("their milliseconds", (int(ms_to), int(ms_back)),
           tuple(round(n * BYTE_MS) for n in CHECK_BYTES))
    wanted = [f"{n * BYTE_MS / 10 / seconds:.1f}" for seconds in (int(period), 1)
              for n in CHECK_BYTES]
    expect("the shares of the line", shares, wanted)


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
MARKDOWN = ["README.md", "docs/HACKING.md", "docs/WINDOWS.md", "docs/SIGROK.md",
            "docs/HOME-ASSISTANT.md"]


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
    parser.add_argument("--host-programs", required=True, metavar="FILE")
    options = parser.parse_args(args)
    options.programs = dict(program.split("=", 1) for program in options.programs)
    with open(options.host_programs, newline="", encoding="utf-8") as listed:
        options.host = {row["name"]: row for row in
                        csv.DictReader(listed, delimiter="\t", quoting=csv.QUOTE_NONE)}
    case(options)


if __name__ == "__main__":
    run_cases(CASES, run_case)
