-- Chat ordering: run and sub-agent chats hang under a main chat, chats belong
-- to a manager, can be merged into another chat (the merged one stays, hidden)
-- and carry a topic key for one chat per topic.
ALTER TABLE chats ADD COLUMN eltern_chat_id TEXT;
ALTER TABLE chats ADD COLUMN manager_id TEXT;
ALTER TABLE chats ADD COLUMN aufgegangen_in TEXT;
ALTER TABLE chats ADD COLUMN thema TEXT;

-- Former chat of a moved message, so that a merge can be undone.
ALTER TABLE nachrichten ADD COLUMN herkunft_chat_id TEXT;

-- Parent project of a sub-project.
ALTER TABLE projekte ADD COLUMN eltern_id TEXT;

CREATE INDEX IF NOT EXISTS idx_chats_eltern ON chats(eltern_chat_id, erstellt_at);
CREATE INDEX IF NOT EXISTS idx_chats_thema ON chats(konto_id, thema) WHERE thema IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_chats_aufgegangen ON chats(aufgegangen_in) WHERE aufgegangen_in IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_nachrichten_herkunft ON nachrichten(herkunft_chat_id) WHERE herkunft_chat_id IS NOT NULL;

-- Log of the chat-ordering data steps (assign, merge, released deletion).
CREATE TABLE IF NOT EXISTS chat_ordnung_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    schritt TEXT NOT NULL,
    chat_id TEXT,
    nachricht_id TEXT,
    alt TEXT,
    neu TEXT,
    info TEXT
);

CREATE INDEX IF NOT EXISTS idx_chat_ordnung_log_schritt ON chat_ordnung_log(schritt, ts);

-- Open questions to the owner, written by the manager watchdog.
CREATE TABLE IF NOT EXISTS owner_fragen (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    manager TEXT NOT NULL,
    text TEXT NOT NULL,
    erledigt_at TEXT,
    quelle TEXT NOT NULL DEFAULT 'waechter'
);

CREATE INDEX IF NOT EXISTS idx_owner_fragen_offen ON owner_fragen(erledigt_at, ts);

-- Reports of finished runs from outside, with the full payload as JSON.
CREATE TABLE IF NOT EXISTS lauf_meldungen (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    konto_id TEXT,
    lauf_id TEXT,
    nachricht_id TEXT,
    zustand TEXT,
    nutzlast TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_lauf_meldungen_ts ON lauf_meldungen(ts);
CREATE INDEX IF NOT EXISTS idx_lauf_meldungen_lauf ON lauf_meldungen(lauf_id, ts);
