"""zarquel-check against the bench: each kind of record, a wrong token, no address, a bad configuration and
the command line, each with its lines and exit status; and across them all, nothing changed anywhere."""

import errno
import json
import os
import re
import subprocess
import threading
import unittest

from testbench import Reply, cloudflare_answer, cloudflare_refusal
from zarquel_support import (API_HOST, ECHO_HOSTS, ECHO_URLS, TOKEN, ZARQUEL_CHECK, ZONE, FakeZone, ZarquelTestCase,
                             command, system_reason, yaml_config)

IP = "192.0.2.1"
OLD = "198.51.100.7"
EVERY_KIND = ["up.example.com", "old.example.com", "missing.example.com", "alias.example.com", "twice.example.com"]
HANDLED = ["up.example.com", "old.example.com", "twice.example.com"]
WRONG_TOKEN = "tok-WRONG-77d0e2"
VERSION = os.environ.get("ZARQUEL_BUILD_VERSION", "")
USAGE = """Usage of {program}:
  -config string
    \tpath to config file (default "config.yaml")
  -json
    \twrite each finding as one JSON object per line
  -offline
    \tonly load the configuration
  -version
    \tprint the version and exit
"""


def config(names, **kwargs):
    return yaml_config(subdomains=[(n, False) for n in names], **kwargs)


def library_cause_hidden(line):
    """A request failure's cause is worded by libcurl: only the program's own part of it is compared."""
    return re.sub(r'(Get "[^"]*": ).*', r"\1...", line)


