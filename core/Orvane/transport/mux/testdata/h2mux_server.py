#!/usr/bin/env python3
# An h2mux server for tests, on python3-h2: it prints its loopback port, then for every
# connection reads the carrier header (version 0, protocol 2) and runs an HTTP/2 server whose
# CONNECT streams get ":status 200" (or, for a stream whose request names refuse.test, 403). Each
# stream's body starts with the stream request (flags u16, SOCKS address); the answer is the ok
# status byte, "to <host>:<port>: ", then every byte the stream brings, echoed; the end of the
# request body ends the answer. (Its header validation is off: this h2 asks a CONNECT for a :path.)
# Stops when stdin closes.
import socket
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.events


def parse_request(buf):
    if len(buf) < 3:
        return None
    atyp = buf[2]
    if atyp == 1:
        need = 3 + 4 + 2
        if len(buf) < need:
            return None
        host = socket.inet_ntop(socket.AF_INET, bytes(buf[3:7]))
    elif atyp == 4:
        need = 3 + 16 + 2
        if len(buf) < need:
            return None
        host = "[" + socket.inet_ntop(socket.AF_INET6, bytes(buf[3:19])) + "]"
    elif atyp == 3:
        if len(buf) < 4:
            return None
        n = buf[3]
        need = 4 + n + 2
        if len(buf) < need:
            return None
        host = bytes(buf[4:4 + n]).decode()
    else:
        raise ValueError("bad address type")
    port = struct.unpack("!H", bytes(buf[need - 2:need]))[0]
    return "%s:%d" % (host, port), need


def serve(sock):
    head = b""
    while len(head) < 2:
        chunk = sock.recv(2 - len(head))
        if not chunk:
            return
        head += chunk
    if head != b"\x00\x02":
        return
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    requests = {}  # stream id -> request bytes until the request is whole
    outq = {}      # stream id -> answer bytes not yet sent (within the peer's windows)
    ending = set()  # streams whose answer ends once outq is empty

    def flush():
        for sid in list(outq):
            q = outq[sid]
            while q:
                n = min(len(q), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                if n <= 0:
                    break
                conn.send_data(sid, bytes(q[:n]))
                del q[:n]
            if not q and sid in ending:
                conn.end_stream(sid)
                ending.discard(sid)
                del outq[sid]

    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                hdrs = dict(ev.headers)
                if hdrs.get(b":method") != b"CONNECT" or hdrs.get(b":authority") != b"localhost":
                    conn.send_headers(ev.stream_id, [(":status", "400")], end_stream=True)
                else:
                    requests[ev.stream_id] = bytearray()
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                sid = ev.stream_id
                if sid in requests:
                    buf = requests[sid]
                    buf.extend(ev.data)
                    req = parse_request(buf)
                    if req is None:
                        continue
                    del requests[sid]
                    dest, used = req
                    if dest.startswith("refuse.test:"):
                        conn.send_headers(sid, [(":status", "403")], end_stream=True)
                        continue
                    conn.send_headers(sid, [(":status", "200")])
                    outq[sid] = bytearray(b"\x00" + ("to %s: " % dest).encode() + bytes(buf[used:]))
                elif sid in outq:
                    outq[sid].extend(ev.data)
            elif isinstance(ev, h2.events.StreamEnded):
                if ev.stream_id in outq:
                    ending.add(ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                outq.pop(ev.stream_id, None)
                ending.discard(ev.stream_id)
        flush()
        sock.sendall(conn.data_to_send())


def main():
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print(lsock.getsockname()[1], flush=True)

    def accept():
        while True:
            s, _ = lsock.accept()
            threading.Thread(target=lambda: (serve(s), s.close()), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
