"""Runs a Windows program under Wine for the tests, as a host would start it.

Its output goes through files, not pipes: the Wine services that the first program of a session
starts inherit the pipes and would hold them open for seconds after the program ends.

A wineserver ends a few seconds after its last client. A program that starts just as it ends
fails before any of its own code has run, with only the loader's "wine client error:0: recvmsg:
Connection reset by peer" on its error output; such a start is made again, at most twice. Any
other failure is the program's own and is returned as it is.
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
        if result.returncode == 0 or result.stdout or not SERVER_LOST.match(result.stderr):
            break
    return result
