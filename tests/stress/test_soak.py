"""The soak bench's load for 60 s (bench/soak/soak.py): every kind of client at
once against one server with run records on, its log reader pausing now and
then. No request may fail; afterwards descriptors and children are back at
their idle counts and the records within their retention (the file's size more
loosely than the bench's: 100 kept runs vary more in size than 2000). Memory
growth needs minutes to judge: here only the last 20 s against the first 20 s,
within a generous bound (not under the sanitizers, whose memory means little)."""
import io
import os
import sys
import unittest

import stress_support as st

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "soak"))
import soak  # noqa: E402

SECONDS = 60.0


class Soak(unittest.TestCase):
    def test_a_minute_of_mixed_load(self):
        log = io.StringIO()
        run = soak.Soak(st.support.SERVER, SECONDS, rate=4.0 if st.SANITIZED else 8.0,
                        seed=11, keep=100, row_seconds=20.0, pause=5.0, pause_every=15.0,
                        memory_bound_kib=8192, file_growth=0.5, out=log)
        goals = {goal["goal"]: goal for goal in run.run()}
        summary = run.report()
        print(log.getvalue(), file=sys.stderr)
        # Every kind of client came and got its answers.
        self.assertEqual({kind for kind, _ in soak.MIX} - set(summary["totals"]), set(), summary["totals"])
        self.assertGreater(summary["log_paused_seconds"], 0, "the log reader never paused")
        self.assertEqual(summary["exit_status"], 0, summary["stderr_tail"])
        for name, goal in goals.items():
            with self.subTest(goal=name):
                if name.startswith("resident memory") and st.SANITIZED:
                    self.skipTest("memory under the sanitizers")
                self.assertTrue(goal["met"], goal["detail"])
        st.figure(" / ".join(f"{goal['goal']}: {goal['detail']}" for goal in goals.values()
                             if goal["goal"] != "no request failed"))


if __name__ == "__main__":
    unittest.main()
