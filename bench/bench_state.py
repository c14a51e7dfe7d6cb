"""The records benchmarks still write themselves, where the command that
writes them cannot make as many, or as old, in a set-up of seconds: each in
the shape that command writes, which tests/e2e checks against the command's
own (bench_state_test.cpp; managed_road_test.cpp for the installation
record and managed_task.py's task record).

Imported by the benchmark scripts; run as a script it writes one record
for those tests:
  bench_state.py installation EXE VERSION [RECORD]
                                             installation.json beside EXE, or RECORD
  bench_state.py discovered STATE PATH       STATE/discovered/<digest>.json
  bench_state.py task REPO API RELEASE [RUNTIME_HOME]
                                             a task record, on standard output
"""
import hashlib
import json
import os
import subprocess
import sys


def _compact(value):
    return json.dumps(value, separators=(",", ":"))


def _write(path, text):
    # Private to the user, as the program writes its records.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def replace_json(path, value):
    """Replaces the program's record at path with value, compact as the
    program writes it."""
    _write(path + ".tmp", _compact(value))
    os.replace(path + ".tmp", path)


def write_installation(exe, version, record=None):
    """The installation record that makes the side-by-side release EXE of
    VERSION ready, as installing it from the release catalog leaves it
    (indented); or, at record, the global command's record of EXE (compact,
    as the installation writes that one)."""
    digest = hashlib.sha256(open(exe, "rb").read()).hexdigest()
    fields = {"schema_version": 1, "manager": "velmor-review", "path": exe, "version": version, "sha256": digest}
    if record:
        _write(record, _compact(fields))
    else:
        _write(os.path.join(os.path.dirname(exe), "installation.json"), json.dumps(fields, indent=2))


def write_discovered(state, path, mtime=None):
    """The record a hook under an all-repositories approval leaves for a
    checkout it saw; the watcher takes the file's time for the agent's
    last activity there, so mtime (seconds) ages it."""
    d = os.path.join(state, "discovered")
    os.makedirs(d, mode=0o700, exist_ok=True)
    f = os.path.join(d, hashlib.sha256(path.encode()).hexdigest() + ".json")
    _write(f, _compact(path))
    if mtime is not None:
        os.utime(f, (mtime, mtime))
    return f


def repository_id(checkout):
    """A checkout's repository identity as approvals list it: its common Git
    directory, links resolved."""
    common = subprocess.run(["git", "-C", checkout, "rev-parse", "--path-format=absolute", "--git-common-dir"],
                            check=True, capture_output=True, text=True).stdout.strip()
    return os.path.realpath(common)


def main(argv):
    kind, *args = argv
    if kind == "installation":
        write_installation(*args)
    elif kind == "discovered":
        write_discovered(*args)
    elif kind == "task":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import managed_task
        repo, api, release, *home = args
        fields = {"runtime_home": home[0]} if home else {}
        sys.stdout.write(json.dumps(managed_task.record(repo, api, release, **fields)))
    else:
        sys.exit(f"bench_state.py: unknown record {kind}")


if __name__ == "__main__":
    main(sys.argv[1:])
