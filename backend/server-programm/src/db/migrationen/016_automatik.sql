-- Automation: own agent types, project workflows with their steps, one git
-- branch per run, webhook links, and branch and budget settings for
-- schedules, agents, tasks and step chats.

CREATE TABLE IF NOT EXISTS agenten_typen (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT REFERENCES projekte(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    beschreibung TEXT NOT NULL DEFAULT '',
    system_text TEXT NOT NULL DEFAULT '',
    anbieter TEXT NOT NULL,
    modell TEXT NOT NULL,
    werkzeuge TEXT,
    rechte_modus TEXT NOT NULL DEFAULT 'automatisch' CHECK (rechte_modus IN ('automatisch', 'fragen', 'plan')),
    budget TEXT,
    erstellt_at TEXT NOT NULL
);

-- A type without a project counts as project '', so its name is unique
-- across the whole account.
CREATE UNIQUE INDEX IF NOT EXISTS idx_typen_name ON agenten_typen(konto_id, COALESCE(projekt_id, ''), name);

-- definition keeps the workflow as it was at start, so edits of the file do
-- not change a running workflow.
CREATE TABLE IF NOT EXISTS workflow_laeufe (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT NOT NULL REFERENCES projekte(id) ON DELETE CASCADE,
    workflow TEXT NOT NULL,
    quelle TEXT NOT NULL,
    eingabe TEXT NOT NULL DEFAULT '',
    definition TEXT NOT NULL,
    zustand TEXT NOT NULL CHECK (zustand IN ('laeuft', 'braucht_dich', 'fertig', 'fehler', 'gestoppt')),
    ausgabe TEXT,
    meldung TEXT,
    hinweis TEXT,
    zweig_id TEXT,
    tokens INTEGER NOT NULL DEFAULT 0,
    kosten_mikro INTEGER NOT NULL DEFAULT 0,
    agenten INTEGER NOT NULL DEFAULT 0,
    start_at TEXT NOT NULL,
    ende_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_wf_laeufe ON workflow_laeufe(konto_id, start_at);

-- One row per agent of a step (one per entry of a loop).
CREATE TABLE IF NOT EXISTS workflow_schritte (
    id TEXT PRIMARY KEY,
    lauf_id TEXT NOT NULL REFERENCES workflow_laeufe(id) ON DELETE CASCADE,
    schritt TEXT NOT NULL,
    nr INTEGER NOT NULL,
    eintrag TEXT,
    zustand TEXT NOT NULL CHECK (zustand IN ('wartet', 'arbeitet', 'braucht_dich', 'fertig', 'fehler', 'gestoppt', 'uebersprungen')),
    versuch INTEGER NOT NULL DEFAULT 1,
    chat_id TEXT,
    nachricht_id TEXT,
    ergebnis TEXT,
    fehler TEXT,
    protokoll TEXT NOT NULL DEFAULT '',
    tokens_ein INTEGER NOT NULL DEFAULT 0,
    tokens_aus INTEGER NOT NULL DEFAULT 0,
    kosten_mikro INTEGER NOT NULL DEFAULT 0,
    start_at TEXT,
    ende_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_wf_schritte ON workflow_schritte(lauf_id, nr);

-- A git worktree with its own branch per run.
CREATE TABLE IF NOT EXISTS zweige (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT NOT NULL REFERENCES projekte(id) ON DELETE CASCADE,
    zweig TEXT NOT NULL,
    ordner TEXT NOT NULL,
    quelle TEXT NOT NULL,
    quelle_id TEXT NOT NULL,
    titel TEXT NOT NULL,
    zustand TEXT NOT NULL CHECK (zustand IN ('offen', 'zusammengefuehrt', 'verworfen')),
    erstellt_at TEXT NOT NULL,
    ende_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_zweige ON zweige(konto_id, zustand);

CREATE TABLE IF NOT EXISTS workflow_haken (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT NOT NULL REFERENCES projekte(id) ON DELETE CASCADE,
    workflow TEXT NOT NULL,
    geheimnis TEXT NOT NULL,
    UNIQUE (projekt_id, workflow)
);

ALTER TABLE zeitplaene ADD COLUMN zweig_je_lauf INTEGER NOT NULL DEFAULT 0;
ALTER TABLE zeitplaene ADD COLUMN budget TEXT;

ALTER TABLE agenten ADD COLUMN zweig_je_lauf INTEGER NOT NULL DEFAULT 0;

ALTER TABLE aufgaben ADD COLUMN ordner TEXT;
ALTER TABLE aufgaben ADD COLUMN budget TEXT;
ALTER TABLE aufgaben ADD COLUMN zweig_id TEXT;

-- Step-chat data as JSON: work folder, allowed tools, system addition, token
-- limit, project, role.
ALTER TABLE chats ADD COLUMN lauf TEXT;
