"""The main job end to end: address discovery, record lookup and patch,
retries, and the wind-down on a stop, on the real binary through the bench."""

import json
import signal
import unittest

from testbench import Reply, cloudflare_answer
from zarquel_support import (API_HOST, ECHO_HOSTS, ECHO_URLS, TOKEN, ZONE, FakeZone, ZarquelTestCase, messages,
                             serve_address, yaml_config)

IP = "192.0.2.1"


class FirstPassTest(ZarquelTestCase):
    def test_first_pass_patches_what_differs_and_skips_what_holds_the_address(self):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7", record_id="rec-home")
        zone.add("vpn.example.com", IP, record_id="rec-vpn")
        serve_address(self.bench, IP + "\n")
        p = self.start(yaml_config(subdomains=[("home.example.com", False), ("vpn.example.com", True)]))
        p.wait_record("Successfully updated subdomain", subdomain="vpn.example.com")
        records = self.stop(p)

        self.assertEqual(messages(records), [
            "Starting Zarquel",
            "Current public IP",
            "IP changed, updating DNS records",
            "Successfully updated subdomain",
            "DNS record already up to date",
            "Successfully updated subdomain",
            "Shutdown signal received, stopping...",
            "Zarquel stopped gracefully",
        ])
        self.assertEqual(records[1], {"time": records[1]["time"], "level": "INFO", "msg": "Current public IP", "ip": IP})
        changed = records[2]
        self.assertEqual((changed["old_ip"], changed["new_ip"]), ("", IP))
        self.assertEqual(list(changed), ["time", "level", "msg", "old_ip", "new_ip"])
        self.assertEqual(records[4]["level"], "DEBUG")
        self.assertEqual((records[4]["subdomain"], records[4]["ip"]), ("vpn.example.com", IP))

        lookups = zone.lookups()
        self.assertEqual([r.target for r in lookups], [
            f"/client/v4/zones/{ZONE}/dns_records?type=A&name=home.example.com",
            f"/client/v4/zones/{ZONE}/dns_records?type=A&name=vpn.example.com",
        ])
        patches = zone.patches()
        self.assertEqual(len(patches), 1)
        patch = patches[0]
        self.assertEqual(patch.target, f"/client/v4/zones/{ZONE}/dns_records/rec-home")
        body = b'{"content":"192.0.2.1","name":"home.example.com","proxied":false,"ttl":300,"type":"A"}'
        self.assertEqual(patch.body, body)
        self.assertEqual(patch.header("Content-Length"), str(len(body)))
        self.assertIsNone(patch.header("Transfer-Encoding"))
        for r in lookups + patches:
            self.assertEqual(r.header("Authorization"), "Bearer " + TOKEN)
            self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(self.bench.requests(ECHO_HOSTS[1]), [], "the first echo service answered")
        # One connection for all four API requests of the pass.
        self.assertEqual(self.bench.connections(API_HOST), 1)
        self.assertNoSecret(p)

    def test_body_escaping_of_names(self):
        zone = FakeZone(self.bench)
        zone.add("home&co<1>", "198.51.100.7")
        serve_address(self.bench, IP)
        p = self.start(yaml_config(subdomains=[("home&co<1>", True)]))
        p.wait_record("Successfully updated subdomain")
        self.stop(p)
        self.assertEqual(zone.lookups()[0].target,
                         f"/client/v4/zones/{ZONE}/dns_records?type=A&name=home&co%3C1%3E")
        self.assertEqual(zone.patches()[0].body,
                         b'{"content":"192.0.2.1","name":"home\\u0026co\\u003c1\\u003e","proxied":true,'
                         b'"ttl":300,"type":"A"}')


