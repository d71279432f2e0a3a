#!/usr/bin/env python3
"""Regenerates fuzz/corpus: real replies captured from dnsmasq instances (one configuration per
behaviour, all for "fuzz.test.") and from knot serving a small "fuzz.test." zone, both on a
loopback address, plus hand-made malformed replies.

Run as root from the repository root: python3 fuzz/make_corpus.py
"""
import os
import socket
import struct
import subprocess
import tempfile
import time

ADDRESS = "127.77.0.1"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
NAME = "fuzz.test."
A, AAAA, OPT = 1, 28, 41


def wire_name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def query(qid, qtype, edns=True, name=NAME):
    header = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 1 if edns else 0)
    body = wire_name(name) + struct.pack(">HH", qtype, 1)
    if edns:
        body += b"\0" + struct.pack(">HHIH", OPT, 1232, 0, 0)
    return header + body


ZONE = """$ORIGIN fuzz.test.
$TTL 300
@       SOA ns1.fuzz.test. hostmaster.fuzz.test. 1 3600 900 604800 300
@       NS  ns1
@       A   192.0.2.10
@       AAAA 2001:db8::10
@       MX  10 mail
ns1     A   192.0.2.53
v6      AAAA 2001:db8::66
www     CNAME @
sub     NS  ns.sub
ns.sub  A   192.0.2.54
"""


def ask(qtype, edns=True, name=NAME):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.connect((ADDRESS, 53))
        s.send(query(0x1234, qtype, edns, name))
        return s.recv(4096)


def with_dnsmasq(options, captures):
    cmd = ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
           f"--listen-address={ADDRESS}", "--bind-interfaces", "--port=53"] + options
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        for filename, qtype, edns in captures:
            save(filename, ask(qtype, edns))
    finally:
        proc.terminate()
        proc.wait()


def with_knot(captures):
    with tempfile.TemporaryDirectory() as rundir:
        with open(os.path.join(rundir, "zone"), "w") as f:
            f.write(ZONE)
        with open(os.path.join(rundir, "knot.conf"), "w") as f:
            f.write(f"server:\n  listen: {ADDRESS}@53\n  rundir: {rundir}\n"
                    f"database:\n  storage: {rundir}\n"
                    f"zone:\n  - domain: fuzz.test.\n    file: {rundir}/zone\n")
        proc = subprocess.Popen(["knotd", "-c", os.path.join(rundir, "knot.conf")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.5)
            for filename, qtype, name in captures:
                save(filename, ask(qtype, True, name))
        finally:
            proc.terminate()
            proc.wait()


def save(filename, data):
    with open(os.path.join(OUT, filename), "wb") as f:
        f.write(data)


def rr(owner, rtype, rdata, rdlength=None):
    length = len(rdata) if rdlength is None else rdlength
    return owner + struct.pack(">HHIH", rtype, 1, 300, length) + rdata


def reply(flags, answers=(), authorities=(), additionals=(), qdcount=1, questions=None):
    header = struct.pack(">HHHHHH", 0x1234, flags, qdcount, len(answers), len(authorities),
                         len(additionals))
    if questions is None:
        questions = wire_name(NAME) + struct.pack(">HH", A, 1)
    return header + questions + b"".join(answers) + b"".join(authorities) + b"".join(additionals)


def crafted():
    ptr = b"\xc0\x0c"
    a = rr(ptr, A, bytes([192, 0, 2, 1]))
    opt = lambda ext, version: b"\0" + struct.pack(">HHBBHH", OPT, 1232, ext, version, 0, 0)
    ns = rr(wire_name("test."), 2, wire_name("ns.test."))
    at = 12 + len(wire_name(NAME)) + 4  # first answer record
    save("crafted-lame-referral", reply(0x8000, authorities=[ns]))
    save("crafted-servfail", reply(0x8182))
    save("crafted-extended-rcode", reply(0x8180, answers=[a], additionals=[opt(1, 0)]))
    save("crafted-opt-version1", reply(0x8180, answers=[a], additionals=[opt(1, 1)]))
    save("crafted-second-question",
         reply(0x8180, answers=[a], qdcount=2,
               questions=(wire_name(NAME) + struct.pack(">HH", A, 1)) * 2))
    save("crafted-pointer-loop", reply(0x8180, answers=[rr(struct.pack(">H", 0xc000 | at), A,
                                                             bytes(4))]))
    save("crafted-forward-pointer",
         reply(0x8180, answers=[rr(struct.pack(">H", 0xc000 | (at + 12)), A, wire_name(NAME))]))
    save("crafted-label-0x40", reply(0x8180, answers=[rr(b"\x41", A, bytes(4))]))
    save("crafted-rdlength-past-end",
         reply(0x8180, answers=[rr(ptr, 5, wire_name("x.test."), 300)]))
    save("crafted-a-rdlength-5", reply(0x8180, answers=[a, rr(ptr, A, bytes(5))]))
    save("crafted-answer-cut", reply(0x8180, answers=[a, a])[:-3])
    save("crafted-header-cut", reply(0x8180)[:9])
    save("crafted-truncated-flag", reply(0x8380))
    save("crafted-aaaa-mixed",
         reply(0x8180, questions=wire_name(NAME) + struct.pack(">HH", AAAA, 1),
               answers=[a, rr(ptr, AAAA, bytes.fromhex("20010db8000000000000000000000001")),
                        rr(ptr, AAAA, bytes.fromhex("00000000000000000000ffffc0000201"))]))


def main():
    os.makedirs(OUT, exist_ok=True)
    both = lambda prefix: [(f"{prefix}-a", A, True), (f"{prefix}-aaaa", AAAA, True)]
    with_dnsmasq(["--address=/fuzz.test/192.0.2.1"],
                 both("dnsmasq-address") + [("dnsmasq-address-a-noedns", A, False)])
    with_dnsmasq(["--host-record=fuzz.test,192.0.2.5,2001:db8::5",
                  "--host-record=fuzz.test,192.0.2.6,2001:db8::6"], both("dnsmasq-two-hosts"))
    with_dnsmasq(["--cname=fuzz.test,target.zt.test",
                  "--host-record=target.zt.test,192.0.2.7,2001:db8::7"], both("dnsmasq-cname"))
    with_dnsmasq(["--address=/fuzz.test/"], both("dnsmasq-nxdomain"))
    with_dnsmasq([], both("dnsmasq-refused"))
    many = [f"--host-record=fuzz.test,198.51.100.{i}" for i in range(1, 41)]
    with_dnsmasq(many, [("dnsmasq-truncated-noedns", A, False), ("dnsmasq-many-a", A, True)])
    with_knot([("knot-answer-a", A, NAME), ("knot-answer-aaaa", AAAA, NAME),
               ("knot-cname-a", A, "www.fuzz.test."), ("knot-nxdomain-a", A, "nx.fuzz.test."),
               ("knot-referral-a", A, "x.sub.fuzz.test."),
               ("knot-referral-glue-a", A, "ns.sub.fuzz.test."),
               ("knot-nodata-a", A, "v6.fuzz.test."), ("knot-nodata-aaaa", AAAA, "ns1.fuzz.test.")])
    crafted()


if __name__ == "__main__":
    main()
