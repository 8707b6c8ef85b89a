"""On the first tick the address has changed again: every record is worked
again, including the one that failed before, and the change is announced."""

import json
import unittest

from tick_support import TickScenario
from zarquel_support import messages


class ChangedAddressOnTickTest(TickScenario):
    def test_changed_address_updates_again_from_the_last_one_acted_on(self):
        records, after = self.run_two_passes("192.0.2.99")
        changes = [r for r in records if r["msg"] == "IP changed, updating DNS records"]
        self.assertEqual([(r["old_ip"], r["new_ip"]) for r in changes],
                         [("", "192.0.2.1"), ("192.0.2.1", "192.0.2.99")])
        self.assertEqual([(r.method, r.query) for r in after["api"] if r.method == "GET"],
                         [("GET", "type=A&name=ok.example"), ("GET", "type=A&name=gone.example")])
        self.assertEqual([json.loads(r.body)["content"] for r in after["api"] if r.method == "PATCH"], ["192.0.2.99"])
        self.assertEqual([json.loads(h.body)["new_ip"] for h in after["hooks"]], ["192.0.2.99"])
        self.assertEqual(messages(records).count("Failed to update subdomain"), 2)


if __name__ == "__main__":
    unittest.main()
