-- Projects, agents with their tasks and schedules.

CREATE TABLE projekte (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    ordner TEXT NOT NULL,
    git_fern TEXT,
    erstellt_at TEXT NOT NULL,
    UNIQUE (konto_id, name)
);

-- Every agent owns exactly one chat; deleting that chat removes the agent,
-- and a manager takes its helpers with it.
CREATE TABLE agenten (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    art TEXT NOT NULL CHECK (art IN ('manager', 'helfer')),
    name TEXT NOT NULL,
    eltern_id TEXT REFERENCES agenten(id) ON DELETE CASCADE,
    projekt_id TEXT REFERENCES projekte(id) ON DELETE SET NULL,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    auftrag TEXT NOT NULL DEFAULT '',
    pausiert INTEGER NOT NULL DEFAULT 0 CHECK (pausiert IN (0, 1)),
    erstellt_at TEXT NOT NULL,
    UNIQUE (konto_id, name)
);

CREATE TABLE aufgaben (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    agent_id TEXT NOT NULL REFERENCES agenten(id) ON DELETE CASCADE,
    quelle TEXT NOT NULL CHECK (quelle IN ('hand', 'zeitplan', 'manager')),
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
    ende_at TEXT
);

-- Run history per schedule, and the task list of an account.
CREATE INDEX idx_aufgaben_plan ON aufgaben(zeitplan_id, erstellt_at);
CREATE INDEX idx_aufgaben_konto ON aufgaben(konto_id, erstellt_at);

-- ausdruck: einmal 2026-10-28T09:00, taeglich 09:00, alle <minutes>, cron 5 fields.
CREATE TABLE zeitplaene (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    agent_id TEXT NOT NULL REFERENCES agenten(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    text TEXT NOT NULL,
    art TEXT NOT NULL CHECK (art IN ('einmal', 'taeglich', 'alle', 'cron')),
    ausdruck TEXT NOT NULL,
    zeitzone TEXT NOT NULL DEFAULT 'Europe/Berlin',
    verpasst TEXT NOT NULL DEFAULT 'nachholen' CHECK (verpasst IN ('nachholen', 'auslassen')),
    aktiv INTEGER NOT NULL DEFAULT 1 CHECK (aktiv IN (0, 1)),
    naechster_at TEXT,
    letzter_at TEXT,
    erstellt_at TEXT NOT NULL
);

-- The agent a chat belongs to; the normal chat list leaves these chats out.
ALTER TABLE chats ADD COLUMN agent_id TEXT;
