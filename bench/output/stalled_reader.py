#!/usr/bin/env python3
"""The stalled-reader scenario, measured: the server's standard output goes to a
pipe whose reader pauses while a strategy floods it; meanwhile a client GETs a
page every 20 ms. Prints how long those GETs took (worst, median), whether the
flood was held back, and whether every flood line came out, in order, once the
reader read on.

    bench/output/stalled_reader.py [SERVER_BINARY]    (default: build/strategy-server)

Run by hand, never by the tests; 127.0.0.1 only, bounded in time.
"""
import http.client
import os
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("STRATEGY_SERVER", sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build",
                                                                                             "strategy-server"))
import support  # noqa: E402

LINES = 40000
FLOOD = """#!/bin/sh
yes 'flood line with some text to fill the pipe quickly, about a hundred bytes long in all, x' | head -n %d | nl -ba
""" % LINES


def timed_get(port, timeout):
    start = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.request("GET", "/no/such/page")
        connection.getresponse().read()
        connection.close()
        return time.monotonic() - start
    except OSError:
        return None


def main():
    with support.temp_strategies() as tmp:
        support.write_strategy(tmp, "flood", FLOOD)
        with support.Server(tmp) as server:
            server.pause("stdout")
            answered = {}

            def flood():
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
                connection.request("POST", "/flood")
                answered["status"] = connection.getresponse().status
                answered["at"] = time.monotonic()

            thread = threading.Thread(target=flood)
            thread.start()
            waits, unanswered = [], 0
            paused_until = time.monotonic() + 3.0
            while time.monotonic() < paused_until:
                took = timed_get(server.port, timeout=2.0)
                if took is None:
                    unanswered += 1
                else:
                    waits.append(took)
                time.sleep(0.02)
            held = thread.is_alive()
            resumed = time.monotonic()
            server.resume("stdout")
            thread.join(120)
            # The answer may overtake the echo on its way out: the log line comes last.
            server.wait_log_line(0, "POST", "/flood", timeout=60)
            lines = [line for line in server.lines() if line.lstrip()[:1].isdigit() and "flood line" in line]
            numbers = [int(line.split()[0]) for line in lines]
            print(f"GETs during the 3 s pause: {len(waits)} answered, {unanswered} not answered within 2 s")
            if waits:
                print(f"  wait: median {statistics.median(waits) * 1000:.1f} ms, worst {max(waits) * 1000:.1f} ms")
            print(f"flood held back while paused: {held}; answered {answered.get('status')} "
                  f"{(answered.get('at', resumed) - resumed) * 1000:.0f} ms after the reader read on")
            print(f"flood lines out: {len(numbers)} of {LINES}, in order: {numbers == list(range(1, LINES + 1))}")


if __name__ == "__main__":
    main()
