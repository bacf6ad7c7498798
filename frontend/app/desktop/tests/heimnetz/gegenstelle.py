"""The other device of the test home network, run inside its network namespace at 10.213.0.2: a TCP
listener on port 8080, an HTTP server on a port the system picks (a page, a redirect, an echo of
POST requests and a UPnP device description) and an SSDP responder on 239.255.255.250:1900.
Prints "bereit <http port>" once everything listens, then serves until it is killed."""

import http.server
import socket
import struct
import sys
import threading

ADRESSE = "10.213.0.2"

BESCHREIBUNG = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<friendlyName> Wohnzimmer-Box </friendlyName><manufacturer>Zelta Test</manufacturer>
<modelName>Modell 1</modelName></device></root>"""


class Seiten(http.server.BaseHTTPRequestHandler):
    def antworten(self, status, koerper, kopf=()):
        daten = koerper.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        for name, wert in kopf:
            self.send_header(name, wert)
        self.send_header("Content-Length", str(len(daten)))
        self.end_headers()
        self.wfile.write(daten)

    def do_GET(self):
        if self.path == "/weiter":
            self.antworten(302, "weiter", [("Location", "http://%s:%d/ziel" % (ADRESSE, self.server.server_port))])
        elif self.path == "/ziel":
            self.antworten(200, "dem Umweg gefolgt")
        elif self.path == "/gross":
            self.antworten(200, "ö" * 10000)
        elif self.path == "/beschreibung.xml":
            self.antworten(200, BESCHREIBUNG)
        else:
            self.antworten(200, "hallo aus dem Heimnetz")

    def do_POST(self):
        laenge = int(self.headers.get("Content-Length", "0"))
        koerper = self.rfile.read(laenge).decode()
        self.antworten(200, "POST %s typ=%s" % (koerper, self.headers.get("Content-Type", "keiner")))

    def log_message(self, *args):
        pass


def tcp_lauschen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ADRESSE, 8080))
    s.listen(16)

    def annehmen():
        while True:
            verbindung, _ = s.accept()
            verbindung.close()

    threading.Thread(target=annehmen, daemon=True).start()


def ssdp_antworten(http_port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    gruppe = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(ADRESSE))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, gruppe)
    antwort = (
        "HTTP/1.1 200 OK\r\n"
        "CACHE-CONTROL: max-age=1800\r\n"
        "LOCATION: http://%s:%d/beschreibung.xml\r\n"
        "SERVER: Linux/6 UPnP/1.0 Test/1\r\n"
        "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
        "\r\n" % (ADRESSE, http_port)
    ).encode()

    def bedienen():
        while True:
            daten, von = s.recvfrom(2048)
            if daten.startswith(b"M-SEARCH"):
                # Devices answer a search more than once; the scan names each description once.
                s.sendto(antwort, von)
                s.sendto(antwort, von)

    threading.Thread(target=bedienen, daemon=True).start()


def main():
    tcp_lauschen()
    server = http.server.ThreadingHTTPServer((ADRESSE, 0), Seiten)
    ssdp_antworten(server.server_port)
    print("bereit %d" % server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