class AnswerTableTest(ZarquelTestCase):
    """Each kind of API answer leads to the right outcome."""

    def test_lookup_answers(self):
        cases = {
            "html": (Reply(502, body=b"<html><body>Bad gateway</body></html>", content_type="text/html"),
                     "failed after 1 attempts: getting DNS record: parsing response: "
                     "invalid character '<' looking for beginning of value"),
            "empty": (Reply(200, body=b""),
                      "failed after 1 attempts: getting DNS record: parsing response: unexpected end of JSON input"),
            "refused": (Reply(403, body=b'{"success":false,"errors":["a","b"],"result":null}'),
                        "failed after 1 attempts: getting DNS record: cloudflare API error: [a b]"),
            "objerr": (Reply(200, body=b'{"success":false,"errors":[{"code":9109}]}'),
                       "failed after 1 attempts: getting DNS record: parsing response: "
                       "cannot decode object into field errors of type string"),
            "fraction": (Reply(200, body=b'{"success":true,"result":[{"id":"r1","content":"x","ttl":1.5}]}'),
                         "failed after 1 attempts: getting DNS record: parsing response: "
                         "cannot decode number 1.5 into field result.ttl of type int64"),
            "none": (Reply(200, body=b'{"success":true,"errors":[],"result":[]}'),
                     "failed after 1 attempts: getting DNS record: no DNS record found for none"),
            "capitals": (Reply(200, body=b'{"SUCCESS":true,"Result":[{"ID":"r-cap","Content":"192.0.2.1","extra":{"a":[1]}}]}'),
                         None),
            "status500": (Reply(500, body=b'{"success":true,"result":[{"id":"r5","content":"192.0.2.1"}]}'), None),
        }
        zone = FakeZone(self.bench)
        zone.lookup_override = lambda req, name: cases[name][0]
        serve_address(self.bench, IP)
        p = self.start(yaml_config(subdomains=[(n, False) for n in cases], max_attempts=1))
        p.wait_record("Successfully updated subdomain", subdomain="status500")
        records = self.stop(p)
        outcome = {}
        for r in records:
            if r["msg"] == "Failed to update subdomain":
                outcome[r["subdomain"]] = r["error"]
            elif r["msg"] == "Successfully updated subdomain":
                outcome[r["subdomain"]] = None
        self.assertEqual(outcome, {name: expected for name, (_, expected) in cases.items()})
        self.assertEqual(zone.patches(), [], "both successes already held the address")
        self.assertNoSecret(p)

    def test_patch_answers(self):
        zone = FakeZone(self.bench)
        cases = {
            "refused.example": (Reply(400, body=b'{"success":false,"errors":["bad content"]}'),
                                "cloudflare API error: [bad content]"),
            "list.example": (Reply(200, body=b'{"success":true,"result":[]}'),
                             "parsing response: cannot decode array into field result of type object"),
            "ok500.example": (Reply(500, body=b'{"success":true,"errors":["ignored"],"result":{"id":"x"}}'), None),
        }
        ids = {name: zone.add(name, "198.51.100.7") for name in cases}
        by_id = {rid: name for name, rid in ids.items()}
        zone.patch_override = lambda req, rid: cases[by_id[rid]][0]
        serve_address(self.bench, IP)
        p = self.start(yaml_config(subdomains=[(n, False) for n in cases], max_attempts=1))
        p.wait_record("Successfully updated subdomain", subdomain="ok500.example")
        records = self.stop(p)
        errors = {r["subdomain"]: r["error"] for r in records if r["msg"] == "Update attempt failed"}
        self.assertEqual(errors, {name: expected for name, (_, expected) in cases.items() if expected})


