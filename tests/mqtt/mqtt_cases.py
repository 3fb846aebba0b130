#!/usr/bin/env python3
"""placeholder"""
from pykit.testkit import cases_in, run_cases
if __name__ == "__main__":
    run_cases(cases_in(globals()), lambda case, args: case())
