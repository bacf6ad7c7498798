-- Chats and their messages.

CREATE TABLE chats (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    titel TEXT NOT NULL,
    anbieter TEXT NOT NULL CHECK (anbieter IN ('claude', 'openai', 'xai', 'gemini', 'openrouter', 'engine')),
    modell TEXT NOT NULL,
    wahrheit INTEGER NOT NULL DEFAULT 1 CHECK (wahrheit IN (0, 1)),
    erstellt_at TEXT NOT NULL,
    geaendert_at TEXT NOT NULL
);

-- The chat list of an account is ordered by last change.
CREATE INDEX idx_chats_konto ON chats(konto_id, geaendert_at);

CREATE TABLE nachrichten (
    id TEXT PRIMARY KEY,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    rolle TEXT NOT NULL CHECK (rolle IN ('nutzer', 'ki')),
    text TEXT NOT NULL DEFAULT '',
    denken TEXT,
    anbieter TEXT,
    modell TEXT,
    abo_id TEXT REFERENCES abos(id) ON DELETE SET NULL,
    tokens_ein INTEGER,
    tokens_aus INTEGER,
    zustand TEXT NOT NULL DEFAULT 'fertig' CHECK (zustand IN ('laeuft', 'fertig', 'fehler', 'abgebrochen')),
    fehler TEXT,
    ts TEXT NOT NULL
);

CREATE INDEX idx_nachrichten_chat ON nachrichten(chat_id, ts);