class RefusalTest(ZarquelTestCase):
    """The API's own refusals, as the zone on the bench gives them, read into the log."""

    def test_refusals(self):
        gone = cloudflare_answer(True, [{"id": "rec-gone", "type": "A", "name": "home.example.com",
                                         "content": "198.51.100.7"}])
        cases = {
            # row: (configuration, address served, lookup answer in place of the zone's, the final error)
            "a wrong token": (yaml_config(token="tok-wrong-0c1d", max_attempts=1), IP, None,
                              "failed after 1 attempts: getting DNS record: cloudflare API error: "
                              "[Authentication error (10000)]"),
            "a wrong zone": (yaml_config(zone="zone-other", max_attempts=1), IP, None,
                             "failed after 1 attempts: getting DNS record: cloudflare API error: "
                             "[Could not route to /zones/zone-other/dns_records, perhaps your object identifier "
                             "is invalid? (7003)]"),
            "a record gone before the patch": (yaml_config(max_attempts=1), IP, gone,
                                               "failed after 1 attempts: cloudflare API error: "
                                               "[Record does not exist. (81044)]"),
            "an address that is not IPv4": (yaml_config(max_attempts=1), "2001:db8::1", None,
                                            "failed after 1 attempts: cloudflare API error: [DNS Validation Error "
                                            "(1004): Content for A record must be a valid IPv4 address. (9005)]"),
        }
        for row, (config, address, lookup, expected) in cases.items():
            with self.subTest(row=row):
                zone = FakeZone(self.bench)
                zone.add("home.example.com", "198.51.100.7")
                zone.lookup_override = lambda req, name, lookup=lookup: lookup
                serve_address(self.bench, address)
                p = self.start(config)
                record = p.wait_record("Failed to update subdomain")
                self.stop(p)
                self.assertEqual(record["error"], expected)
                self.assertEqual(zone.records["home.example.com"]["content"], "198.51.100.7")


class RetryTest(ZarquelTestCase):
    def test_second_attempt_succeeds(self):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7")
        calls = []

        def flaky(req, rid):
            calls.append(rid)
            if len(calls) == 1:
                return Reply(503, body=b"<html>busy</html>")
            return None

        zone.patch_override = flaky
        serve_address(self.bench, IP)
        p = self.start(yaml_config(max_attempts=3, delay_seconds=0))
        p.wait_record("Successfully updated subdomain")
        records = self.stop(p)
        warns = [r for r in records if r["msg"] == "Update attempt failed"]
        self.assertEqual(len(warns), 1)
        w = warns[0]
        self.assertEqual(list(w), ["time", "level", "msg", "subdomain", "attempt", "max_attempts", "error"])
        self.assertEqual((w["level"], w["subdomain"], w["attempt"], w["max_attempts"]),
                         ("WARN", "home.example.com", 1, 3))
        self.assertEqual(w["error"], "parsing response: invalid character '<' looking for beginning of value")
        self.assertEqual(len(zone.lookups()), 2, "every attempt starts with a fresh lookup")

    def test_all_attempts_fail(self):
        zone = FakeZone(self.bench)
        zone.lookup_override = lambda req, name: Reply(200, body=b'{"success":false,"errors":["nope"]}')
        serve_address(self.bench, IP)
        p = self.start(yaml_config(max_attempts=3, delay_seconds=0))
        p.wait_record("Failed to update subdomain")
        records = self.stop(p)
        self.assertEqual([r["attempt"] for r in records if r["msg"] == "Update attempt failed"], [1, 2, 3])
        failed = [r for r in records if r["msg"] == "Failed to update subdomain"][0]
        self.assertEqual(failed["error"], "failed after 3 attempts: getting DNS record: cloudflare API error: [nope]")
        self.assertEqual(messages(records).count("DNS update failed"), 0)

    def test_no_retry_group_means_no_attempt(self):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7")
        serve_address(self.bench, IP)
        p = self.start(yaml_config(max_attempts=None))
        p.wait_record("Failed to update subdomain")
        records = self.stop(p)
        failed = [r for r in records if r["msg"] == "Failed to update subdomain"][0]
        self.assertEqual(failed["error"], "failed after 0 attempts: no attempt was made")
        self.assertEqual(self.bench.requests(API_HOST), [])
        self.assertNotIn("Update attempt failed", messages(records))


