"""A managed task record as prepare leaves it, for the benchmarks that
drive task commands: pinned to a release, consented, ready to submit.
tests/e2e/managed_road_test.cpp compares it with the record prepare writes
(through bench_state.py)."""
import functools
import json
import os
import secrets
import subprocess

NOW = "2026-01-15T12:00:00Z"


def _git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout.strip()


@functools.cache
def _checkout(repo):
    common = _git(repo, "rev-parse", "--path-format=absolute", "--git-common-dir")
    return os.path.realpath(common), _git(repo, "rev-parse", "HEAD")


def record(repo, api, release, **fields):
    """The record of a new coding task in repo; fields replace or add members
    (given a repository_id and a base, repo need not be a Git checkout)."""
    if "repository_id" in fields and "base" in fields:
        repository_id, head = fields["repository_id"], fields["base"]
    else:
        repository_id, head = _checkout(repo)
    task = {"schema": 2, "handle": secrets.token_hex(24), "repo": repo, "repository_id": repository_id,
            "api": api, "profile": "default", "agent": "codex", "release": release,
            "bootstrap": {"path": "/nonexistent/SKILL.md", "scope": "personal",
                          "policy": {"bootstrap_protocol": 2, "update_policy": "stable"}},
            "capabilities": {"hooks": False, "persistent_processes": False, "durable_storage": True,
                             "browser_callback": False},
            "base": head, "prompt": "Benchmark the task commands", "purpose": "coding",
            "created": NOW, "updated": NOW, "stage": "ready", "revision": 0, "paused": False,
            "hook_activated": False}
    task.update(fields)
    # Members in the order the program writes them: what stands before the
    # submission is all a head-only read sees.
    return {k: task[k] for k in sorted(task, key=lambda k: _ORDER.index(k) if k in _ORDER else len(_ORDER))}


_ORDER = ["runtime_home", "schema", "handle", "repo", "repository_id", "api", "profile", "agent", "release",
          "bootstrap", "capabilities", "base", "prompt", "purpose", "created", "updated", "stage", "revision",
          "submission", "paused", "hook_activated"]


def save(store, task, journal=None):
    """Writes task into the store's tasks; a submission diff of "@DIFF@" becomes
    journal, already JSON-encoded, so a large diff is encoded once for many
    records."""
    text = json.dumps(task)
    if journal is not None:
        text = text.replace('"@DIFF@"', journal)
    with open(os.path.join(store, "tasks", task["handle"] + ".json"), "w") as f:
        f.write(text)
    return task["handle"]
