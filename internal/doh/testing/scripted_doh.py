#!/usr/bin/python3
"""A scripted DNS-over-HTTPS server for the forwarder's tests.

HTTP/2 over TLS (ALPN h2) with the given certificate, or HTTP/1.1 only
(ALPN http/1.1) when the fifth argument is "http1". It answers each POST
by the first label of the question's name:

  s404 / s500   that status, no body
  empty         200, empty body
  s203          203 with a normal answer
  big           200, a valid answer of about 70,000 bytes
  fit           200, a valid answer of about 64,000 bytes
  slow          no answer at all (the stream stays open)
  mute          no answer, and the connection is never read or written
                again (pings go unanswered) until the client closes it
  goaway        HTTP/2: the answer, then GOAWAY and the connection closed
  chunked       HTTP/1.1: the answer in chunks
  close         HTTP/1.1: the answer without a length, then the connection closed
  anything else 200, A 192.0.2.7

Every request is appended to the log file as one JSON line, in one write,
before its answer goes out (so a client that has its answer finds the line
whole): method, path, authority (Host in HTTP/1.1), content-type,
accept, body (hex), conn (the number of the connection it came on) and
resumed (HTTP/2: whether that connection resumed an earlier TLS session).
The listening port goes to standard output, then a line feed.

usage: scripted_doh.py CERT KEY LOGFILE [BIND_ADDR [http1]]
"""
import json
import os
import socket
import ssl
import struct
import sys
import threading

import dns.message
import dns.rrset
import h2.config
import h2.connection
import h2.events


def label_of(body):
    try:
        q = dns.message.from_wire(body)
        return q.question[0].name.labels[0].decode() if q.question else ""
    except Exception:
        return ""


def log_request(log, lock, conn, headers, body, resumed=False):
    rec = {"method": headers.get(":method"), "path": headers.get(":path"),
           "authority": headers.get(":authority"), "content_type": headers.get("content-type"),
           "accept": headers.get("accept"), "body": bytes(body).hex(), "conn": conn,
           "resumed": resumed}
    line = (json.dumps(rec) + "\n").encode()
    with lock:
        fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)


def answer_for(body):
    try:
        q = dns.message.from_wire(body)
        label = q.question[0].name.labels[0].decode() if q.question else ""
    except Exception:
        return 400, b""
    if label in ("s404", "s500"):
        return int(label[1:]), b""
    if label == "empty":
        return 200, b""
    if label == "slow":
        return None, None
    r = dns.message.make_response(q)
    chunk = '"' + "x" * 250 + '"'
    if label == "fit":
        r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "TXT",
                                            " ".join([chunk] * 250)))
    elif label == "big":
        # Two records of about 35,000 bytes each (more than dnspython will
        # write, so the second is added by hand): cut at 65,535 bytes, the
        # second one is incomplete.
        r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "TXT",
                                            " ".join([chunk] * 140)))
        wire = bytearray(r.to_wire(max_size=65535))
        rdata = (bytes([250]) + b"y" * 250) * 140
        wire += struct.pack("!HHHIH", 0xC00C, 16, 1, 60, len(rdata)) + rdata
        wire[6:8] = struct.pack("!H", 2)
        return 200, bytes(wire)
    else:
        r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "A", "192.0.2.7"))
    return (203 if label == "s203" else 200), r.to_wire(max_size=65535)


