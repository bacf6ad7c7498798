-- Working style with roles: which model plans, makes and reviews in a
-- project, the team runs themselves, and the marks on messages that are not
-- real answers (run summaries, system lines from outside).

-- JSON; NULL = default, roles off.
ALTER TABLE projekte ADD COLUMN rollen TEXT;

-- stand is JSON for the chat card.
CREATE TABLE rollen_laeufe (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT,
    agent_id TEXT,
    aufgabe_id TEXT,
    nachricht_id TEXT,
    auftrag TEXT NOT NULL,
    zustand TEXT NOT NULL DEFAULT 'laeuft',
    stand TEXT NOT NULL DEFAULT '{}',
    tokens_ein INTEGER NOT NULL DEFAULT 0,
    tokens_aus INTEGER NOT NULL DEFAULT 0,
    tokens_cache INTEGER NOT NULL DEFAULT 0,
    kosten_mikro INTEGER NOT NULL DEFAULT 0,
    start_at TEXT NOT NULL,
    ende_at TEXT
);

CREATE INDEX idx_rollen_laeufe ON rollen_laeufe(konto_id, start_at);

ALTER TABLE nachrichten ADD COLUMN rollenlauf TEXT;
ALTER TABLE nachrichten ADD COLUMN meldung_von TEXT;
