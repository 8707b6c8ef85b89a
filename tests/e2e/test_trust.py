"""Which servers the client trusts when SSL_CERT_FILE names a bundle of many certificates, and SSL_CERT_DIR a
directory: through http_probe and the real binary on the local HTTPS bench."""

import http.client
import os
import ssl
import subprocess
import tempfile
import shutil
import unittest

from testbench import Reply
from test_http_client import ProbeTestCase, no_response, plain, response
from zarquel_support import (ECHO_URLS, ZARQUEL_CHECK, FakeZone, ZarquelTestCase, command, messages, serve_address,
                             yaml_config)

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def pem_blocks(text):
    """The PEM blocks of `text`, each with its END line and line feed."""
    blocks, current = [], []
    for line in text.splitlines(keepends=True):
        current.append(line)
        if line.startswith("-----END "):
            blocks.append("".join(current))
            current = []
    return blocks


def other_authorities():
    """Certificates of authorities that sign nothing on the bench: the system's bundle where there is one,
    else a few made here."""
    if os.path.exists(SYSTEM_BUNDLE):
        with open(SYSTEM_BUNDLE) as f:
            return pem_blocks(f.read())
    made = []
    with tempfile.TemporaryDirectory() as work:
        for i in range(8):
            cert = os.path.join(work, f"{i}.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-noenc", "-keyout", os.path.join(work, f"{i}.key"), "-out", cert,
                            "-subj", f"/CN=Zarquel Other CA {i}", "-days", "2"], check=True, capture_output=True)
            with open(cert) as f:
                made.append(f.read())
    return made


def subject_hash(cert_file):
    """The name of a certificate's entries in a hashed directory, without the suffix."""
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cert_file], check=True, capture_output=True,
                          text=True).stdout.strip()


def directory_with_fifo(parent, ca_file, layout):
    """A hashed trust directory in `parent` for the CA of `ca_file`: its entries .0, .1, ... as `layout` says
    ("cert" a copy of the CA, "fifo" a FIFO nobody ever writes to). Returns the directory and the first FIFO."""
    directory = os.path.join(parent, "certs")
    os.mkdir(directory)
    stem = os.path.join(directory, subject_hash(ca_file))
    fifo = None
    for n, kind in enumerate(layout):
        if kind == "cert":
            shutil.copy(ca_file, f"{stem}.{n}")
        else:
            os.mkfifo(f"{stem}.{n}")
            fifo = fifo or f"{stem}.{n}"
    return directory, fifo


