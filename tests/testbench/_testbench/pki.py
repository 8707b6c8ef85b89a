"""The bench's certificate authorities and the server certificates they sign, made with `openssl`."""

from __future__ import annotations

import ipaddress
import os
import secrets
import subprocess
import threading


_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""


def _is_ip(name: str) -> bool:
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


class _Pki:
    """The bench's certificate authorities and the leaf certificates they sign, made with `openssl`."""

    def __init__(self, directory: str):
        self._dir = directory
        self._config = os.path.join(directory, "openssl.cnf")
        with open(self._config, "w") as f:
            f.write(_OPENSSL_CONFIG)
        self._lock = threading.Lock()
        self._cas = {}
        self._leaf_key = None
        self.ca_file = self.ca("trusted")[0]

    def _openssl(self, *args):
        done = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)} failed: {done.stderr.strip()}")

    _CA_NAMES = {"trusted": "Zarquel Bench Test CA", "untrusted": "Zarquel Bench Untrusted CA"}

    def ca(self, label: str):
        """(cert file, key file) of the CA `label` ("trusted" or "untrusted"), made on first use."""
        with self._lock:
            if label not in self._cas:
                cert = os.path.join(self._dir, f"{label}-ca.pem")
                key = os.path.join(self._dir, f"{label}-ca.key")
                self._openssl("req", "-config", self._config, "-x509", "-newkey", "ec",
                              "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc", "-keyout", key, "-out", cert,
                              "-subj", f"/CN={self._CA_NAMES[label]}", "-days", "3", "-extensions", "ca_ext",
                              "-set_serial", _serial())
                self._cas[label] = (cert, key)
            return self._cas[label]

    def leaf(self, names, ca_label: str = "trusted"):
        """(cert file, key file) of a new server certificate for `names`, signed by the CA `ca_label`.

        All leaves share one key: making a certificate is then a single quick signing step."""
        ca_cert, ca_key = self.ca(ca_label)
        with self._lock:
            if self._leaf_key is None:
                key = os.path.join(self._dir, "leaf.key")
                self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
                self._leaf_key = key
        san = ",".join(f"IP:{n}" if _is_ip(n) else f"DNS:{n}" for n in names)
        cert = os.path.join(self._dir, f"leaf-{secrets.token_hex(8)}.pem")
        common_name = names[0] if len(names[0]) <= 64 else "bench leaf"
        self._openssl("req", "-config", self._config, "-new", "-key", self._leaf_key, "-CA", ca_cert,
                      "-CAkey", ca_key, "-out", cert, "-subj", f"/CN={common_name}", "-days", "3",
                      "-extensions", "leaf_ext", "-addext", f"subjectAltName={san}", "-set_serial", _serial())
        return cert, self._leaf_key


def _serial() -> str:
    return "0x" + secrets.token_hex(15)
