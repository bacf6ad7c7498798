-- One row per successful compaction of a chat: estimated tokens before and
-- after (characters / 3.5), duration, reason (grenze, modellwechsel or
-- werkzeug) and model.
CREATE TABLE IF NOT EXISTS verdichtungen (
    id TEXT PRIMARY KEY,
    chat_id TEXT NOT NULL,
    tokens_vorher INTEGER NOT NULL,
    tokens_nachher INTEGER NOT NULL,
    dauer_ms INTEGER NOT NULL,
    grund TEXT NOT NULL,
    modell TEXT NOT NULL,
    ts TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_verdichtungen_chat ON verdichtungen(chat_id);
