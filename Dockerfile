# Zarquel as an OCI image: the release build on Debian 12, run as an
# unprivileged user on a minimal Debian 12 with only the program's libraries,
# the trust store and tini.
#
#   docker build --build-arg ZARQUEL_BUILD_VERSION=$(cmake -P cmake/Version.cmake) -t zarquel .
#   (or podman build, the same way)
#
# BASE is the Debian 12 image both stages start from. tools/container-test
# passes a base it bootstrapped itself from Debian's archive, so that no
# registry is needed; the result is the same.
ARG BASE=debian:bookworm-slim

# --- build --------------------------------------------------------------------------------------------------

FROM ${BASE} AS builder

ARG DEBIAN_FRONTEND=noninteractive
# dpkg-dev and file: CPack asks dpkg-shlibdeps (which needs both) for the
# libraries the program links against.
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config \
      libcurl4-openssl-dev libssl-dev zlib1g-dev libyaml-dev nlohmann-json3-dev \
      dpkg-dev file \
 && rm -rf /var/lib/apt/lists/*

WORKDIR /src
COPY . .

# The build's version (cmake/Version.cmake): the context carries no git
# history, so it comes from outside, as `cmake -P cmake/Version.cmake`
# prints it; left empty the build is named <next version>~git<date>.<time>.unknown.
ARG ZARQUEL_BUILD_VERSION=

# The Debian package is built for its Depends line alone: the runtime stage
# installs exactly the packages it names, and takes the package's stripped
# program. The tests run outside the image (cmake --workflow --preset release).
RUN cmake --preset release -DZARQUEL_TESTS=OFF -DZARQUEL_BUILD_VERSION="${ZARQUEL_BUILD_VERSION}" \
 && cmake --build --preset release \
 && cd build/release \
 && cpack \
 && mkdir /out \
 && dpkg-deb --extract zarquel_*.deb /out/package \
 && dpkg-deb --field zarquel_*.deb Depends \
      | sed -e 's/([^)]*)//g' -e 's/,/ /g' > /out/depends \
 && if grep -q '|' /out/depends; then echo "alternatives in Depends: $(cat /out/depends)" >&2; exit 1; fi

# --- run ----------------------------------------------------------------------------------------------------

FROM ${BASE}

ARG DEBIAN_FRONTEND=noninteractive
COPY --from=builder /out/depends /tmp/zarquel-depends
# tini is PID 1 and passes SIGTERM and SIGINT on to the program. The program
# itself must not be PID 1: the kernel drops every signal sent to PID 1 that
# has no handler, so a stop requested while it is still starting (before it
# takes over SIGINT and SIGTERM) would be lost and the runtime would have to
# kill it after its grace period.
RUN apt-get update \
 && apt-get install -y --no-install-recommends $(cat /tmp/zarquel-depends) tini \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /tmp/zarquel-depends \
 && groupadd --system --gid 10001 zarquel \
 && useradd --system --uid 10001 --gid 10001 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin zarquel \
 && install -d -m 0755 /etc/zarquel \
 && install -d -m 0700 -o 10001 -g 10001 /var/log/zarquel

COPY --from=builder /out/package/usr/bin/zarquel /out/package/usr/bin/zarquel-check /usr/bin/

# zarquel-check tries the configuration without changing anything:
#   docker run --rm -v ... --entrypoint /usr/bin/zarquel-check IMAGE -config /etc/zarquel/config.yaml
# The configuration holds the API token: mount it read-only at
# /etc/zarquel/config.yaml, or hand it in as a secret and name it with
# -config. It must be readable by uid 10001.
# A relative logging.file lands in /var/log/zarquel, the directory to mount a
# volume on; logging.file: /dev/null leaves standard output as the only log.
USER 10001:10001
WORKDIR /var/log/zarquel
STOPSIGNAL SIGTERM
# -s: under "docker run --init" or a pod's shared process namespace tini is
# not PID 1; as a subreaper it still reaps, and says nothing about it.
ENTRYPOINT ["/usr/bin/tini", "-s", "--", "/usr/bin/zarquel"]
CMD ["-config", "/etc/zarquel/config.yaml"]

LABEL org.opencontainers.image.title="zarquel" \
      org.opencontainers.image.description="Dynamic DNS client keeping Cloudflare A records at this host's public IPv4 address"
