#!/usr/bin/python3
"""An independent mDNS peer for the discovery tests, on python3-zeroconf.

  browse TYPE SECONDS      prints the first service of TYPE it resolves as one
                           JSON line {"name", "port", "addresses", "txt"} and
                           exits 0; exits 1 when none is resolved in time.
  register TYPE INSTANCE HOST IP PORT TXT...
                           registers the service until terminated.
"""
import json
import signal
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def browse(type_, seconds):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    names = []

    class Listener:
        def add_service(self, zc, t, name):
            names.append(name)

        def update_service(self, zc, t, name):
            names.append(name)

        def remove_service(self, zc, t, name):
            pass

    ServiceBrowser(zc, type_, Listener())
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            for name in list(names):
                info = zc.get_service_info(type_, name, timeout=1000)
                if info and info.addresses:
                    print(json.dumps({
                        "name": name,
                        "port": info.port,
                        "addresses": [socket.inet_ntoa(a) for a in info.addresses],
                        "txt": txt_strings(info.text or b""),
                    }), flush=True)
                    return 0
            time.sleep(0.1)
        return 1
    finally:
        zc.close()


def register(type_, instance, host, ip, port, txt):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    raw = b"".join(bytes([len(s.encode())]) + s.encode() for s in txt)
    info = ServiceInfo(type_, instance + "." + type_, addresses=[socket.inet_aton(ip)], port=int(port),
                       properties=raw, server=host + ".local.")
    zc.register_service(info)
    print("registered", flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    try:
        while not stop:
            time.sleep(0.1)
    finally:
        zc.unregister_service(info)
        zc.close()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        sys.exit(browse(sys.argv[2], float(sys.argv[3])))
    sys.exit(register(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7:]))
