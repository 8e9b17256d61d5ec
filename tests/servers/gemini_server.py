#!/usr/bin/env python3
"""A small Gemini server for tests: loopback only, threaded, bounded lifetime.

Usage:
    python3 gemini_server.py CONFIG.json

CONFIG.json (every key but "cert" and "key" may be left out):
    {
      "host": "127.0.0.1",          # address to listen on (loopback only)
      "port": 0,                    # 0: a free port, written to "port_file"
      "port_file": "/tmp/x/port",   # gets the port number once listening
      "log": "/tmp/x/log",          # one line per connection, see below
      "lifetime": 60,               # seconds; the server exits by itself
      "cert": "chain.pem",          # server certificate, then its chain
      "key": "key.pem",
      "client_ca": "ca.pem",        # ask for a client certificate (optional
                                    # for the client) and accept those
                                    # issued by these certificates
      "max_tls": "1.2",             # highest TLS version offered ("1.2"
                                    # or "1.3"; default: the library's)
      "close_in_handshake": false,  # read the client's hello, then close
      "close_after_handshake": false,  # end TLS and close without reading
                                    # the request
      "routes": {                   # by resource (the text after the
                                    # "/" that follows host:port, query
                                    # included); "*" answers every other
                                    # resource, and without it they get
                                    # "51 Not found"
        "*": {
          "response": "20 text/gemini\\r\\n# Hello\\n",
          "body_file": "page.gmi",  # its bytes are sent after "response"
          "delay": 0,               # seconds to wait before answering
          "pad": "x",               # appended "pad_count" times
          "pad_count": 0,
          "endless": false,         # after the response, send "pad" until
                                    # the client goes away
          "interval": 0,            # seconds to wait before each "pad"
                                    # of an endless stream
          "reset": false,           # end with a TCP reset (SO_LINGER 0)
                                    # instead of closing
          "no_client_cert": "60 Certificate wanted\\r\\n",
                                    # sent instead of "response" when the
                                    # client offered no certificate
          "close_notify": true      # false: close the socket without
                                    # ending TLS properly
        }
      }
    }

Texts in "response", "pad" and "no_client_cert" are sent as bytes: each
character U+0000..U+00FF becomes that byte, so "\\u00ff" sends 0xFF.

Log lines (appended, one per connection, fields separated by tabs):
    sni=NAME|-    request=HEX|-    client_cert=FINGERPRINT|-
HEX is the request line as received, including CR LF, in hexadecimal;
FINGERPRINT is the SHA-1 of the client certificate's DER bytes, upper-case
hex pairs joined by ":". A connection closed during the handshake logs
"request=-"; one whose client sent nothing logs "request=" (empty).
"""

import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

IO_TIMEOUT = 10


def fingerprint(der):
    return ":".join("%02X" % b for b in hashlib.sha1(der).digest())


def as_bytes(text):
    return text.encode("latin-1")


class Server:
    def __init__(self, config):
        self.config = config
        self.routes = config.get("routes", {})
        self.log_path = config.get("log")
        self.log_lock = threading.Lock()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(config["cert"], config["key"])
        if config.get("client_ca"):
            self.ctx.verify_mode = ssl.CERT_OPTIONAL
            self.ctx.load_verify_locations(config["client_ca"])
        if config.get("max_tls") == "1.2":
            self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.sni_callback = self.on_sni

    def on_sni(self, sslsock, name, _ctx):
        sslsock.qm_sni = name
        return None

    def log(self, sni, request, cert):
        if not self.log_path:
            return
        line = "sni=%s\trequest=%s\tclient_cert=%s\n" % (
            sni or "-", request.hex() if request is not None else "-", cert or "-")
        with self.log_lock:
            with open(self.log_path, "a") as f:
                f.write(line)

    def route(self, request):
        line = request.decode("latin-1").rstrip("\r\n")
        resource = ""
        if line.startswith("gemini://"):
            rest = line[len("gemini://"):]
            slash = rest.find("/")
            resource = rest[slash + 1:] if slash >= 0 else ""
        for key in (resource, "*"):
            if key in self.routes:
                return self.routes[key]
        return {"response": "51 Not found\r\n"}

    def serve(self, conn):
        conn.settimeout(IO_TIMEOUT)
        if self.config.get("close_in_handshake"):
            try:
                conn.recv(4096)
            except OSError:
                pass
            self.log(None, None, None)
            conn.close()
            return
        tls = None
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
            tls.do_handshake()
        except (OSError, ssl.SSLError):
            self.log(getattr(tls, "qm_sni", None), None, None)
            conn.close()
            return
        sni = getattr(tls, "qm_sni", None)
        der = tls.getpeercert(binary_form=True)
        cert = fingerprint(der) if der else None
        if self.config.get("close_after_handshake"):
            self.log(sni, None, cert)
            try:
                tls.unwrap().close()
            except (OSError, ssl.SSLError, ValueError):
                tls.close()
            return
        request = b""
        try:
            while b"\r\n" not in request and len(request) < 4096:
                chunk = tls.recv(4096)
                if not chunk:
                    break
                request += chunk
        except (OSError, ssl.SSLError):
            pass
        self.log(sni, request, cert)
        route = self.route(request)
        response = route.get("response", "")
        if cert is None and "no_client_cert" in route:
            response = route["no_client_cert"]
        try:
            if route.get("delay"):
                time.sleep(route["delay"])
            tls.sendall(as_bytes(response))
            if route.get("body_file"):
                with open(route["body_file"], "rb") as f:
                    tls.sendall(f.read())
            pad = as_bytes(route.get("pad", ""))
            if pad and route.get("endless"):
                deadline = time.monotonic() + self.config.get("lifetime", 60)
                while time.monotonic() < deadline:
                    if route.get("interval"):
                        time.sleep(route["interval"])
                    tls.sendall(pad)
            elif pad:
                count = route.get("pad_count", 0)
                block = pad * max(1, 65536 // len(pad))
                per_block = len(block) // len(pad)
                while count > 0:
                    n = min(count, per_block)
                    tls.sendall(block[:n * len(pad)])
                    count -= n
            if route.get("reset"):
                time.sleep(0.2)  # let the response arrive before the reset
                raw = socket.socket(fileno=tls.detach())
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raw.close()
            elif route.get("close_notify", True):
                tls.unwrap().close()
            else:
                # Closing the descriptor under the TLS object skips the
                # close_notify alert.
                raw = socket.socket(fileno=tls.detach())
                raw.close()
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def run(self):
        host = self.config.get("host", "127.0.0.1")
        if host not in ("127.0.0.1", "::1", "localhost"):
            sys.exit("gemini_server: listens on loopback only")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, self.config.get("port", 0)))
        listener.listen(64)
        port_file = self.config.get("port_file")
        if port_file:
            tmp = port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % listener.getsockname()[1])
            os.replace(tmp, port_file)
        deadline = time.monotonic() + self.config.get("lifetime", 60)
        listener.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()
        listener.close()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        config = json.load(f)
    Server(config).run()
    # Daemon threads still streaming are cut off here.
    os._exit(0)


if __name__ == "__main__":
    main()
