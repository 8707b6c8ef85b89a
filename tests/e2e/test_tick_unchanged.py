"""On the first tick the address is unchanged: nothing is sent anywhere,
and the record that failed at start is not tried again."""

import unittest

from tick_support import TickScenario
from zarquel_support import messages


class UnchangedAddressOnTickTest(TickScenario):
    def test_unchanged_address_makes_no_request_and_no_notification(self):
        records, after = self.run_two_passes("192.0.2.1")
        names = messages(records)
        second = names.index("Current public IP", names.index("Current public IP") + 1)
        self.assertEqual(names[second:], ["Current public IP", "IP unchanged, skipping update",
                                          "Shutdown signal received, stopping...", "Zarquel stopped gracefully"])
        self.assertEqual(records[second + 1]["level"], "DEBUG")
        self.assertEqual(after, {"api": [], "hooks": []})
        self.assertEqual(names.count("Failed to update subdomain"), 1, "the failed record waits for a change")
        self.assertNotIn("DNS update failed", names)


if __name__ == "__main__":
    unittest.main()
