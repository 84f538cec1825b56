#!/usr/bin/env python3
"""A neighbour that answers in a device's name, for replay_test.py.

    replayer.py CONTROL LOG

Listens on UDP port 25833 of its namespace.  Every request addressed to
the MAC named in CONTROL (a JSON file, read again for each request), or a
scan, is answered at once from this host's address and port 25833, with
the request's sequence number:

    "mode": "frame"      the bytes of "template" (hex) as one datagram
    "mode": "fragments"  the same bytes as two IP fragments
    "mode": "forged"     a datagram of its own in the MAC's name

Each request is written to LOG as one line "rx code=C params=[...]", so a
test sees what reached this neighbour.
"""
import json
import socket
import struct
import sys

MAGIC = b"QUMO"


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def fragments(payload, src, dst, sport, dport):
    """The datagram as two IP packets (headers included), cut after 16
    bytes of the IP payload."""
    udp_len = 8 + len(payload)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, udp_len)
    header = struct.pack("!HHHH", sport, dport, udp_len, 0)
    total = checksum(pseudo + header + payload) or 0xFFFF
    body = struct.pack("!HHHH", sport, dport, udp_len, total) + payload
    packets = []
    for offset, piece, more in ((0, body[:16], 0x2000), (2, body[16:], 0)):
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(piece), 0x4242,
                         more | offset, 64, 17, 0, socket.inet_aton(src),
                         socket.inet_aton(dst))
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        packets.append(ip + piece)
    return packets


def main():
    control, log = sys.argv[1], sys.argv[2]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    udp.bind(("", 25833))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    with open(log, "a") as out:
        out.write("ready\n")
    while True:
        data, (host, port) = udp.recvfrom(2048)
        if len(data) < 16 or data[:4] != MAGIC:
            continue
        with open(control) as f:
            c = json.load(f)
        mac = bytes.fromhex(c["mac"].replace(":", ""))
        code = data[11]
        text = data[16:].split(b"\0")[0].decode("latin-1")
        with open(log, "a") as out:
            out.write("rx mac=%s code=%d params=[%s]\n"
                      % (data[5:11].hex(), code, " ".join(text.split("\n")).strip()))
        if data[5:11] != mac and not (code == 2 and data[5:11] == b"\xff" * 6):
            continue
        if c["mode"] == "forged":
            answer = MAGIC + b"\x01" + mac + b"\x00" + data[12:16] + b"ip=6.6.6.6\n\0"
        else:
            template = bytes.fromhex(c["template"])
            answer = template[:12] + data[12:16] + template[16:]
        if c["mode"] == "fragments":
            src = c["source"]
            for packet in fragments(answer, src, host, 25833, port):
                raw.sendto(packet, (host, 0))
        else:
            udp.sendto(answer, (host, port))


if __name__ == "__main__":
    main()
