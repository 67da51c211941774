"""Runs a Windows program under Wine for the tests, as a host would start it.

Its output goes through files, not pipes: the Wine services that the first program of a session
starts inherit the pipes and would hold them open for seconds after the program ends.

A wineserver ends a few seconds after its last client, and as it ends it terminates the
processes left with exit code 1. A program that starts just then is lost before any of its own
code has run: either the loader prints only "wine client error:0: recvmsg: Connection reset by
peer", or the program ends with exit code 1 and no output at all. Such a start is made again, at
most twice. A program that ends that way by itself (a refused write, a signature that does not
verify) changes nothing when it fails, so it only runs again to the same end. Any other failure
is the program's own and is returned as it is.
"""

import re
import subprocess
import tempfile

SERVER_LOST = re.compile(rb"\Awine client error:\d+: \w+: Connection reset by peer\n?\Z")


def run_windows(command, timeout, env=None, cwd=None):
    for _ in range(3):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    timeout=timeout, env=env, cwd=cwd)
            out.seek(0)
            err.seek(0)
            result.stdout, result.stderr = out.read(), err.read()
        if result.returncode == 0 or result.stdout:
            break
        killed = result.returncode == 1 and not result.stderr
        if not killed and not SERVER_LOST.match(result.stderr):
            break
    return result
