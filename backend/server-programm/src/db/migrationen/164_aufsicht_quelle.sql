-- Tasks can come from the supervising editor's command line: quelle also
-- allows 'vscode-aufsicht'. A CHECK cannot be changed in place, so aufgaben is
-- rebuilt: new table, copy of every row with its rowid (the rowid breaks ties
-- in the order of tasks), drop, rename, then both indexes again. No table
-- references aufgaben with a foreign key, so dropping it deletes no other rows.
CREATE TABLE aufgaben_neu (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    agent_id TEXT NOT NULL REFERENCES agenten(id) ON DELETE CASCADE,
    quelle TEXT NOT NULL CHECK (quelle IN ('hand', 'zeitplan', 'manager', 'vscode-aufsicht')),
    zeitplan_id TEXT,
    eltern_id TEXT,
    text TEXT NOT NULL,
    nachricht_id TEXT,
    zustand TEXT NOT NULL CHECK (zustand IN ('wartet', 'laeuft', 'braucht_dich', 'fertig', 'fehler', 'gestoppt')),
    ergebnis TEXT,
    fehler TEXT,
    tokens_ein INTEGER,
    tokens_aus INTEGER,
    erstellt_at TEXT NOT NULL,
    start_at TEXT,
    ende_at TEXT,
    ordner TEXT,
    budget TEXT,
    zweig_id TEXT,
    wartet_bis TEXT,
    versuche INTEGER NOT NULL DEFAULT 0,
    letzter_fehler TEXT,
    anhaenge TEXT,
    vorgabe TEXT
);

INSERT INTO aufgaben_neu(rowid, id, konto_id, agent_id, quelle, zeitplan_id, eltern_id, text,
                         nachricht_id, zustand, ergebnis, fehler, tokens_ein, tokens_aus,
                         erstellt_at, start_at, ende_at, ordner, budget, zweig_id, wartet_bis,
                         versuche, letzter_fehler, anhaenge, vorgabe)
SELECT rowid, id, konto_id, agent_id, quelle, zeitplan_id, eltern_id, text,
       nachricht_id, zustand, ergebnis, fehler, tokens_ein, tokens_aus,
       erstellt_at, start_at, ende_at, ordner, budget, zweig_id, wartet_bis,
       versuche, letzter_fehler, anhaenge, vorgabe
FROM aufgaben;

DROP TABLE aufgaben;
ALTER TABLE aufgaben_neu RENAME TO aufgaben;

CREATE INDEX IF NOT EXISTS idx_aufgaben_plan ON aufgaben(zeitplan_id, erstellt_at);
CREATE INDEX IF NOT EXISTS idx_aufgaben_konto ON aufgaben(konto_id, erstellt_at);
