-- Decision book per agent. von: vscode-aufsicht, owner or pfleger; schritte:
-- step ids (s-12), comma-separated; text: short, about 300 characters at most.
CREATE TABLE IF NOT EXISTS entscheidungen (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    ts TEXT NOT NULL,
    von TEXT NOT NULL,
    an TEXT NOT NULL,
    schritte TEXT NOT NULL DEFAULT '',
    text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'gilt' CHECK (status IN ('wichtig', 'gilt', 'ueberholt', 'erledigt')),
    owner INTEGER NOT NULL DEFAULT 0,
    status_at TEXT,
    grund TEXT,
    ersetzt_von TEXT
);

CREATE INDEX IF NOT EXISTS entscheidungen_agent ON entscheidungen(agent_id, status, ts);

-- Every status change of a decision with a short reason.
CREATE TABLE IF NOT EXISTS entscheidungen_log (
    id TEXT PRIMARY KEY,
    entscheidung_id TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    ts TEXT NOT NULL,
    alt TEXT,
    neu TEXT NOT NULL,
    grund TEXT NOT NULL,
    durch TEXT
);

CREATE INDEX IF NOT EXISTS entscheidungen_log_eintrag ON entscheidungen_log(entscheidung_id);

-- Events for the keeper of the decision book.
CREATE TABLE IF NOT EXISTS pfleger_ereignisse (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    art TEXT NOT NULL, -- commit | lauf_ende | owner | nutzer | ki
    text TEXT NOT NULL,
    ts TEXT NOT NULL,
    verarbeitet INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS pfleger_ereignisse_offen ON pfleger_ereignisse(verarbeitet, agent_id);

-- Rhythm and measured use of the keeper per agent.
CREATE TABLE IF NOT EXISTS pfleger_stand (
    agent_id TEXT PRIMARY KEY,
    letzte_pflege TEXT,
    aufrufe INTEGER NOT NULL DEFAULT 0,
    tokens_ein INTEGER NOT NULL DEFAULT 0,
    tokens_aus INTEGER NOT NULL DEFAULT 0
);

-- Short state per project (key: project id, else agent id); lists as JSON.
CREATE TABLE IF NOT EXISTS projekt_stand (
    schluessel TEXT PRIMARY KEY,
    offen TEXT NOT NULL DEFAULT '[]',
    laeuft TEXT NOT NULL DEFAULT '[]',
    erledigt TEXT NOT NULL DEFAULT '[]',
    geaendert_at TEXT
);
