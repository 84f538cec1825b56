#!/usr/bin/env python3
"""A station that answers ARP requests for addresses it does not hold.

    arp_station.py CARD MAC FIRST LAST every|once [ALSO ...]

Answers each ARP request (a probe with sender 0.0.0.0 or the kernel's own
request) for an address from FIRST to LAST on CARD with MAC, the card's:
"every" answers each request, as a station that claims whatever is asked
does; "once" answers the first request for each address only, as a
station that has just left, or a single stray frame, would look.  Each
ALSO is one more address it answers for the same way (the host's own,
say, which no other station can hold).  It has
no address of its own, so the kernel of its namespace answers nothing.
Runs until it is ended.
"""
import ipaddress
import socket
import struct
import sys

ETH_P_ARP = 0x0806


def main():
    card, mac, first, last, mode = sys.argv[1:6]
    also = set(int(ipaddress.IPv4Address(a)) for a in sys.argv[6:])
    low = int(ipaddress.IPv4Address(first))
    high = int(ipaddress.IPv4Address(last))
    own = bytes.fromhex(mac.replace(":", ""))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
    s.bind((card, ETH_P_ARP))
    answered = set()
    print("ready", flush=True)
    while True:
        frame, where = s.recvfrom(2048)
        if where[2] == socket.PACKET_OUTGOING or len(frame) < 42:
            continue
        op, = struct.unpack("!H", frame[20:22])
        sha, spa, tpa = frame[22:28], frame[28:32], frame[38:42]
        asked = int(ipaddress.IPv4Address(tpa))
        if op != 1 or not (low <= asked <= high or asked in also):
            continue
        if mode == "once" and asked in answered:
            continue
        answered.add(asked)
        reply = (sha + own + struct.pack("!H", ETH_P_ARP) +
                 struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + own + tpa + sha + spa)
        s.send(reply)


if __name__ == "__main__":
    main()
