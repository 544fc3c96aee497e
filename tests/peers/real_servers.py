"""Real servers nobody here wrote, started on loopback ports of their own for
one test and stopped after it: nginx (TLS with the suite's test authority,
HTTP/1.1 and HTTP/2) in front of a plain-http upstream, and squid as a
forward proxy, optionally asking for a login.

    with Nginx(upstream_url, keepalive_timeout="1s", keepalive_requests=3) as front:
        front.url_h1, front.url_h2, front.protocols()
    with Squid(login=("user", "pass")) as proxy:
        proxy.url
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from urllib.parse import urlsplit


def server_environment() -> dict:
    """The tests' environment without the sanitizer runtime that the
    sanitizer run preloads: these servers are not ours to check, and squid
    ends at once under it."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                                           "LSAN_OPTIONS")}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for_port(port: int, process: subprocess.Popen, log: str, seconds: float = 15) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if process.poll() is not None:
            raise RuntimeError(f"the server ended at once:\n{_read(log)}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"the server did not listen on {port}:\n{_read(log)}")


def _read(path: str) -> str:
    try:
        with open(path, errors="replace") as f:
            return f.read()[-4000:]
    except OSError:
        return ""


def _stop(process: subprocess.Popen, grace: float = 5) -> None:
    """Ends the server and whatever it started (it leads its own group)."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    process.wait()


class Nginx:
    def __init__(self, upstream_url: str, *, keepalive_timeout: str = "1s", keepalive_requests: int = 3):
        from peers.catalog import _test_authority

        self.available = shutil.which("nginx") is not None or os.path.exists("/usr/sbin/nginx")
        self._dir = tempfile.mkdtemp(prefix="korvane-nginx-")
        ca, self.ca_path = _test_authority()
        cert = ca.issue_cert("localhost", "127.0.0.1")
        cert_path, key_path = os.path.join(self._dir, "cert.pem"), os.path.join(self._dir, "key.pem")
        cert.private_key_pem.write_to_path(key_path)
        with open(cert_path, "wb") as f:
            for pem in cert.cert_chain_pems:
                f.write(pem.bytes())
        up = urlsplit(upstream_url)
        self._port_h1, self._port_h2 = free_port(), free_port()
        self.url_h1 = f"https://localhost:{self._port_h1}"
        self.url_h2 = f"https://localhost:{self._port_h2}"
        d = self._dir
        self._log = os.path.join(d, "error.log")
        self._access = os.path.join(d, "access.log")
        self._conf = os.path.join(d, "nginx.conf")
        with open(self._conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
error_log {self._log} warn;
pid {d}/nginx.pid;
events {{ worker_connections 512; }}
http {{
  log_format proto '$server_port $server_protocol $status';
  access_log {self._access} proto;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_timeout {keepalive_timeout};
  keepalive_requests {keepalive_requests};
  upstream catalog {{
    server {up.hostname}:{up.port};
    keepalive 16;
  }}
  server {{
    listen 127.0.0.1:{self._port_h1} ssl;
    listen 127.0.0.1:{self._port_h2} ssl http2;
    server_name localhost;
    ssl_certificate {cert_path};
    ssl_certificate_key {key_path};
    location / {{
      proxy_pass http://catalog;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
    }}
  }}
}}
""")

    def __enter__(self):
        self._process = subprocess.Popen(["nginx", "-e", self._log, "-p", self._dir, "-c", self._conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         env=server_environment(), start_new_session=True)
        try:
            _wait_for_port(self._port_h1, self._process, self._log)
            _wait_for_port(self._port_h2, self._process, self._log)
        except BaseException:
            _stop(self._process)
            raise
        return self

    def __exit__(self, *exc):
        _stop(self._process)
        shutil.rmtree(self._dir, ignore_errors=True)

    def protocols(self) -> dict[str, set[str]]:
        """The protocols each port served, from nginx's access log."""
        seen: dict[str, set[str]] = {}
        for line in _read_all(self._access).splitlines():
            port, protocol, _status = line.split()
            name = "h1" if int(port) == self._port_h1 else "h2"
            seen.setdefault(name, set()).add(protocol)
        return seen


def _read_all(path: str) -> str:
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Squid:
    """A forward proxy that tunnels CONNECT to loopback ports; with `login`
    it asks for that user and password (basic authentication) first."""

    def __init__(self, login: tuple[str, str] | None = None):
        self._dir = tempfile.mkdtemp(prefix="korvane-squid-")
        os.chmod(self._dir, 0o777)  # squid drops to its own user
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self._log = os.path.join(self._dir, "cache.log")
        self._access = os.path.join(self._dir, "access.log")
        auth = ""
        if login is not None:
            user, password = login
            hashed = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True, text=True,
                                    env=server_environment(), check=True).stdout.strip()
            passwd = os.path.join(self._dir, "passwd")
            with open(passwd, "w") as f:
                f.write(f"{user}:{hashed}\n")
            os.chmod(passwd, 0o644)
            auth = f"""
auth_param basic program /usr/lib/squid/basic_ncsa_auth {passwd}
auth_param basic children 2 startup=1 idle=1
auth_param basic realm korvane-test
acl logged_in proxy_auth REQUIRED
http_access deny !logged_in
"""
        self._conf = os.path.join(self._dir, "squid.conf")
        with open(self._conf, "w") as f:
            f.write(f"""
http_port 127.0.0.1:{self.port}
pid_filename {self._dir}/squid.pid
cache_log {self._log}
access_log stdio:{self._access}
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir {self._dir}
netdb_filename none
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
hosts_file /etc/hosts
acl SSL_ports port 1-65535
acl CONNECT method CONNECT
acl loopback dst 127.0.0.1/32 ::1
{auth}
http_access allow loopback
http_access deny all
""")

    def __enter__(self):
        self._process = subprocess.Popen(["squid", "-N", "-f", self._conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, env=server_environment(),
                                         start_new_session=True)
        try:
            _wait_for_port(self.port, self._process, self._log, seconds=30)
        except BaseException:
            _stop(self._process)
            raise
        return self

    def __exit__(self, *exc):
        # squid waits for its clients on a terminate; nothing here needs that.
        _stop(self._process, grace=0.3)
        shutil.rmtree(self._dir, ignore_errors=True)

    def targets(self, at_least: int = 0, seconds: float = 5) -> list[str]:
        """The method and target of every request squid logged; a tunnel is
        logged once it ends, so this waits a little for `at_least` of them."""
        end = time.monotonic() + seconds
        while True:
            seen = self._logged()
            if len(seen) >= at_least or time.monotonic() > end:
                return seen
            time.sleep(0.05)

    def _logged(self) -> list[str]:
        out = []
        for line in _read_all(self._access).splitlines():
            fields = line.split()
            if len(fields) >= 7 and fields[5] != "-":  # not a connection that sent nothing (the start's probe)
                out.append(f"{fields[5]} {fields[6]}")
        return out


def _server_certificate(directory: str) -> tuple[str, str, str]:
    """(certificate, key, both in one file) for localhost and 127.0.0.1,
    issued by the suite's test authority."""
    from peers.catalog import _test_authority

    ca, _ = _test_authority()
    cert = ca.issue_cert("localhost", "127.0.0.1")
    paths = [os.path.join(directory, name) for name in ("cert.pem", "key.pem", "both.pem")]
    chain = b"".join(pem.bytes() for pem in cert.cert_chain_pems)
    for path, data in zip(paths, (chain, cert.private_key_pem.bytes(), chain + cert.private_key_pem.bytes())):
        with open(path, "wb") as f:
            f.write(data)
    return paths[0], paths[1], paths[2]


class _Front:
    """A server started from a configuration file, listening on `ports`."""

    prefix = "korvane-front-"

    def __init__(self):
        from peers.catalog import _test_authority

        self._dir = tempfile.mkdtemp(prefix=self.prefix)
        _, self.ca_path = _test_authority()
        self.cert, self.key, self.pem = _server_certificate(self._dir)
        self._log = os.path.join(self._dir, "server.log")
        self.ports: list[int] = []

    def command(self) -> list[str]:
        raise NotImplementedError

    def environment(self) -> dict:
        return server_environment()

    def __enter__(self):
        log = open(self._log, "ab")
        self._process = subprocess.Popen(self.command(), stdout=log, stderr=log, env=self.environment(),
                                         start_new_session=True, cwd=self._dir)
        log.close()
        try:
            for port in self.ports:
                _wait_for_port(port, self._process, self._log)
        except BaseException:
            _stop(self._process)
            raise
        return self

    def __exit__(self, *exc):
        _stop(self._process, grace=2)
        shutil.rmtree(self._dir, ignore_errors=True)


class NginxGrpc(_Front):
    """nginx's grpc_pass in front of a job service at `upstream` (host:port),
    over plain HTTP/2 (`endpoint_plain`) and TLS (`endpoint_tls`), closing a
    client's connection after an idle second."""

    prefix = "korvane-nginx-grpc-"

    def __init__(self, upstream: str):
        super().__init__()
        plain, tls = free_port(), free_port()
        self.ports = [plain, tls]
        self.endpoint_plain, self.endpoint_tls = f"http://127.0.0.1:{plain}", f"https://localhost:{tls}"
        d = self._dir
        self._conf = os.path.join(d, "nginx.conf")
        with open(self._conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
error_log {self._log} warn;
pid {d}/nginx.pid;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  keepalive_timeout 1s;
  server {{
    listen 127.0.0.1:{plain} http2;
    listen 127.0.0.1:{tls} ssl http2;
    server_name localhost;
    ssl_certificate {self.cert};
    ssl_certificate_key {self.key};
    location / {{ grpc_pass grpc://{upstream}; }}
  }}
}}
""")

    def command(self):
        return ["nginx", "-e", self._log, "-p", self._dir, "-c", self._conf]


class HAProxy(_Front):
    """HAProxy in front of a catalog at `catalog_url` (plain http) over TLS,
    one front offering only HTTP/1.1 (`url_h1`) and one offering HTTP/2 too
    (`url_h2`); and, given `grpc_upstream` (host:port), in front of a job
    service over plain HTTP/2 (`grpc_endpoint`). Idle client connections
    close after a second; server connections are shared between clients."""

    prefix = "korvane-haproxy-"

    def __init__(self, catalog_url: str | None = None, grpc_upstream: str | None = None):
        super().__init__()
        fronts = []
        if catalog_url is not None:
            up = urlsplit(catalog_url)
            h1, h2 = free_port(), free_port()
            self.ports += [h1, h2]
            self.url_h1, self.url_h2 = f"https://localhost:{h1}", f"https://localhost:{h2}"
            fronts.append(f"""
frontend catalog
  bind 127.0.0.1:{h1} ssl crt {self.pem} alpn http/1.1
  bind 127.0.0.1:{h2} ssl crt {self.pem} alpn h2,http/1.1
  default_backend catalog
backend catalog
  http-reuse always
  server catalog {up.hostname}:{up.port}
""")
        if grpc_upstream is not None:
            port = free_port()
            self.ports.append(port)
            self.grpc_endpoint = f"http://127.0.0.1:{port}"
            fronts.append(f"""
frontend jobs
  bind 127.0.0.1:{port} proto h2
  default_backend jobs
backend jobs
  http-reuse always
  server jobs {grpc_upstream} proto h2
""")
        self._conf = os.path.join(self._dir, "haproxy.cfg")
        with open(self._conf, "w") as f:
            f.write(f"""
global
  maxconn 512
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  timeout http-keep-alive 1s
{"".join(fronts)}
""")

    def command(self):
        return ["haproxy", "-db", "-f", self._conf]


class Apache(_Front):
    """Apache httpd with mod_proxy in front of a catalog at `catalog_url`
    (plain http), over TLS offering HTTP/2 (mod_http2) and HTTP/1.1; a kept
    connection closes after an idle second or its third request. The log
    names the protocol of every request."""

    prefix = "korvane-apache-"

    def __init__(self, catalog_url: str):
        super().__init__()
        port = free_port()
        self.ports = [port]
        self.url = f"https://localhost:{port}"
        self._access = os.path.join(self._dir, "access.log")
        modules = "/usr/lib/apache2/modules"
        d = self._dir
        self._conf = os.path.join(d, "httpd.conf")
        with open(self._conf, "w") as f:
            f.write(f"""
ServerRoot {d}
ServerName localhost
PidFile {d}/httpd.pid
Mutex file:{d} default
ErrorLog {self._log}
LogLevel warn
Listen 127.0.0.1:{port}
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule ssl_module {modules}/mod_ssl.so
LoadModule http2_module {modules}/mod_http2.so
LoadModule proxy_module {modules}/mod_proxy.so
LoadModule proxy_http_module {modules}/mod_proxy_http.so
LogFormat "%H %>s" proto
CustomLog {self._access} proto
KeepAlive On
KeepAliveTimeout 1
MaxKeepAliveRequests 3
Protocols h2 http/1.1
SSLEngine on
SSLCertificateFile {self.cert}
SSLCertificateKeyFile {self.key}
SSLSessionCache none
ProxyPass / {catalog_url}/
ProxyPassReverse / {catalog_url}/
""")

    def command(self):
        return ["apache2", "-f", self._conf, "-DFOREGROUND"]

    def protocols(self) -> set[str]:
        return {line.split()[0] for line in _read_all(self._access).splitlines() if line.strip()}


class Caddy(_Front):
    """Caddy's reverse proxy in front of a catalog at `catalog_url` (plain
    http), over TLS offering HTTP/2 and HTTP/1.1."""

    prefix = "korvane-caddy-"

    def __init__(self, catalog_url: str):
        super().__init__()
        port = free_port()
        self.ports = [port]
        self.url = f"https://localhost:{port}"
        up = urlsplit(catalog_url)
        self._access = os.path.join(self._dir, "access.log")
        self._conf = os.path.join(self._dir, "Caddyfile")
        with open(self._conf, "w") as f:
            f.write(f"""
{{
  admin off
  auto_https off
  servers {{
    protocols h1 h2
  }}
}}
https://localhost:{port} {{
  bind 127.0.0.1
  tls {self.cert} {self.key}
  log {{
    output file {self._access}
    format json
  }}
  reverse_proxy {up.hostname}:{up.port}
}}
""")

    def environment(self):
        env = server_environment()
        env.update(HOME=self._dir, XDG_DATA_HOME=self._dir, XDG_CONFIG_HOME=self._dir)
        return env

    def command(self):
        return ["caddy", "run", "--config", self._conf, "--adapter", "caddyfile"]

    def protocols(self) -> set[str]:
        import json

        seen = set()
        for line in _read_all(self._access).splitlines():
            try:
                seen.add(json.loads(line)["request"]["proto"])
            except (ValueError, KeyError):
                pass
        return seen
