"""Scenarios that need the loop's first tick, which falls one interval (a
minute, the smallest) after start: the program runs on the sped-up clock, so
its own ticker brings the tick within seconds. Each runs in a module of its
own so that CTest runs them side by side."""

import json

from testbench import Reply
from zarquel_support import API_HOST, ECHO_HOSTS, FakeZone, FastClockTestCase, yaml_config


class TickScenario(FastClockTestCase):
    def run_two_passes(self, second_address):
        """The first pass sees 192.0.2.1 and the pass on the first tick
        `second_address`; of the two records one fails for good. Returns the
        records and the bench's journal split at the first tick."""
        zone = FakeZone(self.bench)
        zone.add("ok.example", "198.51.100.7")
        self.bench.route(ECHO_HOSTS[0], "/", [Reply(200, body=b"192.0.2.1\n"),
                                               Reply(200, body=second_address.encode() + b"\n")])
        hook_host = f"127.0.0.1:{self.bench.listen(tls=True)}"
        self.bench.route(hook_host, "/hook", Reply(200))
        p = self.start(yaml_config(interval=1, subdomains=[("ok.example", False), ("gone.example", False)],
                                   max_attempts=1, webhook_enabled=True, webhook_url=f"https://{hook_host}/hook"),
                       env_extra=self.fast_clock())
        p.wait_record("Webhook sent")
        before = {"api": len(self.bench.requests(API_HOST)), "hooks": len(self.bench.requests(hook_host))}

        seen = []

        def second_pass_done(line):
            record = json.loads(line)
            if record["msg"] == "Current public IP":
                seen.append(record)
            # The pass on the tick ends with its last record: the skip, or the
            # notification of a changed address.
            return len(seen) == 2 and record["msg"] in ("IP unchanged, skipping update", "Webhook sent")

        p.wait_line(second_pass_done, timeout=self.real_seconds(60) + 30)
        records = self.stop(p)
        after = {"api": self.bench.requests(API_HOST)[before["api"]:],
                 "hooks": self.bench.requests(hook_host)[before["hooks"]:]}
        return records, after
