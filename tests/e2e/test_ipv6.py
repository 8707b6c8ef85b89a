"""AAAA records end to end: a dual-stack pass through the bench (the IPv6 echo services reached through the
proxy), a host without IPv6, the two webhook events, and an A-only configuration whose requests and log are
exactly those of the program before it knew IPv6."""

import json
import os
import re
import subprocess
import unittest

from testbench import Reply
from zarquel_support import (API_HOST, ECHO6_HOSTS, ECHO6_URLS, ECHO_HOSTS, ECHO_URLS, TOKEN, ZARQUEL_CHECK, ZONE,
                             FakeZone, ZarquelTestCase, command, serve_address, serve_address6, yaml_config)

IP = "192.0.2.1"
OLD = "198.51.100.7"
IP6 = "2001:db9:1::1"
OLD6 = "2001:db9:1::99"


class DualStackTest(ZarquelTestCase):
    def setUp(self):
        super().setUp()
        self.zone = FakeZone(self.bench)
        self.zone.add("home.example.com", OLD, record_id="a-home")
        self.zone.add("home.example.com", OLD6, record_id="aaaa-home", type="AAAA")
        self.zone.add("vpn.example.com", OLD, record_id="a-vpn")
        self.hook = f"127.0.0.1:{self.bench.listen(tls=True)}"
        self.bench.route(self.hook, "/hook", Reply(204))

    def config(self, **kwargs):
        return yaml_config(subdomains=[("home.example.com", False, True), ("vpn.example.com", True)],
                           webhook_enabled=True, webhook_url=f"https://{self.hook}/hook", **kwargs)

    def test_both_addresses_change(self):
        serve_address(self.bench, IP + "\n")
        # Written the long way: the records and the patch carry the canonical form.
        serve_address6(self.bench, "2001:0DB9:0001:0000:0000:0000:0000:0001\n")
        p = self.start(self.config())
        # Both posts answered and logged, not only received: a stop does not wait for a webhook in flight.
        p.wait_record("Webhook sent", type="AAAA")
        p.wait_line(lambda line: '"msg":"Webhook sent"' in line and '"type"' not in line)
        records = self.stop(p)

        api = [(r.method, r.target) for r in self.bench.requests(API_HOST)]
        base = f"/client/v4/zones/{ZONE}/dns_records"
        self.assertEqual(api, [
            ("GET", f"{base}?type=A&name=home.example.com"), ("PATCH", f"{base}/a-home"),
            ("GET", f"{base}?type=A&name=vpn.example.com"), ("PATCH", f"{base}/a-vpn"),
            ("GET", f"{base}?type=AAAA&name=home.example.com"), ("PATCH", f"{base}/aaaa-home"),
        ])
        patches = self.zone.patches()
        self.assertEqual(patches[2].body,
                         b'{"content":"2001:db9:1::1","name":"home.example.com","proxied":false,"ttl":300,'
                         b'"type":"AAAA"}')
        self.assertEqual(patches[2].header("Authorization"), "Bearer " + TOKEN)
        self.assertEqual(self.zone.records["home.example.com"]["content"], IP)
        self.assertEqual(self.zone.records_of("AAAA")["home.example.com"]["content"], IP6)
        self.assertEqual(self.zone.records["vpn.example.com"]["content"], IP)

        echo6 = self.bench.requests(ECHO6_HOSTS[0])
        self.assertEqual(len(echo6), 1)
        self.assertTrue(echo6[0].via_proxy, "the proxy resolves an IPv6 service's name")

        pass_records = [r for r in records if r["msg"] not in ("Starting Zarquel", "Webhook sent")][:-2]
        self.assertEqual([(r["msg"], r.get("type")) for r in pass_records], [
            ("Current public IP", None),
            ("IP changed, updating DNS records", None),
            ("Successfully updated subdomain", None),
            ("Successfully updated subdomain", None),
            ("Current public IP", "AAAA"),
            ("IP changed, updating DNS records", "AAAA"),
            ("Successfully updated subdomain", "AAAA"),
        ])
        for r in pass_records[4:]:
            self.assertEqual(list(r)[-1], "type", "type is the last field")
        self.assertEqual((pass_records[5]["old_ip"], pass_records[5]["new_ip"]), ("", IP6))
        self.assertEqual(pass_records[6]["ip"], IP6)

        posts = self.bench.requests(self.hook)
        events = sorted((r.json()["event"], r.json()["new_ip"]) for r in posts)
        self.assertEqual(events, [("ip_changed", IP), ("ipv6_changed", IP6)])
        for r in posts:
            self.assertEqual(list(r.json()), ["event", "new_ip", "time"])
        sent = [r for r in records if r["msg"] == "Webhook sent"]
        self.assertEqual(sorted(r.get("type", "") for r in sent), ["", "AAAA"])
        self.assertNoSecret(p)

    def test_a_host_without_ipv6_keeps_its_a_records(self):
        serve_address(self.bench, IP)
        for host in ECHO6_HOSTS:
            self.bench.route(host, "/", Reply(reset=True))
        p = self.start(self.config())
        p.wait_record("DNS update failed")
        p.wait_record("Webhook sent")
        records = self.stop(p)

        self.assertEqual([r.target.split("?")[-1] for r in self.zone.lookups()],
                         ["type=A&name=home.example.com", "type=A&name=vpn.example.com"])
        self.assertEqual(self.zone.records["home.example.com"]["content"], IP)
        self.assertEqual(self.zone.records_of("AAAA")["home.example.com"]["content"], OLD6, "kept as it was")
        failed = [r for r in records if r["msg"] == "DNS update failed"]
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["level"], "WARN")
        self.assertEqual(list(failed[0]), ["time", "level", "msg", "error", "type"])
        self.assertEqual(failed[0]["type"], "AAAA")
        self.assertRegex(failed[0]["error"],
                         r'^getting current IPv6: all IPv6 services failed: Get "' + re.escape(ECHO6_URLS[2]) + '": ')
        self.assertFalse([r for r in records if r["level"] == "ERROR"], "nothing of the IPv4 work failed")
        self.assertEqual([r.json()["event"] for r in self.bench.requests(self.hook)], ["ip_changed"])

    def test_answers_that_are_no_global_address_fail_their_service(self):
        serve_address(self.bench, IP)
        serve_address6(self.bench, "fe80::1%eth0\n", 0)
        serve_address6(self.bench, "::ffff:192.0.2.1", 1)
        serve_address6(self.bench, "  " + IP6 + "\r\n", 2)
        p = self.start(self.config())
        p.wait_record("Successfully updated subdomain", type="AAAA")
        records = self.stop(p)
        failed = [(r["service"], r["error"]) for r in records if r["msg"] == "IP service failed"]
        self.assertEqual(failed, [
            (ECHO6_URLS[0], "not an IPv6 address: fe80::1%eth0"),
            (ECHO6_URLS[1], "::ffff:c000:201 is an IPv4-mapped address, not a global unicast address"),
        ])
        self.assertEqual(self.zone.records_of("AAAA")["home.example.com"]["content"], IP6)


