"""What the Python tests share: one package, on PYTHONPATH as tests/, over the package
dosbox/ at the top of the tree (DOSBox, a bounded wait, ending by pid, panelsim's log
read back), which the demo shares with them. CTest puts both on every Python test's
PYTHONPATH.

    testkit        the bounded waits, one expect(), the case list that CTest reads
    tmux           a terminal of its own for a program that draws on the screen
    panel          the panel's frames, panelsim started for a case, and its log read
    session        the session interface that the shared cases are written against
    dosbox_session the session that runs the .COM files in DOSBox
    pty_session    the session that runs the Linux programs over pty pairs
    wine           a wine prefix and server of a suite's own, COM1 and COM2 led to ptys
    wine_session   the session that runs the Windows programs under wine over pty pairs
    program_run    one run of a native program: its standard streams, keys, limit
    slow_line      a pty line that takes the PC's bytes slowly, to catch a program
                   in the middle of a frame
    daemon_session paneld against panelsim through a cable that can be pulled out
    shared_cases   the cases that are the same on every platform, and paneltext's
                   texts as each platform hands them over
    native_cases   the cases the Linux and the Windows programs share
    statuses       the native programs' exit statuses and the words --help gives each
    manpages       the manual pages as a reader sees them, by section and status
"""
