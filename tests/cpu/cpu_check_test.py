#!/usr/bin/env python3
"""The shipped .COM files in an x86 emulator: the start-up's CPU check, as an 8086, a 286
and a 386, and a PC with no serial port at the program's address.

The emulator is a modern CPU; the older ones are made by the FLAGS register alone,
which is all the check looks at: on an 8086, 8088 or 80186 bits 12 to 15 always read as
set, on a 286 in real mode always as clear. On those the program must print its refusal
and end with status 2 before it runs any instruction they lack and before it touches a
port; on a 386 it must go on to program the UART.

Where no chip answers, every port read gives FFh and writes go nowhere: the program
must say which port is missing, end with status 4, and touch no port but its own.

    cpu_check_test.py DOS_BUILD_DIR [CASE]      (--list lists the cases)
"""

import sys
from pathlib import Path

from unicorn import (UC_ARCH_X86, UC_HOOK_CODE, UC_HOOK_INSN, UC_HOOK_INTR, UC_MODE_16, Uc)
from unicorn.x86_const import (UC_X86_INS_IN, UC_X86_INS_OUT, UC_X86_REG_AH, UC_X86_REG_AL,
                               UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CS, UC_X86_REG_CX,
                               UC_X86_REG_DS, UC_X86_REG_DX, UC_X86_REG_EFLAGS, UC_X86_REG_ES,
                               UC_X86_REG_IP, UC_X86_REG_SP, UC_X86_REG_SS)

SEGMENT = 0x1000
REFUSAL = b"This program needs a 386 or later\r\n"
INSTRUCTION_LIMIT = 100_000
PROGRAMS = {"panelmon.com": 0x3F8, "panelmon2.com": 0x2F8, "paneltext.com": 0x3F8}
PORT_NAMES = {0x3F8: b"COM1 (3F8h)", 0x2F8: b"COM2 (2F8h)"}
UART_PORTS = 8

PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0xF0, 0xF2, 0xF3}
NOT_ON_8086 = {0x0F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B,
               0x6C, 0x6D, 0x6E, 0x6F, 0xC0, 0xC1, 0xC8, 0xC9}
NOT_ON_286_REAL_MODE = {0x0F, 0x64, 0x65, 0x66, 0x67}