class DirectConnectionTest(ZarquelTestCase):
    """A service reached directly (loopback never goes through the proxy) is reached over IPv6 alone: with
    listeners on 127.0.0.1 and ::1 at the same port, only the IPv6 one is asked."""

    def test_no_fallback_to_ipv4(self):
        FakeZone(self.bench).add("home.example.com", IP)
        serve_address(self.bench, IP)
        port = self.bench.listen(tls=True)  # and nothing on ::1 at that port
        self.bench.route(f"localhost:{port}", "/", Reply(200, body=IP6.encode()))
        p = self.start(yaml_config(subdomains=[("home.example.com", False, True)],
                                   extra=f"ipv6:\n  services: [https://localhost:{port}]\n"))
        failed = p.wait_record("DNS update failed", type="AAAA")
        self.stop(p)
        self.assertTrue(failed["error"].startswith(
            f'getting current IPv6: all IPv6 services failed: Get "https://localhost:{port}": '), failed)
        self.assertEqual(self.bench.connections(f"127.0.0.1:{port}"), 0)

    def test_ipv6_only(self):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", IP)
        zone.add("home.example.com", OLD6, type="AAAA")
        serve_address(self.bench, IP)
        port = self.bench.listen(tls=True)
        try:
            self.bench.listen(tls=True, address="::1", port=port)
        except OSError as e:
            self.skipTest(f"no IPv6 loopback here: {e}")
        self.bench.route(f"localhost:{port}", "/", Reply(200, body=IP6.encode()))
        p = self.start(yaml_config(subdomains=[("home.example.com", False, True)],
                                   extra=f"ipv6:\n  services: [https://localhost:{port}]\n"))
        p.wait_record("Successfully updated subdomain", type="AAAA")
        self.stop(p)
        self.assertEqual(self.bench.connections(f"[::1]:{port}"), 1)
        self.assertEqual(self.bench.connections(f"127.0.0.1:{port}"), 0)
        self.assertEqual(zone.records_of("AAAA")["home.example.com"]["content"], IP6)


