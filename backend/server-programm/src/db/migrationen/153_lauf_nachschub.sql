-- A message to a run that is waiting (limit, paused agent, restart). It already
-- stands in the chat and waits here until the run starts again.
CREATE TABLE IF NOT EXISTS lauf_nachschub (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    aufgabe_id TEXT,
    nachricht_id TEXT,
    text TEXT NOT NULL,
    erstellt_at TEXT NOT NULL,
    zugestellt_at TEXT
);

CREATE INDEX IF NOT EXISTS lauf_nachschub_chat ON lauf_nachschub(chat_id, zugestellt_at);