class CheckTest(ZarquelTestCase):
    def setUp(self):
        super().setUp()
        if not ZARQUEL_CHECK or not os.path.exists(ZARQUEL_CHECK):
            self.skipTest("ZARQUEL_CHECK_BIN is not set to the built check")
        self.zone = FakeZone(self.bench)
        self.zone.add("up.example.com", IP)
        self.zone.add("old.example.com", OLD)
        self.zone.add("alias.example.com", "home.example.net", type="CNAME")
        self.zone.add("twice.example.com", OLD, record_id="rec-first")
        self.zone.add("twice.example.com", "198.51.100.8", record_id="rec-second")
        self.hook = f"127.0.0.1:{self.bench.listen(tls=True)}"
        self.bench.route(self.hook, "/hook", Reply(204))

    def echo(self, *replies):
        for host, reply in zip(ECHO_HOSTS, replies):
            self.bench.route(host, "/", reply)

    def test_table(self):
        usage = USAGE.format(program=ZARQUEL_CHECK)
        hook_url = f"https://{self.hook}/hook"
        every_kind_lines = [
            f"config config.yaml: loaded, zone {ZONE}, 5 records",
            f"service {ECHO_URLS[0]}: status 503, no address",
            f"service {ECHO_URLS[1]}: answered {IP}",
            f"address: {IP}",
            f"record up.example.com: holds {IP}, already up to date",
            f"record old.example.com: holds {OLD}, a pass would patch it to {IP}",
            "record missing.example.com: no A record of that name",
            "record alias.example.com: no A record of that name",
            "record alias.example.com: another record of that name, of type CNAME; a CNAME leaves no room for an "
            "A record",
            f"record twice.example.com: holds {OLD}, a pass would patch it to {IP}",
            "record twice.example.com: 2 A records of that name; a pass patches only the first (rec-first)",
            f"webhook: a change would post to {hook_url}",
        ]
        handled_lines = [
            f"config config.yaml: loaded, zone {ZONE}, 3 records",
            f"service {ECHO_URLS[0]}: status 503, no address",
            f"service {ECHO_URLS[1]}: answered {IP}",
            f"address: {IP}",
            f"record up.example.com: holds {IP}, already up to date",
            f"record old.example.com: holds {OLD}, a pass would patch it to {IP}",
            f"record twice.example.com: holds {OLD}, a pass would patch it to {IP}",
            "record twice.example.com: 2 A records of that name; a pass patches only the first (rec-first)",
        ]
        webhook = {"webhook_enabled": True, "webhook_url": hook_url}
        answering = (Reply(503, body=b"busy"), Reply(200, body=f" {IP}\n".encode()))
        silent = (Reply(reset=True), Reply(200, body=b" \n"), Reply(500))
        denied = "cloudflare API error: [Authentication error (10000)]"
        rows = {
            # name: (configuration or None, arguments, echo answers, exit status, standard output, standard error)
            "every kind of record": (config(EVERY_KIND, **webhook), [], answering, 3, every_kind_lines, ""),
            "answers that echo the token": (config(["up.example.com", "old.example.com"]), [], answering, 3, [
                f"config config.yaml: loaded, zone {ZONE}, 2 records",
                f"service {ECHO_URLS[0]}: status 503, no address",
                f"service {ECHO_URLS[1]}: answered {IP}",
                f"address: {IP}",
                f"record up.example.com: holds ***\\x0a, a pass would patch it to {IP}",
                "record up.example.com: 2 A records of that name; a pass patches only the first (id-***)",
                "record up.example.com: another record of that name, of type ***",
                "record old.example.com: lookup failed: cloudflare API error: [Bearer ***\\x0a (10000)]",
                "webhook: off",
            ], ""),
            "records a pass can handle": (config(HANDLED), [], answering, 0, handled_lines + ["webhook: off"], ""),
            "every kind of record, as JSON": (config(EVERY_KIND, **webhook), ["-json"], answering, 3, [
                {"check": "config", "path": "config.yaml", "records": 5, "result": "loaded", "zone": ZONE},
                {"check": "service", "result": "status", "service": ECHO_URLS[0], "status": 503},
                {"check": "service", "ip": IP, "result": "answered", "service": ECHO_URLS[1]},
                {"check": "address", "ip": IP, "result": "found"},
                {"check": "record", "content": IP, "id": "id-1", "name": "up.example.com", "result": "up to date"},
                {"check": "record", "content": OLD, "id": "id-2", "ip": IP, "name": "old.example.com",
                 "result": "would patch"},
                {"check": "record", "name": "missing.example.com", "result": "missing"},
                {"check": "record", "name": "alias.example.com", "result": "missing"},
                {"check": "record", "name": "alias.example.com", "result": "other type", "type": "CNAME"},
                {"check": "record", "content": OLD, "id": "rec-first", "ip": IP, "name": "twice.example.com",
                 "result": "would patch"},
                {"check": "record", "count": 2, "id": "rec-first", "name": "twice.example.com",
                 "result": "duplicates"},
                {"check": "webhook", "result": "would post", "url": hook_url},
            ], ""),
            "a wrong token": (config(HANDLED, token=WRONG_TOKEN, **webhook), [], answering, 3, [
                f"config config.yaml: loaded, zone {ZONE}, 3 records",
                f"service {ECHO_URLS[0]}: status 503, no address",
                f"service {ECHO_URLS[1]}: answered {IP}",
                f"address: {IP}",
                f"record up.example.com: lookup failed: {denied}",
                f"record old.example.com: lookup failed: {denied}",
                f"record twice.example.com: lookup failed: {denied}",
                f"webhook: a change would post to {hook_url}",
            ], ""),
            "no address": (config(["up.example.com"]), [], silent, 3, [
                f"config config.yaml: loaded, zone {ZONE}, 1 record",
                f'service {ECHO_URLS[0]}: failed: Get "{ECHO_URLS[0]}": ...',
                f"service {ECHO_URLS[1]}: status 200 with a blank answer, no address",
                f"service {ECHO_URLS[2]}: status 500, no address",
                f'address: all IP services failed: Get "{ECHO_URLS[0]}": ...',
                f"record up.example.com: holds {IP}",
                "webhook: off",
            ], ""),
            "only the configuration": (config(EVERY_KIND), ["-offline"], (), 0,
                                       [f"config config.yaml: loaded, zone {ZONE}, 5 records"], ""),
            "only the configuration, its log file's directory missing":
                (config(EVERY_KIND, log_file="gone/zarquel.log"), ["-offline"], (), 1,
                 [f"config config.yaml: loaded, zone {ZONE}, 5 records"],
                 f"Failed to open log file: open gone/zarquel.log: {system_reason(errno.ENOENT)}\n"),
            "only the configuration, its log file a directory": (config(EVERY_KIND, log_file="."), ["-offline"], (), 1,
                [f"config config.yaml: loaded, zone {ZONE}, 5 records"],
                f"Failed to open log file: open .: {system_reason(errno.EISDIR)}\n"),
            "only the configuration, no log file named": (config(EVERY_KIND, log_file=""), ["-offline"], (), 1,
                [f"config config.yaml: loaded, zone {ZONE}, 5 records"],
                f"Failed to open log file: open : {system_reason(errno.ENOENT)}\n"),
            "a bad configuration": (config(EVERY_KIND, zone=""), [], (), 1, [],
                                    "Failed to load config: cloudflare.zone_id is required\n"),
            "a bad configuration, only loaded": (config(EVERY_KIND, interval=0), ["-offline"], (), 1, [],
                                                 "Failed to load config: check_interval must be positive\n"),
            "a malformed command line": (None, ["-config"], (), 2, [], "flag needs an argument: -config\n" + usage),
            "a help request": (None, ["-offline", "-help"], (), 0, [], usage),
            "the version": (None, ["-version"], (), 0, [f"zarquel-check {VERSION}"], ""),
            "the token aliased into other fields": (
                "check_interval: 5\ncloudflare:\n  api_token: &t " + TOKEN + "\n  zone_id: *t\n"
                "  subdomains: [{name: *t}]\nwebhook: {enabled: true, url: *t}\n", [], answering, 3, [
                    "config config.yaml: loaded, zone (text), 1 record",
                    f"service {ECHO_URLS[0]}: status 503, no address",
                    f"service {ECHO_URLS[1]}: answered {IP}",
                    f"address: {IP}",
                    "record (text): lookup failed: cloudflare API error: [Could not route to /zones/***/dns_records, "
                    "perhaps your object identifier is invalid? (7003)]",
                    'webhook: a change could not post to (text): unsupported protocol scheme ""',
                ], ""),
            "a webhook that can never be posted": (
                config(HANDLED, webhook_enabled=True, webhook_url="ftp://h/x"), [], answering, 3,
                handled_lines + ['webhook: a change could not post to ftp://h/x: unsupported protocol scheme "ftp"'], ""),
        }
        def echoing_the_token(req, name):
            if name == "old.example.com":
                return cloudflare_refusal(403, 10000, f"Bearer {TOKEN}\n")
            if req.query.startswith("type=A&"):
                return cloudflare_answer(True, [{"id": f"id-{TOKEN}", "type": "A", "name": name,
                                                 "content": f"{TOKEN}\n"}, {"id": "id-9", "type": "A"}])
            return cloudflare_answer(True, [{"id": "id-8", "type": TOKEN, "name": name}])

        outputs = []
        for name, (text, args, echo, status, stdout, stderr) in rows.items():
            with self.subTest(row=name):
                self.echo(*echo)
                self.zone.lookup_override = echoing_the_token if name.startswith("answers that echo") else None
                if text is not None:
                    self.write("config.yaml", text)
                before = len(self.bench.requests())
                run = subprocess.run(command(ZARQUEL_CHECK, "-config", "config.yaml", *args), cwd=self.dir,
                                     env=self.bench.env(), capture_output=True, text=True, timeout=60)
                outputs += [run.stdout, run.stderr]
                lines = run.stdout.splitlines()
                if "-json" in args:
                    lines = [json.loads(line) for line in lines]
                else:
                    lines = [library_cause_hidden(line) for line in lines]
                self.assertEqual((run.returncode, lines, run.stderr), (status, stdout, stderr))
                if status in (1, 2) or {"-offline", "-help", "-version"} & set(args):
                    self.assertEqual(self.bench.requests()[before:], [], "no request without a check to make")

        lookups = [r.target for r in self.zone.lookups()]
        prefix = f"/client/v4/zones/{ZONE}/dns_records?"
        self.assertEqual(lookups[:2 * len(EVERY_KIND)],
                         [prefix + query for n in EVERY_KIND for query in (f"type=A&name={n}", f"name={n}")],
                         "the pass's own lookup of each record, then every record of its name")
        self.assertEqual([r for r in self.bench.requests() if r.method != "GET"], [], "nothing but GET requests")
        self.assertEqual(self.bench.requests(self.hook), [], "the webhook was never posted to")
        for secret in (TOKEN, WRONG_TOKEN):
            self.assertNotIn(secret, "".join(outputs))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "zarquel.log")), "the log file was never written")

    def test_lost_output(self):
        """Output that cannot be written ends the check at once with status 4 and says why on standard error; a
        reader that leaves stops the requests too."""
        self.write("config.yaml", config(EVERY_KIND))
        argv = command(ZARQUEL_CHECK, "-config", "config.yaml")
        reasons = {"full": "no space left on device", "closed": "bad file descriptor", "gone": "broken pipe"}
        for name, args in (("full", ["-offline"]), ("full", []), ("full", ["-version"]), ("closed", ["-offline"]),
                           ("gone", [])):
            with self.subTest(output=name, args=args):
                answered = threading.Event()
                def first_service(req):
                    answered.wait(30)  # until the reader has gone
                    return Reply(503)
                self.bench.route(ECHO_HOSTS[0], "/", first_service)
                before = len(self.bench.requests())
                if name == "gone":
                    run = subprocess.Popen(argv, cwd=self.dir, env=self.bench.env(), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                    self.assertEqual(run.stdout.read(10), "config con")
                    run.stdout.close()
                    answered.set()
                    stderr = run.stderr.read()
                    run.stderr.close()
                    status = run.wait(timeout=60)
                else:
                    answered.set()
                    with open("/dev/full", "w") as full:
                        run = subprocess.run(argv + args, cwd=self.dir, env=self.bench.env(), stdout=full,
                                             stderr=subprocess.PIPE, text=True, timeout=60,
                                             preexec_fn=_close_stdout if name == "closed" else None)
                    stderr, status = run.stderr, run.returncode
                self.assertEqual((status, stderr), (4, f"zarquel-check: cannot write to standard output: {reasons[name]}\n"))
                sent = [r.host for r in self.bench.requests()[before:]]
                self.assertEqual(sent, [ECHO_HOSTS[0]] if name == "gone" else [],
                                 "no request once a line is lost: the one in flight at most")

    def test_invisible_controls(self):
        """Controls that a terminal obeys or that reorder a line are escaped in both forms of output."""
        self.write("config.yaml", config([], zone="z\u0085\u009b\u2028\u202e\u2069\u00e9"))
        for args, shown in (([], b"zone z\\u0085\\u009b\\u2028\\u202e\\u2069\xc3\xa9, 0 records"),
                            (["-json"], b'"zone":"z\\u0085\\u009b\\u2028\\u202e\\u2069\xc3\xa9"')):
            with self.subTest(args=args):
                run = subprocess.run(command(ZARQUEL_CHECK, "-offline", "-config", "config.yaml", *args), cwd=self.dir,
                                     env=self.bench.env(), capture_output=True, timeout=60)
                self.assertEqual(run.returncode, 0)
                self.assertIn(shown, run.stdout)


def _close_stdout():
    os.close(1)


if __name__ == "__main__":
    unittest.main()
