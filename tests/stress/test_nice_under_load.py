"""Strategies at a lower priority (STRATEGY_NICE=10) under runs started without
pause on the one CPU the server may use: every run still ends in its turn.
Set before the exec, the nice value held a run's child runnable but without
the CPU for seconds while newer children came and went."""
import http.client
import os
import threading
import time
import unittest

import stress_support as st

CLIENTS = 8
LOAD_SECONDS = 4.0
# A run here takes milliseconds; one held this long was starved.
HELD = 2.0


class NiceUnderLoad(unittest.TestCase):
    def test_no_run_is_starved_on_one_cpu(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs a CPU for the clients besides the server's")
        tmp = st.temp_strategies()
        self.addCleanup(tmp.cleanup)
        directory = os.path.join(tmp.name, "strategies")
        os.mkdir(directory)
        # A real program that ends at once: its exec is most of a run's work.
        os.symlink("/bin/true", os.path.join(directory, "true"))
        server = st.Server(directory, env={"SKIFF_ENV": "production", "STRATEGY_NICE": "10"})
        self.addCleanup(server.stop)
        # The loop's thread starts every child, which keeps its CPU.
        os.sched_setaffinity(server.pid, {cpus[-1]})
        os.sched_setaffinity(0, set(cpus[:-1]))
        self.addCleanup(os.sched_setaffinity, 0, set(cpus))

        results = [[] for _ in range(CLIENTS)]  # (status, seconds) per run
        failures = []
        deadline = time.monotonic() + LOAD_SECONDS

        def client(mine):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            try:
                while time.monotonic() < deadline:
                    started = time.monotonic()
                    conn.request("POST", "/true")
                    response = conn.getresponse()
                    response.read()
                    mine.append((response.status, time.monotonic() - started))
            except Exception as error:  # noqa: BLE001 (reported below)
                failures.append(repr(error))
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(results[i],)) for i in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(LOAD_SECONDS + 60)
        self.assertFalse(any(thread.is_alive() for thread in threads), "a client still waits for a run")
        self.assertEqual(failures, [])
        runs = [run for mine in results for run in mine]
        self.assertTrue(runs)
        self.assertEqual({status for status, _ in runs}, {200})
        slowest = max(seconds for _, seconds in runs)
        st.figure(f"{len(runs)} runs from {CLIENTS} clients on one CPU at nice 10, slowest {slowest * 1000:.1f} ms")
        self.assertLess(slowest, HELD, "a run was held for seconds")
        st.settle(lambda: not st.zombies_of(server.pid))
        self.assertEqual(st.zombies_of(server.pid), [])


if __name__ == "__main__":
    unittest.main()
