"""Strategies that misbehave: killed by a signal, gone before printing, one
10 MiB line, 100,000 lines, a grandchild keeping the output pipe open, 200 at
once. Every request is answered, every line echoed, every child reaped, and
the server keeps no descriptor of theirs."""
import os
import threading
import time
import unittest

import stress_support as st

TEN_MIB = 10 * 1024 * 1024


class MisbehavingStrategies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = st.temp_strategies()
        cls.dir = os.path.join(cls.tmp.name, "strategies")
        os.mkdir(cls.dir)
        # 200 strategies at once hold about 800 descriptors in the server.
        st.raise_nofile(4096)
        cls.server = st.Server(cls.dir)
        st.strategy(cls.dir, "quick", "echo quick\n")
        st.request(cls.server.port, "POST", "/quick")  # the server's lazily opened descriptors first
        cls.server.wait_log_line(0, "POST", "/quick")
        cls.descriptors = len(cls.server.descriptors())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def tearDown(self):
        server = self.server
        self.assertTrue(server.alive(), "server died:\n" + server.stderr)
        st.settle(lambda: not st.zombies_of(server.pid))
        self.assertEqual(st.zombies_of(server.pid), [], "children left unreaped")
        st.settle(lambda: len(server.descriptors()) <= self.descriptors)
        self.assertLessEqual(len(server.descriptors()), self.descriptors, server.descriptors())

    def run_strategy(self, name, query="", timeout=60.0):
        """POSTs to a strategy; returns (status, seconds taken, the lines it echoed)."""
        target = "/" + name + ("?" + query if query else "")
        start = self.server.line_count()
        status, _, _, seconds = st.request(self.server.port, "POST", target, timeout=timeout)
        log, _ = self.server.wait_log_line(start, "POST", target, timeout=timeout)
        lines = self.server.lines(start, log)
        # Its name, the query and body texts, then what it printed, then an empty line.
        return status, seconds, lines

    def echoed(self, lines, name):
        self.assertEqual(lines[:3], [name, "{}", "{}"], [line[:100] for line in lines[:5]])
        self.assertEqual(lines[-1], "", "the end of the output is marked by an empty line")
        return lines[3:-1]

    def test_ended_by_signals(self):
        cases = [("killed after printing", "echo before\nkill -KILL $$\n", ["before"]),
                 ("killed before printing", "kill -KILL $$\n", []),
                 ("crashing", "echo before\nkill -SEGV $$\n", ["before"]),
                 ("terminated while printing", "printf 'half a line'\nkill -TERM $$\n", ["half a line"])]
        for label, body, printed in cases:
            with self.subTest(label):
                st.strategy(self.dir, "signalled", body)
                status, _, lines = self.run_strategy("signalled")
                self.assertEqual(status, 200)
                self.assertEqual(self.echoed(lines, "signalled"), printed)

    def test_exiting_before_printing(self):
        for code in [0, 3, 255]:
            with self.subTest(code):
                st.strategy(self.dir, "silent", f"exit {code}\n")
                status, _, lines = self.run_strategy("silent")
                self.assertEqual(status, 200)
                self.assertEqual(self.echoed(lines, "silent"), [])

    def test_ten_mebibytes_in_one_line(self):
        # No line feed at all: the whole output is one last line.
        st.strategy(self.dir, "wide", f"head -c {TEN_MIB} /dev/zero | tr '\\0' x\n")
        status, seconds, lines = self.run_strategy("wide")
        self.assertEqual(status, 200)
        echoed = self.echoed(lines, "wide")
        self.assertEqual([len(line) for line in echoed], [TEN_MIB])
        self.assertEqual(echoed[0].strip("x"), "")
        st.figure(f"10 MiB line echoed in {seconds:.2f} s")

    def test_hundred_thousand_lines(self):
        st.strategy(self.dir, "long", "seq 1 100000\n")
        status, seconds, lines = self.run_strategy("long")
        self.assertEqual(status, 200)
        echoed = self.echoed(lines, "long")
        self.assertEqual(len(echoed), 100000)
        self.assertEqual(echoed, [str(i) for i in range(1, 100001)], "lines lost, changed or reordered")
        st.figure(f"100,000 lines echoed in {seconds:.2f} s")

    def test_grandchild_holding_the_output_open(self):
        pids = os.path.join(self.tmp.name, "grandchild.pids")
        st.strategy(self.dir, "parent", f"sh -c 'echo $$ >> {pids}; exec sleep 30' &\necho parent\n")
        try:
            status, seconds, lines = self.run_strategy("parent")
            self.assertEqual(status, 200)
            self.assertEqual(self.echoed(lines, "parent"), ["parent"])
            self.assertLess(seconds, 3.0, "the request waited for the grandchild")
            st.settle(lambda: st.pids_in(pids))
            grandchildren = st.pids_in(pids)
            self.assertEqual(len(grandchildren), 1)
            os.kill(grandchildren[0], 0)  # still there, holding the pipe, yet the request is over
            st.figure(f"request with a lingering grandchild took {seconds:.2f} s")
        finally:
            st.kill_all(st.pids_in(pids))

    def test_two_hundred_at_once(self):
        st.strategy(self.dir, "many", 'sleep 1\necho "done $2"\n')
        start = self.server.line_count()
        statuses = [None] * 200
        gate = threading.Barrier(200)

        def client(i):
            gate.wait()
            statuses[i] = st.request(self.server.port, "POST", f"/many?n={i}", timeout=60)[0]

        began = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(200)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(90)
        seconds = time.monotonic() - began
        self.assertEqual(statuses, [200] * 200)
        self.server.count_lines(start, 200, lambda line: st.LOG_LINE.match(line) is not None, timeout=10)
        done = {line for line in self.server.lines(start) if line.startswith("done ")}
        self.assertEqual(done, {f'done {{"n":"{i}"}}' for i in range(200)})
        # They ran side by side: one after another would take 200 s.
        self.assertLess(seconds, 30)
        st.figure(f"200 strategies of 1 s at once answered in {seconds:.2f} s")


if __name__ == "__main__":
    unittest.main()