class Conn:
    def __init__(self, sock, log, lock, number):
        self.sock = sock
        self.log = log
        self.lock = lock
        self.number = number
        self.closing = False
        self.muted = False
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.streams = {}

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def respond(self, sid):
        st = self.streams.pop(sid)
        log_request(self.log, self.lock, self.number, st["headers"], st["body"],
                    self.sock.session_reused)
        if label_of(bytes(st["body"])) == "mute":
            self.muted = True
            return
        status, body = answer_for(bytes(st["body"]))
        if status is not None:
            self.h2.send_headers(sid, [(":status", str(status)),
                                       ("content-type", "application/dns-message"),
                                       ("content-length", str(len(body)))],
                                 end_stream=not body)
            rest = self.send_body(sid, body)
            if rest:
                self.pending[sid] = rest
        if label_of(bytes(st["body"])) == "goaway":
            self.h2.close_connection(last_stream_id=sid)
            self.closing = True

    def send_body(self, sid, body):
        """Sends in frames the peer's window and frame size allow; returns
        what has to wait for a window update."""
        off = 0
        while off < len(body):
            n = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size,
                    len(body) - off)
            if n <= 0:
                break
            self.h2.send_data(sid, body[off:off + n], end_stream=(off + n == len(body)))
            off += n
        return body[off:]

    def resume(self):
        for sid in list(self.pending):
            rest = self.send_body(sid, self.pending[sid])
            if rest:
                self.pending[sid] = rest
            else:
                del self.pending[sid]

    def run(self):
        self.pending = {}
        self.h2.initiate_connection()
        self.flush()
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                for ev in self.h2.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        self.streams[ev.stream_id] = {
                            "headers": {k.decode() if isinstance(k, bytes) else k:
                                        v.decode() if isinstance(v, bytes) else v
                                        for k, v in ev.headers},
                            "body": bytearray()}
                        if ev.stream_ended:
                            self.respond(ev.stream_id)
                    elif isinstance(ev, h2.events.DataReceived):
                        self.streams[ev.stream_id]["body"] += ev.data
                        self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        if ev.stream_id in self.streams:
                            self.respond(ev.stream_id)
                    elif isinstance(ev, (h2.events.WindowUpdated,)):
                        self.resume()
                    elif isinstance(ev, h2.events.StreamReset):
                        self.streams.pop(ev.stream_id, None)
                        self.pending.pop(ev.stream_id, None)
                    if self.muted:
                        break
                if self.muted:
                    while self.sock.recv(65536):
                        pass
                    return
                self.flush()
                if self.closing:
                    return
        except Exception:
            import traceback
            traceback.print_exc()
            return
        finally:
            self.sock.close()


class Conn1:
    """HTTP/1.1, one request after the other on a kept-alive connection."""

    def __init__(self, sock, log, lock, number):
        self.sock = sock
        self.log = log
        self.lock = lock
        self.number = number
        self.buf = b""

    def read_until(self, n_or_marker):
        while True:
            if isinstance(n_or_marker, int):
                if len(self.buf) >= n_or_marker:
                    out, self.buf = self.buf[:n_or_marker], self.buf[n_or_marker:]
                    return out
            else:
                i = self.buf.find(n_or_marker)
                if i >= 0:
                    out, self.buf = self.buf[:i], self.buf[i + len(n_or_marker):]
                    return out
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data

    def run(self):
        try:
            while True:
                head = self.read_until(b"\r\n\r\n").decode()
                lines = head.split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = {":method": method, ":path": path}
                for line in lines[1:]:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
                headers[":authority"] = headers.get("host")
                body = self.read_until(int(headers.get("content-length", "0")))
                status, answer = answer_for(body)
                label = label_of(body)
                if status is None:
                    continue
                if label == "chunked":
                    out = b"HTTP/1.1 %d X\r\nTransfer-Encoding: chunked\r\n\r\n" % status
                    for i in range(0, len(answer), 7):
                        part = answer[i:i + 7]
                        out += b"%x;ext=1\r\n" % len(part) + part + b"\r\n"
                    out += b"0\r\nTrailer: x\r\n\r\n"
                elif label == "close":
                    out = b"HTTP/1.1 %d X\r\nConnection: close\r\n\r\n" % status + answer
                else:
                    out = (b"HTTP/1.1 100 Continue\r\n\r\n" if label == "cont" else b"") + \
                        b"HTTP/1.1 %d X\r\nContent-Length: %d\r\n\r\n" % (status, len(answer)) + answer
                log_request(self.log, self.lock, self.number, headers, body)
                self.sock.sendall(out)
                if label == "close":
                    return
        except (EOFError, OSError):
            return
        finally:
            self.sock.close()


def main():
    cert, key, log = sys.argv[1:4]
    bind = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    http1 = len(sys.argv) > 5 and sys.argv[5] == "http1"
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"] if http1 else ["h2"])
    fam = socket.AF_INET6 if ":" in bind else socket.AF_INET
    srv = socket.socket(fam, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((bind, 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    lock = threading.Lock()
    number = 0
    while True:
        s, _ = srv.accept()
        number += 1
        try:
            tls = ctx.wrap_socket(s, server_side=True)
        except Exception:
            s.close()
            continue
        conn = (Conn1 if http1 else Conn)(tls, log, lock, number)
        threading.Thread(target=conn.run, daemon=True).start()


if __name__ == "__main__":
    main()
