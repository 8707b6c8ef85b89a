"""A local HTTPS world on loopback for the end-to-end tests.

A `Bench` runs a CONNECT proxy on 127.0.0.1 that terminates TLS itself, with a certificate made on demand for
whatever host the client asks for and signed by a CA made for this bench. The program under test reaches
"api.cloudflare.com" and friends through HTTPS_PROXY and trusts them through SSL_CERT_FILE (`Bench.env()`).
Every request is journaled before it is answered; answers come from routes of `Reply` values, lists of them
or callables. `Process` runs a binary and collects its output lines for waiting on.

    with Bench() as bench:
        bench.route("api.ipify.org", "/", [Reply(500), Reply(200, body=b"192.0.2.1\n")])
        with Process(argv, bench.env()) as proc:
            bench.wait_request("api.ipify.org", count=2)
            proc.send_signal(signal.SIGTERM)
            assert proc.wait() == 0

Hosts are compared in lower case. A proxied request's host is the TLS server name (the CONNECT host when the
client sends none) without the port; a direct listener's is its Host header. Plain http:// requests sent to
the proxy are served too (host from the URL); their TCP connection counts once for each host it carries.
"""

from __future__ import annotations

import sys

# The bench's parts live in the _testbench package; this module is the one its users import. Its private
# helpers stay reachable here, where they have always been.
from _testbench import _JOIN_TIMEOUT
from _testbench.bench import Bench
from _testbench.cloudflare import (CLOUDFLARE_HOST, IPV6_ECHO_HOSTS, CloudflareZone, _is_ipv4, _is_ipv6,
                                   cloudflare_answer, cloudflare_error, cloudflare_refusal)
from _testbench.pki import _OPENSSL_CONFIG, _is_ip, _Pki, _serial
from _testbench.process import Process, _json_object
from _testbench.serve import _SCENARIOS, _soak_scenario, serve
from _testbench.wire import (_MAX_HEADERS, _MAX_LINE, _NO_ROUTE, Reply, Req, _Closed, _Conn, _Route,
                             _split_host_port, _status_phrase)

__all__ = ["Bench", "Reply", "Req", "Process", "serve", "CloudflareZone", "cloudflare_answer", "cloudflare_error",
           "cloudflare_refusal", "CLOUDFLARE_HOST", "IPV6_ECHO_HOSTS"]


if __name__ == "__main__":
    sys.exit(serve())