class DiscoveryTest(ZarquelTestCase):
    def test_first_service_fails_second_answers_with_line_break(self):
        FakeZone(self.bench).add("home.example.com", IP)
        self.bench.route(ECHO_HOSTS[0], "/", Reply(reset=True))
        self.bench.route(ECHO_HOSTS[1], "/", Reply(200, body=b"\xc2\xa0 192.0.2.1\r\n"))
        p = self.start(yaml_config())
        p.wait_record("Successfully updated subdomain")
        records = self.stop(p)
        failed = [r for r in records if r["msg"] == "IP service failed"]
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["level"], "DEBUG")
        self.assertEqual(failed[0]["service"], ECHO_URLS[0])
        self.assertTrue(failed[0]["error"].startswith(f'Get "{ECHO_URLS[0]}": '), failed[0]["error"])
        self.assertEqual([r["ip"] for r in records if r["msg"] == "Current public IP"], [IP])
        self.assertEqual(self.bench.requests(ECHO_HOSTS[2]), [])

    def test_all_services_fail(self):
        self.bench.route(ECHO_HOSTS[0], "/", Reply(reset=True))
        self.bench.route(ECHO_HOSTS[1], "/", Reply(503, body=b"busy"))
        self.bench.route(ECHO_HOSTS[2], "/", Reply(200, body=b" \n\t"))
        p = self.start(yaml_config())
        p.wait_record("Initial DNS update failed")
        records = self.stop(p)
        failed = [r for r in records if r["msg"] == "Initial DNS update failed"][0]
        self.assertEqual(failed["level"], "ERROR")
        # The cause is the last failure by an error: the first service's.
        self.assertTrue(failed["error"].startswith(
            f'getting current IP: all IP services failed: Get "{ECHO_URLS[0]}": '), failed["error"])
        self.assertEqual(self.bench.requests(API_HOST), [])

    def test_oversized_answer_is_a_failed_read(self):
        FakeZone(self.bench).add("home.example.com", IP)
        self.bench.route(ECHO_HOSTS[0], "/", Reply(200, body=b"1" * (64 * 1024 + 1)))
        serve_address(self.bench, IP, host_index=1)
        p = self.start(yaml_config())
        p.wait_record("Successfully updated subdomain")
        records = self.stop(p)
        self.assertEqual([r["ip"] for r in records if r["msg"] == "Current public IP"], [IP])


class StopDuringPassTest(ZarquelTestCase):
    def test_sigterm_during_hanging_patch_winds_every_record_down(self):
        zone = FakeZone(self.bench)
        for name in ("a.example", "b.example", "c.example"):
            zone.add(name, "198.51.100.7")
        zone.patch_override = lambda req, rid: Reply(hang=True)
        serve_address(self.bench, IP)
        p = self.start(yaml_config(subdomains=[("a.example", False), ("b.example", False), ("c.example", False)],
                                   max_attempts=3, delay_seconds=3600))
        self.bench.wait_request(host=API_HOST, path=f"/client/v4/zones/{ZONE}/dns_records/id-1")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), 0, p.stderr)
        records = p.records()
        tail = [(r["msg"], r.get("subdomain"), r.get("attempt"), r.get("error")) for r in records[3:]]
        patch_url = f"https://{API_HOST}/client/v4/zones/{ZONE}/dns_records/id-1"
        lookup = lambda n: f"https://{API_HOST}/client/v4/zones/{ZONE}/dns_records?type=A&name={n}"
        self.assertEqual(tail, [
            ("Shutdown signal received, stopping...", None, None, None),
            ("Update attempt failed", "a.example", 1, f'executing request: Patch "{patch_url}": context canceled'),
            ("Failed to update subdomain", "a.example", None, "context canceled"),
            ("Update attempt failed", "b.example", 1,
             f'getting DNS record: executing request: Get "{lookup("b.example")}": context canceled'),
            ("Failed to update subdomain", "b.example", None, "context canceled"),
            ("Update attempt failed", "c.example", 1,
             f'getting DNS record: executing request: Get "{lookup("c.example")}": context canceled'),
            ("Failed to update subdomain", "c.example", None, "context canceled"),
            ("Zarquel stopped gracefully", None, None, None),
        ])
        self.assertNoSecret(p)


if __name__ == "__main__":
    unittest.main()
