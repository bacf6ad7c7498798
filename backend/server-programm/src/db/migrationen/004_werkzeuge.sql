-- Tools in chats: the permission mode per chat, the unchecked answer of the
-- truth mode, the tool calls of an answer and the model test bench.

-- aus, fragen (ask on every write), automatisch (ask only before deleting or
-- outward effects), plan (read-only, answer with a plan).
ALTER TABLE chats ADD COLUMN modus TEXT NOT NULL DEFAULT 'fragen' CHECK (modus IN ('aus', 'fragen', 'automatisch', 'plan'));

-- Truth mode: the answer as it was before the source check.
ALTER TABLE nachrichten ADD COLUMN ungeprueft TEXT;

CREATE TABLE werkzeug_aufrufe (
    id TEXT PRIMARY KEY,
    nachricht_id TEXT NOT NULL REFERENCES nachrichten(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    args TEXT NOT NULL,
    kurz TEXT NOT NULL,
    zustand TEXT NOT NULL CHECK (zustand IN ('wartet', 'laeuft', 'fertig', 'fehler', 'abgelehnt')),
    ergebnis TEXT,
    ts TEXT NOT NULL
);

CREATE INDEX idx_werkzeug_nachricht ON werkzeug_aufrufe(nachricht_id, ts);

CREATE TABLE IF NOT EXISTS pruefstand (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    lauf TEXT NOT NULL,
    ts TEXT NOT NULL,
    anbieter TEXT NOT NULL,
    modell TEXT NOT NULL,
    aufgabe TEXT NOT NULL,
    bestanden INTEGER NOT NULL CHECK (bestanden IN (0, 1)),
    dauer_ms INTEGER NOT NULL,
    werkzeuge TEXT,
    antwort TEXT,
    fehler TEXT
);

CREATE INDEX IF NOT EXISTS idx_pruefstand ON pruefstand(anbieter, modell, aufgabe, id);
