-- End reports of outside runs, one row per ended answer, with the body that was posted.
CREATE TABLE IF NOT EXISTS lauf_meldungen (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    konto_id TEXT,
    lauf_id TEXT,
    nachricht_id TEXT,
    zustand TEXT,
    nutzlast TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_lauf_meldungen_lauf ON lauf_meldungen(lauf_id, ts);
CREATE INDEX IF NOT EXISTS idx_lauf_meldungen_ts ON lauf_meldungen(ts);
