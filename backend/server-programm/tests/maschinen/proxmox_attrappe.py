# A Proxmox VE API of the tests on 127.0.0.1 over TLS: JSON under /api2/json, the API token
# header, the resources of the cluster, the token's privileges (read from a file at each request)
# and status commands. Binds port 0 and writes the port it got to the file named last.
import http.server
import json
import ssl
import sys

zert, schluessel, protokoll, rechte, port_datei = sys.argv[1:6]

RESSOURCEN = [
    {"vmid": 101, "name": "Web-01", "type": "qemu", "node": "pve1", "status": "running", "cpu": 0.123,
     "maxcpu": 4, "mem": 1073741824, "maxmem": 4294967296},
    {"vmid": 205, "name": "Mail", "type": "lxc", "node": "alpha", "status": "stopped", "cpu": 0,
     "maxcpu": 1, "mem": 0, "maxmem": 536870912},
    {"vmid": 300, "name": "DB", "type": "qemu", "node": "pve1", "status": "running", "cpu": "hoch"},
]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def antworten(self, status, wert):
        inhalt = json.dumps(wert).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=UTF-8")
        self.send_header("Content-Length", str(len(inhalt)))
        self.end_headers()
        self.wfile.write(inhalt)

    def merken(self):
        laenge = int(self.headers.get("Content-Length", "0") or "0")
        if laenge:
            self.rfile.read(laenge)
        with open(protokoll, "a") as f:
            f.write(json.dumps({"methode": self.command, "pfad": self.path,
                                "auth": self.headers.get("Authorization", "")}) + "\n")

    def angemeldet(self):
        if self.headers.get("Authorization", "").startswith("PVEAPIToken="):
            return True
        self.antworten(401, {"data": None})
        return False

    def do_GET(self):
        self.merken()
        if not self.angemeldet():
            return
        if self.path == "/api2/json/cluster/resources?type=vm":
            return self.antworten(200, {"data": RESSOURCEN})
        if self.path == "/api2/json/access/permissions":
            with open(rechte) as f:
                return self.antworten(200, {"data": json.load(f)})
        self.antworten(501, {"data": None})

    def do_POST(self):
        self.merken()
        if not self.angemeldet():
            return
        teile = self.path.split("/")
        if len(teile) == 9 and teile[4] not in ("pve1", "alpha"):
            return self.antworten(500, {"data": None, "message": "hostname lookup '%s' failed" % teile[4]})
        if (len(teile) == 9 and teile[1:4] == ["api2", "json", "nodes"] and teile[5] in ("qemu", "lxc")
                and teile[7] == "status" and teile[8] in ("start", "shutdown")):
            return self.antworten(200, {"data": "UPID:%s:0001:%s:%s:root@pam!zelta:" % (teile[4], teile[8], teile[6])})
        self.antworten(400, {"data": None, "errors": {"pfad": "unbekannt"}})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
kontext = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
kontext.load_cert_chain(zert, schluessel)
server.socket = kontext.wrap_socket(server.socket, server_side=True)
with open(port_datei + ".neu", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_datei + ".neu", port_datei)
server.serve_forever()
