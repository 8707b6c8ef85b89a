"""The change notification on the real binary: the exact request a receiver
gets, when it is sent and when not, and its two failure records."""

import json
import re
import signal
import unittest

from testbench import Reply
from zarquel_support import FakeZone, ZarquelTestCase, messages, serve_address, yaml_config


class WebhookTest(ZarquelTestCase):
    def setUp(self):
        super().setUp()
        self.zone = FakeZone(self.bench)
        self.zone.add("home.example.com", "198.51.100.7")
        self.port = self.bench.listen(tls=True)
        self.receiver = f"127.0.0.1:{self.port}"

    def hooks(self):
        return self.bench.requests(self.receiver)

    def test_exact_request_and_escaping(self):
        address = "192.0.2.1<&>"
        serve_address(self.bench, address)
        self.bench.route(self.receiver, "/hook", Reply(204))
        p = self.start(yaml_config(webhook_enabled=True, webhook_url=f"https://{self.receiver}/hook"))
        p.wait_record("Webhook sent")
        records = self.stop(p)
        self.assertIn(f'"ip":"{address}"', "\n".join(p.lines), "the log shows the address raw")
        hook = self.hooks()[0]
        self.assertEqual((hook.method, hook.target), ("POST", "/hook"))
        m = re.fullmatch(rb'\{"event":"ip_changed","new_ip":"192\.0\.2\.1\\u003c\\u0026\\u003e",'
                         rb'"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\}', hook.body)
        self.assertIsNotNone(m, hook.body)
        self.assertEqual(hook.header("Content-Type"), "application/json")
        self.assertEqual(hook.header("Content-Length"), str(len(hook.body)))
        self.assertIsNone(hook.header("Authorization"))
        self.assertIsNone(hook.header("Transfer-Encoding"))
        sent = [r for r in records if r["msg"] == "Webhook sent"][0]
        self.assertEqual((sent["level"], sent["status"]), ("INFO", 204))
        self.assertNoSecret(p)

    def test_status_is_logged_whatever_it_is(self):
        serve_address(self.bench, "192.0.2.1")
        self.bench.route(self.receiver, "/hook", Reply(500, body=b"oops"))
        p = self.start(yaml_config(webhook_enabled=True, webhook_url=f"https://{self.receiver}/hook"))
        record = p.wait_record("Webhook sent")
        self.stop(p)
        self.assertEqual(record["status"], 500)
        self.assertEqual(len(self.hooks()), 1, "no retry")

    def test_sent_even_when_every_record_failed(self):
        serve_address(self.bench, "192.0.2.1")
        self.zone.lookup_override = lambda req, name: Reply(200, body=b'{"success":false}')
        self.bench.route(self.receiver, "/hook", Reply(200))
        p = self.start(yaml_config(max_attempts=1, webhook_enabled=True, webhook_url=f"https://{self.receiver}/hook"))
        p.wait_record("Webhook sent")
        records = self.stop(p)
        self.assertIn("Failed to update subdomain", messages(records))

    def test_nothing_sent_when_disabled_or_without_url(self):
        serve_address(self.bench, "192.0.2.1")
        self.bench.route(self.receiver, "/hook", Reply(200))
        for enabled, url in ((False, f"https://{self.receiver}/hook"), (True, "")):
            with self.subTest(enabled=enabled, url=url):
                p = self.start(yaml_config(webhook_enabled=enabled, webhook_url=url))
                p.wait_record("Successfully updated subdomain")
                records = self.stop(p)
                self.assertEqual(self.hooks(), [])
                self.assertFalse([m for m in messages(records) if "ebhook" in m])

    def test_failure_records_hide_the_password(self):
        serve_address(self.bench, "192.0.2.1")
        cases = [
            ("http://user:hunter2@127.0.0.1:1/hook", "Failed to send webhook",
             'Post "http://user:***@127.0.0.1:1/hook": '),
            ("https://user:hunter2@127.0.0.1/%zz", "Failed to create webhook request", None),
            ("example.com/hook", "Failed to send webhook", 'Post "example.com/hook": '),
        ]
        for url, message, prefix in cases:
            with self.subTest(url=url):
                p = self.start(yaml_config(webhook_enabled=True, webhook_url=url))
                record = p.wait_record(message)
                self.stop(p)
                self.assertEqual(record["level"], "ERROR")
                self.assertNotIn("hunter2", "\n".join(p.lines))
                if prefix:
                    self.assertTrue(record["error"].startswith(prefix), record["error"])

    def test_stop_does_not_wait_for_a_hanging_receiver(self):
        serve_address(self.bench, "192.0.2.1")
        self.bench.route(self.receiver, "/hook", Reply(hang=True))
        p = self.start(yaml_config(webhook_enabled=True, webhook_url=f"https://{self.receiver}/hook"))
        self.bench.wait_request(host=self.receiver, path="/hook")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0, p.stderr)
        self.assertEqual(messages(p.records())[-1], "Zarquel stopped gracefully")
        self.assertEqual(p.stderr, "")


if __name__ == "__main__":
    unittest.main()
