#!/usr/bin/env python3
"""Drives `lumora mcp` for bench/run and prints what it measured.

  mcp_driver.py LUMORA get_task N TASK_ID      seconds for N get_task calls, one after another,
                                               from the server's start to the last answer
  mcp_driver.py LUMORA generate N MODEL RSS    N generate calls sent at once: seconds until the
                                               last answer, how many completed, and the server's
                                               peak RSS in KiB (written by /usr/bin/time to RSS)
  mcp_driver.py LUMORA first RUNS              median seconds from the start of `lumora mcp` to
                                               its answer to initialize, and of `lumora version`
                                               to its exit
"""
import json
import os
import statistics
import subprocess
import sys
import time


def start(command):
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)


def send(proc, message):
    proc.stdin.write((json.dumps(message) + "\n").encode())


def answers(proc):
    for line in proc.stdout:
        message = json.loads(line)
        if "id" in message and "method" not in message:
            yield message


def initialize(proc):
    send(proc, {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                           "clientInfo": {"name": "bench", "version": "1"}}})
    send(proc, {"jsonrpc": "2.0", "method": "notifications/initialized"})


def call(i, name, arguments):
    return {"jsonrpc": "2.0", "id": i, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


def main():
    lumora, mode = sys.argv[1], sys.argv[2]
    if mode == "get_task":
        n, task_id = int(sys.argv[3]), sys.argv[4]
        began = time.monotonic()
        proc = start([lumora, "mcp"])
        initialize(proc)
        replies = answers(proc)
        next(replies)
        for i in range(1, n + 1):
            send(proc, call(i, "get_task", {"task_id": task_id}))
            reply = next(replies)
            assert "error" not in reply and not reply["result"].get("isError"), reply
        took = time.monotonic() - began
        proc.stdin.close()
        proc.wait()
        print(f"{took:.3f}")
    elif mode == "generate":
        n, model, rss_file = int(sys.argv[3]), sys.argv[4], sys.argv[5]
        proc = start(["/usr/bin/time", "-f", "%M", "-o", rss_file, lumora, "mcp"])
        initialize(proc)
        replies = answers(proc)
        next(replies)
        began = time.monotonic()
        for i in range(1, n + 1):
            send(proc, call(i, "generate", {"model_id": model, "params": {"prompt": f"shot {i}"}}))
        completed = 0
        for _ in range(n):
            reply = next(replies)
            content = reply.get("result", {}).get("structuredContent", {})
            completed += content.get("status") == "completed"
        took = time.monotonic() - began
        proc.stdin.close()
        proc.wait()
        with open(rss_file) as f:
            rss = f.read().strip().splitlines()[-1]
        print(f"{took:.3f} {completed} {rss}")
    elif mode == "first":
        runs = int(sys.argv[3])
        mcp, version = [], []
        for _ in range(runs):
            began = time.monotonic()
            proc = start([lumora, "mcp"])
            initialize(proc)
            next(answers(proc))
            mcp.append(time.monotonic() - began)
            proc.stdin.close()
            proc.wait()
            began = time.monotonic()
            subprocess.run([lumora, "version"], stdout=subprocess.DEVNULL, check=True)
            version.append(time.monotonic() - began)
        print(f"{statistics.median(mcp):.5f} {statistics.median(version):.5f}")
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
