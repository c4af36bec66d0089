#!/usr/bin/python3
"""A loopback name server for the controller tests: doh.test A 10.1.2.3; every other name NXDOMAIN.

usage: dns_server.py PORT   (UDP and TCP on 127.0.0.1)
"""
import sys
import time

from dnslib import A, QTYPE, RCODE, RR
from dnslib.server import BaseResolver, DNSServer


class Resolver(BaseResolver):
    def resolve(self, request, handler):
        reply = request.reply()
        q = request.q
        if str(q.qname).rstrip(".") == "doh.test" and q.qtype == QTYPE.A:
            reply.add_answer(RR(q.qname, QTYPE.A, ttl=60, rdata=A("10.1.2.3")))
        elif str(q.qname).rstrip(".") != "doh.test":
            reply.header.rcode = RCODE.NXDOMAIN
        return reply


port = int(sys.argv[1])
for tcp in (False, True):
    DNSServer(Resolver(), address="127.0.0.1", port=port, tcp=tcp).start_thread()
while True:
    time.sleep(3600)
