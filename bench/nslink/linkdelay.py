#!/usr/bin/env python3
# Propagation delay and random loss for the packets that arrive on a link, for a kernel without
# the netem queueing discipline: an iptables NFQUEUE rule (raw PREROUTING, -i the veth) hands each
# arriving packet to this program, which holds it in the kernel's queue (metadata only is copied
# out) for the delay and then accepts it, or drops it at once with probability loss. Packets keep
# their order: one batch verdict accepts every packet up to the last one due. Segmented (GSO)
# packets are split by the kernel before queueing (no NFQA_CFG_F_GSO), so loss is per datagram.
# Holding at the receiver (not at the sender's output) keeps held packets off the sending
# socket's buffer account, as a link would.
# Usage: linkdelay.py queue-number delay-ms loss-fraction [seed]; runs until SIGTERM and then
# prints "packets N dropped M".
import collections, os, random, select, signal, socket, struct, sys, time

queue, delay, loss = int(sys.argv[1]), float(sys.argv[2]) / 1000.0, float(sys.argv[3])
rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else None)
NETLINK_NETFILTER = 12
SUBSYS_QUEUE = 3
MSG_PACKET, MSG_VERDICT, MSG_CONFIG, MSG_VERDICT_BATCH = 0, 1, 2, 3
CFG_CMD, CFG_PARAMS, CFG_QUEUE_MAXLEN = 1, 2, 3
CMD_BIND = 1
COPY_META = 1
NF_DROP, NF_ACCEPT = 0, 1
NLM_F_REQUEST, NLM_F_ACK = 1, 4

s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
s.bind((0, 0))
seq = 0

def attr(t, payload):
    a = struct.pack("=HH", 4 + len(payload), t) + payload
    return a + b"\0" * ((4 - len(a) % 4) % 4)

def send(msg_type, attrs, flags=NLM_F_REQUEST, family=socket.AF_UNSPEC):
    global seq
    seq += 1
    body = struct.pack("=BBH", family, 0, socket.htons(queue)) + b"".join(attrs)
    s.send(struct.pack("=IHHII", 16 + len(body), (SUBSYS_QUEUE << 8) | msg_type, flags, seq, 0) + body)

def config(attrs):
    send(MSG_CONFIG, attrs, NLM_F_REQUEST | NLM_F_ACK)
    d = s.recv(65536)
    _, t, _, _, _ = struct.unpack_from("=IHHII", d)
    if t == 2:  # NLMSG_ERROR
        e = struct.unpack_from("=i", d, 16)[0]
        if e != 0:
            raise SystemExit("nfqueue config: %s" % os.strerror(-e))

config([attr(CFG_CMD, struct.pack("=BxH", CMD_BIND, socket.htons(socket.AF_INET)))])
config([attr(CFG_PARAMS, struct.pack("!IB", 0, COPY_META)),
        attr(CFG_QUEUE_MAXLEN, struct.pack("!I", 200000))])

def verdict(msg_type, v, pid):
    send(msg_type, [attr(2, struct.pack("!II", v, pid))])  # NFQA_VERDICT_HDR

held = collections.deque()  # (due time, packet id)
packets = dropped = 0
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
s.setblocking(False)
while not stop:
    timeout = max(0.0, held[0][0] - time.monotonic()) if held else 0.5
    try:
        select.select([s], [], [], timeout)
    except InterruptedError:
        continue
    now = time.monotonic()
    while True:
        try:
            d = s.recv(65536)
        except BlockingIOError:
            break
        except OSError as e:  # ENOBUFS: the kernel dropped messages; go on
            print("nfqueue recv: %s" % e, file=sys.stderr)
            break
        off = 0
        while off + 16 <= len(d):
            ln, t, _, _, _ = struct.unpack_from("=IHHII", d, off)
            if ln < 16:
                break
            if t == (SUBSYS_QUEUE << 8) | MSG_PACKET:
                a = off + 20
                end = off + ln
                while a + 4 <= end:
                    alen, atype = struct.unpack_from("=HH", d, a)
                    if alen < 4:
                        break
                    if atype & 0x7fff == 1:  # NFQA_PACKET_HDR
                        pid = struct.unpack_from("!I", d, a + 4)[0]
                        packets += 1
                        if loss > 0 and rng.random() < loss:
                            dropped += 1
                            verdict(MSG_VERDICT, NF_DROP, pid)
                        else:
                            held.append((now + delay, pid))
                        break
                    a += (alen + 3) & ~3
            off += (ln + 3) & ~3
    now = time.monotonic()
    last = None
    while held and held[0][0] <= now:
        last = held.popleft()[1]
    if last is not None:
        verdict(MSG_VERDICT_BATCH, NF_ACCEPT, last)
# Whatever is still held goes through as the queue is unbound.
if held:
    verdict(MSG_VERDICT_BATCH, NF_ACCEPT, held[-1][1])
print("packets %d dropped %d" % (packets, dropped), flush=True)
