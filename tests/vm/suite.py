"""The one driver of the VM suites: boots a suite's jobs side by side,
prints a line for each (ok or FAIL, what it was, its figures), each
failure under it with the job's work directory, and the summary.  A job
that passed leaves nothing behind; a failed one keeps its work directory
(its console, report and trace) for a look, and so does every job with
keep.

    Result(failures, seconds, detail, notes)
                                what a job's boot gave: detail goes on its
                                line, notes under it whether or not it
                                failed
    run_suite(title, jobs, boot, began, made, keep=False) -> status
                                jobs are (name, work, job); boot(job, work),
                                the suite's one boot, gives a Result
    guarded(boot)               the same boot, whose exception is the job's
                                FAIL with its text, not the suite's end
"""

import collections
import shutil
import time
import traceback

import machine

Result = collections.namedtuple("Result", "failures seconds detail notes",
                                defaults=("", ()))
INDENT = "     "


def indented(text):
    return INDENT + text.replace("\n", "\n" + INDENT)


def verdict_lines(name, result, work):
    """The lines that the driver prints for one job."""
    figures = ", ".join(([result.detail] if result.detail else [])
                        + [f"boot {result.seconds:.1f} s"])
    lines = [f"{'FAIL' if result.failures else 'ok  '} {name} ({figures})"]
    lines += [indented(failure) for failure in result.failures]
    lines += [indented(note) for note in result.notes]
    if result.failures:
        lines.append(indented(f"its console, report and trace: {work}"))
    return lines


def guarded(boot):
    """boot(job, work), whose exception is the job's failure, with the
    exception's text, rather than the suite's end: the other jobs keep
    their verdicts, and the work directory stays."""
    def guarded_boot(job, work):
        began = time.monotonic()
        try:
            return boot(job, work)
        except Exception as error:  # noqa: BLE001 - any fault of a check
            return Result([f"the suite's check raised "
                           f"{type(error).__name__}: {error}\n"
                           + indented(traceback.format_exc(limit=-3)
                                      .rstrip())],
                          time.monotonic() - began)
    return guarded_boot


def run_suite(title, jobs, boot, began, made, keep=False):
    """Boots every job, prints what each gave and the summary; returns the
    suite's exit status.  A job whose boot raises fails (guarded)."""
    jobs = list(jobs)
    boot = guarded(boot)
    results = machine.boot_many(jobs, lambda job: boot(job[2], job[1]))
    failed = 0
    for (name, work, _), result in zip(jobs, results):
        print("\n".join(verdict_lines(name, result, work)))
        failed += bool(result.failures)
        if not result.failures and not keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{title}: {len(jobs) - failed} of {len(jobs)} passed; set up in "
          f"{made - began:.1f} s, {len(jobs)} boots {machine.cores()} at "
          f"once in {time.monotonic() - made:.1f} s")
    return 1 if failed else 0
