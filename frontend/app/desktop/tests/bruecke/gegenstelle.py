#!/usr/bin/python3
# A scripted server end of the device bridge for the desktop tests: listens on a loopback port the
# system picks, reports it and everything the app sends as JSON lines on standard output, and sends
# each line it reads on standard input to every connected app ("schliessen" closes the links).
# Argument: an HTTP status with which every handshake is refused (0: accept). With GEGENSTELLE_MODELLE
# naming a folder it also answers the local model routes: GET /api/v1/lokale-engine with that folder's
# katalog.json and GET /api/v1/lokale-engine/datei/{name} with its file, one "bytes=N-" range honoured.
import asyncio
import http
import json
import os
import sys
import threading

import websockets

ABLEHNEN = int(sys.argv[1]) if len(sys.argv) > 1 else 0
MODELLE = os.environ.get("GEGENSTELLE_MODELLE")
verbindungen = set()
schleife = None


def melden(objekt):
    print(json.dumps(objekt, ensure_ascii=False, sort_keys=True), flush=True)


def modell_route(pfad, kopf):
    melden({"art": "http", "pfad": pfad, "authorization": kopf.get("authorization"), "range": kopf.get("range")})
    if pfad == "/api/v1/lokale-engine":
        with open(os.path.join(MODELLE, "katalog.json"), "rb") as f:
            return (http.HTTPStatus.OK, [("content-type", "application/json")], f.read())
    name = pfad[len("/api/v1/lokale-engine/datei/"):]
    datei = os.path.join(MODELLE, "dateien", name)
    if "/" in name or not os.path.isfile(datei):
        return (http.HTTPStatus.NOT_FOUND, [], b'{"fehler":"nicht_gefunden"}')
    with open(datei, "rb") as f:
        inhalt = f.read()
    bereich = kopf.get("range")
    if bereich and bereich.startswith("bytes=") and bereich.endswith("-"):
        ab = int(bereich[6:-1])
        kopfzeilen = [("content-range", "bytes %d-%d/%d" % (ab, len(inhalt) - 1, len(inhalt)))]
        return (http.HTTPStatus.PARTIAL_CONTENT, kopfzeilen, inhalt[ab:])
    return (http.HTTPStatus.OK, [], inhalt)


async def pruefen(pfad, kopf):
    if MODELLE and pfad.startswith("/api/v1/lokale-engine"):
        return modell_route(pfad, kopf)
    melden({"art": "handschlag", "pfad": pfad, "authorization": kopf.get("authorization")})
    if ABLEHNEN:
        return (http.HTTPStatus(ABLEHNEN), [], b"abgelehnt\n")
    return None


async def bedienen(ws, pfad=None):
    verbindungen.add(ws)
    try:
        async for text in ws:
            if isinstance(text, str):
                try:
                    melden({"art": "nachricht", "nachricht": json.loads(text)})
                except ValueError:
                    melden({"art": "text", "text": text})
    except websockets.ConnectionClosed:
        pass
    finally:
        verbindungen.discard(ws)
        melden({"art": "zu"})


async def alle_senden(text):
    for ws in list(verbindungen):
        await ws.send(text)


async def alle_schliessen():
    for ws in list(verbindungen):
        await ws.close()


def eingabe():
    for zeile in sys.stdin:
        zeile = zeile.strip()
        if not zeile:
            continue
        if zeile == "schliessen":
            asyncio.run_coroutine_threadsafe(alle_schliessen(), schleife)
        else:
            asyncio.run_coroutine_threadsafe(alle_senden(zeile), schleife)
    os._exit(0)


async def haupt():
    global schleife
    schleife = asyncio.get_running_loop()
    server = await websockets.serve(bedienen, "127.0.0.1", 0, process_request=pruefen, ping_interval=None)
    melden({"art": "port", "port": server.sockets[0].getsockname()[1]})
    threading.Thread(target=eingabe, daemon=True).start()
    await asyncio.Future()


asyncio.run(haupt())
