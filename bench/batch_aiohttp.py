#!/usr/bin/python3
"""What a user would write instead of `lumora batch`: submit every line of a
JSONL task file and poll each task until it is final, with at most N tasks
running at once, using asyncio and aiohttp. Prints one line per final task.

Usage: batch_aiohttp.py FILE ENDPOINT API_KEY CONCURRENCY POLL_SECONDS
"""
import asyncio
import json
import sys

import aiohttp


async def request(session, method, url, **kwargs):
    """One request, sent again when the server closed a kept-alive connection."""
    for attempt in range(5):
        try:
            async with session.request(method, url, **kwargs) as res:
                return res.status, res.headers, await res.json()
        except aiohttp.ClientConnectionError:
            if attempt == 4:
                raise
            await asyncio.sleep(0.1)


async def run_line(session, gate, endpoint, key, poll, line):
    task = json.loads(line)
    body = {"model": task["model"], "input": [{"params": task.get("params", {})}]}
    headers = {"Authorization": "Bearer " + key}
    async with gate:
        while True:
            status, answer_headers, created = await request(
                session, "POST", endpoint, json=body, headers=headers)
            if status != 429:
                break
            await asyncio.sleep(float(answer_headers.get("Retry-After", "1")))
        url = endpoint + "/task/" + created["id"]
        while True:
            await asyncio.sleep(poll)
            _, _, record = await request(session, "GET", url, headers=headers)
            if record.get("status") in ("completed", "failed"):
                print(task.get("id", ""), record["status"], flush=True)
                return


async def main():
    path, endpoint, key, concurrency, poll = sys.argv[1:6]
    with open(path, encoding="utf-8") as f:
        lines = [line for line in f if line.strip() and not line.lstrip().startswith("#")]
    gate = asyncio.Semaphore(int(concurrency))
    connector = aiohttp.TCPConnector(limit=int(concurrency))
    async with aiohttp.ClientSession(connector=connector) as session:
        await asyncio.gather(
            *(run_line(session, gate, endpoint, key, float(poll), line) for line in lines))


if __name__ == "__main__":
    asyncio.run(main())
