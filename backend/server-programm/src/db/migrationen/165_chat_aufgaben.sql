-- Task list of a chat. An entry only becomes 'erledigt' with a beleg: a
-- verbatim extract from a later answer or tool result that proves it.
CREATE TABLE IF NOT EXISTS chat_aufgaben (
    id TEXT PRIMARY KEY,
    chat_id TEXT NOT NULL,
    text TEXT NOT NULL,
    quelle TEXT NOT NULL DEFAULT '',
    zustand TEXT NOT NULL DEFAULT 'offen' CHECK (zustand IN ('offen','erledigt','unklar')),
    beleg TEXT NOT NULL DEFAULT '',
    erfasst_at TEXT NOT NULL,
    geaendert_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_chat_aufgaben_chat ON chat_aufgaben(chat_id);