class TrustStoreTest(ProbeTestCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="zarquel-trust-")
        self.addCleanup(shutil.rmtree, self.work, True)
        with open(self.bench.ca_file) as f:
            self.bench_ca = f.read()
        self.others = other_authorities()
        self.bench.route("api.example.test", "/", Reply(200, body=b"hello"))
        self.bench.untrusted_host("evil.test")
        self.bench.route("evil.test", "/", Reply(200))

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def bundle(self, *, with_bench_ca=True):
        """Many authorities in one file, the bench's among them (in the middle) when asked."""
        half = len(self.others) // 2
        blocks = self.others[:half] + ([self.bench_ca] if with_bench_ca else []) + self.others[half:]
        return self.write("bundle.pem", "# authorities\n" + "\n".join(blocks))

    def outcomes_with(self, **trust):
        env = self.bench.env(**trust)
        return (self.one("GET", "https://api.example.test/", env=env), self.one("GET", "https://evil.test/", env=env))

    def assertTrusted(self, result):
        self.assertEqual(result, response(200, "hello", plain(5)))

    def assertRefused(self, result, url):
        """Refused before any request: the program's prefix, then a cause in the TLS library's words."""
        self.assertNoResponse(result, "Get", url)

    def assertOnlyBenchServed(self, hosts):
        """The bench completed handshakes and saw requests for exactly `hosts`, in that order."""
        self.assertEqual([r.host for r in self.bench.requests()], hosts)
        self.assertEqual(self.bench.handshakes("evil.test"), 0)

    def test_a_bundle_trusts_its_certificates_and_only_them(self):
        trusted, evil = self.outcomes_with(SSL_CERT_FILE=self.bundle())
        self.assertTrusted(trusted)
        self.assertRefused(evil, "https://evil.test/")
        for label, trust in [("the bench's CA left out", dict(SSL_CERT_FILE=self.bundle(with_bench_ca=False))),
                             # Neither variable set: the system's store, which knows nothing of the bench.
                             ("the system's store", dict(SSL_CERT_FILE=""))]:
            with self.subTest(label):
                api, evil = self.outcomes_with(**trust)
                self.assertRefused(api, "https://api.example.test/")
                self.assertRefused(evil, "https://evil.test/")
        self.assertOnlyBenchServed(["api.example.test"])

    def test_a_bundle_holding_the_server_certificate_itself_trusts_that_server(self):
        # libcurl accepts a chain that ends in any certificate of the store, not only in a root.
        conn = http.client.HTTPSConnection("127.0.0.1", self.bench.proxy_port, context=self.bench.client_context(),
                                           timeout=20)
        conn.set_tunnel("api.example.test", 443)
        conn.request("GET", "/")
        conn.getresponse().read()
        leaf = ssl.DER_cert_to_PEM_cert(conn.sock.getpeercert(binary_form=True))
        conn.close()
        trusted, evil = self.outcomes_with(SSL_CERT_FILE=self.write("leaf.pem", "\n".join(self.others[:3] + [leaf])))
        self.assertTrusted(trusted)
        self.assertRefused(evil, "https://evil.test/")

    def test_the_directory_is_consulted_beside_the_bundle(self):
        directory = os.path.join(self.work, "certs")
        os.mkdir(directory)
        self.write("certs/bench.pem", self.bench_ca)
        subprocess.run(["openssl", "rehash", directory], check=True, capture_output=True)
        for label, trust in [
            ("the bench's CA in the directory only", dict(SSL_CERT_FILE=self.bundle(with_bench_ca=False),
                                                          SSL_CERT_DIR=directory)),
            ("the bench's CA in the file only", dict(SSL_CERT_FILE=self.bundle(), SSL_CERT_DIR=self.work)),
            ("a directory alone", dict(SSL_CERT_FILE="", SSL_CERT_DIR=directory)),
        ]:
            with self.subTest(label):
                trusted, evil = self.outcomes_with(**trust)
                self.assertTrusted(trusted)
                self.assertRefused(evil, "https://evil.test/")
        self.assertOnlyBenchServed(["api.example.test"] * 3)

    def test_a_bundle_that_cannot_be_used_trusts_nothing(self):
        whole = self.bundle()
        with open(whole) as f:
            text = f.read()
        damaged = text.replace(self.bench_ca, self.bench_ca[:-60] + "-----END CERTIFICATE-----\n")
        fifo = os.path.join(self.work, "fifo.pem")
        os.mkfifo(fifo)
        not_regular = 'Get "https://api.example.test/": trust bundle "{}" is not a regular file'
        for label, path, error in [
                ("missing", os.path.join(self.work, "missing.pem"), None),
                ("empty", self.write("empty.pem", ""), None),
                ("one block's framing damaged", self.write("damaged.pem", damaged), None),
                # Nobody writes to it: opening it must not wait for a writer.
                ("a FIFO", fifo, not_regular.format(fifo)),
                ("a directory", self.work, not_regular.format(self.work))]:
            with self.subTest(label):
                result = self.one("GET", "https://api.example.test/", env=self.bench.env(SSL_CERT_FILE=path))
                if error is None:
                    self.assertNoResponse(result, "Get", "https://api.example.test/")
                else:
                    self.assertEqual(result, no_response(error))
        self.assertEqual(self.bench.requests(), [])
        self.assertEqual(self.bench.handshakes(), 0)

    def test_a_directory_entry_that_is_not_a_regular_file_fails_the_lookup_at_once(self):
        # OpenSSL's own lookup in a directory would wait for ever for a writer of the FIFO, past every time
        # limit of the request.
        not_regular = 'Get "https://api.example.test/": trust directory entry "{}" is not a regular file'
        for label, layout, bundle, trusted in [
                ("the CA's entry a FIFO", ["fifo"], "", False),
                ("the CA's entry a FIFO, beside a bundle without it", ["fifo"], "other", False),
                ("the CA's entry a FIFO, the CA in the bundle too", ["fifo"], "bench", True),
                ("a FIFO after the CA's entry", ["cert", "fifo"], "", True)]:
            with self.subTest(label):
                parent = tempfile.mkdtemp(dir=self.work)
                directory, fifo = directory_with_fifo(parent, self.bench.ca_file, layout)
                file = self.bundle(with_bench_ca=bundle == "bench") if bundle else ""
                trusted_result, evil = self.outcomes_with(SSL_CERT_FILE=file, SSL_CERT_DIR=directory)
                if trusted:
                    self.assertTrusted(trusted_result)
                else:
                    self.assertEqual(trusted_result, no_response(not_regular.format(fifo)))
                self.assertRefused(evil, "https://evil.test/")
        self.assertOnlyBenchServed(["api.example.test"] * 2)

    def test_a_request_without_tls_reads_no_trust_store(self):
        port = self.bench.listen(tls=False)
        self.bench.route(f"127.0.0.1:{port}", "/", Reply(200, body=b"plain"))
        fifo = os.path.join(self.work, "fifo.pem")
        os.mkfifo(fifo)
        result = self.one("GET", f"http://127.0.0.1:{port}/", env=self.bench.env(SSL_CERT_FILE=fifo))
        self.assertEqual(result, response(200, "plain", plain(5)))


