-- Control over what agents do: permission rules, hooks with their log, the
-- plan of an answer, and file states for rewinding.

-- Patterns such as shell(git *), schreiben(src/**), lesen(.env).
CREATE TABLE rechte_regeln (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    bereich TEXT NOT NULL CHECK (bereich IN ('konto', 'projekt', 'chat')),
    ziel TEXT,
    art TEXT NOT NULL CHECK (art IN ('erlauben', 'fragen', 'verbieten')),
    muster TEXT NOT NULL,
    erstellt_at TEXT NOT NULL
);

CREATE INDEX idx_rechte_konto ON rechte_regeln(konto_id);

CREATE TABLE hooks (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    ereignis TEXT NOT NULL CHECK (ereignis IN ('vor_werkzeug', 'nach_werkzeug', 'nachricht_gesendet', 'sitzung_start', 'lauf_fertig', 'freigabe_noetig')),
    muster TEXT NOT NULL DEFAULT '',
    befehl TEXT NOT NULL,
    an INTEGER NOT NULL DEFAULT 1,
    erstellt_at TEXT NOT NULL
);

CREATE INDEX idx_hooks_konto ON hooks(konto_id, ereignis);

CREATE TABLE hook_protokoll (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    hook_id TEXT NOT NULL REFERENCES hooks(id) ON DELETE CASCADE,
    ts TEXT NOT NULL,
    eingabe TEXT NOT NULL,
    ausgabe TEXT,
    fehler TEXT,
    exit_code INTEGER,
    dauer_ms INTEGER NOT NULL,
    test INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_hook_protokoll ON hook_protokoll(hook_id, id);

-- Plan-Modus: Plan an der Antwort {schritte:[], dateien:[], text}
ALTER TABLE nachrichten ADD COLUMN plan TEXT;

-- File contents before the first write of an answer; inhalt NULL means the
-- file did not exist, so rewinding deletes it.
CREATE TABLE datei_staende (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    nachricht_id TEXT NOT NULL REFERENCES nachrichten(id) ON DELETE CASCADE,
    pfad TEXT NOT NULL,
    voll TEXT NOT NULL,
    inhalt BLOB,
    ts TEXT NOT NULL,
    UNIQUE (nachricht_id, voll)
);

CREATE INDEX idx_datei_staende ON datei_staende(chat_id, ts);
