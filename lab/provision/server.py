#!/usr/bin/python3
"""The lab's provisioning service: HTTPS (HTTP/2 and HTTP/1.1 by ALPN) with
answers scripted by a scenario file, every request recorded to a log file.

    server.py --cert server.pem --key server.key --scenario scenario.json \
              --log requests.jsonl [--listen 127.0.0.1] [--port 0]

Prints the port it listens on, then a line feed, once it accepts
connections; runs until SIGTERM or SIGINT.

The scenario is read again for every request, so a test may rewrite it
between requests. It is a JSON object:

    {
      "alpn": ["h2", "http/1.1"],          # protocols offered (optional)
      "rules": [                           # first match wins
        {
          "method": "POST",                # optional
          "path": "/cpe/getinfo",          # optional, exact (query included)
          "host": "api.localhost",         # optional, authority without port
          "authorization": "Bearer t1",    # optional; null = header absent
          "login": {"username": "u", "password": "p"},  # optional, body as JSON
          "status": 200,                   # default 200
          "json": {...},                   # answer body, serialised compactly
          "body": "text",                  # or the body as raw text
          "headers": {"x-a": "b"},         # extra answer headers
          "location": "https://127.0.0.1:{port}/x",  # Location ({port} = ours)
          "gzip": true,                    # compress when the client offers it
          "delay": 1.5                     # seconds to wait before answering
        }
      ]
    }

A request that matches no rule gets 404 with the body "no rule\n".
Each log line is a JSON object: conn (the connection's number, from 1), proto ("HTTP/2" or "HTTP/1.1"), method,
path, authority, headers (list of [lower-case name, value] in the order
received, pseudo-headers left out), body (text; bytes that are not UTF-8
are replaced).
"""

import argparse
import gzip
import json
import signal
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
           302: "Found", 303: "See Other", 307: "Temporary Redirect",
           308: "Permanent Redirect", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}


class Service:
    def __init__(self, scenario_path, log_path, port):
        self.scenario_path = scenario_path
        self.log_path = log_path
        self.port = port
        self.lock = threading.Lock()

    def scenario(self):
        with open(self.scenario_path, encoding="utf-8") as f:
            return json.load(f)

    def record(self, conn_id, proto, method, path, authority, headers, body):
        entry = {"conn": conn_id, "proto": proto, "method": method, "path": path,
                 "authority": authority, "headers": headers,
                 "body": body.decode("utf-8", errors="replace")}
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def answer(self, method, path, authority, headers, body):
        """Returns (status, [(name, value)], body bytes, delay)."""
        host = authority
        if host.startswith("["):
            host = host[1:host.find("]")]
        elif ":" in host:
            host = host.rsplit(":", 1)[0]
        auth = [v for n, v in headers if n == "authorization"]
        offered = ",".join(v for n, v in headers if n == "accept-encoding")
        for rule in self.scenario().get("rules", []):
            if "method" in rule and rule["method"] != method:
                continue
            if "path" in rule and rule["path"] != path:
                continue
            if "host" in rule and rule["host"] != host:
                continue
            if "authorization" in rule:
                want = rule["authorization"]
                if want is None and auth:
                    continue
                if want is not None and auth != [want]:
                    continue
            if "login" in rule:
                try:
                    got = json.loads(body)
                except ValueError:
                    continue
                if got != rule["login"]:
                    continue
            status = int(rule.get("status", 200))
            out_headers = []
            if "json" in rule:
                payload = json.dumps(rule["json"], separators=(",", ":")).encode()
                out_headers.append(("content-type", "application/json"))
            else:
                payload = rule.get("body", "").encode("utf-8")
            if rule.get("gzip") and "gzip" in offered:
                payload = gzip.compress(payload)
                out_headers.append(("content-encoding", "gzip"))
            if "location" in rule:
                out_headers.append(("location", rule["location"].replace("{port}", str(self.port))))
            for n, v in rule.get("headers", {}).items():
                out_headers.append((n.lower(), v))
            return status, out_headers, payload, float(rule.get("delay", 0))
        return 404, [("content-type", "text/plain")], b"no rule\n", 0.0