class ProgramTrustTest(ZarquelTestCase):
    def test_the_program_updates_through_a_bundle_of_many_authorities(self):
        with open(self.bench.ca_file) as f:
            blocks = other_authorities() + [f.read()]
        bundle = self.write("bundle.pem", "".join(blocks))
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7")
        serve_address(self.bench, "192.0.2.1\n")
        p = self.start(yaml_config(), env_extra={"SSL_CERT_FILE": bundle})
        p.wait_record("Successfully updated subdomain")
        records = self.stop(p)
        self.assertIn("Successfully updated subdomain", messages(records))
        self.assertEqual(zone.records["home.example.com"]["content"], "192.0.2.1")

    def test_a_store_that_is_not_a_regular_file_neither_blocks_nor_holds_up_the_stop(self):
        # A FIFO named as the bundle, or in the trust directory where a chain looks for the CA: the program
        # and the check fail at once, saying why, and the program stops on SIGTERM.
        fifo = os.path.join(self.dir, "fifo.pem")
        os.mkfifo(fifo)
        directory, entry = directory_with_fifo(self.dir, self.bench.ca_file, ["fifo"])
        serve_address(self.bench, "192.0.2.1\n")
        for label, trust, cause in [
                ("the bundle", {"SSL_CERT_FILE": fifo}, f'trust bundle "{fifo}" is not a regular file'),
                ("a directory entry", {"SSL_CERT_FILE": "", "SSL_CERT_DIR": directory},
                 f'trust directory entry "{entry}" is not a regular file')]:
            with self.subTest(label):
                p = self.start(yaml_config(), env_extra=trust)
                failed = p.wait_record("Initial DNS update failed")
                self.assertEqual(failed["error"], f'getting current IP: all IP services failed: Get "{ECHO_URLS[2]}": '
                                                  f'{cause}')
                self.stop(p)
                if ZARQUEL_CHECK and os.path.exists(ZARQUEL_CHECK):
                    run = subprocess.run(command(ZARQUEL_CHECK, "-config", "config.yaml"), cwd=self.dir,
                                         env={**self.bench.env(), **trust}, capture_output=True, text=True,
                                         timeout=60)
                    self.assertNotEqual(run.returncode, 0)
                    self.assertIn(cause, run.stdout)
        self.assertEqual(self.bench.requests(), [])


if __name__ == "__main__":
    unittest.main()
