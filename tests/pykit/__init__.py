"""What the Python tests and the demo share: one package, on PYTHONPATH as tests/
(CTest sets it for every Python test, scripts/demo for the demo).

    testkit        a bounded wait, one expect(), the case list that CTest reads
    tmux           a terminal of its own for a program that draws on the screen
    processes      ending a process we started, by its pid
    panel          the panel's frames, panelsim started for a case, and its log read
    dosbox         DOSBox for the DOS programs: display, drive, batch file, keys, files
    session        the session interface that the shared cases are written against
    dosbox_session the session that runs the .COM files in DOSBox
    pty_session    the session that runs the Linux programs over pty pairs
    wine           a wine prefix and server of a suite's own, COM1 and COM2 led to ptys
    wine_session   the session that runs the Windows programs under wine over pty pairs
    shared_cases   the cases that are the same on every platform, and paneltext's
                   texts as each platform hands them over
    manpages       the manual pages as a reader sees them, by section and status
"""