class CheckTest(ZarquelTestCase):
    """zarquel-check asks the IPv6 services after the IPv4 ones and looks up the AAAA record of every entry with
    aaaa, with the findings it makes for A records."""

    def setUp(self):
        super().setUp()
        if not ZARQUEL_CHECK or not os.path.exists(ZARQUEL_CHECK):
            self.skipTest("ZARQUEL_CHECK_BIN is not set to the built check")
        self.zone = FakeZone(self.bench)
        for name in ("up.example.com", "old.example.com", "missing.example.com"):
            self.zone.add(name, IP)
        self.zone.add("up.example.com", "2001:DB9:1:0::1", type="AAAA", record_id="six-up")
        self.zone.add("old.example.com", OLD6, type="AAAA", record_id="six-old")
        self.zone.add("alias.example.com", "home.example.net", type="CNAME")
        serve_address(self.bench, IP)
        self.bench.route(ECHO6_HOSTS[0], "/", Reply(200, body=b"fe80::1\n"))
        serve_address6(self.bench, IP6, 1)

    def check(self, *args):
        names = ["up.example.com", "old.example.com", "missing.example.com", "alias.example.com"]
        self.write("config.yaml", yaml_config(subdomains=[(n, False, True) for n in names]))
        run = subprocess.run(command(ZARQUEL_CHECK, "-config", "config.yaml", *args), cwd=self.dir, env=self.bench.env(),
                             capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout.splitlines()

    def test_findings(self):
        code, lines = self.check()
        self.assertEqual(code, 3)
        self.assertEqual(lines, [
            f"config config.yaml: loaded, zone {ZONE}, 4 records",
            f"service {ECHO_URLS[0]}: answered {IP}",
            f"address: {IP}",
            f"record up.example.com: holds {IP}, already up to date",
            f"record old.example.com: holds {IP}, already up to date",
            f"record missing.example.com: holds {IP}, already up to date",
            "record alias.example.com: no A record of that name",
            "record alias.example.com: another record of that name, of type CNAME; a CNAME leaves no room for an "
            "A or AAAA record",
            f"IPv6 service {ECHO6_URLS[0]}: failed: fe80::1 is a link-local address, not a global unicast address",
            f"IPv6 service {ECHO6_URLS[1]}: answered {IP6}",
            f"IPv6 address: {IP6}",
            "record up.example.com (AAAA): holds 2001:DB9:1:0::1, already up to date",
            f"record old.example.com (AAAA): holds {OLD6}, a pass would patch it to {IP6}",
            "record missing.example.com (AAAA): no AAAA record of that name",
            "record alias.example.com (AAAA): no AAAA record of that name",
            "webhook: off",
        ])
        lookups = [r.target.split("?")[1] for r in self.zone.lookups()]
        self.assertEqual(lookups[-4:], [f"type=AAAA&name={n}" for n in
                                        ("up.example.com", "old.example.com", "missing.example.com",
                                         "alias.example.com")])
        self.assertEqual([r for r in self.bench.requests() if r.method != "GET"], [])

    def test_findings_as_json(self):
        code, lines = self.check("-json")
        self.assertEqual(code, 3)
        found = [json.loads(line) for line in lines]
        self.assertEqual(found[8:15], [
            {"check": "ipv6 service", "error": "fe80::1 is a link-local address, not a global unicast address",
             "result": "failed", "service": ECHO6_URLS[0]},
            {"check": "ipv6 service", "ip": IP6, "result": "answered", "service": ECHO6_URLS[1]},
            {"check": "ipv6 address", "ip": IP6, "result": "found"},
            {"check": "record", "content": "2001:DB9:1:0::1", "id": "six-up", "name": "up.example.com",
             "result": "up to date", "type": "AAAA"},
            {"check": "record", "content": OLD6, "id": "six-old", "ip": IP6, "name": "old.example.com",
             "result": "would patch", "type": "AAAA"},
            {"check": "record", "name": "missing.example.com", "result": "missing", "type": "AAAA"},
            {"check": "record", "name": "alias.example.com", "result": "missing", "type": "AAAA"},
        ])
        for line in lines:
            self.assertEqual(list(json.loads(line)), sorted(json.loads(line)), "keys in byte order")


def normalised(requests):
    """The requests as the receivers saw them: what varies from run to run or build to build (the webhook's port
    and time, the version in the user agent) masked, everything else as it came."""
    out = []
    for r in requests:
        body = re.sub(rb'"time":"[^"]*"', b'"time":"T"', r.body).decode()
        hook = r.host.startswith("127.0.0.1")
        headers = [[n, "hook" if hook and n == "Host" else re.sub(r"^zarquel/.*", "zarquel/V", v)]
                   for n, v in r.headers]
        out.append(["hook" if hook else r.host, r.method, r.target, headers, body])
    return out


def masked_line(line):
    line = re.sub(r'^\{"time":"[^"]*"', '{"time":"T"', line)
    return re.sub(r'"version":"[^"]*","compiler":"[^"]*"', '"version":"V","compiler":"C"', line)


class AOnlyTest(ZarquelTestCase):
    """A configuration without the IPv6 keys, and the same with an ipv6 group and every aaaa false, send and log
    byte for byte what the program sent and logged before it knew IPv6 (recorded from that build)."""

    def run_a_only(self, extra="", aaaa=None):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", OLD, record_id="rec-home")
        zone.add("vpn.example.com", IP, record_id="rec-vpn")
        zone.add("home.example.com", OLD6, record_id="rec-six", type="AAAA")
        hook = self.bench.listen(tls=True)
        self.bench.route(f"127.0.0.1:{hook}", "/hook", Reply(204))
        self.bench.route(ECHO_HOSTS[0], "/", Reply(503))
        serve_address(self.bench, IP + "\n", 1)
        subdomains = [("home.example.com", False), ("vpn.example.com", True)]
        if aaaa is not None:
            subdomains = [(n, p, aaaa) for n, p in subdomains]
        p = self.start(yaml_config(subdomains=subdomains, webhook_enabled=True,
                                   webhook_url=f"https://127.0.0.1:{hook}/hook", extra=extra))
        self.bench.wait_request(f"127.0.0.1:{hook}")
        p.wait_record("Webhook sent")
        self.stop(p)
        # Standard output carries the same lines as the file.
        self.assertEqual(p.lines, self.log_file_text().splitlines())
        return normalised(self.bench.requests()), [masked_line(line) for line in p.lines]

    def test_without_the_ipv6_keys(self):
        self.assertEqual(self.run_a_only(), (BEFORE_REQUESTS, BEFORE_LOG))

    def test_with_an_ipv6_group_and_every_aaaa_false(self):
        self.assertEqual(self.run_a_only("ipv6:\n  services: [https://v6.example.net]\n", False),
                         (BEFORE_REQUESTS, BEFORE_LOG))


# Recorded from the program before IPv6 (commit f44828c) in the scenario of AOnlyTest.
BEFORE_REQUESTS = [['api.ipify.org',
  'GET',
  '/',
  [['Host', 'api.ipify.org'], ['User-Agent', 'zarquel/V'], ['Accept-Encoding', 'gzip']],
  ''],
 ['ipv4.icanhazip.com',
  'GET',
  '/',
  [['Host', 'ipv4.icanhazip.com'], ['User-Agent', 'zarquel/V'], ['Accept-Encoding', 'gzip']],
  ''],
 ['api.cloudflare.com',
  'GET',
  '/client/v4/zones/zone123/dns_records?type=A&name=home.example.com',
  [['Host', 'api.cloudflare.com'],
   ['User-Agent', 'zarquel/V'],
   ['Accept-Encoding', 'gzip'],
   ['Authorization', 'Bearer tok-SECRET-4f1c9a7e'],
   ['Content-Type', 'application/json']],
  ''],
 ['api.cloudflare.com',
  'PATCH',
  '/client/v4/zones/zone123/dns_records/rec-home',
  [['Host', 'api.cloudflare.com'],
   ['User-Agent', 'zarquel/V'],
   ['Accept-Encoding', 'gzip'],
   ['Authorization', 'Bearer tok-SECRET-4f1c9a7e'],
   ['Content-Type', 'application/json'],
   ['Content-Length', '86']],
  '{"content":"192.0.2.1","name":"home.example.com","proxied":false,"ttl":300,"type":"A"}'],
 ['api.cloudflare.com',
  'GET',
  '/client/v4/zones/zone123/dns_records?type=A&name=vpn.example.com',
  [['Host', 'api.cloudflare.com'],
   ['User-Agent', 'zarquel/V'],
   ['Accept-Encoding', 'gzip'],
   ['Authorization', 'Bearer tok-SECRET-4f1c9a7e'],
   ['Content-Type', 'application/json']],
  ''],
 ['hook',
  'POST',
  '/hook',
  [['Host', 'hook'],
   ['User-Agent', 'zarquel/V'],
   ['Accept-Encoding', 'gzip'],
   ['Content-Type', 'application/json'],
   ['Content-Length', '73']],
  '{"event":"ip_changed","new_ip":"192.0.2.1","time":"T"}']]
BEFORE_LOG = ['{"time":"T","level":"INFO","msg":"Starting Zarquel","version":"V","compiler":"C"}',
 '{"time":"T","level":"INFO","msg":"Current public IP","ip":"192.0.2.1"}',
 '{"time":"T","level":"INFO","msg":"IP changed, updating DNS records","old_ip":"","new_ip":"192.0.2.1"}',
 '{"time":"T","level":"INFO","msg":"Successfully updated '
 'subdomain","subdomain":"home.example.com","ip":"192.0.2.1"}',
 '{"time":"T","level":"DEBUG","msg":"DNS record already up to '
 'date","subdomain":"vpn.example.com","ip":"192.0.2.1"}',
 '{"time":"T","level":"INFO","msg":"Successfully updated '
 'subdomain","subdomain":"vpn.example.com","ip":"192.0.2.1"}',
 '{"time":"T","level":"INFO","msg":"Webhook sent","status":204}',
 '{"time":"T","level":"INFO","msg":"Shutdown signal received, stopping..."}',
 '{"time":"T","level":"INFO","msg":"Zarquel stopped gracefully"}']


if __name__ == "__main__":
    unittest.main()
