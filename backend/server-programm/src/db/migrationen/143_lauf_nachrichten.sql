-- Messages between the helpers of a team run (planner, makers, reviewer) and
-- from the user.
CREATE TABLE IF NOT EXISTS lauf_nachrichten (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    lauf_id TEXT NOT NULL,
    von_chat TEXT,
    von_wer TEXT NOT NULL,
    an TEXT NOT NULL,
    text TEXT NOT NULL,
    seit TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS lauf_nachrichten_lauf ON lauf_nachrichten(lauf_id, id);

-- Which receiving chat has already been given which message.
CREATE TABLE IF NOT EXISTS lauf_nachricht_zugestellt (
    nachricht_id INTEGER NOT NULL,
    chat_id TEXT NOT NULL,
    PRIMARY KEY (nachricht_id, chat_id)
);
