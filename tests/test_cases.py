"""The case table (cases.txt), one test a case: run by pytest through
conftest.py, which names the built tool and reads the table."""

import pytest

import run_cases


def test_case(case, platform, texts):
    failures = run_cases.run_case(case, platform, texts)
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)