class Run:
    """One program on one CPU, until it ends, touches a port, or runs too long. On the
    CPU "no port", a 386 with nothing at any port address, it runs on past the ports,
    every read giving FFh."""

    def __init__(self, image, cpu):
        self.cpu = cpu
        self.floating_bus = cpu == "no port"
        self.stdout = b""
        self.status = None
        self.ports = []
        self.lacking = []
        self.count = 0
        uc = Uc(UC_ARCH_X86, UC_MODE_16)
        uc.mem_map(0, 0x100000)
        base = SEGMENT * 16
        uc.mem_write(base, b"\xCD\x20")             # PSP: int 20h at offset 0
        uc.mem_write(base + 0x80, b"\x00\x0D")      # an empty command tail
        uc.mem_write(base + 0x100, image)
        for reg in (UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS):
            uc.reg_write(reg, SEGMENT)
        uc.reg_write(UC_X86_REG_SP, 0xFFFE)
        uc.hook_add(UC_HOOK_CODE, self.on_instruction)
        uc.hook_add(UC_HOOK_INTR, self.on_interrupt)
        uc.hook_add(UC_HOOK_INSN, self.on_in, None, 1, 0, UC_X86_INS_IN)
        uc.hook_add(UC_HOOK_INSN, self.on_out, None, 1, 0, UC_X86_INS_OUT)
        self.uc = uc
        uc.emu_start(base + 0x100, base + 0x10000, count=INSTRUCTION_LIMIT)

    def on_instruction(self, uc, address, size, _):
        self.count += 1
        code = bytes(uc.mem_read(address, size))
        opcode = next((b for b in code if b not in PREFIXES), None)
        lacks = {"8086": NOT_ON_8086, "286": NOT_ON_286_REAL_MODE}.get(self.cpu, set())
        if any(b in lacks for b in code[:code.index(opcode) + 1]):
            self.lacking.append(f"{address - SEGMENT * 16:04X}: {code.hex(' ')}")
        # What an older CPU's FLAGS register would hold at this point.
        flags = uc.reg_read(UC_X86_REG_EFLAGS)
        if self.cpu == "8086":
            uc.reg_write(UC_X86_REG_EFLAGS, flags | 0xF000)
        elif self.cpu == "286":
            uc.reg_write(UC_X86_REG_EFLAGS, flags & ~0xF000)

    def on_interrupt(self, uc, number, _):
        ah = uc.reg_read(UC_X86_REG_AH)
        if number != 0x21:
            self.stop(f"int {number:02X}h")
        elif ah == 0x09:
            at = uc.reg_read(UC_X86_REG_DS) * 16 + uc.reg_read(UC_X86_REG_DX)
            text = bytes(uc.mem_read(at, 256))
            self.stdout += text[:text.index(b"$")]
        elif ah == 0x2C:
            # The time of day, one hundredth on for every thousand instructions run.
            hundredths = self.count // 1000
            uc.reg_write(UC_X86_REG_CX, 0)
            uc.reg_write(UC_X86_REG_DX, (hundredths // 100 % 60) << 8 | hundredths % 100)
        elif ah == 0x0B:
            uc.reg_write(UC_X86_REG_AL, 0)  # no key waiting
        elif ah == 0x40 and uc.reg_read(UC_X86_REG_BX) == 1:
            count = uc.reg_read(UC_X86_REG_CX)
            at = uc.reg_read(UC_X86_REG_DS) * 16 + uc.reg_read(UC_X86_REG_DX)
            self.stdout += bytes(uc.mem_read(at, count))
            uc.reg_write(UC_X86_REG_AX, count)
            uc.reg_write(UC_X86_REG_EFLAGS, uc.reg_read(UC_X86_REG_EFLAGS) & ~1)
        elif ah == 0x4C:
            self.status = uc.reg_read(UC_X86_REG_AL)
            uc.emu_stop()
        else:
            self.stop(f"int 21h function {ah:02X}h")

    def on_in(self, uc, port, size, _):
        self.ports.append(("in", port, None))
        if not self.floating_bus:
            uc.emu_stop()
        return 0xFF

    def on_out(self, uc, port, size, value, _):
        self.ports.append(("out", port, value))
        if not self.floating_bus:
            uc.emu_stop()

    def stop(self, what):
        self.ports.append(("stopped at", what, None))
        self.uc.emu_stop()


def check(dos_dir, program, cpu):
    image = (Path(dos_dir) / program).read_bytes()
    run = Run(image, cpu)
    problems = []
    if cpu in ("8086", "286"):
        if run.stdout != REFUSAL:
            problems.append(f"printed {run.stdout!r}, not the refusal")
        if run.status != 2:
            problems.append(f"ended with status {run.status}, not 2")
        if run.ports:
            problems.append(f"touched {run.ports[0]} before it ended")
        if run.lacking:
            problems.append(f"ran instructions a {cpu} lacks: {run.lacking[:3]}")
    elif cpu == "no port":
        base = PROGRAMS[program]
        wanted = b"No serial port at " + PORT_NAMES[base] + b"\r\n"
        if run.stdout != wanted:
            problems.append(f"printed {run.stdout!r}, not {wanted!r}")
        if run.status != 4:
            problems.append(f"ended with status {run.status}, not 4"
                            + (f" after {run.count} instructions" if run.status is None else ""))
        stopped = [p[1] for p in run.ports if p[0] == "stopped at"]
        outside = [p for p in run.ports if p[0] != "stopped at"
                   and not base <= p[1] < base + UART_PORTS]
        if stopped:
            problems.append(f"called {stopped[0]}, which this test does not provide")
        if outside:
            problems.append(f"touched {outside[0]}, outside its own port")
    else:
        lcr = PROGRAMS[program] + 3
        if run.stdout or run.status is not None:
            problems.append(f"refused a 386: {run.stdout!r}, status {run.status}")
        if run.ports[:1] != [("out", lcr, 0x80)]:
            problems.append(f"first port access {run.ports[:1]}, not LCR 0x{lcr:03X} := 0x80")
    return problems


CASES = {f"{program.split('.')[0]}_on_{cpu}": (program, cpu)
         for program in PROGRAMS for cpu in ("8086", "286", "386")}
CASES.update({f"{program.split('.')[0]}_without_its_port": (program, "no port")
              for program in PROGRAMS})


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    dos_dir, names = sys.argv[1], sys.argv[2:] or list(CASES)
    failed = 0
    for name in names:
        problems = check(dos_dir, *CASES[name])
        print(f"{name}: {'ok' if not problems else '; '.join(problems)}")
        failed += bool(problems)
    print(f"{len(names) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