def serve_h2(service, conn, conn_id):
    h2conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    h2conn.initiate_connection()
    conn.sendall(h2conn.data_to_send())
    streams = {}
    # Answer bodies not yet sent, by stream: [payload, offset]. A body goes
    # out only as far as the client's flow-control windows allow, and the
    # rest when its WINDOW_UPDATE frames open them again.
    pending = {}

    def pump():
        for stream_id in list(pending):
            payload, offset = pending[stream_id]
            while offset < len(payload):
                window = min(h2conn.local_flow_control_window(stream_id),
                             h2conn.max_outbound_frame_size)
                if window <= 0:
                    break
                chunk = payload[offset:offset + window]
                offset += len(chunk)
                h2conn.send_data(stream_id, chunk, end_stream=offset >= len(payload))
            if offset >= len(payload):
                del pending[stream_id]
            else:
                pending[stream_id][1] = offset

    while True:
        data = conn.recv(65536)
        if not data:
            return
        for event in h2conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                streams[event.stream_id] = [event.headers, b""]
            elif isinstance(event, h2.events.DataReceived):
                streams[event.stream_id][1] += event.data
                h2conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                headers, body = streams.pop(event.stream_id)
                pseudo = {n: v for n, v in headers if n.startswith(":")}
                plain = [[n, v] for n, v in headers if not n.startswith(":")]
                method, path = pseudo.get(":method", ""), pseudo.get(":path", "")
                authority = pseudo.get(":authority", "")
                service.record(conn_id, "HTTP/2", method, path, authority, plain, body)
                status, out_headers, payload, delay = service.answer(
                    method, path, authority, [(n, v) for n, v in plain], body)
                if delay:
                    conn.sendall(h2conn.data_to_send())
                    time.sleep(delay)
                h2conn.send_headers(event.stream_id, [(":status", str(status)),
                                                      ("content-length", str(len(payload)))]
                                    + out_headers, end_stream=not payload)
                if payload:
                    pending[event.stream_id] = [payload, 0]
            elif isinstance(event, h2.events.StreamReset):
                pending.pop(event.stream_id, None)
                streams.pop(event.stream_id, None)
            elif isinstance(event, h2.events.ConnectionTerminated):
                conn.sendall(h2conn.data_to_send())
                return
        pump()
        out = h2conn.data_to_send()
        if out:
            conn.sendall(out)


def serve_h1(service, conn, conn_id):
    buf = b""
    while True:
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name.strip().lower(), value.strip()])
        length = int(next((v for n, v in headers if n == "content-length"), "0"))
        while len(buf) < length:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        body, buf = buf[:length], buf[length:]
        authority = next((v for n, v in headers if n == "host"), "")
        service.record(conn_id, "HTTP/1.1", method, path, authority, headers, body)
        status, out_headers, payload, delay = service.answer(
            method, path, authority, [(n, v) for n, v in headers], body)
        if delay:
            time.sleep(delay)
        out = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status")),
               "Content-Length: %d" % len(payload)]
        out += ["%s: %s" % (n, v) for n, v in out_headers]
        conn.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + payload)


def handle(service, context, raw, conn_id):
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            if conn.selected_alpn_protocol() == "h2":
                serve_h2(service, conn, conn_id)
            else:
                serve_h1(service, conn, conn_id)
    except (OSError, ssl.SSLError, ValueError, h2.exceptions.ProtocolError):
        pass  # a client that goes away or speaks nonsense ends its connection
    finally:
        raw.close()


def main():
    p = argparse.ArgumentParser(description="scripted HTTPS provisioning service")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--scenario", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen, args.port))
    listener.listen(64)
    port = listener.getsockname()[1]
    service = Service(args.scenario, args.log, port)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(service.scenario().get("alpn", ["h2", "http/1.1"]))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(port, flush=True)
    conn_id = 0
    try:
        while True:
            raw, _ = listener.accept()
            conn_id += 1
            threading.Thread(target=handle, args=(service, context, raw, conn_id),
                             daemon=True).start()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        listener.close()


if __name__ == "__main__":
    main()
